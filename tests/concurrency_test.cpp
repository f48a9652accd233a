// Requests and events on many threads at once, as two workloads of one test:
// a light one (eight request threads, power-source events, and one thread
// that unregisters the GPU participant and binds it again at once, tracing
// off) and a heavy one (sixteen request threads for two KORAX participants,
// log-verbosity changes that switch tracing between silent and level 4 under
// way, power sources usable and not, and the unregistration of whichever GPU
// participant is bound, after which the requests bind again). In both, every
// GET and SET code of the contract and an unknown one are requested, now and
// then by the MCP participant. Every status must be one the module may give
// for its call, every answer one of its row's primitives, every surrogate
// primitive must run on a KORAX participant, every trace line must be whole,
// and once the threads are done the module's view of the binding must match
// the host's: bound means the host's NVAPI action is on and event 84 is
// registered for the bound participant. Bounded by iteration counts, not by
// time. A further test stages two unregistrations of the bound participant
// that overlap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kor_test_support.h"

namespace {

constexpr uint64_t kMcp = 0x3801;
constexpr uint16_t kFailingPrimitive = GET_RESERVED_TGP_SUR;
constexpr int32_t kFailingStatus = QORA_E_API_ERROR;

// One request and what may come of it for a KORAX requester (a request from
// the MCP participant may also find nothing bound and fail binding with
// 3601): its statuses, and the values a successful GET may copy (the host
// answers each surrogate primitive with its own id; "GEU0" answers 0).
struct Request {
  std::string name;
  bool isGet;
  uint32_t code;
  std::set<int32_t> statuses;
  std::set<uint32_t> answers;
};

template <typename Row>
Request MakeRequest(bool isGet, const Row& row) {
  Request request{std::string(isGet ? "GET " : "SET ") + row.code, isGet, row.value(), {}, {}};
  if (row.pick == qora::PrimitivePick::kAnswersItself) {
    request.statuses = {QORA_OK, QORA_E_NOT_INITIALIZED};
    request.answers = {0};
    return request;
  }
  // The participant may be unbound by the time the handler runs, and a
  // power source the row cannot use may be cached.
  request.statuses = {QORA_E_NOT_INITIALIZED};
  for (const int32_t powerSource : {qora::kPowerSourceAc, qora::kPowerSourceDc, 5}) {
    const std::optional<uint16_t> primitive = qora::PrimitiveFor(row, powerSource);
    if (!primitive) {
      request.statuses.insert(QORA_E_INVALID_REQUEST_TYPE);
    } else if (*primitive == kFailingPrimitive) {
      request.statuses.insert(kFailingStatus);
    } else {
      request.statuses.insert(QORA_OK);
      request.answers.insert(*primitive);
    }
  }
  return request;
}

const std::vector<Request>& Requests() {
  static const std::vector<Request> requests = [] {
    std::vector<Request> all;
    for (const qora::GetCodeRow& row : qora::GetCodes()) all.push_back(MakeRequest(true, row));
    for (const qora::SetCodeRow& row : qora::SetCodes()) all.push_back(MakeRequest(false, row));
    // Refused once binding has succeeded, which a KORAX requester always
    // achieves.
    all.push_back({"GET unknown", true, QoraCode("QQQQ"), {QORA_E_NOT_IMPLEMENTED}, {}});
    all.push_back({"SET unknown", false, QoraCode("QQQQ"), {QORA_E_NOT_IMPLEMENTED}, {}});
    return all;
  }();
  return requests;
}

// Problems found on any thread, reported after the threads are done.
class Problems {
 public:
  void Add(std::string problem) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_.size() < 50) list_.push_back(std::move(problem));
    ++count_;
  }
  std::vector<std::string> list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
  size_t count_ = 0;
};

