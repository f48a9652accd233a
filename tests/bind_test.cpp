// Binding the GPU participant: what the first request asks of the host, what
// refuses a participant, the bound state answering every participant id, the
// states without an action, and a host that calls back into the module while
// the module holds its lock. Every test gets a freshly loaded module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kor_test_support.h"

namespace {

constexpr uint64_t kGpu = 0x00000F0000000044ull;
constexpr uint64_t kMcp = 0x38;
constexpr char kReentrant[] =
    "Warning: Re-entrant call refused: this thread already holds the action lock\n";

std::string Id(uint64_t participantId) { return std::to_string(int64_t(participantId)); }

std::vector<std::string> Messages(const std::vector<qora::TraceLine>& lines) {
  std::vector<std::string> messages;
  for (const qora::TraceLine& line : lines)
    messages.push_back(kortest::CheckLineShape(line).message);
  return messages;
}

class BindTest : public kortest::ModuleTest {
 protected:
  // Handlers see the test's locals: declared after them, this removes the
  // handlers before the locals go, also when an assertion ends the test.
  struct HandlerScope {
    qora::Host& host;
    ~HandlerScope() {
      host.SetPrimitiveHandler(nullptr);
      host.SetSendEventHandler(nullptr);
    }
  };

  int32_t Get(uint64_t participantId, const char (&code)[5] = "NTMP") {
    CodeRecord p1(code);
    ValueRecord<uint32_t> response(QORA_DATA_UINT32);
    return host().Get(participantId, &p1.record, &response.record);
  }

  int32_t Set(uint64_t participantId, const char (&code)[5] = "NGOA") {
    CodeRecord p1(code);
    ValueRecord<uint32_t> request(QORA_DATA_UINT32, 1);
    return host().Set(participantId, &p1.record, &request.record);
  }

