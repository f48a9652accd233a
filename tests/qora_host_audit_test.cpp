// The contract audit, fed by hand: the form of each call, and the model's
// differences. The conversations run at trace level 0 unless a test raises
// it, so that the contract gives lines only where a test writes them. It
// must flag every bad record, and nothing in a clean conversation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audit.h"
#include "kor_iface_cpp.h"
#include "qora/contract.h"
#include "qora_vocabulary.h"

namespace {

class AuditTest : public ::testing::Test {
 protected:
  AuditTest() {
    audit_.SetSink([this](const qorahost::Violation& v) { found_.push_back(v.what); });
    iface_.interfaceType = kQoraInterfaceType;
    iface_.interfaceVersion = kQoraInterfaceVersion;
    iface_.recordSize = kQoraInterfaceSize;
    iface_.traceWrite = qora::HostTraceWrite();
    iface_.sendEvent = qora::HostSendEvent();
    iface_.registerEvent = qora::HostRegisterEvent();
    iface_.executePrimitive = qora::HostExecutePrimitive();
  }

  // A call into the module; GET and SET get hostRecord_, events `data`.
  void Begin(qorahost::OpKind kind, uint64_t participant = 0, uint32_t code = 0, QoraData* data = nullptr,
             uint32_t eventType = 0) {
    qorahost::Operation op;
    op.kind = kind;
    op.label = "test";
    op.participant = participant;
    op.eventType = eventType;
    code_ = code;
    op.iface = &iface_;
    op.p1 = &p1_;
    op.hostRecord = kind == qorahost::OpKind::kEvent ? data : &hostRecord_;
    audit_.Begin(std::move(op));
  }

  qora::ServiceCall Primitive(uint64_t participant, uint16_t id, uint8_t instance = kQoraNoInstance,
                              uint16_t domain = kQoraDomainD0) {
    qora::ServiceCall call;
    call.kind = qora::ServiceKind::kExecutePrimitive;
    call.participantId = participant;
    call.primitiveId = id;
    call.instance = instance;
    call.domain = domain;
    return call;
  }

  // `answer` is written into the response before the host answers.
  void Execute(const qora::ServiceCall& call, QoraData* request, QoraData* response, int32_t status = QORA_OK,
               std::optional<uint32_t> answer = std::nullopt) {
    audit_.OnPrimitive(call, request, response);
    if (answer) std::memcpy(response->buffer, &*answer, 4);
    audit_.OnPrimitiveAnswered(call, status, response);
  }

  void Register(uint64_t participant, uint32_t event, uint8_t enable = 1, uint32_t actionType = 82) {
    qora::ServiceCall call;
    call.kind = qora::ServiceKind::kRegisterEvent;
    call.participantId = participant;
    call.eventType = event;
    call.enable = enable;
    call.actionType = actionType;
    call.domain = kQoraDomainD0;
    audit_.OnRegisterEvent(call, QORA_OK);
  }

  void Send(QoraData* data) {
    qora::ServiceCall call;
    call.kind = qora::ServiceKind::kSendEvent;
    call.participantId = kQoraHostParticipant;
    call.eventType = QORA_EVENT_PARTICIPANT_CREATE;
    call.domain = kQoraDomainD0;
    audit_.OnSendEvent(call, data, QORA_OK);
  }

  void SwitchNvapi(uint16_t primitive) {
    uint32_t zero = 0;
    QoraData request{QORA_DATA_UINT32, &zero, 4, 4};
    QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
    Execute(Primitive(1, primitive), &request, &response);
  }

  // The list request with an empty list, then the participant's announcement.
  void Announce(int32_t domainType) {
    std::vector<char> list(qora::kAutoEnumFirstSize, '\0');
    QoraData response{QORA_DATA_STRING, list.data(), uint32_t(list.size()), 0};
    Execute(Primitive(1, GET_AUTO_ENUM_LIST), nullptr, &response);
    ParticipantCreateRecord record = qora::ParticipantRecord(*qora::FindParticipant(domainType));
    QoraData data{QORA_DATA_STRUCTURE, &record, sizeof record, sizeof record};
    Send(&data);
  }

