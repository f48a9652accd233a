// Participant announcement at start-up: which auto-enumeration lists keep the
// KORAX or the MCP participant from being announced, the larger-buffer round
// trip and the primitive's failures, the two participant-create records byte
// by byte, their place in the start-up sequence, and the list buffers' memory
// (out of memory, and nothing left behind). Every test gets a freshly loaded
// module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <span>
#include <vector>

#include "kor_test_support.h"

namespace {

using namespace std::string_literals;

constexpr char kListTest[] = "IsAutoEnumerationEnabled";
constexpr char kKoraxAnnouncer[] = "CreateKoraxParticipant";
constexpr char kMcpAnnouncer[] = "CreateMcpParticipant";
constexpr uint32_t kFirstListSize = 128;

// The module's own messages of this area.
const std::string kDisabled =
    "Debug: Auto-enumeration disabled, participant will not be created.\n";
const std::string kEmptyList = "Debug: Empty list present, assuming enumeration allowed\n";
const std::string kPrimitiveFailure = "Debug: Primitive failure, enumeration disallowed\n";
const std::string kReallocFailed = "Error: Failed to re-allocate larger response buffer\n";

std::string ReMalloc(uint32_t from, uint32_t to) {
  return "Debug: Re-malloc: original buffer size " + std::to_string(from) + "; New buffer size " +
         std::to_string(to) + " byte\n";
}

ExpectedLine KoraxDisabled() { return {4, kKoraxAnnouncer, kAction, kDisabled}; }
ExpectedLine McpDisabled() { return {4, kMcpAnnouncer, kAction, kDisabled}; }
ExpectedLine ListLine(int32_t level, const std::string& message) {
  return {level, kListTest, kAction, message};
}

// The checked build's reports of what 910 did.
ExpectedLine NamesPast(uint32_t dataLength) {
  return HostFinding(kListTest, kAction,
                     "Error: host: GET_AUTO_ENUM_LIST(910) wrote names past its data length " +
                         std::to_string(dataLength));
}
ExpectedLine DataLengthAbove(uint32_t dataLength) {
  return HostFinding(kListTest, kAction,
                     "Error: host: GET_AUTO_ENUM_LIST(910) set data length " +
                         std::to_string(dataLength) + " above the buffer length 128");
}

// The lines of the list test and of the two announcers, in order.
std::vector<qora::TraceLine> AnnouncementLines(const std::vector<qora::TraceLine>& lines) {
  std::vector<qora::TraceLine> selected;
  for (const qora::TraceLine& line : lines) {
    const auto parts = qora::ParseTraceLine(line.text);
    if (parts && (parts->function == kListTest || parts->function == kKoraxAnnouncer ||
                  parts->function == kMcpAnnouncer))
      selected.push_back(line);
  }
  return selected;
}

// The participant an announcement names by its participant code, "?" for
// none.
std::string AnnouncedName(const qora::ServiceCall& call) {
  uint32_t code = 0;
  if (call.data.bytes.size() >= offsetof(ParticipantCreateRecord, guid))
    std::memcpy(&code, call.data.bytes.data() + offsetof(ParticipantCreateRecord, participantCode),
                sizeof code);
  for (const qora::ParticipantFacts& participant : qora::Participants())
    if (participant.code == code) return participant.name;
  return "?";
}

// The conversation with each announcement named by its participant:
// "send 18 KORAX", "send 18 MCP".
std::vector<std::string> NamedConversation(const std::vector<qora::ServiceCall>& calls) {
  std::vector<std::string> lines;
  for (const qora::ServiceCall& call : calls) {
    std::string line = Describe(call);
    if (call.kind == ServiceKind::kSendEvent)
      line = "send " + std::to_string(call.eventType) + " " + AnnouncedName(call);
    lines.push_back(line);
  }
  return lines;
}

std::vector<qora::ServiceCall> ListRequests(const qora::Host& host) {
  std::vector<qora::ServiceCall> requests;
  for (const qora::ServiceCall& call : host.Calls(ServiceKind::kExecutePrimitive))
    if (call.primitiveId == GET_AUTO_ENUM_LIST) requests.push_back(call);
  return requests;
}

// A list request as the module makes it: participant 1, domain "D0", no
// instance, no request record, a STRING response over a zero-filled buffer of
// `bufferLength` bytes with data length 0.
void ExpectListRequest(const qora::ServiceCall& call, uint32_t bufferLength) {
  EXPECT_EQ(call.participantId, 1u);
  EXPECT_EQ(call.domain, kQoraDomainD0);
  EXPECT_EQ(call.instance, kQoraNoInstance);
  EXPECT_FALSE(call.request.present()) << "the list request takes no request record";
  ASSERT_TRUE(call.response.present());
  EXPECT_EQ(call.response.type, uint32_t{QORA_DATA_STRING});
  EXPECT_NE(call.response.buffer, nullptr);
  EXPECT_EQ(call.response.bufferLength, bufferLength);
  EXPECT_EQ(call.response.dataLength, 0u);
  EXPECT_EQ(call.response.bytes, std::vector<uint8_t>(bufferLength, 0)) << "buffer not zero-filled";
}

using kortest::StartupConversation;

// ---------------------------------------------------------------------------
// The auto-enumeration list

struct ListCase {
  const char* name;
  std::string text;     // what the host writes at the start of the 128-byte buffer
  uint32_t dataLength;  // the data length it reports
  bool koraxAnnounced;
  bool mcpAnnounced;
  std::vector<ExpectedLine> lines;  // of the list test and the announcers, at trace level 4
};

// 128 bytes without a NUL whose last token, ending at the buffer's last byte,
// names KORAX.
std::string FullBufferEndingInKorax() { return std::string(kFirstListSize - 5, '|') + "KORAX"; }

const ListCase kListCases[] = {
    {"FullName", "QORA_DOMAIN_TYPE_KORAX", 22, false, true, {KoraxDisabled()}},
    {"BareSuffix", "KORAX", 5, false, true, {KoraxDisabled()}},
    {"LowerCaseSuffix", "dgfxmcp", 7, true, false, {McpDisabled()}},
    {"LowerCaseFullName", "qora_domain_type_korax", 22, false, true, {KoraxDisabled()}},
    {"MixedCaseFullName", "Qora_Domain_Type_DgfxMcp", 24, true, false, {McpDisabled()}},
    {"OtherTypes", "QORA_DOMAIN_TYPE_FAN|BATTERY|dgfxcore|QORA_DOMAIN_TYPE_ZDGFXCORE|AHCI", 69,
     true, true, {}},
    {"NamesInNoRow", "KORA|KORAXX|MCP|GPU|QORA_DOMAIN_TYPE_NOTHING|DGFX_MCP", 53, true, true, {}},
    {"PrefixAlone", "QORA_DOMAIN_TYPE_", 17, true, true, {}},
    {"BlankBeforeName", " KORAX", 6, true, true, {}},
    {"BlankAfterName", "KORAX ", 6, true, true, {}},
    {"BlanksForPrefixUnderscores", "QORA DOMAIN TYPE KORAX", 22, true, true, {}},
    {"OnlySeparators", "|||", 3, true, true, {}},
    {"DataLengthZero", "", 0, true, true,
     {ListLine(4, kEmptyList), ListLine(4, kEmptyList)}},
    // The host wrote a name but reports no data: the data length rules.
    {"TextBeyondDataLengthZero", "KORAX", 0, true, true,
     {NamesPast(0), ListLine(4, kEmptyList), NamesPast(0), ListLine(4, kEmptyList)}},
    {"DataLengthCutsTheList", "KORAX|DGFXMCP", 5, false, true,
     {NamesPast(5), KoraxDisabled(), NamesPast(5)}},
    {"NulAtFirstByte", "\0KORAX"s, 6, true, true,
     {ListLine(4, kEmptyList), ListLine(4, kEmptyList)}},
    {"NulEndsTheList", "DGFXMCP\0|KORAX"s, 14, true, false, {McpDisabled()}},
    {"ConsecutiveSeparators", "|KORAX||DGFXMCP|", 16, false, false,
     {KoraxDisabled(), McpDisabled()}},
    // The reported length exceeds the buffer: the module reads its own 128
    // bytes and no further.
    {"DataLengthBeyondBuffer", "KORAX", 100000, false, true,
     {DataLengthAbove(100000), KoraxDisabled(), DataLengthAbove(100000)}},
    {"FullBufferWithoutNul", FullBufferEndingInKorax(), kFirstListSize, false, true,
     {KoraxDisabled()}},
    {"FullBufferWithoutNulDataLengthBeyond", FullBufferEndingInKorax(), 100000, false, true,
     {DataLengthAbove(100000), KoraxDisabled(), DataLengthAbove(100000)}},
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class AutoEnumerationListTest : public ModuleTest,
                                public testing::WithParamInterface<ListCase> {};

TEST_P(AutoEnumerationListTest, AnnouncesWhatTheListDoesNotName) {
  const ListCase& c = GetParam();
  PrimitiveAnswer answer = PrimitiveAnswer::Text(c.text);
  answer.dataLength = c.dataLength;
  host().Script(GET_AUTO_ENUM_LIST, answer);
  ASSERT_EQ(host().Negotiate(4), QORA_OK);
  EXPECT_EQ(host().Create(), QORA_OK);

  // Each announcement reads the list anew, just before it would send.
  std::vector<std::string> announcements = {"execute 910 for 1"};
  if (c.koraxAnnounced) announcements.push_back("send 18 KORAX");
  announcements.push_back("execute 910 for 1");
  if (c.mcpAnnounced) announcements.push_back("send 18 MCP");
  EXPECT_THAT(NamedConversation(host().Conversation()),
              ElementsAreArray(StartupConversation(announcements)));

  const std::vector<qora::ServiceCall> requests = ListRequests(host());
  ASSERT_EQ(requests.size(), 2u);
  for (const qora::ServiceCall& request : requests) {
    SCOPED_TRACE(testing::Message() << "list request " << request.index);
    ExpectListRequest(request, kFirstListSize);
  }
  kortest::ExpectTrace(AnnouncementLines(host().Trace()), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Lists, AutoEnumerationListTest, testing::ValuesIn(kListCases),
                         [](const testing::TestParamInfo<ListCase>& param) {
                           return param.param.name;
                         });

// ---------------------------------------------------------------------------
// The larger buffer and the primitive's failures

class ListRequestTest : public ModuleTest {};

// A list of 274 characters that names KORAX only at its end.
std::string LongListNamingKorax() {
  std::string list;
  for (int i = 0; i < 12; ++i) list += "QORA_DOMAIN_TYPE_FAN|";
  return list + "QORA_DOMAIN_TYPE_KORAX";
}

TEST_F(ListRequestTest, NeedLargerBufferIsAnsweredOnceWithABufferOfTheReportedSize) {
  const std::string list = LongListNamingKorax();
  ASSERT_GT(list.size(), kFirstListSize);
  constexpr uint32_t kNeeded = 300;
  for (int announcement = 0; announcement < 2; ++announcement) {
    host().Queue(GET_AUTO_ENUM_LIST,
                 PrimitiveAnswer::StatusWithLength(QORA_E_NEED_LARGER_BUFFER, kNeeded));
    host().Queue(GET_AUTO_ENUM_LIST, PrimitiveAnswer::Text(list));
  }
  ASSERT_EQ(host().Negotiate(4), QORA_OK);
  EXPECT_EQ(host().Create(), QORA_OK);

  EXPECT_THAT(NamedConversation(host().Conversation()),
              ElementsAreArray(StartupConversation({"execute 910 for 1", "execute 910 for 1",
                                            "execute 910 for 1", "execute 910 for 1",
                                            "send 18 MCP"})));
  const std::vector<qora::ServiceCall> requests = ListRequests(host());
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "list request " << i);
    ExpectListRequest(requests[i], i % 2 == 0 ? kFirstListSize : kNeeded);
  }
  // The whole list arrived in the larger buffer and was used: KORAX, named
  // last, is not announced; MCP is.
  EXPECT_EQ(requests[1].responseAfter.dataLength, list.size());
  kortest::ExpectTrace(AnnouncementLines(host().Trace()),
                       {ListLine(4, ReMalloc(kFirstListSize, kNeeded)), KoraxDisabled(),
                        ListLine(4, ReMalloc(kFirstListSize, kNeeded))});
}

TEST_F(ListRequestTest, SecondNeedLargerBufferIsNotRetried) {
  host().Script(GET_AUTO_ENUM_LIST,
                PrimitiveAnswer::StatusWithLength(QORA_E_NEED_LARGER_BUFFER, 300));
  ASSERT_EQ(host().Negotiate(4), QORA_OK);
  EXPECT_EQ(host().Create(), QORA_OK);

  EXPECT_THAT(NamedConversation(host().Conversation()),
              ElementsAreArray(StartupConversation({"execute 910 for 1", "execute 910 for 1",
                                            "execute 910 for 1", "execute 910 for 1"})));
  const std::vector<qora::ServiceCall> requests = ListRequests(host());
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "list request " << i);
    ExpectListRequest(requests[i], i % 2 == 0 ? kFirstListSize : 300);
  }
  const ExpectedLine again = HostFinding(
      kListTest, kAction,
      "Error: host: GET_AUTO_ENUM_LIST(910) answered QORA_E_NEED_LARGER_BUFFER(1300) again after "
      "the buffer grew to the 300 bytes it asked for");
  kortest::ExpectTrace(AnnouncementLines(host().Trace()),
                       {ListLine(4, ReMalloc(kFirstListSize, 300)), again,
                        ListLine(4, kPrimitiveFailure), KoraxDisabled(),
                        ListLine(4, ReMalloc(kFirstListSize, 300)), again,
                        ListLine(4, kPrimitiveFailure), McpDisabled()});
  EXPECT_EQ(host().Registrations(),
            (std::set<std::pair<uint64_t, uint32_t>>{{kQoraVerbosityParticipant, 34}, {1, 44}}));
}

