// Stress: sixteen threads issue GET and SET requests for two KORAX
// participants (and now and then for the MCP participant) while three more
// deliver log-verbosity changes (so that tracing switches between silent and
// level 4 under way), power-source changes (usable and not), and the
// unregistration of whichever GPU participant is bound, after which the
// requests bind again. Bounded by iteration counts. Every status must be one
// the module may give for its call, every answer one of its row's
// primitives, every surrogate primitive must run on a KORAX participant, every
// trace line must be whole, and once the threads are done the module's view of
// the binding must match the host's: bound means the host's NVAPI action is on
// and event 84 is registered for the bound participant. A second test stages
// two unregistrations of the bound participant that overlap.
#include <gtest/gtest.h>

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

using kortest::CodeRecord;
using kortest::ValueRecord;
using qora::PrimitiveAnswer;
using qora::ServiceCall;

constexpr uint64_t kGpuA = 0x4401;
constexpr uint64_t kGpuB = 0x4402;
constexpr uint64_t kMcp = 0x3801;

constexpr int kRequestThreads = 16;
constexpr int kRequestsPerThread = 4000;
constexpr int kVerbosityEvents = 2000;
constexpr int kPowerEvents = 4000;
constexpr int kUnregistrations = 1500;

constexpr uint16_t kFailingPrimitive = GET_RESERVED_TGP_SUR;

// One kind of request: the statuses it may give to a KORAX requester, and the
// primitives whose ids a successful GET may return (the host answers each
// surrogate with its own id; "GEU0" answers 0 itself).
struct Kind {
  const char* name;
  bool isGet;
  char code[5];
  std::set<int32_t> statuses;
  std::set<uint32_t> answers;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"GET NTMP", true, "NTMP", {QORA_OK, QORA_E_NOT_INITIALIZED}, {GET_TEMPERATURE_SUR}},
      {"GET NPLH", true, "NPLH",
       {QORA_OK, QORA_E_NOT_INITIALIZED, QORA_E_INVALID_REQUEST_TYPE},
       {GET_TGP_MAX_AC_SUR, GET_TGP_MAX_DC_SUR}},
      {"GET NPLL", true, "NPLL",
       {QORA_OK, QORA_E_NOT_INITIALIZED, QORA_E_INVALID_REQUEST_TYPE},
       {GET_TGP_MIN_AC_SUR}},
      {"GET NGSM", true, "NGSM",
       {QORA_OK, QORA_E_NOT_INITIALIZED, QORA_E_INVALID_REQUEST_TYPE},
       {GET_GPU_SPLIT_RATIO_MAX_AC_SUR, GET_GPU_SPLIT_RATIO_MAX_DC_SUR}},
      {"GET NRPD", true, "NRPD", {QORA_OK, QORA_E_NOT_INITIALIZED},
       {GET_RATED_POWER_LIMIT_DC_SUR}},
      {"GET GEC1", true, "GEC1", {QORA_OK, QORA_E_NOT_INITIALIZED},
       {GET_RAPL_ENERGY_COUNTER_INFO_SUR}},
      {"GET GEU0", true, "GEU0", {QORA_OK, QORA_E_NOT_INITIALIZED}, {0}},
      {"GET NRTG failing", true, "NRTG", {QORA_E_NOT_SUPPORTED, QORA_E_NOT_INITIALIZED}, {}},
      {"GET unknown", true, "QQQQ", {QORA_E_NOT_IMPLEMENTED}, {}},
      {"SET NTPP", false, "NTPP", {QORA_OK, QORA_E_NOT_INITIALIZED, QORA_E_INVALID_REQUEST_TYPE},
       {}},
      {"SET NPLL", false, "NPLL", {QORA_OK, QORA_E_NOT_INITIALIZED, QORA_E_INVALID_REQUEST_TYPE},
       {}},
      {"SET NTPC clear", false, "NTPC",
       {QORA_OK, QORA_E_NOT_INITIALIZED, QORA_E_INVALID_REQUEST_TYPE}, {}},
      {"SET NCOA", false, "NCOA", {QORA_OK, QORA_E_NOT_INITIALIZED}, {}},
      {"SET NSRC", false, "NSRC", {QORA_OK, QORA_E_NOT_INITIALIZED}, {}},
      {"SET unknown", false, "QQQQ", {QORA_E_NOT_IMPLEMENTED}, {}},
  };
  return kinds;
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