  // A clean start-up and binding, as the module does them.
  void CreateAndBind() {
    Begin(qorahost::OpKind::kCreate);
    SwitchNvapi(SET_NVAPI_ACTION_STATE_DISABLE);
    SwitchNvapi(SET_NVAPI_ACTION_STATE_ENABLE);
    Announce(QORA_DOMAIN_TYPE_KORAX);
    Announce(QORA_DOMAIN_TYPE_DGFXMCP);
    Register(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED);
    Register(1, QORA_EVENT_OS_POWER_SOURCE_CHANGED);
    audit_.End(QORA_OK, nullptr);

    Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NTMP"));
    uint32_t type = 0;
    QoraData typeResponse{QORA_DATA_UINT32, &type, 4, 0};
    Execute(Primitive(0x10, GET_PARTICIPANT_TYPE), nullptr, &typeResponse, QORA_OK, 44);
    Register(0x10, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE);
    uint32_t temperature = 0;
    QoraData voidRequest{QORA_DATA_VOID, nullptr, 0, 0};
    QoraData answer{QORA_DATA_UINT32, &temperature, 4, 4};
    Execute(Primitive(0x10, GET_TEMPERATURE_SUR), &voidRequest, &answer, QORA_OK, 52);
    hostValue_ = temperature;  // the module's copy into the host's response
    audit_.End(QORA_OK);
    hostValue_ = 90000;
  }

  void Event(uint32_t type, int32_t value) {
    QoraData data{QORA_DATA_UINT32, &value, 4, 4};
    Begin(qorahost::OpKind::kEvent, type == QORA_EVENT_LOG_VERBOSITY_CHANGED ? kQoraVerbosityParticipant : 1, 0,
          &data, type);
    audit_.End(QORA_OK);
  }

  void Trace(int32_t level, const char* function, const char* message) {
    qora::TraceLine line;
    line.level = level;
    line.type = QORA_DATA_STRING;
    line.text = std::string("KOR_NVAPI:[") + function + "@nvapi_action.cpp#321]<5 ms>: " + message + "\n";
    line.bufferLength = line.dataLength = uint32_t(line.text.size() + 20);
    line.nulTerminated = true;
    audit_.OnTrace(line);
  }

  bool Found(const std::string& part) const {
    for (const std::string& f : found_)
      if (f.find(part) != std::string::npos) return true;
    return false;
  }

  std::string All() const {
    std::string all;
    for (const std::string& f : found_) all += f + "\n";
    return all;
  }