// A failing list request disallows both announcements but not the start-up,
// even when the host wrote a list that names neither participant.
class ListFailureTest : public ModuleTest, public testing::WithParamInterface<int32_t> {};

TEST_P(ListFailureTest, NeitherParticipantIsAnnounced) {
  PrimitiveAnswer answer = PrimitiveAnswer::Text("QORA_DOMAIN_TYPE_FAN");
  answer.status = GetParam();
  host().Script(GET_AUTO_ENUM_LIST, answer);
  ASSERT_EQ(host().Negotiate(4), QORA_OK);
  EXPECT_EQ(host().Create(), QORA_OK);

  EXPECT_THAT(NamedConversation(host().Conversation()),
              ElementsAreArray(StartupConversation({"execute 910 for 1", "execute 910 for 1"})));
  kortest::ExpectTrace(AnnouncementLines(host().Trace()),
                       {ListLine(4, kPrimitiveFailure), KoraxDisabled(),
                        ListLine(4, kPrimitiveFailure), McpDisabled()});
  EXPECT_EQ(host().Registrations(),
            (std::set<std::pair<uint64_t, uint32_t>>{{kQoraVerbosityParticipant, 34}, {1, 44}}));
}

INSTANTIATE_TEST_SUITE_P(Statuses, ListFailureTest,
                         testing::Values(QORA_E_NOT_SUPPORTED, QORA_E_UNSPECIFIED,
                                         QORA_E_NEED_BINARY_BUFFER, QORA_E_PRIMITIVE_DST_UNAVAIL,
                                         QORA_I_AGAIN, -1),
                         [](const testing::TestParamInfo<int32_t>& param) {
                           return param.param < 0 ? "Minus" + std::to_string(-param.param)
                                                 : "Status" + std::to_string(param.param);
                         });

