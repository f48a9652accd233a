// Interface negotiation and the action's life: GetActionInterface's
// refusals, ActionCreate's checks in their order and what each leaves behind,
// the start-up sequence and its short-circuit, and ActionDestroy with and
// without a bound participant. Every test gets a freshly loaded module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kor_test_support.h"

namespace {

// Equals 0xFFFFFFFFFFFFFFFE, the participant number under which the start-up registers event 34.
// It is kept apart from ordinary participants such as the 7 or 0x1234 that the tests bind.
constexpr uint64_t kVerbosityParticipant = ~uint64_t{1};
// A non-zero byte, so that a field the module cleared can be told from one it left alone.
constexpr uint8_t kFill = 0xA5;

// Fills the whole record with kFill before setting the two fields that negotiation judges, so the
// version, the reserved bytes and the service pointers all hold a known pattern. The pointers are
// not callable: such a record is only for GetActionInterface, never for ActionCreate.
ActionInterface PatternRecord(uint32_t type, uint16_t size) {
  ActionInterface record;
  std::memset(&record, kFill, sizeof record);
  record.interfaceType = type;
  record.recordSize = size;
  return record;
}

// A sentinel for the action-context slot, to see whether the module wrote it.
void* const kSlotSentinel = reinterpret_cast<void*>(uintptr_t{0x5107});

// Reduces trace lines to their message text. A line that does not parse is kept with a mark
// instead of being dropped, so the count and order still match the host's and the raw text shows
// up in the failure output.
std::vector<std::string> TraceMessages(const std::vector<qora::TraceLine>& lines) {
  std::vector<std::string> messages;
  for (const qora::TraceLine& line : lines) {
    const auto parts = qora::ParseTraceLine(line.text);
    messages.push_back(parts ? parts->message : "(unparsed) " + line.text);
  }
  return messages;
}

// ---------------------------------------------------------------------------
// GetActionInterface

class NegotiationTest : public ModuleTest {};

// Calls() is compared rather than Conversation(), so a trace line sent to the host would fail this
// test as well.
TEST_F(NegotiationTest, NullRecordIsRefused) {
  EXPECT_EQ(host().CallGetActionInterface(nullptr), QORA_E_PARAMETER_IS_NULL);
  EXPECT_THAT(host().Calls(), IsEmpty());
}

// A type and size pair that GetActionInterface must refuse. The version is not part of a case
// because PatternRecord leaves it at the fill pattern.
struct RefusedRecord {
  const char* name;
  uint32_t type;
  uint16_t size;
};

class NegotiationRefusalTest : public ModuleTest,
                               public testing::WithParamInterface<RefusedRecord> {};

// The comparison with the copy covers all bytes of the record. A module that wrote its own size or
// version into the record before refusing it, say 222 over 221, would be caught here.
TEST_P(NegotiationRefusalTest, RefusesAndLeavesTheRecordAlone) {
  ActionInterface record = PatternRecord(GetParam().type, GetParam().size);
  const ActionInterface before = record;
  EXPECT_EQ(host().CallGetActionInterface(&record), QORA_E_NOT_SUPPORTED);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << "the refused record was changed";
}

// The accepted pair is type 2 with a size of at least 222. Size221 misses the size by one byte,
// and Type3Size300 shows that a large enough size does not make up for a wrong type.
INSTANTIATE_TEST_SUITE_P(
    Records, NegotiationRefusalTest,
    testing::Values(RefusedRecord{"Type3", 3, 222}, RefusedRecord{"Type1", 1, 222},
                    RefusedRecord{"Type0", 0, 222}, RefusedRecord{"TypeAllOnes", 0xFFFFFFFF, 0xFFFF},
                    RefusedRecord{"Size221", 2, 221}, RefusedRecord{"Size0", 2, 0},
                    RefusedRecord{"Type3Size300", 3, 300}),
    [](const testing::TestParamInfo<RefusedRecord>& p) { return p.param.name; });

// The size and version the host puts in beforehand. Both are overwritten on success, so neither
// value may survive in the returned record.
struct AcceptedRecord {
  const char* name;
  uint16_t size;
  uint16_t version;
};

class NegotiationAcceptTest : public ModuleTest,
                              public testing::WithParamInterface<AcceptedRecord> {};

// A record filled with a pattern goes in, and the result is checked in three parts: the fields the
// module must write, the reserved bytes, and the host's tail. The copy taken before the call is
// the reference for the last two.
TEST_P(NegotiationAcceptTest, WritesTheModulesHalfOnly) {
  ActionInterface record = PatternRecord(2, GetParam().size);
  record.interfaceVersion = GetParam().version;
  const ActionInterface before = record;
  ASSERT_EQ(host().CallGetActionInterface(&record), QORA_OK);

  // The answers do not depend on the input: a record sent with size 300 and version 7 comes back
  // with 222 and 4. The uint32_t(...) casts hand EXPECT_EQ a copy, since a packed field may be
  // unaligned and cannot be bound to a reference.
  EXPECT_EQ(uint32_t(record.interfaceType), 2u);
  EXPECT_EQ(uint32_t(record.interfaceVersion), 4u);
  EXPECT_EQ(uint32_t(record.recordSize), 222u);
  EXPECT_EQ(uint32_t(record.actionType), 82u);
  EXPECT_STREQ(record.name, "KOR_NVAPI");
  EXPECT_STREQ(record.description, "KORAX Action");
  EXPECT_EQ(uint32_t(record.flags144), 1u);
  const void* operations[] = {reinterpret_cast<const void*>(record.create),
                              reinterpret_cast<const void*>(record.destroy),
                              reinterpret_cast<const void*>(record.get),
                              reinterpret_cast<const void*>(record.set),
                              reinterpret_cast<const void*>(record.receiveEvent)};
  // Compares each pointer with those before it, ten pairs for the five operations, so one entry
  // point stored under two operations is noticed.
  for (size_t i = 0; i < std::size(operations); ++i) {
    EXPECT_NE(operations[i], nullptr) << "operation " << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(operations[i], operations[j]);
  }
  // The bytes at offset 12 and the host's fields from offset 186 on are not
  // the module's.
  EXPECT_EQ(std::memcmp(record.reserved12, before.reserved12, sizeof record.reserved12), 0);
  // sendEvent is the first of the host's fields, so one memcmp from its offset to the end of the
  // record covers the rest. A module that cleared a service pointer during negotiation would make
  // the later ActionCreate fail with 1400.
  const size_t hostPart = offsetof(ActionInterface, sendEvent);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&record) + hostPart,
                        reinterpret_cast<const char*>(&before) + hostPart,
                        sizeof record - hostPart),
            0);
  EXPECT_THAT(host().Calls(), IsEmpty());
}

