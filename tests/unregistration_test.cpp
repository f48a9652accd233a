// Event 84 wherever a host may deliver it: on the thread that is inside the
// start-up or a binding (from one of the module's own host calls), on another
// thread while such a call blocks until the event has been handled (a host
// whose service waits for its own event thread), while bound, and from inside
// an unbinding or ActionDestroy, which hold the lock. Deciding never waits for
// the lock; only the unbinding itself takes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kor_test_support.h"

namespace {

constexpr uint64_t kGpu = 0x0000BEEF00000044ull;
constexpr uint64_t kOther = 0x55;
// How long a blocked host service waits for the event thread: a module that
// makes the event wait for the lock shows as this timeout, not as a hang.
constexpr auto kPatience = std::chrono::seconds(20);

constexpr char kRemoved[] = "Info: KORA Participant has been removed\n";
constexpr char kNotBound[] = "Warning: NVAPI uninitialized for destruction of participant\n";
constexpr char kNotOurs[] =
    "Info: KOR notified of PARTICIPANT_UNREGISTER for non-KORA participant.\n";
constexpr char kReentrant[] =
    "Warning: Re-entrant call refused: this thread already holds the action lock\n";

// Where the event comes from.
enum class Source : uint8_t {
  kStartupSendEvent,       // this thread, from inside the first announcement
  kBindingTypeQuery,       // this thread, from inside GET_PARTICIPANT_TYPE
  kThreadDuringStartup,    // another thread, while the announcement waits for it
  kThreadDuringBinding,    // another thread, while GET_PARTICIPANT_TYPE waits for it
  kThreadWhileBound,       // another thread, nothing else running
  kBoundRequestPrimitive,  // this thread, from inside a bound GET's primitive
  kUnbindingUnregister,    // this thread, from inside an unbinding's unregistration
  kDestroyDisable,         // this thread, from inside ActionDestroy's 809
};

struct Event84Case {
  const char* name;
  Source source;
  uint64_t participant;
  int32_t status;
  std::vector<std::string> lines;         // what the event traced, in order
  std::vector<std::string> conversation;  // the host calls it made besides trace lines
  bool concurrent;                        // it returned while the other thread was inside
};

void PrintTo(const Event84Case& c, std::ostream* out) { *out << c.name; }

const std::string kGpuId = std::to_string(int64_t(kGpu));

// The lines of an event 84 for a participant the module has not registered
// it for: the checked build's warning first.
std::vector<std::string> Unregistered(uint64_t participant, std::vector<std::string> lines) {
  std::vector<std::string> all = kortest::HostFindings(
      {"Warning: host: event QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE(84) for participant " +
       std::to_string(participant) + ", which the module never registered it for\n"});
  all.insert(all.end(), lines.begin(), lines.end());
  return all;
}

const Event84Case kCases[] = {
    {"FromStartupSendEvent", Source::kStartupSendEvent, kGpu, QORA_E_NOT_INITIALIZED,
     Unregistered(kGpu, {kRemoved, kNotBound}), {}, false},
    {"FromStartupSendEventForOther", Source::kStartupSendEvent, kOther, QORA_E_NOT_INITIALIZED,
     Unregistered(kOther, {kRemoved, kNotBound}), {}, false},
    {"FromBindingTypeQuery", Source::kBindingTypeQuery, kGpu, QORA_E_NOT_INITIALIZED,
     Unregistered(kGpu, {kRemoved, kNotBound}), {}, false},
    {"FromBindingTypeQueryForOther", Source::kBindingTypeQuery, kOther, QORA_E_NOT_INITIALIZED,
     Unregistered(kOther, {kRemoved, kNotBound}), {}, false},
    {"OtherThreadDuringStartup", Source::kThreadDuringStartup, kGpu, QORA_E_NOT_INITIALIZED,
     Unregistered(kGpu, {kRemoved, kNotBound}), {}, true},
    {"OtherThreadDuringBinding", Source::kThreadDuringBinding, kGpu, QORA_E_NOT_INITIALIZED,
     Unregistered(kGpu, {kRemoved, kNotBound}), {}, true},
    {"OtherThreadDuringBindingForOther", Source::kThreadDuringBinding, kOther,
     QORA_E_NOT_INITIALIZED, Unregistered(kOther, {kRemoved, kNotBound}), {}, true},
    {"OtherThreadWhileBound", Source::kThreadWhileBound, kGpu, QORA_OK, {kRemoved},
     {"unregister 84 for " + kGpuId, "execute 809 for 1"}, false},
    {"OtherThreadWhileBoundForOther", Source::kThreadWhileBound, kOther,
     QORA_E_INVALID_PARTICIPANT_ID, Unregistered(kOther, {kRemoved, kNotOurs}), {}, false},
    {"FromBoundRequestPrimitive", Source::kBoundRequestPrimitive, kGpu, QORA_OK, {kRemoved},
     {"unregister 84 for " + kGpuId, "execute 809 for 1"}, false},
    {"FromUnbindingUnregistration", Source::kUnbindingUnregister, kGpu, QORA_E_UNSPECIFIED,
     {kRemoved, kReentrant}, {}, false},
    {"FromDestroyDisable", Source::kDestroyDisable, kGpu, QORA_E_UNSPECIFIED,
     {kRemoved, kReentrant}, {}, false},
};

// What one delivery of the event did, seen from the thread that delivered it.
struct Delivery {
  int32_t status = -1;
  std::vector<std::string> lines;
  std::vector<std::string> conversation;
};

class Event84Fixture : public kortest::ModuleTest {
 protected:
  // Event 84 for `participant`; its lines and calls are those the delivering
  // thread received while the module handled it.
  Delivery Deliver(uint64_t participant) {
    const std::thread::id me = std::this_thread::get_id();
    const size_t first = host().Calls().size();
    Delivery delivery;
    delivery.status =
        host().ReceiveEvent(participant, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, nullptr);
    const std::vector<ServiceCall> calls = host().Calls();
    for (size_t i = first; i < calls.size(); ++i) {
      if (calls[i].thread != me) continue;
      if (calls[i].kind != ServiceKind::kTraceWrite) {
        delivery.conversation.push_back(Describe(calls[i]));
        continue;
      }
      const std::optional<qora::TraceLineParts> parts =
          qora::ParseTraceLine(qora::RecordText(calls[i].data));
      delivery.lines.push_back(parts ? parts->message : "unparsed line");
    }
    return delivery;
  }

