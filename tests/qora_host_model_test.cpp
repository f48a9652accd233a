// The simulator's model of the contract against the real module, on the
// records the simulator's own commands never make: short and missing
// buffers, types without a minimum size, refused interface records. Where
// the contract leaves a choice open the model follows the module, and here
// the two must agree on every call, line, status and record.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "audit.h"
#include "kor_test_support.h"

namespace {

// Ties a ContractAudit to the scripted host: the handlers set in SetUp report every primitive,
// event, registration and trace line to it, and Audited brackets each call into the module. A test
// therefore checks two things per call: the returned status against the module, and Found()
// against the model.
class ModelAgreementTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // Violations arrive through this sink as one line each, so an empty found_ means that model
    // and module agreed.
    audit_.SetSink([this](const qorahost::Violation& v) { found_ += v.where + ": " + v.what + "\n"; });
    // The audit hears of a primitive twice. The first time comes before the scripted answer can
    // write into the response, so it sees the record as the module passed it; the second time it
    // sees the status and the filled record.
    host().SetPrimitiveHandler([this](const ServiceCall& call, QoraData* request, QoraData* response) {
      audit_.OnPrimitive(call, request, response);
      const int32_t status = host().ScriptedPrimitive(call.primitiveId, response);
      audit_.OnPrimitiveAnswered(call, status, response);
      return status;
    });
    // One report is enough here, because a sent event is answered with a status alone.
    host().SetSendEventHandler([this](const ServiceCall& call, QoraData* data) {
      const int32_t status = host().ScriptedSendEventStatus();
      audit_.OnSendEvent(call, data, status);
      return status;
    });
    host().SetRegisterEventHandler([this](const ServiceCall& call) {
      const int32_t status = host().ScriptedRegisterEventStatus();
      audit_.OnRegisterEvent(call, status);
      return status;
    });
    host().SetTraceSink([this](const qora::TraceLine& line) { audit_.OnTrace(line); });
    // The type question asked of a participant before a GET binds to it gets this answer, so 0x10
    // is accepted as a KORAX.
    host().Script(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
    ASSERT_EQ(host().Negotiate(4), QORA_OK);
  }

  // One call into the module, audited; returns its status.
  template <typename Call>
  int32_t Audited(qorahost::OpKind kind, Call call, uint64_t participant = 0, QoraData* p1 = nullptr,
                  QoraData* record = nullptr, uint32_t eventType = 0) {
    // The operation holds pointers to the interface record, P1 and the host's record, not copies,
    // so all three must stay alive until End has returned.
    qorahost::Operation op;
    op.kind = kind;
    op.label = label_;
    op.participant = participant;
    op.eventType = eventType;
    op.iface = &host().record();
    op.p1 = p1;
    op.hostRecord = record;
    // Begin has to come before the call, because the handlers report to the audit while the module
    // runs and those reports belong to this operation.
    audit_.Begin(std::move(op));
    const int32_t status = call();
    // The context slot is read only after the call has returned, so the audit gets the slot as the
    // call left it.
    audit_.End(status, host().contextSlot());
    return status;
  }

  int32_t Create() {
    return Audited(qorahost::OpKind::kCreate, [&] { return host().Create(); });
  }
  int32_t Destroy() {
    return Audited(qorahost::OpKind::kDestroy, [&] { return host().Destroy(); });
  }
  // The same participant and records go to the module and to the audit; if they differed, the
  // model would predict a call that was never made. Get and Set share the default participant
  // 0x10, so a module bound by one serves the other.
  int32_t Get(QoraData* p1, QoraData* response, uint64_t participant = 0x10) {
    return Audited(qorahost::OpKind::kGet, [&] { return host().Get(participant, p1, response); }, participant, p1,
                   response);
  }
  int32_t Set(QoraData* p1, QoraData* request, uint64_t participant = 0x10) {
    return Audited(qorahost::OpKind::kSet, [&] { return host().Set(participant, p1, request); }, participant, p1,
                   request);
  }
  // An event has no P1, so null is passed in its place and the event type goes to the audit as
  // well as to the module.
  int32_t Event(uint32_t type, QoraData* data, uint64_t participant = 1) {
    return Audited(qorahost::OpKind::kEvent, [&] { return host().ReceiveEvent(participant, type, data); },
                   participant, nullptr, data, type);
  }

  // The differences found since the last call, which are then forgotten.
  std::string Found() { return std::exchange(found_, std::string()); }

  qorahost::ContractAudit audit_;
  // Copied into each operation by Audited, so it must be set before the call it is to name.
  std::string label_ = "test";
  std::string found_;
};