  void AnswerType(uint32_t domainType) {
    host().Queue(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(domainType));
  }
};

// ---------------------------------------------------------------------------
// A KORAX participant binds

TEST_F(BindTest, FirstRequestFromAKoraxParticipantBindsIt) {
  for (const int32_t level : {2, 3}) {
    SCOPED_TRACE(testing::Message() << "trace level " << level);
    Reload();
    StartAction(level);
    host().ClearRecords();
    AnswerType(QORA_DOMAIN_TYPE_KORAX);
    EXPECT_EQ(Get(kGpu), QORA_OK);

    // Start-up left the NVAPI action on: no 812. The Info line comes before
    // the registration.
    std::vector<std::string> expected = {"execute 139 for " + Id(kGpu),
                                         "register 84 for " + Id(kGpu),
                                         "execute 290 for " + Id(kGpu)};
    if (level >= 3) expected.insert(expected.begin() + 1, "trace 3");
    EXPECT_THAT(Describe(host().Calls()), ElementsAreArray(expected));

    const std::vector<ServiceCall> calls = host().Conversation();
    ASSERT_EQ(calls.size(), 3u);
    const ServiceCall& type = calls[0];
    EXPECT_EQ(type.primitiveId, 139);
    EXPECT_EQ(type.domain, 0x3044);
    EXPECT_EQ(type.instance, 255);
    EXPECT_FALSE(type.request.present()) << "GET_PARTICIPANT_TYPE takes no request";
    ASSERT_TRUE(type.response.present());
    EXPECT_EQ(type.response.type, uint32_t{QORA_DATA_UINT32});
    EXPECT_EQ(type.response.bufferLength, 4u);
    EXPECT_EQ(type.response.dataLength, 0u);
    EXPECT_THAT(type.response.bytes, ElementsAre(0, 0, 0, 0));
    const ServiceCall& registration = calls[1];
    EXPECT_EQ(registration.eventType, 84u);
    EXPECT_EQ(registration.domain, 0x3044);
    EXPECT_EQ(registration.actionType, 82u);
    EXPECT_EQ(registration.enable, 1u);
    EXPECT_TRUE(host().Registrations().count({kGpu, 84}));

    if (level >= 3) {
      ExpectTrace(host().Trace(),
                  {{3, "Korax_LoadParticipant", kAction,
                    "Info: NV Participant instance loaded as: [" + std::to_string(kGpu) + "]"}});
    } else {
      EXPECT_THAT(host().Trace(), IsEmpty());
    }
  }
}

// A failing registration of event 84 does not stop the binding.
TEST_F(BindTest, BindsEvenWhenRegisteringTheUnregistrationFails) {
  StartAction(2);
  host().ClearRecords();
  host().QueueRegisterEventStatus(QORA_E_NOT_SUPPORTED);
  AnswerType(QORA_DOMAIN_TYPE_KORAX);
  EXPECT_EQ(Get(kGpu), QORA_OK);
  host().ClearRecords();
  EXPECT_EQ(Set(kMcp), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()), ElementsAre("execute 1136 for " + Id(kGpu)));
  EXPECT_THAT(host().Trace(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Participants that are refused

struct Refusal {
  const char* name;
  PrimitiveAnswer typeAnswer;
};

PrimitiveAnswer FailingWith44() {
  PrimitiveAnswer answer = PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX);
  answer.status = QORA_E_NOT_SUPPORTED;
  return answer;
}

class BindRefusalTest : public BindTest, public testing::WithParamInterface<Refusal> {};

// 3601 whatever the host said, two warnings, nothing registered, still
// unbound: the next request examines its own participant again.
TEST_P(BindRefusalTest, RefusesWith3601AndStaysUnbound) {
  StartAction(2);
  for (const bool isGet : {true, false}) {
    SCOPED_TRACE(isGet ? "GET" : "SET");
    host().ClearRecords();
    host().Queue(GET_PARTICIPANT_TYPE, GetParam().typeAnswer);
    EXPECT_EQ(isGet ? Get(kMcp) : Set(kMcp), QORA_E_INVALID_PARTICIPANT_ID);
    EXPECT_THAT(Describe(host().Conversation()), ElementsAre("execute 139 for " + Id(kMcp)));
    ExpectTrace(host().Trace(),
                {{2, "Korax_LoadParticipant", kAction,
                  "Warning: Can only initialize w/ KORAX participant ID"},
                 {2, "InitializeNvapi", kAction, "Warning: Failed to load NV participant"}});
  }
  EXPECT_FALSE(host().Registrations().count({kMcp, 84}));

  host().ClearRecords();
  AnswerType(QORA_DOMAIN_TYPE_KORAX);
  EXPECT_EQ(Get(kGpu), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("execute 139 for " + Id(kGpu), "register 84 for " + Id(kGpu),
                          "execute 290 for " + Id(kGpu)));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BindRefusalTest,
    testing::Values(Refusal{"McpType38", PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_DGFXMCP)},
                    Refusal{"QueryFails1002Despite44", FailingWith44()},
                    Refusal{"ValueUntouched", PrimitiveAnswer::Untouched(QORA_OK)},
                    // Only the whole 32-bit value counts, not its low byte.
                    Refusal{"Type300", PrimitiveAnswer::Value32(300)}),
    [](const testing::TestParamInfo<Refusal>& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// Binding with the NVAPI action switched off

enum class FlagCleared : uint8_t { kByUnbinding, kByFailedStartup };

class BindEnableTest : public BindTest, public testing::WithParamInterface<FlagCleared> {
 protected:
  // Leaves the module unbound with the NVAPI-enabled flag clear.
  void ClearFlag() {
    if (GetParam() == FlagCleared::kByUnbinding) {
      StartAction(3);
      ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
      ASSERT_EQ(host().ReceiveEvent(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, nullptr),
                QORA_OK);
    } else {
      host().Queue(SET_NVAPI_ACTION_STATE_ENABLE, PrimitiveAnswer::Untouched(QORA_E_NOT_SUPPORTED));
      ASSERT_EQ(host().Negotiate(3), QORA_OK);
      ASSERT_EQ(host().Create(), QORA_E_NOT_SUPPORTED);
    }
    host().ClearRecords();
  }
};

// 812 runs before event 84 is registered; when it fails the request gets
// 1011, nothing is registered, and the next request tries again.
TEST_P(BindEnableTest, EnablesTheNvapiActionFirst) {
  ClearFlag();
  AnswerType(QORA_DOMAIN_TYPE_KORAX);
  host().Queue(SET_NVAPI_ACTION_STATE_ENABLE, PrimitiveAnswer::Untouched(QORA_E_NOT_SUPPORTED));
  EXPECT_EQ(Get(kGpu), QORA_E_NOT_INITIALIZED);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("execute 139 for " + Id(kGpu), "execute 812 for 1"));
  EXPECT_FALSE(host().Registrations().count({kGpu, 84}));
  ExpectTrace(host().Trace(),
              {{3, "RegisterNvapi", kAction, "Info: Unable to initialize the NVAPI\n"},
               {2, "InitializeNvapi", kAction, "Warning: Failed to load NV participant"}});

  host().ClearRecords();
  AnswerType(QORA_DOMAIN_TYPE_KORAX);
  EXPECT_EQ(Get(kGpu), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("execute 139 for " + Id(kGpu), "execute 812 for 1",
                          "register 84 for " + Id(kGpu), "execute 290 for " + Id(kGpu)));
  ExpectTrace(host().Trace(),
              {{3, "RegisterNvapi", kAction, "Info: Successfully initialized NVAPI\n"},
               {3, "Korax_LoadParticipant", kAction,
                "Info: NV Participant instance loaded as: [" + std::to_string(kGpu) + "]"}});
}

INSTANTIATE_TEST_SUITE_P(States, BindEnableTest,
                         testing::Values(FlagCleared::kByUnbinding, FlagCleared::kByFailedStartup),
                         [](const testing::TestParamInfo<FlagCleared>& p) {
                           return p.param == FlagCleared::kByUnbinding ? "AfterUnbinding"
                                                                       : "AfterFailedStartup";
                         });

// ---------------------------------------------------------------------------
// Bound: every participant id passes

TEST_F(BindTest, BoundModuleActsOnTheBoundParticipantForAnyRequester) {
  StartAction(3);
  ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
  const ExpectedLine alreadyLoaded{
      3, "InitializeNvapi", kAction,
      "Info: NV Participant instance already loaded as: [" + std::to_string(kGpu) + "]"};
  for (const uint64_t requester : {kMcp, kGpu, kQoraNoParticipant, uint64_t{0}}) {
    SCOPED_TRACE(testing::Message() << "requester " << requester);
    host().ClearRecords();
    EXPECT_EQ(Get(requester), QORA_OK);
    EXPECT_EQ(Set(requester), QORA_OK);
    EXPECT_THAT(Describe(host().Conversation()),
                ElementsAre("execute 290 for " + Id(kGpu), "execute 1136 for " + Id(kGpu)));
    ExpectTrace(host().Trace(), {alreadyLoaded, alreadyLoaded});
  }
}

// Unbinding holds the lock, so a request that comes back into the module
// from inside its host calls cannot bind halfway through it: it is refused,
// and the participant is left cleanly unbound (no id without the flag). A
// request that had passed binding just before finds the participant gone.
TEST_F(BindTest, RequestFromInsideUnbindingIsRefused) {
  StartAction(3);
  ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
  host().ClearRecords();
  bool unregistered = false;
  std::optional<int32_t> rebound;
  HandlerScope scope{host()};
  host().SetHook([&](const ServiceCall& call) -> std::optional<int32_t> {
    if (call.kind == qora::ServiceKind::kTraceWrite && !unregistered &&
        qora::RecordText(call.data).find("already loaded") != std::string::npos) {
      unregistered = true;
      EXPECT_EQ(host().ReceiveEvent(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, nullptr),
                QORA_OK);
    }
    return std::nullopt;
  });
  host().SetPrimitiveHandler([&](const ServiceCall& call, QoraData*, QoraData* response) {
    if (call.primitiveId == SET_NVAPI_ACTION_STATE_DISABLE && !rebound) rebound = Get(kGpu);
    if (call.primitiveId == GET_PARTICIPANT_TYPE) {
      qora::ApplyAnswer(PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX), response);
      return int32_t{QORA_OK};
    }
    return host().ScriptedPrimitive(call.primitiveId, response);
  });

  EXPECT_EQ(Get(kGpu), QORA_E_NOT_INITIALIZED);
  ASSERT_TRUE(rebound.has_value());
  EXPECT_EQ(*rebound, QORA_E_UNSPECIFIED);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("unregister 84 for " + Id(kGpu), "execute 809 for 1"));
  const std::string id = std::to_string(kGpu);
  EXPECT_THAT(Messages(host().Trace()),
              ElementsAre("Info: NV Participant instance already loaded as: [" + id + "]\n",
                          "Info: KORA Participant has been removed\n", kReentrant,
                          "Warning: NVAPI uninitialized, cannot execute.\n"));