// Size32768 and Size65535 have the top bit of the 16-bit size set. Read as signed they would be
// -32768 and -1, both below 222, so these cases hold the size check to an unsigned comparison.
INSTANTIATE_TEST_SUITE_P(
    Records, NegotiationAcceptTest,
    testing::Values(AcceptedRecord{"Size222", 222, 4}, AcceptedRecord{"Size300Version7", 300, 7},
                    AcceptedRecord{"Size32768", 0x8000, 0}, AcceptedRecord{"Size65535", 0xFFFF, 3}),
    [](const testing::TestParamInfo<AcceptedRecord>& p) { return p.param.name; });

// StartAction leaves a trace-write service and level 4 in the module, so a line from
// GetActionInterface would now have a way to the host. The records are cleared first because the
// start-up itself makes calls.
TEST_F(NegotiationTest, TracesNothingEvenWithATraceServiceStored) {
  StartAction(4);
  host().ClearRecords();
  ActionInterface record = host().HostRecord(4);
  EXPECT_EQ(host().CallGetActionInterface(&record), QORA_OK);
  EXPECT_THAT(host().Calls(), IsEmpty());
}

// ---------------------------------------------------------------------------
// ActionCreate's checks

enum class Change : uint8_t {
  kNone,
  kNullRecord,
  kType3,
  kSize221,
  kVersion3,
  kVersion5,
  kNullSlot,
  kNoSendEvent,
  kNoExecutePrimitive,
  kNoRegisterEvent,
};

struct CreateRefusal {
  const char* name;
  // Edits to an otherwise valid record or to the slot argument. A case with several of them breaks
  // several checks at once, and its status then tells which check runs first.
  std::vector<Change> changes;
  int32_t status;
};

class CreateRefusalTest : public ModuleTest, public testing::WithParamInterface<CreateRefusal> {
 protected:
  // Calls ActionCreate with the host's negotiated record at trace level 4,
  // changed as the case says.
  int32_t CreateChanged(void** slot) {
    // The host's own record is negotiated and stays intact; the changes go to a copy. The test
    // relies on this when it calls host().Create() afterwards and expects a normal start.
    EXPECT_EQ(host().Negotiate(4), QORA_OK);
    ActionInterface record = host().record();
    // The null-record case swaps this pointer and leaves the copy alone, so it can be combined
    // with other changes without dereferencing null.
    ActionInterface* iface = &record;
    for (Change change : GetParam().changes) {
      switch (change) {
        case Change::kNone: break;
        case Change::kNullRecord: iface = nullptr; break;
        case Change::kType3: record.interfaceType = 3; break;
        case Change::kSize221: record.recordSize = 221; break;
        case Change::kVersion3: record.interfaceVersion = 3; break;
        case Change::kVersion5: record.interfaceVersion = 5; break;
        case Change::kNullSlot: slot = nullptr; break;
        case Change::kNoSendEvent: record.sendEvent = nullptr; break;
        case Change::kNoExecutePrimitive: record.executePrimitive = nullptr; break;
        case Change::kNoRegisterEvent: record.registerEvent = nullptr; break;
      }
    }
    return host().CallCreate(iface, slot);
  }
};