class StressTest : public kortest::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    StartAction(4);
    // Thousands of calls: answered and checked here, not kept.
    host().SetRecording(false);
    host().SetPrimitiveHandler(
        [this](const ServiceCall& call, QoraData*, QoraData* response) { return Serve(call, response); });
    host().SetTraceSink([this](const qora::TraceLine& line) {
      lines_.fetch_add(1, std::memory_order_relaxed);
      const std::optional<qora::TraceLineParts> parts = qora::ParseTraceLine(line.text);
      if (!parts || parts->module != "KOR_NVAPI" || !line.nulTerminated ||
          line.bufferLength != line.dataLength || parts->message.empty() ||
          parts->message.back() != '\n')
        problems_.Add("torn trace line: " + line.text);
    });
  }

  int32_t Serve(const ServiceCall& call, QoraData* response) {
    switch (call.primitiveId) {
      case GET_PARTICIPANT_TYPE:
        qora::ApplyAnswer(PrimitiveAnswer::Value32(call.participantId == kMcp
                                                       ? QORA_DOMAIN_TYPE_DGFXMCP
                                                       : QORA_DOMAIN_TYPE_KORAX),
                          response);
        return QORA_OK;
      case SET_NVAPI_ACTION_STATE_ENABLE:
      case SET_NVAPI_ACTION_STATE_DISABLE:
        if (call.participantId != kQoraHostParticipant)
          problems_.Add("NVAPI state switched for participant " + std::to_string(call.participantId));
        nvapiOn_.store(call.primitiveId == SET_NVAPI_ACTION_STATE_ENABLE);
        return QORA_OK;
      default:
        if (call.participantId != kGpuA && call.participantId != kGpuB)
          problems_.Add("primitive " + std::to_string(call.primitiveId) + " ran on participant " +
                        std::to_string(call.participantId));
        lastSurrogateParticipant_.store(call.participantId);
        if (call.primitiveId == kFailingPrimitive) return QORA_E_NOT_SUPPORTED;
        if (response != nullptr && response->buffer != nullptr)
          qora::ApplyAnswer(PrimitiveAnswer::Value32(call.primitiveId), response);
        return QORA_OK;
    }
  }

  void Request(const Kind& kind, uint64_t requester) {
    CodeRecord p1("NTMP");
    std::memcpy(p1.text, kind.code, sizeof p1.text);
    uint8_t buffer[16];
    std::memset(buffer, 0xA5, sizeof buffer);
    QoraData response{QORA_DATA_BINARY, buffer, sizeof buffer, 0};
    ValueRecord<int32_t> request(QORA_DATA_UINT32, 60);
    const int32_t status = kind.isGet ? host().Get(requester, &p1.record, &response)
                                      : host().Set(requester, &p1.record, &request.record);
    const bool allowed = kind.statuses.count(status) != 0 ||
                         (requester == kMcp && status == QORA_E_INVALID_PARTICIPANT_ID);
    if (!allowed) problems_.Add(std::string(kind.name) + " status " + std::to_string(status));
    if (kind.isGet && status == QORA_OK) {
      uint32_t answer;
      std::memcpy(&answer, buffer, sizeof answer);
      if (!kind.answers.count(answer))
        problems_.Add(std::string(kind.name) + " answer " + std::to_string(answer));
    }
  }

  int32_t Event(uint64_t participantId, uint32_t eventType, int32_t value) {
    ValueRecord<int32_t> data(QORA_DATA_INT32, value);
    return host().ReceiveEvent(participantId, eventType, &data.record);
  }

  int32_t GetTemperatureFrom(uint64_t participantId) {
    CodeRecord p1("NTMP");
    ValueRecord<uint32_t> response(QORA_DATA_UINT32, 0);
    return host().Get(participantId, &p1.record, &response.record);
  }

  Problems problems_;
  std::atomic<uint64_t> lines_{0};
  std::atomic<bool> nvapiOn_{true};  // switched on by the start-up
  std::atomic<uint64_t> lastSurrogateParticipant_{0};
};