class ConcurrencyTest : public ModuleTest {
 protected:
  // Starts the action at `level` for requests from `gpus` (KORAX
  // participants) and kMcp. Thousands of calls follow: they are answered and
  // checked as they come, not kept.
  void Start(int32_t level, std::vector<uint64_t> gpus) {
    gpus_ = std::move(gpus);
    StartAction(level);
    host().SetRecording(false);
    host().SetPrimitiveHandler(
        [this](const ServiceCall& call, QoraData*, QoraData* response) { return Serve(call, response); });
    host().SetRegisterEventHandler([this](const ServiceCall& call) {
      if (call.domain != kQoraDomainD0) problems_.Add("registration not on D0");
      if (running_.load() && (call.eventType != QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE ||
                              !IsGpu(call.participantId)))
        problems_.Add("registration of event " + std::to_string(call.eventType) + " for " +
                      std::to_string(call.participantId) + " while requests run");
      if (call.enable != 0) registrations_.fetch_add(1);
      return int32_t{QORA_OK};
    });
    host().SetTraceSink([this](const qora::TraceLine& line) {
      lines_.fetch_add(1, std::memory_order_relaxed);
      const std::optional<qora::TraceLineParts> parts = qora::ParseTraceLine(line.text);
      if (!parts || parts->module != "KOR_NVAPI" || !line.nulTerminated ||
          line.bufferLength != line.dataLength || parts->message.empty() ||
          parts->message.back() != '\n')
        problems_.Add("torn trace line: " + line.text);
    });
  }

  bool IsGpu(uint64_t participantId) const {
    return std::find(gpus_.begin(), gpus_.end(), participantId) != gpus_.end();
  }

  int32_t Serve(const ServiceCall& call, QoraData* response) {
    if (call.domain != kQoraDomainD0) problems_.Add("primitive not on D0");
    switch (call.primitiveId) {
      case GET_PARTICIPANT_TYPE:
        if (!IsGpu(call.participantId) && call.participantId != kMcp)
          problems_.Add("participant type asked of " + std::to_string(call.participantId));
        qora::ApplyAnswer(PrimitiveAnswer::Value32(IsGpu(call.participantId)
                                                       ? QORA_DOMAIN_TYPE_KORAX
                                                       : QORA_DOMAIN_TYPE_DGFXMCP),
                          response);
        return QORA_OK;
      case SET_NVAPI_ACTION_STATE_ENABLE:
      case SET_NVAPI_ACTION_STATE_DISABLE:
        if (call.participantId != kQoraHostParticipant)
          problems_.Add("NVAPI state switched for participant " + std::to_string(call.participantId));
        nvapiOn_.store(call.primitiveId == SET_NVAPI_ACTION_STATE_ENABLE);
        return QORA_OK;
      default:
        if (!IsGpu(call.participantId))
          problems_.Add("primitive " + std::to_string(call.primitiveId) + " ran on participant " +
                        std::to_string(call.participantId));
        lastSurrogateParticipant_.store(call.participantId);
        if (call.primitiveId == kFailingPrimitive) return kFailingStatus;
        if (response != nullptr && response->buffer != nullptr)
          qora::ApplyAnswer(PrimitiveAnswer::Value32(call.primitiveId), response);
        return QORA_OK;
    }
  }

  void Issue(const Request& request, uint64_t requester) {
    CodeRecord p1("NTMP");
    std::memcpy(p1.text, &request.code, sizeof p1.text);
    uint8_t buffer[16];
    std::memset(buffer, 0xA5, sizeof buffer);
    QoraData response{QORA_DATA_BINARY, buffer, sizeof buffer, 0};
    ValueRecord<int32_t> value(QORA_DATA_UINT32, 60);
    const int32_t status = request.isGet ? host().Get(requester, &p1.record, &response)
                                         : host().Set(requester, &p1.record, &value.record);
    const bool allowed = request.statuses.count(status) != 0 ||
                         (requester == kMcp && status == QORA_E_INVALID_PARTICIPANT_ID);
    if (!allowed) problems_.Add(request.name + " status " + std::to_string(status));
    if (request.isGet && status == QORA_OK) {
      uint32_t answer;
      std::memcpy(&answer, buffer, sizeof answer);
      if (!request.answers.count(answer))
        problems_.Add(request.name + " answer " + std::to_string(answer));
    }
  }

  int32_t Event(uint64_t participantId, uint32_t eventType, int32_t value) {
    ValueRecord<int32_t> data(QORA_DATA_INT32, value);
    return host().ReceiveEvent(participantId, eventType, &data.record);
  }

  int32_t Unregistered(uint64_t participantId) {
    return host().ReceiveEvent(participantId, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, nullptr);
  }