// Each case checks the status, that the slot was not written, that no request or event reached the
// host, the trace, and the memory count. A second, proper ActionCreate then proves that the
// refusal left no state that blocks a start.
TEST_P(CreateRefusalTest, RefusesWithTheFirstFailingCheckAndLeavesNoAction) {
  if (qora::alloc::Available()) qora::alloc::Reset();
  void* slot = kSlotSentinel;
  EXPECT_EQ(CreateChanged(&slot), GetParam().status);

  EXPECT_EQ(slot, kSlotSentinel) << "a refused ActionCreate wrote the action-context slot";
  EXPECT_THAT(host().Conversation(), IsEmpty()) << testing::PrintToString(Describe(host().Conversation()));
  if (GetParam().status != QORA_E_CALLBACK_IS_NULL) {
    // Refused before the trace-write service is stored: on a fresh module
    // nothing reaches the host.
    EXPECT_THAT(host().Trace(), IsEmpty());
  } else {
    // Neither the Entry line nor the two trace-level lines appear, although the level is 4. On a
    // fresh module they come before the trace-write service is stored and are lost; a later call,
    // as in NoRegisterEventAtLevel4, does deliver them.
    kortest::ExpectTrace(
        host().Trace(),
        {{1, "ActionCreate", kIface, "Error: QORA access pointer is NULL"},
         {3, "ActionCreate", kIface, "Info: Exit status = QORA_E_CALLBACK_IS_NULL(1400)"}});
  }
  if (qora::alloc::Available()) {
    EXPECT_EQ(qora::alloc::Live(), 0) << "memory left behind";
  }

  // No ActionSelf was made: a proper ActionCreate now starts the action.
  host().ClearRecords();
  // If the refused call had left an ActionSelf, this would return QORA_E_UNSPECIFIED and make no
  // calls, as a second ActionCreate does.
  EXPECT_EQ(host().Create(), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()), ElementsAreArray(kortest::SuccessfulStartup()));
}

// The combined cases fix the order through their status. Type3AndNullSlot gives 1002 and not 2300,
// so the record is judged before the slot; NullSlotAndNoServices gives 2300 and not 1400, so the
// slot is judged before the services.
INSTANTIATE_TEST_SUITE_P(
    Checks, CreateRefusalTest,
    testing::Values(
        CreateRefusal{"NullRecord", {Change::kNullRecord}, QORA_E_PARAMETER_IS_NULL},
        CreateRefusal{"Type3", {Change::kType3}, QORA_E_NOT_SUPPORTED},
        CreateRefusal{"Size221", {Change::kSize221}, QORA_E_NOT_SUPPORTED},
        // GetActionInterface accepts any version; ActionCreate only 4.
        CreateRefusal{"Version3", {Change::kVersion3}, QORA_E_NOT_SUPPORTED},
        CreateRefusal{"Version5", {Change::kVersion5}, QORA_E_NOT_SUPPORTED},
        CreateRefusal{"NullSlot", {Change::kNullSlot}, QORA_E_PARAMETER_IS_NULL},
        CreateRefusal{"NoSendEvent", {Change::kNoSendEvent}, QORA_E_CALLBACK_IS_NULL},
        CreateRefusal{"NoExecutePrimitive", {Change::kNoExecutePrimitive}, QORA_E_CALLBACK_IS_NULL},
        CreateRefusal{"NoRegisterEvent", {Change::kNoRegisterEvent}, QORA_E_CALLBACK_IS_NULL},
        CreateRefusal{"NoServiceAtAll",
                      {Change::kNoSendEvent, Change::kNoExecutePrimitive, Change::kNoRegisterEvent},
                      QORA_E_CALLBACK_IS_NULL},
        // The order of the checks: record, then slot, then services.
        CreateRefusal{"NullRecordAndSlot", {Change::kNullRecord, Change::kNullSlot},
                      QORA_E_PARAMETER_IS_NULL},
        CreateRefusal{"Type3AndNullSlot", {Change::kType3, Change::kNullSlot}, QORA_E_NOT_SUPPORTED},
        CreateRefusal{"Version3AndNoServices",
                      {Change::kVersion3, Change::kNoSendEvent, Change::kNoRegisterEvent},
                      QORA_E_NOT_SUPPORTED},
        CreateRefusal{"NullSlotAndNoServices",
                      {Change::kNullSlot, Change::kNoSendEvent, Change::kNoExecutePrimitive},
                      QORA_E_PARAMETER_IS_NULL}),
    [](const testing::TestParamInfo<CreateRefusal>& p) { return p.param.name; });

// Messages of refused ActionCreate calls, once an earlier refusal (1400 at
// trace level 4) has stored the trace-write service: the checks made before
// the record's services are stored trace through that service, tested
// against the level in force.
struct RefusalMessages {
  const char* name;
  std::vector<Change> changes;
  // The level carried by the second record. It is not in force from the start of the call: the
  // priming call has set 4, and that applies until the module takes over this value.
  int32_t traceLevel;
  std::vector<std::string> messages;
};

class CreateRefusalMessageTest : public ModuleTest,
                                 public testing::WithParamInterface<RefusalMessages> {};