// A host that answers 0 but takes the buffer out of the record: the module
// treats it as a failure and still frees its own buffer.
TEST_F(ListRequestTest, ResponseWithoutBufferDisallows) {
  host().SetPrimitiveHandler(
      [this](const qora::ServiceCall& call, QoraData*, QoraData* response) -> int32_t {
        if (call.primitiveId != GET_AUTO_ENUM_LIST)
          return host().ScriptedPrimitive(call.primitiveId, response);
        response->buffer = nullptr;
        response->dataLength = 5;
        return QORA_OK;
      });
  if (qora::alloc::Available()) qora::alloc::Reset();
  ASSERT_EQ(host().Negotiate(4), QORA_OK);
  EXPECT_EQ(host().Create(), QORA_OK);
  EXPECT_THAT(NamedConversation(host().Conversation()),
              ElementsAreArray(StartupConversation({"execute 910 for 1", "execute 910 for 1"})));
  kortest::ExpectTrace(AnnouncementLines(host().Trace()),
                       {ListLine(4, kPrimitiveFailure), KoraxDisabled(),
                        ListLine(4, kPrimitiveFailure), McpDisabled()});
  if (qora::alloc::Available()) {
    EXPECT_EQ(qora::alloc::Live(), 1) << "only ActionSelf may stay";
  }
}