  // A GET "NTMP": its status, and its answer through `answer`.
  int32_t GetTemperatureFrom(uint64_t participantId, uint32_t* answer = nullptr) {
    CodeRecord p1("NTMP");
    ValueRecord<uint32_t> response(QORA_DATA_UINT32, 0);
    const int32_t status = host().Get(participantId, &p1.record, &response.record);
    if (answer != nullptr) *answer = response.value;
    return status;
  }

  std::vector<uint64_t> gpus_;
  Problems problems_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> lines_{0};
  std::atomic<uint64_t> registrations_{0};
  std::atomic<bool> nvapiOn_{true};  // switched on by the start-up
  std::atomic<uint64_t> lastSurrogateParticipant_{0};
};

// One workload: the threads, what each does and how often.
struct Workload {
  const char* name;
  int32_t traceLevel;          // from the start
  std::vector<uint64_t> gpus;  // the KORAX participants that request
  int requestThreads;
  int requestsPerThread;
  int mcpEvery;                // every n-th pick requests as the MCP participant
  int verbosityEvents;         // cycling the levels 4, 1, 3, 0, 4, 2
  int powerEvents;             // cycling `powerSources`; every tenth also
                               // unregisters the MCP participant, never bound
  std::vector<int32_t> powerSources;
  int unregistrations;         // of the GPU participants in turn, by one thread
  bool rebinds;                // that thread binds the participant again at once
};

class WorkloadTest : public ConcurrencyTest, public testing::WithParamInterface<Workload> {};