// Makes two ActionCreate calls. The first is refused for a missing service and leaves its
// trace-write service and level 4 behind; the second is the case itself, whose early checks can
// now be heard.
TEST_P(CreateRefusalMessageTest, TracesThroughTheStoredService) {
  ActionInterface primer = host().HostRecord(4);
  // Set before the negotiation, which does not touch the host's fields, so the pointer is still
  // null when ActionCreate looks at it.
  primer.registerEvent = nullptr;
  ASSERT_EQ(host().Negotiate(4), QORA_OK);
  ASSERT_EQ(host().CallGetActionInterface(&primer), QORA_OK);
  void* slot = nullptr;
  ASSERT_EQ(host().CallCreate(&primer, &slot), QORA_E_CALLBACK_IS_NULL);
  // Drops the priming call's own lines, which would otherwise stand in front of the expected ones.
  host().ClearRecords();

  ActionInterface record = host().HostRecord(GetParam().traceLevel);
  ASSERT_EQ(host().CallGetActionInterface(&record), QORA_OK);
  ActionInterface* iface = &record;
  void** slotArgument = &slot;
  for (Change change : GetParam().changes) {
    switch (change) {
      case Change::kNullRecord: iface = nullptr; break;
      case Change::kType3: record.interfaceType = 3; break;
      case Change::kSize221: record.recordSize = 221; break;
      case Change::kVersion3: record.interfaceVersion = 3; break;
      case Change::kVersion5: record.interfaceVersion = 5; break;
      case Change::kNullSlot: slotArgument = nullptr; break;
      case Change::kNoRegisterEvent: record.registerEvent = nullptr; break;
      // FAIL() leaves the test body at once, so a case using a change not handled here cannot pass
      // as if it had been applied.
      default: FAIL() << "unused change";
    }
  }
  // The status is not compared here, since CreateRefusalTest covers the statuses. At level 4 it
  // also shows in the Exit line.
  host().CallCreate(iface, slotArgument);
  EXPECT_THAT(TraceMessages(host().Trace()), ElementsAreArray(GetParam().messages));
  for (const qora::TraceLine& line : host().Trace()) {
    const qora::TraceLineParts parts = kortest::CheckLineShape(line);
    EXPECT_EQ(parts.function, "ActionCreate");
    EXPECT_EQ(parts.source, kIface);
  }
}

// A line is sent when its severity number is at most the level: Info is 3, Error 1. In
// NoRegisterEventAtLevel2, Entry and Changing pass at the old level 4, then level 2 drops Changed
// and the Exit line, while the Error still gets through.
INSTANTIATE_TEST_SUITE_P(
    Checks, CreateRefusalMessageTest,
    testing::Values(
        RefusalMessages{"NullRecord",
                        {Change::kNullRecord},
                        4,
                        {"Info: Entry\n", "Error: Action interface pointer is NULL\n",
                         "Info: Exit status = QORA_E_PARAMETER_IS_NULL(2300)\n"}},
        RefusalMessages{"Type3",
                        {Change::kType3},
                        4,
                        {"Info: Entry\n",
                         "Error: Interface not supported: Type = 3, size = 222, ver = 4; Req 2:222:4\n",
                         "Info: Exit status = QORA_E_NOT_SUPPORTED(1002)\n"}},
        RefusalMessages{"Size221Version5",
                        {Change::kSize221, Change::kVersion5},
                        4,
                        {"Info: Entry\n",
                         "Error: Interface not supported: Type = 2, size = 221, ver = 5; Req 2:222:4\n",
                         "Info: Exit status = QORA_E_NOT_SUPPORTED(1002)\n"}},
        // The null slot has no message of its own.
        RefusalMessages{"NullSlot",
                        {Change::kNullSlot},
                        4,
                        {"Info: Entry\n", "Info: Exit status = QORA_E_PARAMETER_IS_NULL(2300)\n"}},
        // "Changing" is tested against the old level (4), "Changed" and all
        // later lines against the new one (2).
        RefusalMessages{"NoRegisterEventAtLevel2",
                        {Change::kNoRegisterEvent},
                        2,
                        {"Info: Entry\n", "Info: Changing trace level to 2\n",
                         "Error: QORA access pointer is NULL\n"}},
        RefusalMessages{"NoRegisterEventAtLevel4",
                        {Change::kNoRegisterEvent},
                        4,
                        {"Info: Entry\n", "Info: Changing trace level to 4\n",
                         "Info: Changed trace level to 4\n", "Error: QORA access pointer is NULL\n",
                         "Info: Exit status = QORA_E_CALLBACK_IS_NULL(1400)\n"}}),
    [](const testing::TestParamInfo<RefusalMessages>& p) { return p.param.name; });

// After a 1400 refusal the record's trace level and trace-write service are
// in force, but none of the three other services was stored: ActionDestroy's
// unregistrations then find no register-event service.
class CreateMissingServiceTest : public ModuleTest,
                                 public testing::WithParamInterface<Change> {};

// Leaves out one service per case. The telling cases are those where the register-event service
// was offered and something else was missing: ActionDestroy must still report it as not
// initialized, which shows that the three are stored together or not at all.
TEST_P(CreateMissingServiceTest, StoresTraceServiceAndLevelButNoneOfTheOthers) {
  qora::ServiceSet services;
  switch (GetParam()) {
    case Change::kNoSendEvent: services.sendEvent = false; break;
    case Change::kNoExecutePrimitive: services.executePrimitive = false; break;
    case Change::kNoRegisterEvent: services.registerEvent = false; break;
    default: FAIL();
  }
  // Level 3 is the lowest at which the Info lines of ActionDestroy are sent, and those lines show
  // that the refused call did store the level and the trace service.
  ASSERT_EQ(host().Negotiate(3, services), QORA_OK);
  ASSERT_EQ(host().Create(), QORA_E_CALLBACK_IS_NULL);
  host().ClearRecords();

  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_THAT(host().Conversation(), IsEmpty());
  // The error comes twice because ActionDestroy undoes two registrations, and the first failure
  // does not keep it from trying the second. Neither changes the final QORA_OK.
  kortest::ExpectTrace(
      host().Trace(),
      {{3, "ActionDestroy", kIface, "Info: Entry"},
       {1, "ActionUnregisterEvent", kIface,
        "Error: Trying to unregister event but registration function pointer not initialized"},
       {1, "ActionUnregisterEvent", kIface,
        "Error: Trying to unregister event but registration function pointer not initialized"},
       {3, "ActionDestroy", kIface, "Info: Exit status = QORA_OK(0)"}});
}