  // The same on a thread of its own, started from inside a host service that
  // waits for it; `concurrent` tells whether it came back within kPatience.
  // The service returns either way, so a module that made the event wait for
  // the lock still finishes both calls.
  std::future<Delivery> DeliverFromAnotherThread(uint64_t participant, bool* concurrent) {
    std::future<Delivery> result =
        std::async(std::launch::async, [this, participant] { return Deliver(participant); });
    *concurrent = result.wait_for(kPatience) == std::future_status::ready;
    return result;
  }

  int32_t Get() {
    CodeRecord p1("NTMP");
    ValueRecord<uint32_t> response(QORA_DATA_UINT32);
    return host().Get(kGpu, &p1.record, &response.record);
  }

  void AnswerKorax() {
    host().Script(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
  }

  // Handlers see the test's locals: this removes them before the locals go.
  struct HandlerScope {
    qora::Host& host;
    ~HandlerScope() {
      host.SetPrimitiveHandler(nullptr);
      host.SetSendEventHandler(nullptr);
      host.SetRegisterEventHandler(nullptr);
    }
  };
};

class Event84Test : public Event84Fixture, public testing::WithParamInterface<Event84Case> {};

TEST_P(Event84Test, IsAnsweredWithoutWaitingForTheLock) {
  const Event84Case& c = GetParam();
  HandlerScope scope{host()};
  std::optional<Delivery> delivery;
  std::future<Delivery> pending;
  bool concurrent = false;
  AnswerKorax();

  // The event, once: on this thread, or for the sources that say so on a
  // thread of its own while this one waits in the host service.
  const bool meanwhile =
      c.source == Source::kThreadDuringStartup || c.source == Source::kThreadDuringBinding;
  const auto deliverOnce = [&] {
    if (delivery || pending.valid()) return;
    if (meanwhile) {
      pending = DeliverFromAnotherThread(c.participant, &concurrent);
    } else {
      delivery = Deliver(c.participant);
    }
  };
  const auto insidePrimitive = [&](uint16_t primitiveId) {
    host().SetPrimitiveHandler([&, primitiveId](const ServiceCall& call, QoraData*,
                                                QoraData* response) {
      if (call.primitiveId == primitiveId) deliverOnce();
      return host().ScriptedPrimitive(call.primitiveId, response);
    });
  };

  switch (c.source) {
    case Source::kStartupSendEvent:
    case Source::kThreadDuringStartup:
      ASSERT_EQ(host().Negotiate(3), QORA_OK);
      host().SetSendEventHandler([&](const ServiceCall&, QoraData*) {
        deliverOnce();
        return int32_t{QORA_OK};
      });
      EXPECT_EQ(host().Create(), QORA_OK);
      break;
    case Source::kBindingTypeQuery:
    case Source::kThreadDuringBinding:
      StartAction(3);
      insidePrimitive(GET_PARTICIPANT_TYPE);
      EXPECT_EQ(Get(), QORA_OK);
      break;
    case Source::kThreadWhileBound: {
      StartAction(3);
      ASSERT_EQ(Get(), QORA_OK);
      std::thread other(deliverOnce);
      other.join();
      break;
    }
    case Source::kBoundRequestPrimitive:
      StartAction(3);
      ASSERT_EQ(Get(), QORA_OK);
      insidePrimitive(GET_TEMPERATURE_SUR);
      EXPECT_EQ(Get(), QORA_OK);
      break;
    case Source::kUnbindingUnregister:
      StartAction(3);
      ASSERT_EQ(Get(), QORA_OK);
      host().SetRegisterEventHandler([&](const ServiceCall& call) {
        if (call.enable == 0 && call.eventType == QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE)
          deliverOnce();
        return int32_t{QORA_OK};
      });
      EXPECT_EQ(host().ReceiveEvent(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, nullptr),
                QORA_OK);
      break;
    case Source::kDestroyDisable:
      StartAction(3);
      ASSERT_EQ(Get(), QORA_OK);
      insidePrimitive(SET_NVAPI_ACTION_STATE_DISABLE);
      EXPECT_EQ(host().Destroy(), QORA_OK);
      break;
  }

  if (pending.valid()) delivery = pending.get();
  ASSERT_TRUE(delivery.has_value()) << "the event was never delivered";
  EXPECT_EQ(delivery->status, c.status);
  EXPECT_THAT(delivery->lines, ElementsAreArray(c.lines));
  EXPECT_THAT(delivery->conversation, ElementsAreArray(c.conversation));
  EXPECT_EQ(concurrent, c.concurrent) << "returned while the other thread was still inside";
}

INSTANTIATE_TEST_SUITE_P(Sources, Event84Test, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Event84Case>& param) {
                           return std::string(param.param.name);
                         });

// After an event 84 refused from inside binding, the binding it interrupted
// still completes, and a later event 84 unbinds: nothing was left half done.
TEST_F(Event84Fixture, BindingInterruptedByTheEventStillBindsAndUnbindsLater) {
  HandlerScope scope{host()};
  StartAction(1);
  AnswerKorax();
  std::optional<int32_t> inner;
  host().SetPrimitiveHandler([&](const ServiceCall& call, QoraData*, QoraData* response) {
    if (call.primitiveId == GET_PARTICIPANT_TYPE && !inner)
      inner = host().ReceiveEvent(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, nullptr);
    return host().ScriptedPrimitive(call.primitiveId, response);
  });
  EXPECT_EQ(Get(), QORA_OK);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, QORA_E_NOT_INITIALIZED);
  host().SetPrimitiveHandler(nullptr);
  host().ClearRecords();
  EXPECT_EQ(host().ReceiveEvent(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, nullptr),
            QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAreArray({"unregister 84 for " + kGpuId, std::string("execute 809 for 1")}));
}

}  // namespace