// A bound module at trace level 4 meets the records a host may hand over.
TEST_F(ModelAgreementTest, RequestsAndEventsWithOddRecords) {
  // An ordinary GET binds the module first, so the cases below are judged on their odd records and
  // not mixed with the binding.
  ASSERT_EQ(Create(), QORA_OK);
  CodeRecord ntmp("NTMP");
  ValueRecord<uint32_t> value(QORA_DATA_UINT32);
  ASSERT_EQ(Get(&ntmp.record, &value.record), QORA_OK);
  // Emptied before the cases, so that a difference from the set-up is not blamed on the first of
  // them.
  EXPECT_EQ(Found(), "");

  struct Buffer {
    uint32_t type;
    uint32_t bufferLength;
    uint32_t dataLength;
    // False gives a null pointer but keeps the type and both lengths, which is not the same as
    // passing no record.
    bool buffer = true;
  };
  // The storage is 16 bytes whatever length the record claims, enough for the largest case. The
  // record points into the vector, which must therefore outlive it and not be resized.
  const auto record = [](std::vector<uint8_t>& bytes, const Buffer& b) {
    bytes.assign(16, 0xA5);
    return QoraData{b.type, b.buffer ? bytes.data() : nullptr, b.bufferLength, b.dataLength};
  };
  // The type decides which refusal a short buffer gets. NTMP into 2 bytes is
  // QORA_E_NEED_LARGER_BUFFER as VOID, which sets no minimum, but QORA_E_REQ_SIZE_TYPE_MISTMATCH
  // as UINT32, which does.
  const struct RequestCase {
    const char* name;
    bool get;
    char code[5];
    Buffer host;
    uint32_t p1Length = 4;
    int32_t status;
  } kRequests[] = {
      {"GEU0 into 2 bytes", true, "GEU0", {QORA_DATA_VOID, 2, 0}, 4, QORA_E_NEED_LARGER_BUFFER},
      {"GEU0 into 4 bytes", true, "GEU0", {QORA_DATA_UINT32, 4, 0}, 4, QORA_OK},
      {"NTMP into 2 bytes without a minimum", true, "NTMP", {QORA_DATA_VOID, 2, 0}, 4, QORA_E_NEED_LARGER_BUFFER},
      {"NTMP into a UINT32 of 2 bytes", true, "NTMP", {QORA_DATA_UINT32, 2, 0}, 4, QORA_E_REQ_SIZE_TYPE_MISTMATCH},
      {"GEC1 into 8 bytes", true, "GEC1", {QORA_DATA_BINARY, 8, 0}, 4, QORA_E_NEED_LARGER_BUFFER},
      {"GEC1 into 16 bytes", true, "GEC1", {QORA_DATA_BINARY, 16, 0}, 4, QORA_OK},
      {"a P1 of 3 bytes", true, "NTMP", {QORA_DATA_UINT32, 4, 0}, 3, QORA_E_REQ_SIZE_TYPE_MISTMATCH},
      {"no response buffer", true, "NTMP", {QORA_DATA_UINT32, 4, 0, false}, 4, QORA_E_PARAMETER_IS_NULL},
      {"SET with 2 bytes, refused", false, "NTPP", {QORA_DATA_UINT16, 2, 2}, 4, QORA_E_NOT_SUPPORTED},
      {"SET with no request buffer", false, "NPHC", {QORA_DATA_UINT32, 4, 4, false}, 4, QORA_E_PARAMETER_IS_NULL},
      {"SET with a UINT32 of 2 bytes", false, "NTPP", {QORA_DATA_UINT32, 2, 2}, 4, QORA_E_REQ_SIZE_TYPE_MISTMATCH},
  };
  // Power source 0 is AC, so the NTPP SET below reaches the AC primitive, which is scripted next
  // to refuse.
  ValueRecord<int32_t> ac(QORA_DATA_UINT32, 0);
  ASSERT_EQ(Event(QORA_EVENT_OS_POWER_SOURCE_CHANGED, &ac.record), QORA_OK);
  host().Script(SET_TPG_TPP_LIMIT_AC_SUR, PrimitiveAnswer::Untouched(QORA_E_NOT_SUPPORTED));
  host().Script(GET_RAPL_ENERGY_COUNTER_INFO_SUR,
                PrimitiveAnswer::Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  for (const RequestCase& c : kRequests) {
    SCOPED_TRACE(c.name);
    label_ = c.name;
    CodeRecord p1(c.code);
    // Only the claimed length shrinks; the characters of the code stay in place, so a refusal
    // comes from the length alone.
    p1.record.bufferLength = c.p1Length;
    std::vector<uint8_t> bytes;
    QoraData hostRecord = record(bytes, c.host);
    EXPECT_EQ(c.get ? Get(&p1.record, &hostRecord) : Set(&p1.record, &hostRecord), c.status);
    EXPECT_EQ(Found(), "");
  }

  // Either length can be the short one: event 44 is refused alike with a buffer of 2 and data of
  // 4, and with a buffer of 8 and data of 2. A row with present false passes a null record.
  const struct EventCase {
    const char* name;
    uint32_t event;
    Buffer data;
    bool present;
    uint64_t participant;
    int32_t status;
    // The checked build reports the host's part in it; the model of the
    // module's own build has no such line (the audit's host findings are
    // tested with the simulator).
    bool hostFinding = false;
  } kEvents[] = {
      {"44 from a buffer of 2 bytes", QORA_EVENT_OS_POWER_SOURCE_CHANGED, {QORA_DATA_VOID, 2, 4}, true, 1,
       QORA_E_NEED_LARGER_BUFFER},
      {"44 with 2 bytes of data", QORA_EVENT_OS_POWER_SOURCE_CHANGED, {QORA_DATA_UINT32, 8, 2}, true, 1,
       QORA_E_NEED_LARGER_BUFFER},
      {"44 without data", QORA_EVENT_OS_POWER_SOURCE_CHANGED, {}, false, 1, QORA_E_PARAMETER_IS_NULL},
      {"34 from 1 byte", QORA_EVENT_LOG_VERBOSITY_CHANGED, {QORA_DATA_UINT8, 1, 1}, true, kQoraVerbosityParticipant,
       QORA_E_REQ_SIZE_TYPE_MISTMATCH},
      {"34 without a buffer", QORA_EVENT_LOG_VERBOSITY_CHANGED, {QORA_DATA_UINT32, 4, 4, false}, true,
       kQoraVerbosityParticipant, QORA_E_PARAMETER_IS_NULL},
      {"18 with a short record", QORA_EVENT_PARTICIPANT_CREATE, {QORA_DATA_UINT32, 2, 2}, true, 1,
       QORA_E_REQ_SIZE_TYPE_MISTMATCH},
      {"84 for another participant", QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, {}, false, 0x11,
       QORA_E_INVALID_PARTICIPANT_ID, true},
  };
  for (const EventCase& c : kEvents) {
    if (c.hostFinding && kortest::CheckedBuild()) continue;
    SCOPED_TRACE(c.name);
    label_ = c.name;
    std::vector<uint8_t> bytes;
    QoraData data = record(bytes, c.data);
    EXPECT_EQ(Event(c.event, c.present ? &data : nullptr, c.participant), c.status);
    EXPECT_EQ(Found(), "");
  }
}

// Refused interface records, a destroyed action and a second destroy.
TEST_F(ModelAgreementTest, RefusedCreatesAndADestroyedAction) {
  // Each broken field is put back before the next Create, so every refusal has a single cause.
  host().record().interfaceVersion = 3;
  EXPECT_EQ(Create(), QORA_E_NOT_SUPPORTED);
  host().record().interfaceVersion = kQoraInterfaceVersion;
  const RegisterEventFn registerEvent = host().record().registerEvent;
  host().record().registerEvent = nullptr;
  EXPECT_EQ(Create(), QORA_E_CALLBACK_IS_NULL);
  host().record().registerEvent = registerEvent;
  EXPECT_EQ(Found(), "");

  // The list call fails and asks for 300 bytes, yet Create must still succeed: a failed list does
  // not fail the start-up.
  host().Queue(GET_AUTO_ENUM_LIST, PrimitiveAnswer::StatusWithLength(QORA_E_NEED_LARGER_BUFFER, 300));
  EXPECT_EQ(Create(), QORA_OK);
  EXPECT_EQ(Found(), "");

  EXPECT_EQ(Destroy(), QORA_OK);
  // Destroying twice is allowed and returns QORA_OK again.
  EXPECT_EQ(Destroy(), QORA_OK);
  CodeRecord ntmp("NTMP");
  ValueRecord<uint32_t> value(QORA_DATA_UINT32);
  // After the destroy the two entry points refuse differently: a GET with QORA_E_UNSPECIFIED, an
  // event with QORA_E_NOT_INITIALIZED.
  EXPECT_EQ(Get(&ntmp.record, &value.record), QORA_E_UNSPECIFIED);
  ValueRecord<int32_t> dc(QORA_DATA_UINT32, 1);
  EXPECT_EQ(Event(QORA_EVENT_OS_POWER_SOURCE_CHANGED, &dc.record), QORA_E_NOT_INITIALIZED);
  EXPECT_EQ(Found(), "");
}

// Calls back into the module from inside one of its host calls, as the fuzz
// host makes them: predicted in their place, on the state as it stands there.
// Inside the start-up's first host call the context's lock is held, and a GET
// is refused before it binds; inside the registrations that follow the
// start-up it is free, and a GET binds.
TEST_F(ModelAgreementTest, CallsBackPredictedWhereTheyCame) {
  using qora::ServiceKind;
  // This test asks the model alone, with host calls written by hand. The trace level must be set
  // before the record is assigned to create.iface.
  host().record().traceLevel = qora::kTraceDebug;
  qora::CallInput create;
  create.kind = qora::OpKind::kCreate;
  create.iface = host().record();

  CodeRecord ntmpCode("NTMP");
  ValueRecord<uint32_t> value(QORA_DATA_UINT32);
  qora::CallInput get;
  get.kind = qora::OpKind::kGet;
  get.participant = 0x10;
  get.p1 = qora::RecordState::Of(&ntmpCode.record);
  get.record = qora::RecordState::Of(&value.record);

  const auto execute = [](uint16_t primitive, uint64_t participant = kQoraHostParticipant) {
    return qora::ObservedCall{{ServiceKind::kExecutePrimitive, participant, primitive, kQoraNoInstance, 0, false, {}},
                              {QORA_OK, {}}, 0};
  };
  uint8_t emptyList[128] = {};
  qora::ObservedCall list = execute(GET_AUTO_ENUM_LIST);
  // A list that names no participant: a buffer of 128 bytes with a data length of 0. Both list
  // calls of the start-up use it.
  list.answer.response = {true, QORA_DATA_STRING, emptyList, sizeof emptyList, 0, {}};
  const auto send = [](int32_t domainType) {
    return qora::ObservedCall{
        {ServiceKind::kSendEvent, kQoraHostParticipant, 0, 0, QORA_EVENT_PARTICIPANT_CREATE, false, domainType},
        {QORA_OK, {}},
        0};
  };
  // The order matters, since a call back is placed by its index here: 0 is the first primitive and
  // 6, the last, is the registration.
  const std::vector<qora::ObservedCall> startUp = {
      execute(SET_NVAPI_ACTION_STATE_DISABLE),
      execute(SET_NVAPI_ACTION_STATE_ENABLE),
      list,
      send(QORA_DOMAIN_TYPE_KORAX),
      list,
      send(QORA_DOMAIN_TYPE_DGFXMCP),
      {{ServiceKind::kRegisterEvent, kQoraVerbosityParticipant, 0, 0, QORA_EVENT_LOG_VERBOSITY_CHANGED, true, {}},
       {QORA_OK, {}},
       0}};

  {
    // Each block has its own model, because Predict leaves its state behind, such as the bound
    // participant.
    qora::ContractModel model;
    // No host calls are supplied for this GET, as a refused one makes none.
    const qora::CallBack refused{false, 0, &get, {}};
    const qora::Outcome outcome = model.Predict(create, startUp, {&refused, 1});
    ASSERT_EQ(outcome.nested.size(), 1u);
    EXPECT_EQ(outcome.nested[0].status, QORA_E_UNSPECIFIED);
    EXPECT_TRUE(outcome.nested[0].calls.empty());
    const auto refusal = std::find_if(outcome.nested[0].lines.begin(), outcome.nested[0].lines.end(),
                                      [](const qora::ExpectedLine& line) {
                                        return line.function == std::string("InitializeNvapi") &&
                                               line.message.text == qora::kReentryRefusedFormat;
                                      });
    EXPECT_NE(refusal, outcome.nested[0].lines.end());
    EXPECT_EQ(outcome.status, QORA_OK);
    // The refused GET leaves nothing bound, although the Create around it succeeds.
    EXPECT_EQ(model.bound(), kQoraNoParticipant);
  }
  {
    qora::ContractModel model;
    std::vector<qora::ObservedCall> bind = {execute(GET_PARTICIPANT_TYPE, 0x10)};
    const uint32_t korax = QORA_DOMAIN_TYPE_KORAX;
    // The answer carries both a pointer to the value and its four bytes, low byte first.
    bind[0].answer.response = {true, QORA_DATA_UINT32, &korax, 4, 4, {0x2C, 0, 0, 0}};
    // With seven start-up calls the index is 6, the registration, where the lock is free and the
    // GET makes the one host call in bind.
    const qora::CallBack binds{false, startUp.size() - 1, &get, bind};
    const qora::Outcome outcome = model.Predict(create, startUp, {&binds, 1});
    ASSERT_EQ(outcome.nested.size(), 1u);
    // Fatal, because the next line reads the first element.
    ASSERT_FALSE(outcome.nested[0].calls.empty());
    EXPECT_EQ(outcome.nested[0].calls[0].primitive, GET_PARTICIPANT_TYPE);
    EXPECT_EQ(model.bound(), 0x10u);
  }
}

}  // namespace