  host().SetHook(nullptr);
  host().SetPrimitiveHandler(nullptr);
  host().ClearRecords();
  AnswerType(QORA_DOMAIN_TYPE_KORAX);
  EXPECT_EQ(Get(kGpu), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("execute 139 for " + Id(kGpu), "execute 812 for 1",
                          "register 84 for " + Id(kGpu), "execute 290 for " + Id(kGpu)));
}

// ---------------------------------------------------------------------------
// No action

enum class NoAction : uint8_t { kBeforeCreate, kAfterDestroy, kCreateRefused };

class NoActionTest : public BindTest, public testing::WithParamInterface<NoAction> {};

// Without ActionSelf binding answers 1003 and nothing reaches the host but
// its warning, and that only where a trace service is stored (a refused
// ActionCreate stores it; ActionDestroy forgets it).
TEST_P(NoActionTest, RequestsGet1003) {
  switch (GetParam()) {
    case NoAction::kBeforeCreate:
      ASSERT_EQ(host().Negotiate(4), QORA_OK);
      break;
    case NoAction::kAfterDestroy:
      StartAction(4);
      ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
      ASSERT_EQ(host().Destroy(), QORA_OK);
      break;
    case NoAction::kCreateRefused:
      ASSERT_EQ(host().Negotiate(2, {.registerEvent = false}), QORA_OK);
      ASSERT_EQ(host().Create(), QORA_E_CALLBACK_IS_NULL);
      break;
  }
  host().ClearRecords();
  AnswerType(QORA_DOMAIN_TYPE_KORAX);
  EXPECT_EQ(Get(kGpu), QORA_E_UNSPECIFIED);
  EXPECT_EQ(Set(kGpu), QORA_E_UNSPECIFIED);
  EXPECT_THAT(host().Conversation(), IsEmpty());
  if (GetParam() == NoAction::kCreateRefused) {
    const ExpectedLine warning{2, "InitializeNvapi", kAction,
                               "Warning: Global self ptr NULL after init"};
    ExpectTrace(host().Trace(), {warning, warning});
  } else {
    EXPECT_THAT(host().Trace(), IsEmpty());
  }

  // The refused requests hold nothing that the next action's ActionDestroy
  // waits for.
  StartAction(2);
  ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
  EXPECT_EQ(host().Destroy(), QORA_OK);
}