// ---------------------------------------------------------------------------
// The participant-create records

class ParticipantRecordTest : public ModuleTest {};

TEST_F(ParticipantRecordTest, BothRecordsByteByByte) {
  StartAction(1);
  const std::vector<qora::ServiceCall> sends = host().Calls(ServiceKind::kSendEvent);
  const std::span<const qora::ParticipantFacts> participants = qora::Participants();
  ASSERT_EQ(sends.size(), participants.size());

  for (size_t i = 0; i < sends.size(); ++i) {
    SCOPED_TRACE(participants[i].name);
    const qora::ServiceCall& call = sends[i];
    EXPECT_EQ(call.participantId, 1u);
    EXPECT_EQ(call.eventType, uint32_t{QORA_EVENT_PARTICIPANT_CREATE});
    EXPECT_EQ(call.domain, kQoraDomainD0);
    ASSERT_TRUE(call.data.present());
    EXPECT_EQ(call.data.type, uint32_t{QORA_DATA_STRUCTURE});
    EXPECT_EQ(call.data.bufferLength, 626u);
    EXPECT_EQ(call.data.dataLength, 626u);
    ASSERT_EQ(call.data.bytes.size(), 626u);

    const ParticipantCreateRecord record = qora::ParticipantRecord(participants[i]);
    const auto* want = reinterpret_cast<const uint8_t*>(&record);
    size_t end = 0;
    for (const qora::RecordField& field : qora::ParticipantRecordFields()) {
      SCOPED_TRACE(testing::Message() << "the " << field.name << " at offset " << field.offset);
      ASSERT_EQ(field.offset, end) << "the field table leaves a gap";
      const auto from = ptrdiff_t(field.offset), to = ptrdiff_t(field.offset + field.width);
      EXPECT_THAT(std::vector<uint8_t>(call.data.bytes.begin() + from, call.data.bytes.begin() + to),
                  ElementsAreArray(want + from, field.width));
      end = field.offset + field.width;
    }
    EXPECT_EQ(end, 626u) << "the field table does not cover the record";
  }
}