INSTANTIATE_TEST_SUITE_P(Services, CreateMissingServiceTest,
                         testing::Values(Change::kNoSendEvent, Change::kNoExecutePrimitive,
                                         Change::kNoRegisterEvent));

// ---------------------------------------------------------------------------
// The start-up sequence

class StartupTest : public ModuleTest {};

// Follows a successful start-up call by call: the order, then the arguments common to the calls,
// then the contents of the two requests and the two announcements, and last the registrations left
// in force.
TEST_F(StartupTest, RunsItsStepsInOrderAndRegistersAfterSuccess) {
  ASSERT_EQ(host().Negotiate(1), QORA_OK);
  // The sentinel makes the null seen after the call meaningful: a slot that was null beforehand
  // could not show that the module wrote it.
  host().contextSlot() = kSlotSentinel;
  ASSERT_EQ(host().Create(), QORA_OK);
  EXPECT_EQ(host().contextSlot(), nullptr) << "the module hands the host no context";

  const std::vector<qora::ServiceCall> calls = host().Conversation();
  // Must be an ASSERT, because the code below picks calls by position, up to calls[5], and would
  // read past the end if the conversation were shorter.
  ASSERT_THAT(Describe(calls), ElementsAreArray(kortest::SuccessfulStartup()));

  for (const qora::ServiceCall& call : calls) {
    SCOPED_TRACE(Describe(call));
    EXPECT_EQ(call.domain, kQoraDomainD0);
    if (call.kind == ServiceKind::kExecutePrimitive) {
      EXPECT_EQ(call.instance, kQoraNoInstance);
    }
    if (call.kind == ServiceKind::kRegisterEvent) {
      EXPECT_EQ(call.actionType, 82u);
      EXPECT_EQ(call.enable, 1u);
    }
  }
  // 809 and 812: a UINT32 request holding 0 and a VOID response.
  for (const qora::ServiceCall* call : {&calls[0], &calls[1]}) {
    SCOPED_TRACE(Describe(*call));
    ASSERT_TRUE(call->request.present());
    EXPECT_EQ(call->request.type, uint32_t{QORA_DATA_UINT32});
    EXPECT_EQ(call->request.bufferLength, 4u);
    EXPECT_EQ(call->request.dataLength, 4u);
    EXPECT_THAT(call->request.bytes, ElementsAre(0, 0, 0, 0));
    ASSERT_TRUE(call->response.present());
    EXPECT_EQ(call->response.type, uint32_t{QORA_DATA_VOID});
    EXPECT_EQ(call->response.buffer, nullptr);
    EXPECT_EQ(call->response.bufferLength, 0u);
    EXPECT_EQ(call->response.dataLength, 0u);
  }
  // The two announcements: KORAX (code 2, domain type 44), then MCP (3, 38).
  const struct {
    const qora::ServiceCall& call;
    uint32_t code;
    int32_t domainType;
  } announcements[] = {{calls[3], 2, 44}, {calls[5], 3, 38}};
  for (const auto& announcement : announcements) {
    const qora::RecordCopy& data = announcement.call.data;
    EXPECT_EQ(announcement.call.eventType, uint32_t{QORA_EVENT_PARTICIPANT_CREATE});
    ASSERT_TRUE(data.present());
    EXPECT_EQ(data.type, uint32_t{QORA_DATA_STRUCTURE});
    EXPECT_EQ(data.bufferLength, 626u);
    EXPECT_EQ(data.dataLength, 626u);
    // Stops the test before the memcpy if the host captured fewer bytes than the record holds.
    ASSERT_EQ(data.bytes.size(), 626u);
    ParticipantCreateRecord record;
    // Copies the bytes into a real record instead of casting the buffer, which gives no promise of
    // the record's type or alignment.
    std::memcpy(&record, data.bytes.data(), sizeof record);
    EXPECT_EQ(uint32_t(record.participantCode), announcement.code);
    EXPECT_EQ(int32_t(record.domainType), announcement.domainType);
  }
  // Being a set, this says nothing about order; the order of the two registrations is checked by
  // the conversation above.
  EXPECT_EQ(host().Registrations(),
            (std::set<std::pair<uint64_t, uint32_t>>{{kVerbosityParticipant, 34}, {1, 44}}));
}

// Both registrations fail, yet ActionCreate reports success. ActionDestroy still sends both
// unregistrations, so the module keeps no note of which registrations the host accepted.
TEST_F(StartupTest, RegistrationStatusesAreNotLookedAt) {
  host().SetRegisterEventStatus(QORA_E_UNSPECIFIED);
  ASSERT_EQ(host().Negotiate(1), QORA_OK);
  EXPECT_EQ(host().Create(), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()), ElementsAreArray(kortest::SuccessfulStartup()));
  host().ClearRecords();
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAreArray(kortest::DestroyConversation(false)));
}