INSTANTIATE_TEST_SUITE_P(States, NoActionTest,
                         testing::Values(NoAction::kBeforeCreate, NoAction::kAfterDestroy,
                                         NoAction::kCreateRefused),
                         [](const testing::TestParamInfo<NoAction>& p) {
                           switch (p.param) {
                             case NoAction::kBeforeCreate:
                               return "BeforeCreate";
                             case NoAction::kAfterDestroy:
                               return "AfterDestroy";
                             case NoAction::kCreateRefused:
                               return "CreateRefused";
                           }
                           return "?";
                         });

// ---------------------------------------------------------------------------
// Calls back into the module while it holds its lock

// From inside GET_PARTICIPANT_TYPE: the inner GET and SET are refused at
// once, the outer request binds and completes.
TEST_F(BindTest, RequestFromInsideBindingIsRefused) {
  StartAction(2);
  host().ClearRecords();
  std::vector<int32_t> inner;
  HandlerScope scope{host()};
  host().SetPrimitiveHandler([&](const ServiceCall& call, QoraData*, QoraData* response) {
    if (call.primitiveId == GET_PARTICIPANT_TYPE && inner.empty()) {
      inner.push_back(Get(kGpu));
      inner.push_back(Set(kGpu));
      qora::ApplyAnswer(PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX), response);
      return int32_t{QORA_OK};
    }
    return host().ScriptedPrimitive(call.primitiveId, response);
  });
  EXPECT_EQ(Get(kGpu), QORA_OK);
  EXPECT_THAT(inner, ElementsAre(QORA_E_UNSPECIFIED, QORA_E_UNSPECIFIED));
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("execute 139 for " + Id(kGpu), "register 84 for " + Id(kGpu),
                          "execute 290 for " + Id(kGpu)));
  EXPECT_THAT(Messages(host().Trace()), ElementsAre(kReentrant, kReentrant));

  // The lock was released: the module goes on normally.
  host().SetPrimitiveHandler(nullptr);
  host().ClearRecords();
  EXPECT_EQ(Set(kGpu), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()), ElementsAre("execute 1136 for " + Id(kGpu)));
}