TEST_P(WorkloadTest, RequestsAndEventsOverlap) {
  const Workload& w = GetParam();
  // Only with one GPU participant does the unregistering thread know that
  // its own GET binds the participant it unregisters next.
  ASSERT_TRUE(!w.rebinds || w.gpus.size() == 1);
  Start(w.traceLevel, w.gpus);
  const std::vector<Request>& requests = Requests();
  const int threadCount = w.requestThreads + 3;
  std::latch start(threadCount);
  std::atomic<uint64_t> issued{0};
  std::atomic<uint64_t> events{0};
  std::atomic<int> unbinds{0};
  std::vector<std::thread> threads;
  running_.store(true);

  for (int t = 0; t < w.requestThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < w.requestsPerThread; ++i) {
        const size_t pick = size_t(i) * 3 + size_t(t) * 7;
        const uint64_t requester =
            pick % size_t(w.mcpEvery) == 0 ? kMcp : w.gpus[pick % w.gpus.size()];
        Issue(requests[pick % requests.size()], requester);
        issued.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Tracing goes between silent and everything while requests trace.
  threads.emplace_back([&] {
    start.arrive_and_wait();
    const int32_t levels[] = {4, 1, 3, 0, 4, 2};
    for (int i = 0; i < w.verbosityEvents; ++i) {
      const int32_t status =
          Event(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED, levels[i % 6]);
      if (status != QORA_OK) problems_.Add("event 34 status " + std::to_string(status));
      events.fetch_add(1, std::memory_order_relaxed);
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < w.powerEvents; ++i) {
      const int32_t status = Event(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED,
                                   w.powerSources[size_t(i) % w.powerSources.size()]);
      if (status != QORA_OK && status != QORA_E_NOT_INITIALIZED)
        problems_.Add("event 44 status " + std::to_string(status));
      if (i % 10 == 0) {
        const int32_t other = Unregistered(kMcp);
        if (other != QORA_E_INVALID_PARTICIPANT_ID && other != QORA_E_NOT_INITIALIZED)
          problems_.Add("event 84 for the MCP participant status " + std::to_string(other));
      }
      events.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // The one thread that reports unregistrations of GPU participants: the
  // bound one is unbound, another is not the module's. Where this thread
  // binds again itself, every unregistration after the first finds the
  // participant bound.
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < w.unregistrations; ++i) {
      const uint64_t gone = w.gpus[size_t(i) % w.gpus.size()];
      const int32_t status = Unregistered(gone);
      if (status == QORA_OK) {
        unbinds.fetch_add(1);
      } else if (w.rebinds ? status != QORA_E_NOT_INITIALIZED || i > 0
                           : status != QORA_E_NOT_INITIALIZED &&
                                 status != QORA_E_INVALID_PARTICIPANT_ID) {
        problems_.Add("event 84 status " + std::to_string(status) + " at " + std::to_string(i));
      }
      events.fetch_add(1, std::memory_order_relaxed);
      if (!w.rebinds) {
        std::this_thread::yield();
        continue;
      }
      uint32_t answer = 0;
      const int32_t rebound = GetTemperatureFrom(gone, &answer);
      if (rebound != QORA_OK || answer != GET_TEMPERATURE_SUR)
        problems_.Add("rebinding status " + std::to_string(rebound) + " at " + std::to_string(i));
    }
  });
  for (std::thread& thread : threads) thread.join();
  running_.store(false);

  EXPECT_EQ(problems_.count(), 0u) << testing::PrintToString(problems_.list());
  EXPECT_EQ(issued.load(), uint64_t(w.requestThreads) * uint64_t(w.requestsPerThread));
  EXPECT_GT(unbinds.load(), 0) << "the participant was never unbound and bound again";
  if (w.rebinds) {
    EXPECT_GE(unbinds.load(), w.unregistrations - 1);
  }
  // Each unbinding was followed by a binding that registered again.
  EXPECT_GE(registrations_.load(), uint64_t(unbinds.load()));
  if (w.traceLevel > 1 || w.verbosityEvents > 0) {
    EXPECT_GT(lines_.load(), 0u);
  }
  std::printf("%s: %d threads, %llu requests, %llu events, %d rebindings, %llu trace lines\n",
              w.name, threadCount, static_cast<unsigned long long>(issued.load()),
              static_cast<unsigned long long>(events.load()), unbinds.load(),
              static_cast<unsigned long long>(lines_.load()));
  RecordProperty("threads", threadCount);
  RecordProperty("operations", std::to_string(issued.load() + events.load()));

  // At rest the module's binding and the host's view agree: a request binds
  // (again, if the last unregistration left the module unbound), the host's
  // NVAPI action is then on and event 84 registered for the bound
  // participant; its unregistration switches the action off.
  host().SetRecording(true);
  ASSERT_EQ(Event(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED, 1), QORA_OK);
  const int32_t cached = Event(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, 0);
  EXPECT_TRUE(cached == QORA_OK || cached == QORA_E_NOT_INITIALIZED) << cached;
  uint32_t answer = 0;
  ASSERT_EQ(GetTemperatureFrom(w.gpus.front(), &answer), QORA_OK);
  EXPECT_EQ(answer, uint32_t{GET_TEMPERATURE_SUR});
  const uint64_t bound = lastSurrogateParticipant_.load();
  ASSERT_TRUE(IsGpu(bound)) << bound;
  EXPECT_TRUE(nvapiOn_.load()) << "bound while the host's NVAPI action is off";
  EXPECT_TRUE(host().Registrations().count({bound, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE}));
  EXPECT_EQ(Unregistered(bound), QORA_OK);
  EXPECT_FALSE(nvapiOn_.load());
  EXPECT_FALSE(host().Registrations().count({bound, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE}));

  // Unbound: the MCP participant is refused after one question, and the
  // last GPU participant binds with the power source that comes next.
  host().ClearRecords();
  EXPECT_EQ(GetTemperatureFrom(kMcp), QORA_E_INVALID_PARTICIPANT_ID);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("execute 139 for " + std::to_string(kMcp)));
  const uint64_t last = w.gpus.back();
  ASSERT_EQ(GetTemperatureFrom(last, &answer), QORA_OK);
  EXPECT_EQ(answer, uint32_t{GET_TEMPERATURE_SUR});
  EXPECT_TRUE(nvapiOn_.load());
  EXPECT_EQ(lastSurrogateParticipant_.load(), last);
  EXPECT_EQ(Event(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, 1), QORA_OK);
  host().ClearRecords();
  CodeRecord p1("NPLH");
  ValueRecord<uint32_t> response(QORA_DATA_UINT32, 0);
  EXPECT_EQ(host().Get(last, &p1.record, &response.record), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("execute " + std::to_string(GET_TGP_MAX_DC_SUR) + " for " +
                          std::to_string(last)));
  EXPECT_TRUE(host().Registrations().count({last, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE}));

  host().ClearRecords();
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAreArray(kortest::DestroyConversation(true)));
  EXPECT_FALSE(nvapiOn_.load()) << "destroy leaves the host's NVAPI action on while bound";
  EXPECT_EQ(problems_.count(), 0u) << testing::PrintToString(problems_.list());
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, WorkloadTest,
    testing::Values(Workload{"Light", 1, {0x2C2C}, 8, 1000, 7, 0, 1000, {0, 1, 5, 1, 0}, 300, true},
                    Workload{"Heavy", 4, {0x4401, 0x4402}, 16, 4000, 11, 2000, 4000,
                             {0, 1, 7, 1, 0, -1}, 1500, false}),
    [](const testing::TestParamInfo<Workload>& p) { return std::string(p.param.name); });