// The registrations run after the start-up has released its lock: a request
// that needs the lock (binding) goes through from inside the first one.
TEST_F(StartupTest, RegistersAfterReleasingTheLock) {
  int32_t innerStatus = -1;
  bool done = false;
  host().SetHook([&](const qora::ServiceCall& call) -> std::optional<int32_t> {
    // Binding makes a register-event call of its own, for event 84, which enters this hook again.
    // Setting `done` before the thread starts keeps that inner call from launching another
    // request.
    if (call.kind != ServiceKind::kRegisterEvent || done) return std::nullopt;
    done = true;
    // The request runs on another thread because a lock that its owner may take twice would let
    // the same thread through and prove nothing. If the start-up still held the lock, join() would
    // not return and the test would hang.
    std::thread request([&] { innerStatus = GetTemperature(0x77); });
    request.join();
    return std::nullopt;
  });
  StartAction(1);
  EXPECT_TRUE(done);
  EXPECT_EQ(innerStatus, QORA_OK);
  // The inner request's calls come between the first registration and the
  // second.
  std::vector<std::string> expected = kortest::SuccessfulStartup();
  // 0x77 is 119. Inserting at end() - 1 puts the request's three calls before the last
  // registration. There is no 812 among them because the start-up has already switched the NVAPI
  // action on.
  expected.insert(expected.end() - 1,
                  {"execute 139 for 119", "register 84 for 119", "execute 290 for 119"});
  EXPECT_THAT(Describe(host().Conversation()), ElementsAreArray(expected));
}

struct StartupFailure {
  const char* name;
  uint16_t failingPrimitive;  // 0: a send-event call fails instead
  size_t failingSend;         // 1 = KORAX, 2 = MCP
  int32_t status;
  size_t callsMade;  // of the successful start-up's conversation, the failing one included
  std::string stepMessage;  // the failing step's own Info line, from `stepFunction`
  std::string stepFunction;
  // Decides whether the first request afterwards has to send 812 itself. It is true for the cases
  // where the start-up's own 812 succeeded.
  bool nvapiLeftOn;  // the NVAPI-enabled flag after the failure
};

class StartupFailureTest : public ModuleTest,
                           public testing::WithParamInterface<StartupFailure> {};

// Fails one step of the start-up and then follows the half-started action through its life: a
// second ActionCreate, a first request, and ActionDestroy.
TEST_P(StartupFailureTest, StopsAtTheFailingStepAndRegistersNothing) {
  const StartupFailure& failure = GetParam();
  if (failure.failingPrimitive != 0) {
    host().Queue(failure.failingPrimitive, PrimitiveAnswer::Untouched(failure.status));
  } else {
    // Answers are used in order, so the sends before the failing one need an explicit OK. For
    // failingSend 2 the queue is one QORA_OK, then the failure.
    for (size_t send = 1; send < failure.failingSend; ++send) host().QueueSendEventStatus(QORA_OK);
    host().QueueSendEventStatus(failure.status);
  }
  if (qora::alloc::Available()) qora::alloc::Reset();
  ASSERT_EQ(host().Negotiate(3), QORA_OK);
  host().contextSlot() = kSlotSentinel;
  EXPECT_EQ(host().Create(), failure.status);
  // Unlike a refusal by the checks, a failed start-up does write the slot, and writes null.
  EXPECT_EQ(host().contextSlot(), nullptr);
  const std::vector<std::string> startup = kortest::SuccessfulStartup();
  ASSERT_LE(failure.callsMade, startup.size());
  // The calls made must be a prefix of the successful start-up. EnableFails has callsMade 2, so
  // the host sees 809 and 812 and nothing after them.
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAreArray(startup.begin(), startup.begin() + ptrdiff_t(failure.callsMade)));
  EXPECT_THAT(host().Registrations(), IsEmpty());
  // A failing announcement has no line of its own, so in those cases the step line is still the
  // success message of RegisterNvapi and only the warning and the Exit status show the failure.
  kortest::ExpectTrace(
      host().Trace(),
      {{3, failure.stepFunction, kAction, failure.stepMessage},
       {2, "InitializeActionWin", kAction, "Warning: Initialization failed!!!"},
       {3, "ActionCreate", kIface,
        "Info: \nCREATED KOR ACTION\n  KOR Ctx: " + kortest::NullPointerText() + "\n"},
       {3, "ActionCreate", kIface,
        std::string("Info: Exit status = ") + StatusName(failure.status) + "(" +
            std::to_string(failure.status) + ")"}});

  // ActionSelf stays: a second ActionCreate finds it.
  host().ClearRecords();
  EXPECT_EQ(host().Create(), QORA_E_UNSPECIFIED);
  EXPECT_THAT(host().Conversation(), IsEmpty());

  // A request binds as from the created state; RegisterNvapi runs only when
  // the failed start-up left the NVAPI action off.
  host().ClearRecords();
  // 0x30 is 48. This is the first request since the failure, so it has to bind: 139 for the
  // participant, 812 if still needed, the registration of 84, and then the read, 290.
  EXPECT_EQ(GetTemperature(0x30), QORA_OK);
  std::vector<std::string> binding = {"execute 139 for 48"};
  if (!failure.nvapiLeftOn) binding.push_back("execute 812 for 1");
  binding.insert(binding.end(), {"register 84 for 48", "execute 290 for 48"});
  EXPECT_THAT(Describe(host().Conversation()), ElementsAreArray(binding));

  // ActionDestroy switches the NVAPI action off (a participant is bound) and
  // gives the record back.
  host().ClearRecords();
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAreArray(kortest::DestroyConversation(true)));
  // Counted from the Reset before ActionCreate, so it balances the allocation of ActionSelf
  // against its release in ActionDestroy, with the failed start and the binding in between.
  if (qora::alloc::Available()) {
    EXPECT_EQ(qora::alloc::Live(), 0) << "memory left behind";
  }
}

