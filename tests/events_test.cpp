// Event handling: the log verbosity becoming the trace level, the power
// source cached for the AC/DC choices (every size case of its record), the
// unregistration that unbinds the GPU participant, and the refusals before
// dispatch. Every test gets a freshly loaded module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kor_test_support.h"

namespace {

constexpr uint64_t kGpu = 0x4B;
constexpr uint64_t kOther = 0x4C;

std::string Id(uint64_t participantId) { return std::to_string(int64_t(participantId)); }

ExpectedLine EventLine(int32_t level, const std::string& message) {
  return {level, "ActionReceiveEvent", kAction, message};
}

const ExpectedLine kRemoved = EventLine(3, "Info: KORA Participant has been removed");

class EventTest : public kortest::ModuleTest {
 protected:
  void StartBound(int32_t level) {
    StartAction(level);
    ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
    host().ClearRecords();
  }

  int32_t Event(uint32_t eventType, int32_t value, uint64_t participantId = kQoraHostParticipant) {
    ValueRecord<int32_t> data(QORA_DATA_UINT32, value);
    return host().ReceiveEvent(participantId, eventType, &data.record);
  }

  int32_t SetNtpp() {
    CodeRecord p1("NTPP");
    ValueRecord<uint32_t> request(QORA_DATA_UINT32, 9);
    return host().Set(kGpu, &p1.record, &request.record);
  }