// From inside the send-event service during ActionCreate's announcements.
TEST_F(BindTest, RequestFromInsideStartupIsRefused) {
  ASSERT_EQ(host().Negotiate(2), QORA_OK);
  std::vector<int32_t> inner;
  HandlerScope scope{host()};
  host().SetSendEventHandler([&](const ServiceCall&, QoraData*) {
    if (inner.empty()) {
      AnswerType(QORA_DOMAIN_TYPE_KORAX);
      inner.push_back(Get(kGpu));
    }
    return int32_t{QORA_OK};
  });
  EXPECT_EQ(host().Create(), QORA_OK);
  EXPECT_THAT(inner, ElementsAre(QORA_E_UNSPECIFIED));
  EXPECT_THAT(Describe(host().Conversation()), ElementsAreArray(kortest::SuccessfulStartup()));
  EXPECT_THAT(Messages(host().Trace()), ElementsAre(kReentrant));

  host().SetSendEventHandler(nullptr);
  host().ClearRecords();
  EXPECT_EQ(Get(kGpu), QORA_OK);  // the queued type answer is still there
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("execute 139 for " + Id(kGpu), "register 84 for " + Id(kGpu),
                          "execute 290 for " + Id(kGpu)));
}

// ActionDestroy from inside a service while the lock is held destroys
// nothing: no unregistration, services and binding kept.
// The same from inside the unbinding of event 84, which holds the lock too:
// the record it is still writing is not freed under it.
TEST_F(BindTest, DestroyFromInsideUnbindingIsRefused) {
  StartAction(3);
  ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
  host().ClearRecords();
  std::optional<int32_t> inner;
  HandlerScope scope{host()};
  host().SetPrimitiveHandler([&](const ServiceCall& call, QoraData*, QoraData* response) {
    if (call.primitiveId == SET_NVAPI_ACTION_STATE_DISABLE && !inner) inner = host().Destroy();
    return host().ScriptedPrimitive(call.primitiveId, response);
  });
  EXPECT_EQ(host().ReceiveEvent(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, nullptr),
            QORA_OK);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, QORA_E_UNSPECIFIED);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("unregister 84 for " + Id(kGpu), "execute 809 for 1"));
  EXPECT_THAT(Messages(host().Trace()),
              ElementsAre("Info: KORA Participant has been removed\n", "Info: Entry\n", kReentrant,
                          "Info: Exit status = QORA_E_UNSPECIFIED(1003)\n"));
}

TEST_F(BindTest, DestroyFromInsideBindingIsRefused) {
  StartAction(3);
  host().ClearRecords();
  std::optional<int32_t> inner;
  HandlerScope scope{host()};
  host().SetPrimitiveHandler([&](const ServiceCall& call, QoraData*, QoraData* response) {
    if (call.primitiveId == GET_PARTICIPANT_TYPE && !inner) {
      inner = host().Destroy();
      qora::ApplyAnswer(PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX), response);
      return int32_t{QORA_OK};
    }
    return host().ScriptedPrimitive(call.primitiveId, response);
  });
  EXPECT_EQ(Get(kGpu), QORA_OK);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, QORA_E_UNSPECIFIED);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("execute 139 for " + Id(kGpu), "register 84 for " + Id(kGpu),
                          "execute 290 for " + Id(kGpu)));
  EXPECT_THAT(
      Messages(host().Trace()),
      ElementsAre("Info: Entry\n", kReentrant, "Info: Exit status = QORA_E_UNSPECIFIED(1003)\n",
                  "Info: NV Participant instance loaded as: [" + std::to_string(kGpu) + "]\n"));

  // Still bound, still tracing; a proper ActionDestroy switches the NVAPI
  // action off.
  host().SetPrimitiveHandler(nullptr);
  host().ClearRecords();
  EXPECT_EQ(Set(kGpu), QORA_OK);
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAreArray(kortest::Joined(
                  {{"execute 1136 for " + Id(kGpu)}, kortest::DestroyConversation(true)})));
}

}  // namespace