// The first two cases fail in 809 and 812 and leave the flag false. The last two fail after 812
// succeeded, so the flag stays true although ActionCreate returned an error.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartupFailureTest,
    testing::Values(
        // The start-up's calls: 809, 812, then a list request and an
        // announcement for each participant.
        StartupFailure{"DisableFails", SET_NVAPI_ACTION_STATE_DISABLE, 0, QORA_E_NOT_SUPPORTED, 1,
                       "Info: Unable to uninitialize the NVAPI\n", "UnregisterNvapi", false},
        StartupFailure{"EnableFails", SET_NVAPI_ACTION_STATE_ENABLE, 0, QORA_E_API_ERROR, 2,
                       "Info: Unable to initialize the NVAPI\n", "RegisterNvapi", false},
        StartupFailure{"KoraxAnnouncementFails", 0, 1, QORA_E_PARTICIPANT_NOT_FOUND, 4,
                       "Info: Successfully initialized NVAPI\n", "RegisterNvapi", true},
        // Any status but 0 stops the sequence, an informational one too.
        StartupFailure{"McpAnnouncementFails", 0, 2, QORA_I_AGAIN, 6,
                       "Info: Successfully initialized NVAPI\n", "RegisterNvapi", true}),
    [](const testing::TestParamInfo<StartupFailure>& p) { return p.param.name; });

TEST_F(StartupTest, SecondCreateLeavesTheExistingActionUntouched) {
  StartAction(3);
  ASSERT_EQ(GetTemperature(7), QORA_OK);
  host().ClearRecords();

  // The second record's trace level and services replace the first's before
  // the start-up finds the existing ActionSelf.
  ASSERT_EQ(host().Negotiate(4), QORA_OK);
  host().contextSlot() = kSlotSentinel;
  EXPECT_EQ(host().Create(), QORA_E_UNSPECIFIED);
  EXPECT_EQ(host().contextSlot(), nullptr);
  EXPECT_THAT(host().Conversation(), IsEmpty());
  kortest::ExpectTrace(
      host().Trace(),
      {{3, "ActionCreate", kIface, "Info: Entry"},
       HostFinding("ActionCreate", kIface,
                   "Error: host: ActionCreate called again while the action exists"),
       {3, "ActionCreate", kIface, "Info: Changing trace level to 4\n"},
       {3, "ActionCreate", kIface, "Info: Changed trace level to 4\n"},
       {2, "InitializeActionWin", kAction, "Warning: Self Ptr not NULL before init."},
       {3, "ActionCreate", kIface,
        "Info: \nCREATED KOR ACTION\n  KOR Ctx: " + kortest::NullPointerText() + "\n"},
       {3, "ActionCreate", kIface, "Info: Exit status = QORA_E_UNSPECIFIED(1003)"}});

  // Participant 7 is still bound: a request from 9 is served on 7 without
  // asking for its type.
  host().ClearRecords();
  kortest::CodeRecord p1("NTMP");
  kortest::ValueRecord<uint32_t> response(QORA_DATA_UINT32);
  EXPECT_EQ(host().Get(9, &p1.record, &response.record), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()), ElementsAre("execute 290 for 7"));
}

TEST_F(StartupTest, NoMemoryForActionSelf) {
  KOR_REQUIRE_ALLOC_HOOK();
  // At trace level 2 nothing is traced before ActionSelf is allocated, so
  // the first module allocation is ActionSelf.
  ASSERT_EQ(host().Negotiate(2), QORA_OK);
  // Reset must come before FailNth, so that the allocation count starts at this call and not at
  // the negotiation.
  qora::alloc::Reset();
  qora::alloc::FailNth(1);
  host().contextSlot() = kSlotSentinel;
  EXPECT_EQ(host().Create(), QORA_E_NO_MEMORY);
  EXPECT_EQ(host().contextSlot(), nullptr);
  EXPECT_EQ(qora::alloc::FailedAllocations(), 1u);
  EXPECT_EQ(qora::alloc::Live(), 0);
  EXPECT_THAT(host().Conversation(), IsEmpty());
  // The Exit line is missing only because it is Info, severity 3, and the level is 2.
  kortest::ExpectTrace(host().Trace(),
                       {{2, "InitializeActionWin", kAction, "Warning: self ptr NULL\n"}});

  // The pointer stayed null: the next ActionCreate starts the action.
  host().ClearRecords();
  // FailNth(1) failed a single allocation, so memory is available again without further setup.
  EXPECT_EQ(host().Create(), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()), ElementsAreArray(kortest::SuccessfulStartup()));
}