  // The primitives executed, as "execute <id> for <participant>".
  std::vector<std::string> Executed() {
    return Describe(host().Calls(qora::ServiceKind::kExecutePrimitive));
  }
};

// ---------------------------------------------------------------------------
// Event 34: log verbosity

struct Verbosity {
  const char* name;
  int32_t levelBefore;
  int32_t value;
  std::vector<ExpectedLine> lines;
};

class VerbosityTest : public EventTest, public testing::WithParamInterface<Verbosity> {};

// The value becomes the trace level at once: the Received line is tested
// against the old level, the Info and exit lines against the new one. Later
// lines follow the new level.
TEST_P(VerbosityTest, BecomesTheTraceLevel) {
  const Verbosity& c = GetParam();
  StartBound(c.levelBefore);
  EXPECT_EQ(Event(QORA_EVENT_LOG_VERBOSITY_CHANGED, c.value, kQoraVerbosityParticipant), QORA_OK);
  ExpectTrace(host().Trace(), c.lines);

  // A bound SET that fails at the host traces Info (already bound), Warning
  // (its failure) and Debug lines (its steps).
  host().ClearRecords();
  host().Script(1136, PrimitiveAnswer::Untouched(QORA_E_NOT_SUPPORTED));
  CodeRecord p1("NGOA");
  ValueRecord<uint32_t> request(QORA_DATA_UINT32, 1);
  EXPECT_EQ(host().Set(kGpu, &p1.record, &request.record), QORA_E_NOT_SUPPORTED);
  for (const int32_t level : {2, 3, 4}) {
    bool present = false;
    for (const qora::TraceLine& line : host().Trace()) present |= line.level == level;
    EXPECT_EQ(present, c.value >= level) << "lines of level " << level;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Levels, VerbosityTest,
    testing::Values(
        Verbosity{"From1To4", 1, 4,
                  {EventLine(3, "Info: Trace level changed to 4\n"),
                   EventLine(4, "Debug: Exit status = QORA_OK(0)")}},
        Verbosity{"From4To2", 4, 2,
                  {EventLine(4, "Debug: Received QORA_EVENT_LOG_VERBOSITY_CHANGED event\n")}},
        Verbosity{"From2To3", 2, 3, {EventLine(3, "Info: Trace level changed to 3\n")}},
        Verbosity{"From4To0", 4, 0,
                  {EventLine(4, "Debug: Received QORA_EVENT_LOG_VERBOSITY_CHANGED event\n")}},
        Verbosity{"From3ToMinus1", 3, -1, {}}),
    [](const testing::TestParamInfo<Verbosity>& p) { return p.param.name; });
// clang-format on

// ---------------------------------------------------------------------------
// Data records of events 34 and 44

enum class Shape : uint8_t { kNull, kNullBuffer, kRecord };

struct EventRecord {
  const char* name;
  uint32_t eventType;
  Shape shape;
  uint32_t type;
  uint32_t bufferLength;
  uint32_t dataLength;
  int32_t status;
  std::optional<std::string> error;  // the one Error line
  uint32_t dataLengthAfter;
  bool taken;  // the value (1) was used
  const char* finding = nullptr;  // the checked build's report, after the Error line
};

class EventRecordTest : public EventTest,
                        public testing::WithParamInterface<std::tuple<EventRecord, int32_t>> {};

// The buffer always begins with a little-endian 1 followed by zeros, so that
// a value read past the buffer length would be taken for a valid one. Event
// 44 also reaches a module bound below Info, where a record that fits is
// taken without a line.
TEST_P(EventRecordTest, TakesTheValueOnlyFromARecordThatHoldsIt) {
  const EventRecord& c = std::get<0>(GetParam());
  StartBound(std::get<1>(GetParam()));
  uint8_t bytes[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  QoraData record{c.type, c.shape == Shape::kNullBuffer ? nullptr : bytes, c.bufferLength,
                  c.dataLength};
  EXPECT_EQ(host().ReceiveEvent(kQoraHostParticipant, c.eventType,
                                c.shape == Shape::kNull ? nullptr : &record),
            c.status);
  EXPECT_EQ(record.dataLength, c.dataLengthAfter);
  std::vector<ExpectedLine> lines;
  if (c.error) lines.push_back(EventLine(1, *c.error));
  if (c.finding != nullptr) lines.push_back(HostFinding("ActionReceiveEvent", kAction, c.finding));
  ExpectTrace(host().Trace(), lines);
  EXPECT_THAT(host().Conversation(), IsEmpty());

  host().ClearRecords();
  if (c.eventType == QORA_EVENT_OS_POWER_SOURCE_CHANGED) {
    // Taken: DC, 1146. Not taken: no power source yet, refused.
    EXPECT_EQ(SetNtpp(), c.taken ? QORA_OK : QORA_E_INVALID_REQUEST_TYPE);
    EXPECT_THAT(Executed(), c.taken ? std::vector<std::string>{"execute 1146 for " + Id(kGpu)}
                                    : std::vector<std::string>{});
  } else {
    // Taken: level 1, the Info line of the next bound request disappears.
    EXPECT_EQ(SetNtpp(), QORA_E_INVALID_REQUEST_TYPE);
    bool info = false;
    for (const qora::TraceLine& line : host().Trace()) info |= line.level == 3;
    EXPECT_EQ(info, !c.taken);
  }
}

constexpr uint32_t k34 = QORA_EVENT_LOG_VERBOSITY_CHANGED;
constexpr uint32_t k44 = QORA_EVENT_OS_POWER_SOURCE_CHANGED;
constexpr uint32_t kU32 = QORA_DATA_UINT32;

void PrintTo(const EventRecord& c, std::ostream* out) { *out << c.name; }

std::string RecordCase(const testing::TestParamInfo<std::tuple<EventRecord, int32_t>>& p) {
  return std::string(std::get<0>(p.param).name) + "_Level" + std::to_string(std::get<1>(p.param));
}

INSTANTIATE_TEST_SUITE_P(
    Records, EventRecordTest,
    testing::Combine(testing::Values(
        EventRecord{"PowerNull", k44, Shape::kNull, 0, 0, 0, QORA_E_PARAMETER_IS_NULL,
                    "Error: Required input parameter is NULL", 0, false},
        EventRecord{"PowerNullBuffer", k44, Shape::kNullBuffer, kU32, 4, 4,
                    QORA_E_PARAMETER_IS_NULL, "Error: Required input parameter is NULL", 4, false},
        EventRecord{
            "PowerUint32Of2", k44, Shape::kRecord, kU32, 2, 4, QORA_E_REQ_SIZE_TYPE_MISTMATCH,
            "Error: Data buffer size/type mismatch: Len = 2, Type = QORA_DATA_UINT32", 4, false},
        EventRecord{
            "PowerUint32Of3", k44, Shape::kRecord, kU32, 3, 4, QORA_E_REQ_SIZE_TYPE_MISTMATCH,
            "Error: Data buffer size/type mismatch: Len = 3, Type = QORA_DATA_UINT32", 4, false},
        // Holds the value, but is shorter than its type.
        EventRecord{"PowerUint64Of4", k44, Shape::kRecord, QORA_DATA_UINT64, 4, 4,
                    QORA_E_REQ_SIZE_TYPE_MISTMATCH,
                    "Error: Data buffer size/type mismatch: Len = 4, Type = QORA_DATA_UINT64", 4,
                    false},
        EventRecord{"PowerDataLength2", k44, Shape::kRecord, kU32, 8, 2, QORA_E_NEED_LARGER_BUFFER,
                    "Error: Data buffer too small: Len = 8", 4, false},
        EventRecord{"PowerDataLength3", k44, Shape::kRecord, kU32, 8, 3, QORA_E_NEED_LARGER_BUFFER,
                    "Error: Data buffer too small: Len = 8", 4, false},
        EventRecord{"PowerDataLength0", k44, Shape::kRecord, kU32, 4, 0, QORA_E_NEED_LARGER_BUFFER,
                    "Error: Data buffer too small: Len = 4", 4, false},
        // A type without a minimum, or below 4, with a data length that
        // claims 4: refused as too small, not read past the buffer.
        EventRecord{"PowerVoidOf2", k44, Shape::kRecord, QORA_DATA_VOID, 2, 4,
                    QORA_E_NEED_LARGER_BUFFER, "Error: Data buffer too small: Len = 2", 4, false},
        EventRecord{"PowerVoidOf3", k44, Shape::kRecord, QORA_DATA_VOID, 3, 4,
                    QORA_E_NEED_LARGER_BUFFER, "Error: Data buffer too small: Len = 3", 4, false},
        EventRecord{"PowerUint8Of1", k44, Shape::kRecord, QORA_DATA_UINT8, 1, 4,
                    QORA_E_NEED_LARGER_BUFFER, "Error: Data buffer too small: Len = 1", 4, false},
        EventRecord{"PowerVoidOf0", k44, Shape::kRecord, QORA_DATA_VOID, 0, 4,
                    QORA_E_NEED_LARGER_BUFFER, "Error: Data buffer too small: Len = 0", 4, false},
        EventRecord{"PowerVoidOf4", k44, Shape::kRecord, QORA_DATA_VOID, 4, 4, QORA_OK,
                    std::nullopt, 4, true},
        EventRecord{"PowerUint32Of8", k44, Shape::kRecord, kU32, 8, 8, QORA_OK, std::nullopt, 8,
                    true}),
        testing::Values(3, 2)),
    RecordCase);

INSTANTIATE_TEST_SUITE_P(
    LevelRecords, EventRecordTest,
    testing::Combine(testing::Values(
        EventRecord{"LevelNull", k34, Shape::kNull, 0, 0, 0, QORA_E_PARAMETER_IS_NULL,
                    "Error: Required input parameter is NULL", 0, false},
        EventRecord{"LevelNullBuffer", k34, Shape::kNullBuffer, kU32, 4, 4,
                    QORA_E_PARAMETER_IS_NULL, "Error: Required input parameter is NULL", 4, false},
        EventRecord{
            "LevelUint32Of2", k34, Shape::kRecord, kU32, 2, 4, QORA_E_REQ_SIZE_TYPE_MISTMATCH,
            "Error: Data buffer size/type mismatch: Len = 2, Type = QORA_DATA_UINT32", 4, false},
        EventRecord{"LevelUint8Of1", k34, Shape::kRecord, QORA_DATA_UINT8, 1, 1,
                    QORA_E_REQ_SIZE_TYPE_MISTMATCH, "Error: Data buffer too small: Len = 1", 1,
                    false},
        EventRecord{"LevelVoidOf3", k34, Shape::kRecord, QORA_DATA_VOID, 3, 3,
                    QORA_E_REQ_SIZE_TYPE_MISTMATCH, "Error: Data buffer too small: Len = 3", 3,
                    false},
        // Neither the type nor the data length of event 34 is looked at;
        // the checked build names them.
        EventRecord{"LevelVoidOf4DataLength0", k34, Shape::kRecord, QORA_DATA_VOID, 4, 0, QORA_OK,
                    std::nullopt, 0, true,
                    "Error: host: event QORA_EVENT_LOG_VERBOSITY_CHANGED(34) data is not a 32-bit "
                    "value: type QORA_DATA_VOID(24), data length 0"}),
        testing::Values(3)),
    RecordCase);

// ---------------------------------------------------------------------------
// Event 44: cached also while unbound, not without an action

class PowerSourceUnboundTest : public EventTest, public testing::WithParamInterface<int32_t> {};

// At level 2 as at 3: only the Info line differs.
TEST_P(PowerSourceUnboundTest, IsCachedWhileUnbound) {
  StartAction(GetParam());
  host().ClearRecords();
  EXPECT_EQ(Event(QORA_EVENT_OS_POWER_SOURCE_CHANGED, 1), QORA_E_NOT_INITIALIZED);
  std::vector<ExpectedLine> lines;
  if (GetParam() >= 3)
    lines.push_back({3, "HandlePowerSourceChanged", kAction,
                     "Info: Nvidia API not yet initialized, power source cached: [1]"});
  ExpectTrace(host().Trace(), lines);

  host().ClearRecords();
  host().Queue(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
  EXPECT_EQ(SetNtpp(), QORA_OK);
  EXPECT_THAT(Executed(),
              ElementsAre("execute 139 for " + Id(kGpu), "execute 1146 for " + Id(kGpu)));
}

INSTANTIATE_TEST_SUITE_P(Levels, PowerSourceUnboundTest, testing::Values(3, 2));

TEST_F(EventTest, PowerSourceWithoutAnActionIsNotKept) {
  // A refused ActionCreate stores the trace service and makes no action.
  ASSERT_EQ(host().Negotiate(3, {.registerEvent = false}), QORA_OK);
  ASSERT_EQ(host().Create(), QORA_E_CALLBACK_IS_NULL);
  host().ClearRecords();
  EXPECT_EQ(Event(QORA_EVENT_OS_POWER_SOURCE_CHANGED, 1), QORA_E_NOT_INITIALIZED);
  ExpectTrace(host().Trace(), {{3, "HandlePowerSourceChanged", kAction,
                                "Info: Global self ptr not yet initialized"}});
  EXPECT_THAT(host().Conversation(), IsEmpty());

  // The action made afterwards has no power source.
  ASSERT_EQ(host().Negotiate(3), QORA_OK);
  ASSERT_EQ(host().Create(), QORA_OK);
  ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
  host().ClearRecords();
  EXPECT_EQ(SetNtpp(), QORA_E_INVALID_REQUEST_TYPE);
  EXPECT_THAT(Executed(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Event 84: participant unregistered

enum class Before : uint8_t { kBound, kUnbound, kUnboundAgain, kNoAction };

struct Unregistration {
  const char* name;
  Before before;
  uint64_t participantId;
  int32_t disableStatus;     // the host's answer to 809
  int32_t unregisterStatus;  // the host's answer to unregistering 84
  int32_t status;
  std::vector<std::string> conversation;
  std::vector<ExpectedLine> lines;
  bool boundAfter;
};

class UnregistrationTest : public EventTest, public testing::WithParamInterface<Unregistration> {
 protected:
  void Prepare(Before before) {
    switch (before) {
      case Before::kBound:
        StartBound(3);
        break;
      case Before::kUnbound:
        StartAction(3);
        break;
      case Before::kUnboundAgain:
        StartBound(3);
        ASSERT_EQ(host().ReceiveEvent(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, nullptr),
                  QORA_OK);
        break;
      case Before::kNoAction:
        ASSERT_EQ(host().Negotiate(3, {.registerEvent = false}), QORA_OK);
        ASSERT_EQ(host().Create(), QORA_E_CALLBACK_IS_NULL);
        break;
    }
    host().ClearRecords();
  }
};

// The data record is not used: the host sends none here.
TEST_P(UnregistrationTest, UnbindsOnlyTheBoundParticipant) {
  const Unregistration& c = GetParam();
  Prepare(c.before);
  host().Queue(SET_NVAPI_ACTION_STATE_DISABLE, PrimitiveAnswer::Untouched(c.disableStatus));
  host().QueueRegisterEventStatus(c.unregisterStatus);
  EXPECT_EQ(
      host().ReceiveEvent(c.participantId, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, nullptr),
      c.status);
  EXPECT_THAT(Describe(host().Conversation()), ElementsAreArray(c.conversation));
  ExpectTrace(host().Trace(), c.lines);
  if (c.before == Before::kNoAction) return;

  // Bound: the next request acts at once. Unbound: it binds again, and
  // switches the NVAPI action on again where it was switched off.
  host().ClearScript();
  host().ClearRecords();
  host().Queue(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
  EXPECT_EQ(SetNtpp(), QORA_E_INVALID_REQUEST_TYPE);  // no power source yet
  std::vector<std::string> expected;
  if (!c.boundAfter) {
    expected.push_back("execute 139 for " + Id(kGpu));
    if (c.before != Before::kUnbound) expected.push_back("execute 812 for 1");
    expected.push_back("register 84 for " + Id(kGpu));
  }
  EXPECT_THAT(Describe(host().Conversation()), ElementsAreArray(expected));
  EXPECT_EQ(host().Registrations().count({kGpu, 84}), 1u);
}

const std::string kGpuId = Id(kGpu);

ExpectedLine NeverRegisteredFor(uint64_t participantId) {
  return HostFinding("ActionReceiveEvent", kAction,
                     "Warning: host: event QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE(84) for "
                     "participant " + Id(participantId) +
                         ", which the module never registered it for");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, UnregistrationTest,
    testing::Values(
        Unregistration{"Bound", Before::kBound, kGpu, QORA_OK, QORA_OK, QORA_OK,
                       {"unregister 84 for " + kGpuId, "execute 809 for 1"}, {kRemoved}, false},
        // 809's status is the event's; the participant is unbound all the same.
        Unregistration{"BoundDisableFails", Before::kBound, kGpu, QORA_E_API_ERROR, QORA_OK,
                       QORA_E_API_ERROR,
                       {"unregister 84 for " + kGpuId, "execute 809 for 1"},
                       {kRemoved,
                        {3, "UnregisterNvapi", kAction,
                         "Info: Unable to uninitialize the NVAPI\n"}},
                       false},
        Unregistration{"BoundUnregisterFails", Before::kBound, kGpu, QORA_OK, QORA_E_NOT_SUPPORTED,
                       QORA_OK,
                       {"unregister 84 for " + kGpuId, "execute 809 for 1"},
                       {kRemoved,
                        {3, "Korax_UnloadParticipant", kAction,
                         "Info: KOR_NVAPI failed to unregister for "
                         "PARTICIPANT_UNREGISTER_COMPLETE"}},
                       false},
        Unregistration{"OtherParticipant", Before::kBound, kOther, QORA_OK, QORA_OK,
                       QORA_E_INVALID_PARTICIPANT_ID, {},
                       {NeverRegisteredFor(kOther), kRemoved,
                        {3, "Korax_UnloadParticipant", kAction,
                         "Info: KOR notified of PARTICIPANT_UNREGISTER for non-KORA participant."}},
                       true},
        Unregistration{"NeverBound", Before::kUnbound, kGpu, QORA_OK, QORA_OK,
                       QORA_E_NOT_INITIALIZED, {},
                       {NeverRegisteredFor(kGpu), kRemoved,
                        {2, "UnloadParticipant", kAction,
                         "Warning: NVAPI uninitialized for destruction of participant"}},
                       false},
        Unregistration{"AlreadyUnbound", Before::kUnboundAgain, kGpu, QORA_OK, QORA_OK,
                       QORA_E_NOT_INITIALIZED, {},
                       {kRemoved,
                        {2, "UnloadParticipant", kAction,
                         "Warning: NVAPI uninitialized for destruction of participant"}},
                       false},
        Unregistration{"NoAction", Before::kNoAction, kGpu, QORA_OK, QORA_OK,
                       QORA_E_NOT_INITIALIZED, {},
                       {kRemoved,
                        {2, "UnloadParticipant", kAction,
                         "Warning: NVAPI uninitialized for destruction of participant"}},
                       false}),
    [](const testing::TestParamInfo<Unregistration>& p) { return p.param.name; });
// clang-format on

// ---------------------------------------------------------------------------
// Other events, and records refused before dispatch

TEST_F(EventTest, OtherEventTypesAreNotSupported) {
  StartBound(4);
  for (const uint32_t eventType : {18u, 0u, 35u, 10000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "event " << eventType);
    host().ClearRecords();
    EXPECT_EQ(host().ReceiveEvent(kGpu, eventType, nullptr), QORA_E_NOT_SUPPORTED);
    EXPECT_THAT(host().Conversation(), IsEmpty());
    ExpectTrace(host().Trace(),
                {EventLine(4, std::string("Debug: Received ") + EventName(eventType) + " event\n"),
                 HostFinding("ActionReceiveEvent", kAction,
                             std::string("Warning: host: event ") + EventName(eventType) + "(" +
                                 std::to_string(eventType) + ") for participant " + Id(kGpu) +
                                 ", a type the module never registered"),
                 EventLine(4, "Debug: Exit status = QORA_E_NOT_SUPPORTED(1002)")});
  }
}

// A record too small for its type is refused for every event type before
// the event is traced or dispatched: nothing unbinds, nothing changes.
TEST_F(EventTest, RecordTooSmallForItsTypeIsRefusedBeforeDispatch) {
  StartBound(4);
  for (const uint32_t eventType : {18u, 34u, 44u, 84u}) {
    SCOPED_TRACE(testing::Message() << "event " << eventType);
    host().ClearRecords();
    int32_t value = 1;
    QoraData record{QORA_DATA_UINT64, &value, sizeof value, sizeof value};
    EXPECT_EQ(host().ReceiveEvent(kGpu, eventType, &record), QORA_E_REQ_SIZE_TYPE_MISTMATCH);
    EXPECT_THAT(host().Conversation(), IsEmpty());
    ExpectTrace(
        host().Trace(),
        {EventLine(1, "Error: Data buffer size/type mismatch: Len = 4, Type = QORA_DATA_UINT64"),
         EventLine(4, "Debug: Exit status = QORA_E_REQ_SIZE_TYPE_MISTMATCH(1302)")});
  }
  // Still bound, still at level 4, still without a power source.
  host().ClearRecords();
  EXPECT_EQ(SetNtpp(), QORA_E_INVALID_REQUEST_TYPE);
  EXPECT_THAT(Executed(), IsEmpty());
  EXPECT_THAT(host().Trace(), testing::Contains(testing::Field(&qora::TraceLine::level, 4)));
}

}  // namespace