// A one-shot signal between two threads of a staged overlap.
class Signal {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  // False if the signal did not come: the staging was not possible (a module
  // that serialised more than the overlap needs), which ends the wait instead
  // of hanging the test. It comes at once when the staging works.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// Two unregistrations of the bound participant overlap: the second arrives
// while the first is inside its host calls (unregistering event 84). Exactly
// one of them may unbind; the other must find the participant unbound.
// Two that both unbind switch the NVAPI action off twice, and a binding that
// runs between them is undone halfway: it switches the action on, the late
// unbinding switches it off, and the binding then sets its flag, so that the
// module executes every later request on a switched-off action. Whether the
// second one gets past its test before the first one unbinds is up to the
// scheduler when the module lets them overlap, so the overlap is staged a
// number of times.
TEST_F(ConcurrencyTest, OverlappingUnregistrationsUnbindOnce) {
  constexpr uint64_t kGpu = 0x4401;
  Start(4, {kGpu});
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(GetTemperatureFrom(kGpu), QORA_OK);
    ASSERT_TRUE(nvapiOn_.load());
    std::mutex ids;
    std::thread::id first, second;
    Signal secondArrived;  // the second unregistration has entered the module
    bool staged = true;
    int32_t firstStatus = 0;
    int32_t secondStatus = 0;
    std::thread secondThread;

    // Hooks run on the thread that called the service.
    host().SetHook([&](const ServiceCall& call) -> std::optional<int32_t> {
      std::thread::id firstId, secondId;
      {
        std::lock_guard<std::mutex> lock(ids);
        firstId = first;
        secondId = second;
      }
      const std::thread::id me = std::this_thread::get_id();
      if (me == secondId && call.kind == ServiceKind::kTraceWrite &&
          qora::RecordText(call.data).find("KORA Participant has been removed") !=
              std::string::npos)
        secondArrived.Set();
      if (me == firstId && call.kind == ServiceKind::kRegisterEvent && call.enable == 0 &&
          call.eventType == QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE) {
        secondThread = std::thread([&] {
          {
            std::lock_guard<std::mutex> lock(ids);
            second = std::this_thread::get_id();
          }
          secondStatus = Unregistered(kGpu);
        });
        if (!secondArrived.Wait()) staged = false;
      }
      return std::nullopt;
    });
    std::thread one([&] {
      {
        std::lock_guard<std::mutex> lock(ids);
        first = std::this_thread::get_id();
      }
      firstStatus = Unregistered(kGpu);
    });
    one.join();
    ASSERT_TRUE(secondThread.joinable());
    secondThread.join();
    host().SetHook(nullptr);
    EXPECT_TRUE(staged) << "the second unregistration never entered the module";

    EXPECT_EQ(firstStatus, QORA_OK);
    EXPECT_EQ(secondStatus, QORA_E_NOT_INITIALIZED) << "the participant was unbound twice";
    EXPECT_FALSE(nvapiOn_.load());
    EXPECT_FALSE(host().Registrations().count({kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE}));
    if (HasFailure()) break;
  }
  ASSERT_EQ(GetTemperatureFrom(kGpu), QORA_OK);
  EXPECT_TRUE(nvapiOn_.load());
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_EQ(problems_.count(), 0u) << testing::PrintToString(problems_.list());
}

}  // namespace