TEST_F(StartupTest, NoMemoryAtAllLosesTheLinesButNotTheStatus) {
  KOR_REQUIRE_ALLOC_HOOK();
  ASSERT_EQ(host().Negotiate(4), QORA_OK);
  qora::alloc::Reset();
  // Trace lines need memory too. With one failed allocation the warning about the null pointer
  // still arrives; with all of them failing the host hears nothing, and the status alone must
  // carry the error.
  qora::alloc::FailAll(true);
  EXPECT_EQ(host().Create(), QORA_E_NO_MEMORY);
  qora::alloc::FailAll(false);
  // Only a lower bound, because the number of attempts depends on how many lines the module tries
  // to build besides ActionSelf.
  EXPECT_GE(qora::alloc::FailedAllocations(), 1u);
  EXPECT_EQ(qora::alloc::Live(), 0);
  EXPECT_THAT(host().Calls(), IsEmpty());

  EXPECT_EQ(host().Create(), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()), ElementsAreArray(kortest::SuccessfulStartup()));
}

// ---------------------------------------------------------------------------
// ActionDestroy

class DestroyTest : public ModuleTest {};

// Negotiation alone stores no service in the module, so ActionDestroy has nothing to trace
// through, even with level 4 in the host's record.
TEST_F(DestroyTest, WithoutCreateSucceedsQuietly) {
  ASSERT_EQ(host().Negotiate(4), QORA_OK);
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_THAT(host().Calls(), IsEmpty());
}

TEST_F(DestroyTest, UnboundLeavesTheNvapiActionOnAndForgetsTheServices) {
  StartAction(4);
  host().ClearRecords();
  // Placed after StartAction on purpose: the count starts at 0 with ActionSelf already allocated,
  // so releasing it brings Live() to -1.
  if (qora::alloc::Available()) qora::alloc::Reset();
  EXPECT_EQ(host().Destroy(), QORA_OK);

  const std::vector<qora::ServiceCall> calls = host().Conversation();
  // With no participant bound the conversation is just the two unregistrations. The primitive that
  // switches the NVAPI action off is not sent.
  ASSERT_THAT(Describe(calls), ElementsAreArray(kortest::DestroyConversation(false)));
  for (const qora::ServiceCall& call : calls) {
    EXPECT_EQ(call.domain, kQoraDomainD0);
    EXPECT_EQ(call.actionType, 82u);
    EXPECT_EQ(call.enable, 0u);
  }
  EXPECT_THAT(host().Registrations(), IsEmpty());
  if (qora::alloc::Available()) {
    EXPECT_EQ(qora::alloc::Live(), -1) << "ActionSelf not given back";
  }

  // No services and no ActionSelf any more: a request fails in binding
  // without reaching the host, not even its trace service.
  host().ClearRecords();
  // ActionCreate is the only way back from here: the request finds no ActionSelf, and a second
  // ActionDestroy succeeds without calling the host.
  EXPECT_EQ(GetTemperature(5), QORA_E_UNSPECIFIED);
  EXPECT_THAT(host().Calls(), IsEmpty());
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_THAT(host().Calls(), IsEmpty());
}

// One successful request is enough to bind a participant, and that makes ActionDestroy send 809
// ahead of the two unregistrations. It takes the same form as in the start-up: no instance, a
// UINT32 of 0 and a VOID response.
TEST_F(DestroyTest, BoundSwitchesTheNvapiActionOff) {
  StartAction(1);
  ASSERT_EQ(GetTemperature(0x1234), QORA_OK);
  host().ClearRecords();
  EXPECT_EQ(host().Destroy(), QORA_OK);

  const std::vector<qora::ServiceCall> calls = host().Conversation();
  ASSERT_THAT(Describe(calls),
              ElementsAreArray(kortest::DestroyConversation(true)));
  EXPECT_EQ(calls[0].instance, kQoraNoInstance);
  EXPECT_EQ(calls[0].request.type, uint32_t{QORA_DATA_UINT32});
  EXPECT_THAT(calls[0].request.bytes, ElementsAre(0, 0, 0, 0));
  EXPECT_EQ(calls[0].response.type, uint32_t{QORA_DATA_VOID});
}

// Makes both kinds of call in ActionDestroy fail. The full conversation is still expected, so a
// failed 809 does not cut the unregistrations short, and neither status reaches the caller.
TEST_F(DestroyTest, AlwaysSucceedsWhateverTheHostAnswers) {
  StartAction(1);
  ASSERT_EQ(GetTemperature(0x1234), QORA_OK);
  host().Script(SET_NVAPI_ACTION_STATE_DISABLE, PrimitiveAnswer::Untouched(QORA_E_API_ERROR));
  host().SetRegisterEventStatus(QORA_E_EVENT_NOT_FOUND);
  host().ClearRecords();
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAreArray(kortest::DestroyConversation(true)));

  // And the action can be created again.
  host().ClearScript();
  host().ClearRecords();
  EXPECT_EQ(host().Create(), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()), ElementsAreArray(kortest::SuccessfulStartup()));
}

}  // namespace