  qorahost::ContractAudit audit_;
  std::vector<std::string> found_;
  ActionInterface iface_{};
  uint32_t code_ = 0;
  QoraData p1_{QORA_DATA_UINT32, &code_, 4, 4};
  uint32_t hostValue_ = 90000;
  QoraData hostRecord_{QORA_DATA_UINT32, &hostValue_, 4, 4};
};

TEST_F(AuditTest, CleanConversationHasNoFindings) {
  CreateAndBind();
  Event(QORA_EVENT_OS_POWER_SOURCE_CHANGED, 1);
  EXPECT_EQ(audit_.bound(), 0x10u);
  EXPECT_EQ(audit_.powerSource(), 1);

  Begin(qorahost::OpKind::kSet, 0x10, QoraCode("NPLH"));
  QoraData voidResponse{QORA_DATA_VOID, nullptr, 0, 0};
  Execute(Primitive(0x10, SET_TGP_MAX_DC_SUR, 0), &hostRecord_, &voidResponse);
  audit_.End(QORA_OK);

  Begin(qorahost::OpKind::kSet, 0x10, QoraCode("NTPC"));
  uint32_t source = 1;
  QoraData sourceRecord{QORA_DATA_UINT32, &source, 4, 4};
  Execute(Primitive(0x10, SET_TPG_TPP_LIMIT_CLEAR_SUR), &sourceRecord, &voidResponse);
  audit_.End(QORA_OK);

  // At trace level 2 a refused power source writes the row's two warnings.
  Event(QORA_EVENT_LOG_VERBOSITY_CHANGED, 2);
  Event(QORA_EVENT_OS_POWER_SOURCE_CHANGED, 5);
  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NTPP"));
  Trace(2, "KorAx_GetTPPLimit", "Warning: Unexpected value for power source, unable to get TPP_LIMIT");
  Trace(2, "KorAx_GetTPPLimit", "Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR");
  audit_.End(QORA_E_INVALID_REQUEST_TYPE);

  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NOPE"));
  audit_.End(QORA_E_NOT_IMPLEMENTED);
  EXPECT_TRUE(found_.empty()) << All();
}

struct TraceCase {
  const char* name;
  int32_t level;
  uint32_t type;
  int32_t lengthSkew;  // data length minus buffer length
  bool nul;
  const char* text;
  const char* finding;
};

TEST_F(AuditTest, FlagsEveryBadTraceLine) {
  static constexpr TraceCase kCases[] = {
      {"type", 3, QORA_DATA_BINARY, 0, true, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Info: x\n", "record type QORA_DATA_BINARY(7)"},
      {"lengths", 3, QORA_DATA_STRING, -3, true, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Info: x\n", "both must be the buffer size"},
      {"nul", 3, QORA_DATA_STRING, 0, false, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Info: x\n", "no NUL"},
      {"level word", 2, QORA_DATA_STRING, 0, true, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Info: x\n", "does not begin \"Warning: \""},
      {"above the trace level", 4, QORA_DATA_STRING, 0, true, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Debug: x\n",
       "trace line the contract does not write (level 4, F) \"Debug: x\""},
      {"level range", 5, QORA_DATA_STRING, 0, true, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Debug: x\n", "level 5 (1..4)"},
      {"format", 1, QORA_DATA_STRING, 0, true, "Error: no prefix\n", "not in the line format"},
      {"module", 1, QORA_DATA_STRING, 0, true, "KOR_NVAPX:[F@kor_iface.cpp#1]<1 ms>: Error: x\n", "module name"},
      {"source", 1, QORA_DATA_STRING, 0, true, "KOR_NVAPI:[F@C:\\src\\kor_iface.cpp#1]<1 ms>: Error: x\n", "source unit"},
      {"newline", 1, QORA_DATA_STRING, 0, true, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Error: x", "newline"},
  };
  CreateAndBind();
  for (const TraceCase& c : kCases) {
    SCOPED_TRACE(c.name);
    found_.clear();
    qora::TraceLine line;
    line.level = c.level;
    line.type = c.type;
    line.text = c.text;
    line.bufferLength = uint32_t(line.text.size() + 1);
    line.dataLength = uint32_t(int32_t(line.bufferLength) + c.lengthSkew);
    line.nulTerminated = c.nul;
    Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NOPE"));
    audit_.OnTrace(line);
    audit_.End(QORA_E_NOT_IMPLEMENTED);
    EXPECT_TRUE(Found(c.finding)) << All();
  }
}

// The checked build's reports on the host are no line of the module's: the
// model never sees them, they are no violation, and the calls after them
// keep the numbers they have with the module's own build.
TEST_F(AuditTest, HostFindingsGoToTheirOwnSinkAndNumberNoCall) {
  std::vector<qorahost::HostFinding> host;
  audit_.SetHostFindingSink([&host](const qorahost::HostFinding& f) { host.push_back(f); });
  // The place of each violation, with its service call's number.
  audit_.SetSink([this](const qorahost::Violation& v) { found_.push_back(v.where + ": " + v.what); });
  CreateAndBind();
  const auto request = [this](bool withReports) {
    found_.clear();
    Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NOPE"));
    if (withReports) {
      Trace(1, "KorAx_GetTPPLimit", "Error: host: GET_TEMPERATURE_SUR(290) set data length 12 above the buffer length 4");
      Trace(2, "ActionGet", "Warning: host: event 1234 for participant 1, a type the module never registered");
    }
    Trace(2, "ActionGet", "Warning: one more");
    audit_.End(QORA_E_NOT_IMPLEMENTED);
    return All();
  };
  const std::string without = request(false);
  const std::string with = request(true);
  ASSERT_EQ(host.size(), 2u);
  EXPECT_EQ(host[0].level, 1);
  EXPECT_EQ(host[0].function, "KorAx_GetTPPLimit");
  EXPECT_EQ(host[0].source, "nvapi_action.cpp");
  EXPECT_EQ(host[0].line, 321);
  EXPECT_EQ(host[0].text, "Error: host: GET_TEMPERATURE_SUR(290) set data length 12 above the buffer length 4");
  EXPECT_EQ(host[1].text, "Warning: host: event 1234 for participant 1, a type the module never registered");
  // Only the module's own extra line is a violation, and it is the next
  // service call after the first request's line: the reports took no number.
  EXPECT_EQ(without, "test, call #12 trace write: trace line the contract does not write (level 2, ActionGet) "
                     "\"Warning: one more\"\n");
  EXPECT_EQ(with, "test, call #13 trace write: trace line the contract does not write (level 2, ActionGet) "
                  "\"Warning: one more\"\n");
}

// A message that merely mentions the host is the module's own line.
TEST_F(AuditTest, OnlyTheHostPrefixMakesAHostFinding) {
  EXPECT_TRUE(qora::IsHostFinding("Error: host: x"));
  EXPECT_TRUE(qora::IsHostFinding("Warning: host: x"));
  EXPECT_FALSE(qora::IsHostFinding("Info: host: x"));
  EXPECT_FALSE(qora::IsHostFinding("Error: the host: x"));
  EXPECT_FALSE(qora::IsHostFinding("Error: hostile"));
}

// The model's differences in the lines: a line missing, one that differs,
// one the contract does not write.
TEST_F(AuditTest, FlagsLinesThatDifferFromTheContract) {
  CreateAndBind();
  Event(QORA_EVENT_LOG_VERBOSITY_CHANGED, 2);
  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NTPP"));
  Trace(1, "KorAx_GetTPPLimit", "Error: Unexpected value for power source, unable to get TPP_LIMIT");
  Trace(2, "KorAx_GetTPP", "Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR");
  Trace(2, "KorAx_GetTPPLimit", "Warning: one more");
  audit_.End(QORA_E_INVALID_REQUEST_TYPE);
  EXPECT_TRUE(Found("trace line (level 1, KorAx_GetTPPLimit) \"Error: Unexpected value for power source, unable to "
                    "get TPP_LIMIT\", the contract gives (level 2, KorAx_GetTPPLimit) \"Warning: Unexpected value "
                    "for power source, unable to get TPP_LIMIT\""))
      << All();
  EXPECT_TRUE(Found("trace line (level 2, KorAx_GetTPP) \"Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR\", the "
                    "contract gives (level 2, KorAx_GetTPPLimit) \"Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR\""))
      << All();
  EXPECT_TRUE(Found("trace line the contract does not write (level 2, KorAx_GetTPPLimit) \"Warning: one more\""))
      << All();
  EXPECT_EQ(found_.size(), 3u) << All();

  found_.clear();
  Begin(qorahost::OpKind::kSet, 0x10, QoraCode("NPLH"));
  Trace(2, "KorAx_SetPl1PowerLimitMax", "Warning: Unexpected value for power source, unable to SET_TGP_MAX");
  audit_.End(QORA_E_INVALID_REQUEST_TYPE);
  EXPECT_EQ(All(), "missing trace line (level 2, KorAx_SetPl1PowerLimitMax) \"Warning: SET_TGP_MAX failed for "
                   "NVAPI KOR, using value: 90000\"\n");
}

TEST_F(AuditTest, FlagsBadPrimitiveCalls) {
  CreateAndBind();
  Event(QORA_EVENT_OS_POWER_SOURCE_CHANGED, 1);
  uint32_t word = 0;
  QoraData voidRecord{QORA_DATA_VOID, nullptr, 0, 0};
  QoraData answer{QORA_DATA_UINT32, &word, 4, 4};

  // GET NPLH on DC must read 940 with instance 0.
  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NPLH"));
  Execute(Primitive(0x10, GET_TGP_MAX_AC_SUR, 0), &voidRecord, &answer);
  audit_.End(QORA_OK);
  EXPECT_TRUE(Found("the contract's host call here is execute GET_TGP_MAX_DC_SUR(940) on 0x10, instance 0")) << All();

  found_.clear();
  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NPLH"));
  Execute(Primitive(0x10, GET_TGP_MAX_DC_SUR, 255, 0x3144), &voidRecord, &answer, QORA_E_NOT_SUPPORTED);
  audit_.End(QORA_OK);
  EXPECT_TRUE(Found("instance 255, the contract gives 0")) << All();
  EXPECT_TRUE(Found("domain 12612")) << All();
  EXPECT_TRUE(Found("status QORA_OK(0), the contract gives QORA_E_NOT_SUPPORTED(1002)")) << All();

  // The power-source choice must refuse DC for NPLL: nothing executed.
  found_.clear();
  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NPLL"));
  Execute(Primitive(0x10, GET_TGP_MIN_AC_SUR), &voidRecord, &answer);
  audit_.End(QORA_OK);
  EXPECT_TRUE(Found("a host call the contract does not make")) << All();
  EXPECT_TRUE(Found("status QORA_OK(0), the contract gives QORA_E_INVALID_REQUEST_TYPE(1205)")) << All();

  // A GET answers the primitive's bytes, and nothing else.
  found_.clear();
  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NTMP"));
  Execute(Primitive(0x10, GET_TEMPERATURE_SUR), &voidRecord, &answer, QORA_OK, 52);
  hostValue_ = 53;
  audit_.End(QORA_OK);
  hostValue_ = 90000;
  EXPECT_EQ(All(), "response bytes 35 00 00 00, the contract gives 34 00 00 00\n");

  // SET rows pass the host's record on; the clears send the power source.
  found_.clear();
  uint32_t copy = hostValue_;
  QoraData copied{QORA_DATA_UINT32, &copy, 4, 4};
  Begin(qorahost::OpKind::kSet, 0x10, QoraCode("NTPP"));
  Execute(Primitive(0x10, SET_TPG_TPP_LIMIT_DC_SUR), &copied, &voidRecord);
  audit_.End(QORA_OK);
  EXPECT_TRUE(Found("not the host's own record")) << All();

  found_.clear();
  uint32_t wrongSource = 0;
  QoraData sourceRecord{QORA_DATA_UINT32, &wrongSource, 4, 4};
  Begin(qorahost::OpKind::kSet, 0x10, QoraCode("NPHC"));
  Execute(Primitive(0x10, SET_TGP_MAX_CLEAR_SUR), &sourceRecord, &voidRecord);
  audit_.End(QORA_OK);
  EXPECT_TRUE(Found("power-source record holds 0, the cached power source is 1")) << All();

  // The NVAPI switches carry a UINT32 zero, and an event the module does not
  // follow switches nothing.
  found_.clear();
  uint32_t one = 1;
  QoraData badState{QORA_DATA_UINT32, &one, 4, 4};
  Begin(qorahost::OpKind::kEvent, 0x10, 0, nullptr, QORA_EVENT_PARTICIPANT_CREATE);
  Execute(Primitive(0x10, SET_NVAPI_ACTION_STATE_DISABLE), &badState, &voidRecord);
  audit_.End(QORA_E_NOT_SUPPORTED);
  EXPECT_TRUE(Found("request value 1, expected 0")) << All();
  EXPECT_TRUE(Found("a host call the contract does not make")) << All();

  // A second create finds the context and executes nothing.
  found_.clear();
  word = 0;
  Begin(qorahost::OpKind::kCreate);
  Execute(Primitive(0x10, GET_TEMPERATURE_SUR), &voidRecord, &answer);
  audit_.End(QORA_E_UNSPECIFIED, nullptr);
  EXPECT_EQ(All(), "a host call the contract does not make\n");
}

// Past a host call out of place, what holds on any path is still checked:
// the answer's bytes against what the host's service wrote, the status
// against those the call may return, each line against the trace level.
TEST_F(AuditTest, GoesOnAfterAHostCallOutOfPlace) {
  CreateAndBind();
  uint32_t word = 0;
  QoraData voidRecord{QORA_DATA_VOID, nullptr, 0, 0};
  QoraData answer{QORA_DATA_UINT32, &word, 4, 4};
  // The module's GET executes the wrong primitive; the host answers 60 with `status`.
  const auto wrong = [&](int32_t status) {
    word = 0;
    Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NRAC"));
    Execute(Primitive(0x10, GET_GPU_SPLIT_RATIO_AC_SUR), &voidRecord, &answer, status, 60);
  };
  const char* wrongPrimitive =
      "the contract's host call here is execute GET_GPU_SPLIT_RATIO_ACTIVE_SUR(1114) on 0x10, instance 255";

  // The wrong primitive, then bytes of the module's own.
  wrong(QORA_OK);
  hostValue_ = 12345;
  audit_.End(QORA_OK);
  EXPECT_EQ(All(), std::string(wrongPrimitive) +
                       "\nresponse bytes 39 30 00 00, the host's service wrote 3C 00 00 00 (execute "
                       "GET_GPU_SPLIT_RATIO_AC_SUR(1112))\n");

  // The host's bytes passed on: only the call out of place.
  found_.clear();
  wrong(QORA_OK);
  hostValue_ = 60;
  audit_.End(QORA_OK);
  EXPECT_EQ(All(), std::string(wrongPrimitive) + "\n");

  // A failure passed on is a status the call may return; one of the
  // module's own making that the contract never gives is not, nor is a
  // success when the host's last answer failed, nor a wrong data length.
  const struct {
    int32_t hostStatus;
    int32_t returned;
    uint32_t dataLength;
    const char* finding;  // besides the call out of place; null: none
  } kStatuses[] = {
      {QORA_E_NOT_SUPPORTED, QORA_E_NOT_SUPPORTED, 4, nullptr},
      {QORA_OK, QORA_E_NOT_SUPPORTED, 4, "status QORA_E_NOT_SUPPORTED(1002), which the contract does not give here"},
      {QORA_E_NOT_SUPPORTED, QORA_OK, 4, "status QORA_OK(0), which the contract does not give here"},
      {QORA_OK, QORA_OK, 8, "response data length 8, the answer is 4 bytes"},
  };
  for (const auto& c : kStatuses) {
    SCOPED_TRACE(c.finding ? c.finding : "none");
    found_.clear();
    hostValue_ = 60;
    hostRecord_.dataLength = c.dataLength;
    wrong(c.hostStatus);
    audit_.End(c.returned);
    hostRecord_.dataLength = 4;
    ASSERT_FALSE(found_.empty());
    EXPECT_EQ(found_[0], wrongPrimitive);
    EXPECT_EQ(found_.size(), c.finding ? 2u : 1u) << All();
    if (c.finding) {
      EXPECT_TRUE(Found(c.finding)) << All();
    }
  }

  // At trace level 0 no line may be written, whatever the path.
  found_.clear();
  wrong(QORA_OK);
  Trace(4, "KorAx_GetSplitRatioActive", "Debug: Exit status = QORA_OK(0)");
  hostValue_ = 60;
  audit_.End(QORA_OK);
  EXPECT_TRUE(Found("trace line (level 4, KorAx_GetSplitRatioActive) \"Debug: Exit status = QORA_OK(0)\" above "
                    "the trace level 0"))
      << All();
  EXPECT_EQ(found_.size(), 2u) << All();
}

TEST_F(AuditTest, FlagsBadAnnouncementsAndRegistrations) {
  Begin(qorahost::OpKind::kCreate);
  SwitchNvapi(SET_NVAPI_ACTION_STATE_DISABLE);
  SwitchNvapi(SET_NVAPI_ACTION_STATE_ENABLE);
  std::vector<char> list(qora::kAutoEnumFirstSize, '\0');
  QoraData listResponse{QORA_DATA_STRING, list.data(), uint32_t(list.size()), 0};
  Execute(Primitive(1, GET_AUTO_ENUM_LIST), nullptr, &listResponse);
  ParticipantCreateRecord record{};
  record.domainType = QORA_DOMAIN_TYPE_KORAX;
  std::strcpy(record.name, "KORAXX");
  QoraData shortData{QORA_DATA_STRUCTURE, &record, 600, 600};
  Send(&shortData);
  EXPECT_TRUE(Found("event data {type QORA_DATA_STRUCTURE(32), buffer set, lengths 600/600}")) << All();

  // The KORAX record a second time, where the MCP participant's belongs.
  found_.clear();
  Execute(Primitive(1, GET_AUTO_ENUM_LIST), nullptr, &listResponse);
  QoraData data{QORA_DATA_STRUCTURE, &record, 626, 626};
  Send(&data);
  EXPECT_TRUE(Found("KORAX record: the name at offset 30")) << All();
  EXPECT_TRUE(Found("the GUID at offset 5")) << All();

  Register(1, QORA_EVENT_LOG_VERBOSITY_CHANGED);
  Register(1, QORA_EVENT_OS_POWER_SOURCE_CHANGED, 1, 81);
  audit_.End(QORA_OK, nullptr);
  EXPECT_TRUE(Found("announces 44 (QORA_DOMAIN_TYPE_KORAX), the contract gives 38 (QORA_DOMAIN_TYPE_DGFXMCP)"))
      << All();
  EXPECT_TRUE(Found("participant 0x1, the contract gives -2")) << All();
  EXPECT_TRUE(Found("action type 81, expected 82")) << All();

  // Binding asks for the participant's type before it registers for it.
  found_.clear();
  Begin(qorahost::OpKind::kGet, 0x11, QoraCode("NTMP"));
  Register(0x11, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE);
  audit_.End(QORA_OK);
  // Its QORA_OK rests on no answer of the host's: a fault of its own.
  ASSERT_EQ(found_.size(), 2u) << All();
  EXPECT_EQ(found_[0], "the contract's host call here is execute GET_PARTICIPANT_TYPE(139) on 0x11, instance 255");
  EXPECT_EQ(found_[1].rfind("status QORA_OK(0), which the contract does not give here (it gives one of ", 0), 0u)
      << All();
}

}  // namespace