TEST_F(StressTest, RequestsWhileVerbosityPowerSourceAndBindingChange) {
  const std::vector<Kind>& kinds = Kinds();
  constexpr int kThreads = kRequestThreads + 3;
  std::latch start(kThreads);
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> events{0};
  std::atomic<int> unbinds{0};
  std::vector<std::thread> threads;

  for (int t = 0; t < kRequestThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRequestsPerThread; ++i) {
        const int pick = i * 7 + t * 3;
        const uint64_t requester = pick % 11 == 0 ? kMcp : (pick % 2 == 0 ? kGpuA : kGpuB);
        Request(kinds[size_t(pick) % kinds.size()], requester);
        requests.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Tracing goes between silent and everything while requests trace.
  threads.emplace_back([&] {
    start.arrive_and_wait();
    const int32_t levels[] = {4, 1, 3, 0, 4, 2};
    for (int i = 0; i < kVerbosityEvents; ++i) {
      const int32_t status =
          Event(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED, levels[i % 6]);
      if (status != QORA_OK) problems_.Add("event 34 status " + std::to_string(status));
      events.fetch_add(1, std::memory_order_relaxed);
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    const int32_t sources[] = {0, 1, 7, 1, 0, -1};
    for (int i = 0; i < kPowerEvents; ++i) {
      const int32_t status =
          Event(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, sources[i % 6]);
      if (status != QORA_OK && status != QORA_E_NOT_INITIALIZED)
        problems_.Add("event 44 status " + std::to_string(status));
      events.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // The one thread that reports unregistrations, for either GPU participant:
  // the bound one is unbound, the other is not the module's.
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kUnregistrations; ++i) {
      const uint64_t gone = i % 2 == 0 ? kGpuA : kGpuB;
      const int32_t status = Event(gone, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, 0);
      if (status == QORA_OK) {
        unbinds.fetch_add(1);
      } else if (status != QORA_E_NOT_INITIALIZED && status != QORA_E_INVALID_PARTICIPANT_ID) {
        problems_.Add("event 84 status " + std::to_string(status));
      }
      events.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::yield();
    }
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(problems_.count(), 0u) << testing::PrintToString(problems_.list());
  EXPECT_EQ(requests.load(), uint64_t(kRequestThreads) * kRequestsPerThread);
  EXPECT_GT(unbinds.load(), 0) << "the participant was never unbound and bound again";
  EXPECT_GT(lines_.load(), 0u);
  std::printf("stress: %d threads, %llu requests, %llu events, %d rebindings, %llu trace lines\n",
              kThreads, static_cast<unsigned long long>(requests.load()),
              static_cast<unsigned long long>(events.load()), unbinds.load(),
              static_cast<unsigned long long>(lines_.load()));
  RecordProperty("threads", kThreads);
  RecordProperty("operations", std::to_string(requests.load() + events.load()));

  // At rest the module's binding and the host's view agree: a request binds
  // (again, if the last unregistration left the module unbound), the host's
  // NVAPI action is then on and event 84 registered for the bound
  // participant; its unregistration switches the action off.
  ASSERT_EQ(Event(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED, 1), QORA_OK);
  const int32_t cached = Event(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, 0);
  EXPECT_TRUE(cached == QORA_OK || cached == QORA_E_NOT_INITIALIZED) << cached;
  ASSERT_EQ(GetTemperatureFrom(kGpuA), QORA_OK);
  const uint64_t bound = lastSurrogateParticipant_.load();
  ASSERT_TRUE(bound == kGpuA || bound == kGpuB) << bound;
  EXPECT_TRUE(nvapiOn_.load()) << "bound while the host's NVAPI action is off";
  EXPECT_TRUE(host().Registrations().count({bound, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE}));
  EXPECT_EQ(Event(bound, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, 0), QORA_OK);
  EXPECT_FALSE(nvapiOn_.load());
  EXPECT_FALSE(host().Registrations().count({bound, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE}));
  EXPECT_EQ(GetTemperatureFrom(kGpuB), QORA_OK);
  EXPECT_TRUE(nvapiOn_.load());
  EXPECT_EQ(lastSurrogateParticipant_.load(), kGpuB);
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_FALSE(nvapiOn_.load()) << "destroy leaves the host's NVAPI action on while bound";
  EXPECT_EQ(problems_.count(), 0u) << testing::PrintToString(problems_.list());
}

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
TEST_F(StressTest, OverlappingUnregistrationsUnbindOnce) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(GetTemperatureFrom(kGpuA), QORA_OK);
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
      if (me == secondId && call.kind == qora::ServiceKind::kTraceWrite &&
          qora::RecordText(call.data).find("KORA Participant has been removed") !=
              std::string::npos)
        secondArrived.Set();
      if (me == firstId && call.kind == qora::ServiceKind::kRegisterEvent && call.enable == 0 &&
          call.eventType == QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE) {
        secondThread = std::thread([&] {
          {
            std::lock_guard<std::mutex> lock(ids);
            second = std::this_thread::get_id();
          }
          secondStatus = Event(kGpuA, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, 0);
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
      firstStatus = Event(kGpuA, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, 0);
    });
    one.join();
    ASSERT_TRUE(secondThread.joinable());
    secondThread.join();
    host().SetHook(nullptr);
    EXPECT_TRUE(staged) << "the second unregistration never entered the module";

    EXPECT_EQ(firstStatus, QORA_OK);
    EXPECT_EQ(secondStatus, QORA_E_NOT_INITIALIZED) << "the participant was unbound twice";
    EXPECT_FALSE(nvapiOn_.load());
    EXPECT_FALSE(host().Registrations().count({kGpuA, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE}));
    if (HasFailure()) break;
  }
  ASSERT_EQ(GetTemperatureFrom(kGpuA), QORA_OK);
  EXPECT_TRUE(nvapiOn_.load());
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_EQ(problems_.count(), 0u) << testing::PrintToString(problems_.list());
}

}  // namespace