// ---------------------------------------------------------------------------
// The announcements in the start-up sequence

class AnnouncementStartupTest : public ModuleTest {};

TEST_F(AnnouncementStartupTest, AnnouncesKoraxThenMcpBeforeTheRegistrations) {
  StartAction(1);
  EXPECT_THAT(NamedConversation(host().Conversation()),
              ElementsAreArray(StartupConversation(
                  {"execute 910 for 1", "send 18 KORAX", "execute 910 for 1", "send 18 MCP"})));
}

TEST_F(AnnouncementStartupTest, FailedKoraxAnnouncementEndsTheStartUp) {
  host().QueueSendEventStatus(QORA_E_UNSPECIFIED);
  ASSERT_EQ(host().Negotiate(4), QORA_OK);
  EXPECT_EQ(host().Create(), QORA_E_UNSPECIFIED);
  EXPECT_THAT(NamedConversation(host().Conversation()),
              ElementsAreArray(
                  StartupConversation({"execute 910 for 1", "send 18 KORAX"}, false)));
  EXPECT_THAT(host().Registrations(), IsEmpty());

  std::vector<qora::TraceLine> startupLines;
  for (const qora::TraceLine& line : host().Trace()) {
    const auto parts = qora::ParseTraceLine(line.text);
    if (parts && parts->function == "InitializeActionWin") startupLines.push_back(line);
  }
  kortest::ExpectTrace(startupLines,
                       {{2, "InitializeActionWin", kAction, "Warning: Initialization failed!!!"}});
}

