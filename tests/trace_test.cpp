// Trace output as the host sees it: the line format and its newline rule,
// the record handed to the trace-write service, suppression by trace level,
// no trace service, lost lines when memory runs out, and every line of
// ActionCreate and ActionDestroy at trace level 4, exactly, and the lines
// due after a host service that raised the trace level.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kor_test_support.h"

namespace {

class TraceTest : public ModuleTest {};

void AddPrimitive(std::vector<ExpectedLine>& lines, int id, const std::string& exit) {
  lines.push_back({4, "ActionExecutePrimitive", kIface,
                   "Debug: Executing primitive: PartID 0x0000000000000001, PrimID " +
                       std::to_string(id) + ", Instance 255"});
  lines.push_back({4, "ActionExecutePrimitive", kIface, "Debug: Exit status = " + exit});
}

std::string CreatedMessage() {
  return "Info: \nCREATED KOR ACTION\n  KOR Ctx: " + kortest::NullPointerText() + "\n";
}

// Every line of a successful ActionCreate at trace level 4 with the host's
// default answers (an empty auto-enumeration list: both participants are
// announced). `stored`: a trace-write service was stored before the call, so
// the lines written before the record's trace-write service is stored reach
// the host too.
std::vector<ExpectedLine> CreateLines(bool stored) {
  std::vector<ExpectedLine> lines;
  if (stored) {
    lines.push_back({3, "ActionCreate", kIface, "Info: Entry"});
    lines.push_back({3, "ActionCreate", kIface, "Info: Changing trace level to 4\n"});
    lines.push_back({3, "ActionCreate", kIface, "Info: Changed trace level to 4\n"});
  }
  AddPrimitive(lines, 809, "QORA_OK(0)");
  AddPrimitive(lines, 812, "QORA_OK(0)");
  lines.push_back({3, "RegisterNvapi", kAction, "Info: Successfully initialized NVAPI\n"});
  for (int participant = 0; participant < 2; ++participant) {
    AddPrimitive(lines, 910, "QORA_OK(0)");
    lines.push_back({4, "IsAutoEnumerationEnabled", kAction,
                     "Debug: Empty list present, assuming enumeration allowed\n"});
    lines.push_back({4, "ActionSendEvent", kIface,
                     "Debug: Sending QORA_EVENT_PARTICIPANT_CREATE event to QORA"});
    lines.push_back({4, "ActionSendEvent", kIface, "Debug: Exit status = QORA_OK(0)"});
  }
  lines.push_back({4, "ActionRegisterEvent", kIface,
                   "Debug: NVAPI KOR is registering for event: QORA_EVENT_LOG_VERBOSITY_CHANGED \n"});
  lines.push_back({4, "ActionRegisterEvent", kIface,
                   "Debug: NVAPI KOR is registering for event: QORA_EVENT_OS_POWER_SOURCE_CHANGED \n"});
  lines.push_back({3, "ActionCreate", kIface, CreatedMessage()});
  lines.push_back({3, "ActionCreate", kIface, "Info: Exit status = QORA_OK(0)"});
  return lines;
}

std::vector<ExpectedLine> DestroyLines(bool bound) {
  std::vector<ExpectedLine> lines;
  lines.push_back({3, "ActionDestroy", kIface, "Info: Entry"});
  if (bound) AddPrimitive(lines, 809, "QORA_OK(0)");
  lines.push_back({4, "ActionUnregisterEvent", kIface,
                   "Debug: NVAPI KOR is unregistering for event: QORA_EVENT_LOG_VERBOSITY_CHANGED \n"});
  lines.push_back({4, "ActionUnregisterEvent", kIface,
                   "Debug: NVAPI KOR is unregistering for event: QORA_EVENT_OS_POWER_SOURCE_CHANGED \n"});
  lines.push_back({3, "ActionDestroy", kIface, "Info: Exit status = QORA_OK(0)"});
  return lines;
}

struct ExactCase {
  const char* name;
  bool serviceStoredBefore;  // an earlier refused ActionCreate stored the trace service
  bool bindBeforeDestroy;    // a GET binds the GPU participant between the two
};

class ExactTraceTest : public ModuleTest, public testing::WithParamInterface<ExactCase> {};

TEST_P(ExactTraceTest, CreateAndDestroyAtLevel4) {
  ASSERT_EQ(host().Negotiate(4), QORA_OK);
  if (GetParam().serviceStoredBefore) {
    ActionInterface primer = host().record();
    primer.registerEvent = nullptr;
    void* slot = nullptr;
    ASSERT_EQ(host().CallCreate(&primer, &slot), QORA_E_CALLBACK_IS_NULL);
    host().ClearRecords();
  }
  ASSERT_EQ(host().Create(), QORA_OK);
  kortest::ExpectTrace(host().Trace(), CreateLines(GetParam().serviceStoredBefore));

  if (GetParam().bindBeforeDestroy) {
    ASSERT_EQ(GetTemperature(0x44), QORA_OK);
  }
  host().ClearRecords();
  ASSERT_EQ(host().Destroy(), QORA_OK);
  kortest::ExpectTrace(host().Trace(), DestroyLines(GetParam().bindBeforeDestroy));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ExactTraceTest,
    testing::Values(ExactCase{"FreshModule", false, false},
                    ExactCase{"ServiceStoredBefore", true, false},
                    ExactCase{"BoundParticipant", false, true}),
    [](const testing::TestParamInfo<ExactCase>& p) { return p.param.name; });

// Within one unit, every line of one call site carries the same line number,
// and different call sites of one function different ones.
TEST_F(TraceTest, LineNumbersNameTheCallSite) {
  StartAction(4);
  std::map<std::pair<std::string, std::string>, std::set<int64_t>> linesByMessage;
  for (const qora::TraceLine& line : host().Trace()) {
    const qora::TraceLineParts parts = kortest::CheckLineShape(line);
    std::string site = parts.message.substr(0, parts.message.find_first_of("0123456789"));
    linesByMessage[{parts.function, site}].insert(parts.line);
  }
  const auto& executing =
      linesByMessage[{"ActionExecutePrimitive", "Debug: Executing primitive: PartID "}];
  const auto& exit = linesByMessage[{"ActionExecutePrimitive", "Debug: Exit status = QORA_OK("}];
  ASSERT_EQ(executing.size(), 1u);
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_LT(*executing.begin(), *exit.begin());
}

// ---------------------------------------------------------------------------
// Suppression by trace level

// A run that traces at every level: a refused ActionCreate (1400) stores the
// trace service, a second one fails its first start-up step, then
// ActionDestroy. These are all its lines; at trace level L the host gets
// those of level L or less.
struct Phases {
  std::vector<ExpectedLine> refused, failed, destroyed;
};

Phases AllLines(int32_t level) {
  Phases phases;
  phases.refused = {{1, "ActionCreate", kIface, "Error: QORA access pointer is NULL"},
                    {3, "ActionCreate", kIface, "Info: Exit status = QORA_E_CALLBACK_IS_NULL(1400)"}};
  const std::string text = std::to_string(level);
  phases.failed = {{3, "ActionCreate", kIface, "Info: Entry"},
                   {3, "ActionCreate", kIface, "Info: Changing trace level to " + text + "\n"},
                   {3, "ActionCreate", kIface, "Info: Changed trace level to " + text + "\n"}};
  AddPrimitive(phases.failed, 809, "QORA_E_NOT_SUPPORTED(1002)");
  phases.failed.push_back({3, "UnregisterNvapi", kAction, "Info: Unable to uninitialize the NVAPI\n"});
  phases.failed.push_back({2, "InitializeActionWin", kAction, "Warning: Initialization failed!!!"});
  phases.failed.push_back({3, "ActionCreate", kIface, CreatedMessage()});
  phases.failed.push_back({3, "ActionCreate", kIface, "Info: Exit status = QORA_E_NOT_SUPPORTED(1002)"});
  phases.destroyed = DestroyLines(false);
  return phases;
}

std::vector<ExpectedLine> UpTo(const std::vector<ExpectedLine>& lines, int32_t level) {
  std::vector<ExpectedLine> kept;
  for (const ExpectedLine& line : lines)
    if (line.level <= level) kept.push_back(line);
  return kept;
}

class TraceLevelTest : public ModuleTest, public testing::WithParamInterface<int32_t> {};

TEST_P(TraceLevelTest, WritesOnlyMessagesUpToTheLevel) {
  const int32_t level = GetParam();
  const Phases all = AllLines(level);

  ASSERT_EQ(host().Negotiate(level, {.registerEvent = false}), QORA_OK);
  ASSERT_EQ(host().Create(), QORA_E_CALLBACK_IS_NULL);
  kortest::ExpectTrace(host().Trace(), UpTo(all.refused, level));

  host().ClearRecords();
  host().Queue(SET_NVAPI_ACTION_STATE_DISABLE, PrimitiveAnswer::Untouched(QORA_E_NOT_SUPPORTED));
  ASSERT_EQ(host().Negotiate(level), QORA_OK);
  ASSERT_EQ(host().Create(), QORA_E_NOT_SUPPORTED);
  kortest::ExpectTrace(host().Trace(), UpTo(all.failed, level));

  // Each written line costs one heap buffer; a suppressed one is not even
  // formatted.
  host().ClearRecords();
  if (qora::alloc::Available()) qora::alloc::Reset();
  ASSERT_EQ(host().Destroy(), QORA_OK);
  const std::vector<ExpectedLine> destroyed = UpTo(all.destroyed, level);
  kortest::ExpectTrace(host().Trace(), destroyed);
  if (qora::alloc::Available()) {
    EXPECT_EQ(qora::alloc::Allocations(), destroyed.size());
    EXPECT_EQ(qora::alloc::Frees(), destroyed.size() + 1) << "lines and ActionSelf";
    if (destroyed.empty()) {
      EXPECT_EQ(qora::alloc::Formats(), 0u);
    } else {
      EXPECT_GE(qora::alloc::Formats(), destroyed.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, TraceLevelTest,
                         testing::Values(INT32_MIN, -1, 0, 1, 2, 3, 4, 5, INT32_MAX),
                         [](const testing::TestParamInfo<int32_t>& p) {
                           const int32_t level = p.param;
                           return level < 0 ? "Minus" + std::to_string(-int64_t(level))
                                            : std::to_string(level);
                         });

// ---------------------------------------------------------------------------
// Lines after a host call

// Each call site reads the trace level when it is reached, so a line due
// after one of the host's services follows the level that service left: here
// the service of one primitive delivers an event 34 that raises the level to
// 4, and every line due from then on is written, whether the request started
// bound below Info, where nothing was due, or with its lines.
struct RaisedLevel {
  const char* name;
  int32_t level;  // before the request
  bool bound;     // the request finds its participant bound
  bool isGet;
  char code[5];
  uint16_t primitive;  // inside whose service the level is raised
  std::vector<std::string> lines;  // "function: message" of the request's lines
};

class RaisedLevelTest : public ModuleTest, public testing::WithParamInterface<RaisedLevel> {};

// A line's function and message, without the newline the line ends in.
std::string FunctionAndMessage(const qora::TraceLine& line) {
  const qora::TraceLineParts parts = kortest::CheckLineShape(line);
  std::string message = parts.message;
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return parts.function + ": " + message;
}

TEST_P(RaisedLevelTest, LinesAfterTheServiceFollowTheLevelItLeft) {
  const RaisedLevel& c = GetParam();
  StartAction(c.level);
  if (c.bound) {
    ASSERT_EQ(GetTemperature(0x44), QORA_OK);
  }
  host().ClearRecords();
  host().ClearScript();
  host().Queue(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
  bool raised = false;
  host().SetHook([&](const ServiceCall& call) -> std::optional<int32_t> {
    if (raised || call.kind != ServiceKind::kExecutePrimitive || call.primitiveId != c.primitive)
      return std::nullopt;
    raised = true;
    ValueRecord<int32_t> level(QORA_DATA_UINT32, 4);
    EXPECT_EQ(host().ReceiveEvent(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED,
                                  &level.record),
              QORA_OK);
    return std::nullopt;
  });

  CodeRecord p1(c.code);
  ValueRecord<uint32_t> record(QORA_DATA_UINT32, 1);
  const int32_t status = c.isGet ? host().Get(0x44, &p1.record, &record.record)
                                 : host().Set(0x44, &p1.record, &record.record);
  host().SetHook(nullptr);
  EXPECT_EQ(status, QORA_OK);
  ASSERT_TRUE(raised);
  std::vector<std::string> lines;
  for (const qora::TraceLine& line : host().Trace()) lines.push_back(FunctionAndMessage(line));
  EXPECT_THAT(lines, ElementsAreArray(c.lines));
}

const std::vector<std::string> kRaised = {"ActionReceiveEvent: Info: Trace level changed to 4",
                                          "ActionReceiveEvent: Debug: Exit status = QORA_OK(0)"};
const std::string kExecuted = "ActionExecutePrimitive: Debug: Exit status = QORA_OK(0)";
const std::string kAlreadyBound = "InitializeNvapi: Info: NV Participant instance already loaded as: [68]";

std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Requests, RaisedLevelTest,
    testing::Values(
        RaisedLevel{"QuietGet", 2, true, true, "NTMP", GET_TEMPERATURE_SUR,
                    Then(kRaised, {kExecuted, "ActionGet: Debug: Response length: 4",
                                   "ActionGet: Debug: Exit status = QORA_OK(0)"})},
        RaisedLevel{"QuietSet", 1, true, false, "NGOA", SET_GPU_OPBOOST_ENABLE_AC_SUR,
                    Then(kRaised, {kExecuted, "ActionSet: Debug: Exit status = QORA_OK(0)"})},
        RaisedLevel{"TracedGet", 3, true, true, "NTMP", GET_TEMPERATURE_SUR,
                    Then({kAlreadyBound}, Then(kRaised, {kExecuted,
                                                          "ActionGet: Debug: Response length: 4",
                                                          "ActionGet: Debug: Exit status = QORA_OK(0)"}))},
        RaisedLevel{"TracedSet", 3, true, false, "NGOA", SET_GPU_OPBOOST_ENABLE_AC_SUR,
                    Then({kAlreadyBound},
                         Then(kRaised, {kExecuted, "ActionSet: Debug: Exit status = QORA_OK(0)"}))},
        RaisedLevel{"Binding", 1, false, true, "NTMP", GET_PARTICIPANT_TYPE,
                    Then(kRaised,
                         {kExecuted,
                          "Korax_LoadParticipant: Info: NV Participant instance loaded as: [68]",
                          "ActionRegisterEvent: Debug: NVAPI KOR is registering for event: "
                          "QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE ",
                          "ActionExecutePrimitive: Debug: Executing primitive: PartID "
                          "0x0000000000000044, PrimID 290, Instance 255",
                          kExecuted, "ActionGet: Debug: Response length: 4",
                          "ActionGet: Debug: Exit status = QORA_OK(0)"})}),
    [](const testing::TestParamInfo<RaisedLevel>& p) { return p.param.name; });
// clang-format on

// ---------------------------------------------------------------------------
// No trace service

TEST_F(TraceTest, WithoutTraceServiceNothingIsTraced) {
  StartAction(4, {.traceWrite = false});
  EXPECT_EQ(GetTemperature(0x44), QORA_OK);
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_THAT(host().Calls(qora::ServiceKind::kTraceWrite), IsEmpty());
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAreArray(kortest::Joined(
                  {kortest::SuccessfulStartup(),
                   {"execute 139 for 68", "register 84 for 68", "execute 290 for 68"},
                   kortest::DestroyConversation(true)})));
}

// With no trace service a message at level 4 costs what a suppressed one
// costs: no allocation, no formatting.
TEST_F(TraceTest, WithoutTraceServiceNothingIsAllocatedOrFormatted) {
  KOR_REQUIRE_ALLOC_HOOK();
  struct Cost {
    uint64_t allocations, formats;
  };
  const auto run = [&](int32_t level, bool traceWrite, Cost* create, Cost* destroy) {
    Reload();
    ASSERT_EQ(host().Negotiate(level, {.traceWrite = traceWrite}), QORA_OK);
    qora::alloc::Reset();
    ASSERT_EQ(host().Create(), QORA_OK);
    *create = {qora::alloc::Allocations(), qora::alloc::Formats()};
    qora::alloc::Reset();
    ASSERT_EQ(host().Destroy(), QORA_OK);
    *destroy = {qora::alloc::Allocations(), qora::alloc::Formats()};
    EXPECT_THAT(host().Calls(qora::ServiceKind::kTraceWrite), IsEmpty());
  };
  Cost createWithout{}, destroyWithout{}, createSilent{}, destroySilent{};
  run(4, false, &createWithout, &destroyWithout);
  run(0, true, &createSilent, &destroySilent);
  EXPECT_EQ(createWithout.allocations, createSilent.allocations);
  EXPECT_EQ(createWithout.formats, createSilent.formats);
  EXPECT_EQ(destroyWithout.allocations, 0u);
  EXPECT_EQ(destroyWithout.formats, 0u);
  EXPECT_EQ(destroySilent.allocations, 0u);
  EXPECT_EQ(destroySilent.formats, 0u);
}

// ---------------------------------------------------------------------------
// Out of memory for a line

// Fails each allocation of ActionDestroy in turn (at trace level 4 they are
// its four lines): the line whose buffer failed is lost, nothing else
// changes. Stops when a run had nothing left to fail.
TEST_F(TraceTest, ALineWithoutMemoryIsLostSilently) {
  KOR_REQUIRE_ALLOC_HOOK();
  const std::vector<ExpectedLine> all = DestroyLines(false);
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << n);
    Reload();
    StartAction(4);
    host().ClearRecords();
    qora::alloc::Reset();
    qora::alloc::FailNth(n);
    EXPECT_EQ(host().Destroy(), QORA_OK);
    EXPECT_THAT(Describe(host().Conversation()),
                ElementsAreArray(kortest::DestroyConversation(false)));
    EXPECT_EQ(qora::alloc::Live(), -1) << "ActionSelf given back, every line buffer too";
    if (qora::alloc::FailedAllocations() == 0) {
      kortest::ExpectTrace(host().Trace(), all);
      EXPECT_EQ(n, all.size() + 1);
      break;
    }
    ASSERT_LE(n, all.size()) << "more allocations than lines";
    std::vector<ExpectedLine> expected = all;
    expected.erase(expected.begin() + std::ptrdiff_t(n - 1));
    kortest::ExpectTrace(host().Trace(), expected);
  }
}

TEST_F(TraceTest, NoMemoryForAnyLineChangesNothingElse) {
  KOR_REQUIRE_ALLOC_HOOK();
  StartAction(4);
  ASSERT_EQ(GetTemperature(0x44), QORA_OK);
  host().ClearRecords();
  qora::alloc::Reset();
  qora::alloc::FailAll(true);
  EXPECT_EQ(host().Destroy(), QORA_OK);
  qora::alloc::FailAll(false);
  EXPECT_THAT(host().Trace(), IsEmpty());
  EXPECT_EQ(qora::alloc::FailedAllocations(), DestroyLines(true).size());
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAreArray(kortest::DestroyConversation(true)));
}

// ---------------------------------------------------------------------------
// BoundedFormat, where its result leaves the module

// The announcement's CNJR name is formatted by BoundedFormat into a zeroed
// 64-byte text: the name, its NUL, zeros.
TEST_F(TraceTest, BoundedFormatWritesTheCnjrNameAndItsNul) {
  StartAction(1);
  const std::vector<qora::ServiceCall> sends = host().Calls(qora::ServiceKind::kSendEvent);
  ASSERT_EQ(sends.size(), 2u);
  const char* names[] = {"CNJR.KORAX", "CNJR.MCP"};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(sends[i].data.bytes.size(), sizeof(ParticipantCreateRecord));
    const uint8_t* field = sends[i].data.bytes.data() + offsetof(ParticipantCreateRecord, cnjrName);
    const size_t length = std::strlen(names[i]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field), length), names[i]);
    for (size_t at = length; at < 64; ++at) EXPECT_EQ(field[at], 0) << names[i] << " byte " << at;
  }
}

}  // namespace