TEST_F(AnnouncementStartupTest, ExcludedKoraxDoesNotStopMcp) {
  host().Script(GET_AUTO_ENUM_LIST, PrimitiveAnswer::Text("KORAX"));
  ASSERT_EQ(host().Negotiate(4), QORA_OK);
  EXPECT_EQ(host().Create(), QORA_OK);
  EXPECT_THAT(NamedConversation(host().Conversation()),
              ElementsAreArray(StartupConversation(
                  {"execute 910 for 1", "execute 910 for 1", "send 18 MCP"})));
  for (const std::string& text : host().TraceTexts())
    EXPECT_EQ(text.find("Initialization failed"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Memory of the list test

// Arms the allocation failure from inside a host call, so that it counts the
// module's allocations from that point of the start-up on.
class ListMemoryTest : public ModuleTest, public testing::WithParamInterface<int32_t> {
 protected:
  // Runs a start-up on a fresh module at the test's trace level, with the
  // n-th module allocation after the first call of `trigger` failing; returns
  // ActionCreate's status.
  int32_t CreateFailingAfter(uint16_t trigger, uint64_t n,
                             const std::function<void(qora::Host&)>& script) {
    Reload();
    script(host());
    bool armed = false;
    host().SetHook([&armed, trigger, n](const qora::ServiceCall& call) -> std::optional<int32_t> {
      if (!armed && call.kind == ServiceKind::kExecutePrimitive && call.primitiveId == trigger) {
        armed = true;
        qora::alloc::FailNth(n);
      }
      return std::nullopt;
    });
    qora::alloc::Reset();
    if (host().Negotiate(GetParam()) != QORA_OK) return -1;
    return host().Create();
  }

  // Raises n from 1 until the failure strikes the allocation that `struck`
  // recognises from the conversation. Every run on the way must still start
  // up and leave nothing behind after ActionDestroy. Returns that n, or 0.
  uint64_t FindFailingAllocation(
      uint16_t trigger, const std::function<void(qora::Host&)>& script,
      const std::function<bool(const std::vector<std::string>&)>& struck) {
    for (uint64_t n = 1; n <= 64; ++n) {
      SCOPED_TRACE(testing::Message() << "failing allocation " << n);
      EXPECT_EQ(CreateFailingAfter(trigger, n, script), QORA_OK);
      const bool found = struck(NamedConversation(host().Conversation()));
      EXPECT_EQ(qora::alloc::FailedAllocations(), 1u);
      if (found) return n;
      EXPECT_EQ(host().Destroy(), QORA_OK);
      EXPECT_EQ(qora::alloc::Live(), 0) << "memory left behind";
    }
    return 0;
  }

  static std::vector<std::string> ErrorLines(const std::vector<qora::TraceLine>& lines) {
    std::vector<std::string> errors;
    for (const qora::TraceLine& line : lines)
      if (line.level == 1) errors.push_back(line.text);
    return errors;
  }
};

TEST_P(ListMemoryTest, NoMemoryForTheListBufferAnnouncesSilently) {
  KOR_REQUIRE_ALLOC_HOOK();
  // A list that names neither participant and draws no message of its own.
  const auto script = [](qora::Host& h) {
    h.Script(GET_AUTO_ENUM_LIST, PrimitiveAnswer::Text("QORA_DOMAIN_TYPE_FAN"));
  };
  // KORAX announced without its list request.
  const auto struck = [](const std::vector<std::string>& calls) {
    return calls.size() > 2 && calls[2] == "send 18 KORAX";
  };
  const uint64_t n = FindFailingAllocation(SET_NVAPI_ACTION_STATE_ENABLE, script, struck);
  ASSERT_NE(n, 0u) << "no allocation failure struck the list buffer";

  EXPECT_THAT(NamedConversation(host().Conversation()),
              ElementsAreArray(StartupConversation({"send 18 KORAX", "execute 910 for 1", "send 18 MCP"})));
  EXPECT_THAT(AnnouncementLines(host().Trace()), IsEmpty());
  EXPECT_THAT(ErrorLines(host().Trace()), IsEmpty());
  EXPECT_EQ(qora::alloc::Live(), 1) << "only ActionSelf may stay";
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_EQ(qora::alloc::Live(), 0);
}

TEST_P(ListMemoryTest, NoMemoryForTheLargerBufferAnnouncesWithAnError) {
  KOR_REQUIRE_ALLOC_HOOK();
  const auto script = [](qora::Host& h) {
    h.Queue(GET_AUTO_ENUM_LIST, PrimitiveAnswer::StatusWithLength(QORA_E_NEED_LARGER_BUFFER, 300));
    h.Script(GET_AUTO_ENUM_LIST, PrimitiveAnswer::Text("QORA_DOMAIN_TYPE_FAN"));
  };
  // KORAX announced after one list request only.
  const auto struck = [](const std::vector<std::string>& calls) {
    return calls.size() > 3 && calls[2] == "execute 910 for 1" && calls[3] == "send 18 KORAX";
  };
  const uint64_t n = FindFailingAllocation(GET_AUTO_ENUM_LIST, script, struck);
  ASSERT_NE(n, 0u) << "no allocation failure struck the larger list buffer";

  EXPECT_THAT(NamedConversation(host().Conversation()),
              ElementsAreArray(StartupConversation(
                  {"execute 910 for 1", "send 18 KORAX", "execute 910 for 1", "send 18 MCP"})));
  std::vector<ExpectedLine> expected;
  if (GetParam() >= 4) expected.push_back(ListLine(4, ReMalloc(kFirstListSize, 300)));
  expected.push_back(ListLine(1, kReallocFailed));
  kortest::ExpectTrace(AnnouncementLines(host().Trace()), expected);
  EXPECT_EQ(ErrorLines(host().Trace()).size(), 1u);
  EXPECT_EQ(qora::alloc::Live(), 1) << "only ActionSelf may stay";
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_EQ(qora::alloc::Live(), 0);
}

INSTANTIATE_TEST_SUITE_P(TraceLevels, ListMemoryTest, testing::Values(1, 4),
                         [](const testing::TestParamInfo<int32_t>& param) {
                           return "Level" + std::to_string(param.param);
                         });

// What the start-up allocates besides ActionSelf it frees, on every path of
// the list test. At trace level 0 nothing is traced, so the count is the list
// buffers alone: one per test, two when the host asks for a larger one.
struct LeakCase {
  const char* name;
  std::vector<PrimitiveAnswer> answers;  // queued for 910; then zeros (an empty list)
  uint64_t listBuffers;
};

void PrintTo(const LeakCase& c, std::ostream* out) { *out << c.name; }

class ListLeakTest : public ModuleTest, public testing::WithParamInterface<LeakCase> {};

PrimitiveAnswer NeedLarger(uint32_t size) {
  return PrimitiveAnswer::StatusWithLength(QORA_E_NEED_LARGER_BUFFER, size);
}

TEST_P(ListLeakTest, FreesEveryListBuffer) {
  KOR_REQUIRE_ALLOC_HOOK();
  for (int32_t level : {0, 4}) {
    SCOPED_TRACE(testing::Message() << "trace level " << level);
    Reload();
    for (const PrimitiveAnswer& answer : GetParam().answers)
      host().Queue(GET_AUTO_ENUM_LIST, answer);
    qora::alloc::Reset();
    ASSERT_EQ(host().Negotiate(level), QORA_OK);
    EXPECT_EQ(host().Create(), QORA_OK);
    EXPECT_EQ(qora::alloc::Live(), 1) << "only ActionSelf may stay";
    if (level == 0) {
      EXPECT_EQ(qora::alloc::Allocations(), 1 + GetParam().listBuffers);
    }
    EXPECT_EQ(host().Destroy(), QORA_OK);
    EXPECT_EQ(qora::alloc::Live(), 0);
    EXPECT_EQ(qora::alloc::FailedAllocations(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ListLeakTest,
    testing::Values(
        LeakCase{"EmptyLists", {}, 2},
        LeakCase{"NamedKorax", {PrimitiveAnswer::Text("KORAX")}, 2},
        LeakCase{"LargerBuffers",
                 {NeedLarger(300), PrimitiveAnswer::Text("KORAX"), NeedLarger(200),
                  PrimitiveAnswer::Text("DGFXMCP")},
                 4},
        LeakCase{"NeedLargerTwice",
                 {NeedLarger(300), NeedLarger(600), NeedLarger(300), NeedLarger(600)}, 4},
        LeakCase{"PrimitiveFails",
                 {PrimitiveAnswer::Untouched(QORA_E_NOT_SUPPORTED),
                  PrimitiveAnswer::Untouched(QORA_E_NOT_SUPPORTED)},
                 2}),
    [](const testing::TestParamInfo<LeakCase>& param) { return param.param.name; });

}  // namespace
