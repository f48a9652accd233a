#include "audit.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "qora/contract.h"
#include "qora/trace_format.h"
#include "qora_vocabulary.h"
#include "sim_tables.h"

namespace qorahost {
namespace {

constexpr uint32_t kFirstListSize = 128;
constexpr const char* kLevelWords[] = {nullptr, "Error: ", "Warning: ", "Info: ", "Debug: "};
constexpr std::string_view kSourceUnits[] = {"kor_iface.cpp", "nvapi_action.cpp"};

// How the host expects the records of each kind of primitive.
enum class Shape : uint8_t { kUnknown, kNvapiState, kAutoEnum, kParticipantType, kGetSurrogate, kSetSurrogate };

Shape ShapeOf(uint16_t id) {
  if (id == SET_NVAPI_ACTION_STATE_DISABLE || id == SET_NVAPI_ACTION_STATE_ENABLE) return Shape::kNvapiState;
  if (id == GET_AUTO_ENUM_LIST) return Shape::kAutoEnum;
  if (id == GET_PARTICIPANT_TYPE) return Shape::kParticipantType;
  if (qora::FindGetCodeExecuting(id) != nullptr) return Shape::kGetSurrogate;
  if (qora::FindSetCodeExecuting(id) != nullptr) return Shape::kSetSurrogate;
  return Shape::kUnknown;
}

// Which primitives each kind of call into the module may execute.
struct AllowedPrimitives {
  OpKind op;
  bool disable;  // 809
  bool enable;   // 812
  bool autoEnum;
  bool participantType;
  bool getSurrogates;
  bool setSurrogates;
};

constexpr AllowedPrimitives kAllowed[] = {
    {OpKind::kCreate, true, true, true, false, false, false},
    {OpKind::kDestroy, true, false, false, false, false, false},
    {OpKind::kGet, false, true, false, true, true, false},
    {OpKind::kSet, false, true, false, true, false, true},
    {OpKind::kEvent, true, false, false, false, false, false},
};

bool Allowed(OpKind op, uint16_t id, Shape shape) {
  for (const AllowedPrimitives& a : kAllowed) {
    if (a.op != op) continue;
    switch (shape) {
      case Shape::kNvapiState: return id == SET_NVAPI_ACTION_STATE_DISABLE ? a.disable : a.enable;
      case Shape::kAutoEnum: return a.autoEnum;
      case Shape::kParticipantType: return a.participantType;
      case Shape::kGetSurrogate: return a.getSurrogates;
      case Shape::kSetSurrogate: return a.setSurrogates;
      case Shape::kUnknown: return false;
    }
  }
  return false;
}

const char* OpName(OpKind kind) {
  constexpr const char* kNames[] = {"no call", "GetActionInterface", "ActionCreate", "ActionDestroy",
                                    "ActionGet", "ActionSet", "ActionReceiveEvent"};
  return kNames[size_t(kind)];
}

// The bit of a followed event in ContractAudit::registeredMask_.
int EventBit(const qora::FollowedEvent& event) {
  return 1 << (&event - qora::FollowedEvents().data());
}

// The events a successful start-up registers.
int CreateEventsMask() {
  int mask = 0;
  for (const qora::FollowedEvent& event : qora::FollowedEvents())
    if (event.registeredAtCreate) mask |= EventBit(event);
  return mask;
}

// "events 34 (for -2) and 44 (for 0x1)"
std::string CreateEventsText() {
  std::string text;
  for (const qora::FollowedEvent& event : qora::FollowedEvents()) {
    if (!event.registeredAtCreate) continue;
    text += (text.empty() ? "events " : " and ") + std::to_string(event.type) + " (for " +
            ParticipantText(event.participant) + ")";
  }
  return text;
}

std::string TypeText(uint32_t type) { return std::string(DataTypeName(type)) + "(" + std::to_string(type) + ")"; }

std::string RecordText(const QoraData* r) {
  if (r == nullptr) return "no record";
  return "{type " + TypeText(r->type) + ", buffer " + (r->buffer ? "set" : "null") + ", lengths " +
         std::to_string(r->bufferLength) + "/" + std::to_string(r->dataLength) + "}";
}

// What is wrong with a record against the expected shape, or "".
std::string RecordProblem(const QoraData* r, uint32_t type, bool withBuffer, uint32_t bufferLength,
                          uint32_t dataLength) {
  const std::string want = "{type " + TypeText(type) + ", buffer " + (withBuffer ? "set" : "null") +
                           ", lengths " + std::to_string(bufferLength) + "/" + std::to_string(dataLength) + "}";
  if (r == nullptr) return "no record, expected " + want;
  if (r->type != type || (r->buffer != nullptr) != withBuffer || r->bufferLength != bufferLength ||
      r->dataLength != dataLength)
    return RecordText(r) + ", expected " + want;
  return "";
}

bool AllZero(const void* buffer, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

uint32_t Word(const QoraData* r) {
  uint32_t value = 0;
  if (r != nullptr && r->buffer != nullptr && r->bufferLength >= 4) std::memcpy(&value, r->buffer, 4);
  return value;
}

}  // namespace

void ContractAudit::Report(const std::string& where, std::string what) {
  violations_.push_back({where, std::move(what)});
  if (sink_) sink_(violations_.back());
}

std::string ContractAudit::Where(const qora::ServiceCall* call) const {
  std::string where = op_.label.empty() ? std::string(OpName(op_.kind)) : op_.label;
  if (call == nullptr) return where;
  where += ", call #" + std::to_string(serviceCalls_) + " ";
  switch (call->kind) {
    case qora::ServiceKind::kTraceWrite: return where + "trace write";
    case qora::ServiceKind::kSendEvent: return where + "send " + EventText(call->eventType);
    case qora::ServiceKind::kRegisterEvent:
      return where + (call->enable ? "register " : "unregister ") + EventText(call->eventType);
    case qora::ServiceKind::kExecutePrimitive: return where + "execute " + PrimitiveText(call->primitiveId);
  }
  return where;
}

void ContractAudit::CheckInterface(const ActionInterface& record, int32_t status, const std::string& label) {
  op_ = Operation{};
  op_.kind = OpKind::kNegotiate;
  op_.label = label;
  const std::string where = Where(nullptr);
  if (status != QORA_OK) Report(where, "GetActionInterface answered " + StatusText(status) + " to a valid host record");
  struct Expect {
    bool ok;
    const char* what;
  };
  const Expect checks[] = {
      {record.interfaceType == kQoraInterfaceType, "interface type changed (the host's field, 2)"},
      {record.interfaceVersion == kQoraInterfaceVersion, "interface version is not 4"},
      {record.recordSize == kQoraInterfaceSize, "record size is not 222"},
      {record.actionType == kQoraActionType, "action type is not 82"},
      {std::strncmp(record.name, "KOR_NVAPI", sizeof record.name) == 0, "action name is not \"KOR_NVAPI\""},
      {std::strncmp(record.description, "KORAX Action", sizeof record.description) == 0,
       "action description is not \"KORAX Action\""},
      {record.flags144 == 1, "the 16-bit field at offset 144 is not 1"},
      {AllZero(record.reserved12, sizeof record.reserved12), "the bytes at offset 12 were written"},
      {record.create && record.destroy && record.get && record.set && record.receiveEvent,
       "an operation address is null"},
  };
  for (const Expect& c : checks)
    if (!c.ok) Report(where, c.what);
  op_ = Operation{};
}

void ContractAudit::Begin(Operation op) {
  op_ = std::move(op);
  executed_.clear();
  autoEnumNeeded_.reset();
  typeAnswered44_ = false;
  registeredMask_ = 0;
  disabledNvapi_ = false;
  announcements_ = 0;
  primitivesInOperation_ = 0;
  pendingTraceLevel_ = traceLevel_;
  if (op_.kind == OpKind::kCreate) pendingTraceLevel_ = op_.createTraceLevel;
  if (op_.kind == OpKind::kEvent && op_.eventType == QORA_EVENT_LOG_VERBOSITY_CHANGED && op_.eventHasValue)
    pendingTraceLevel_ = op_.eventValue;
}

void ContractAudit::OnTrace(const qora::TraceLine& line) {
  ++serviceCalls_;
  const std::string where = Where(nullptr) + ", call #" + std::to_string(serviceCalls_) + " trace write";
  if (op_.kind == OpKind::kNone || op_.kind == OpKind::kNegotiate)
    Report(where, "trace line outside a call into the module's operations");
  if (line.type != QORA_DATA_STRING)
    Report(where, "record type " + TypeText(line.type) + ", expected QORA_DATA_STRING(8)");
  if (line.bufferLength != line.dataLength)
    Report(where, "buffer length " + std::to_string(line.bufferLength) + " but data length " +
                      std::to_string(line.dataLength) + " (both must be the buffer size)");
  if (!line.nulTerminated) Report(where, "no NUL within the buffer length");
  if (line.level < 1 || line.level > 4)
    Report(where, "handed over with level " + std::to_string(line.level) + " (1..4)");
  const std::optional<qora::TraceLineParts> parts = qora::ParseTraceLine(line.text);
  if (!parts) {
    Report(where, "not in the line format \"KOR_NVAPI:[Func@file#N]<N ms>: Level: ...\": \"" +
                      line.text.substr(0, 60) + "\"");
    return;
  }
  if (parts->module != "KOR_NVAPI") Report(where, "module name \"" + parts->module + "\", expected \"KOR_NVAPI\"");
  if (parts->function.empty()) Report(where, "empty function name");
  if (std::find(std::begin(kSourceUnits), std::end(kSourceUnits), parts->source) == std::end(kSourceUnits))
    Report(where, "source unit \"" + parts->source + "\" is neither kor_iface.cpp nor nvapi_action.cpp");
  if (line.level >= 1 && line.level <= 4) {
    const std::string_view word = kLevelWords[line.level];
    if (parts->message.compare(0, word.size(), word) != 0)
      Report(where, "handed with level " + std::to_string(line.level) + " but the message does not begin \"" +
                        std::string(word) + "\": \"" + parts->message.substr(0, 40) + "\"");
    const int32_t allowed = std::max(traceLevel_, pendingTraceLevel_);
    if (line.level > allowed)
      Report(where, "a level " + std::to_string(line.level) + " line while the trace level is " +
                        std::to_string(allowed));
  }
  if (line.text.empty() || line.text.back() != '\n') Report(where, "the line does not end in a newline");
}

void ContractAudit::OnPrimitive(const qora::ServiceCall& call, const QoraData* request,
                                const QoraData* response) {
  ++serviceCalls_;
  const std::string where = Where(&call);
  const uint16_t id = call.primitiveId;
  ++primitivesInOperation_;
  if (call.domain != kQoraDomainD0)
    Report(where, "domain " + std::to_string(call.domain) + ", expected \"D0\" (0x3044)");
  const Shape shape = ShapeOf(id);
  if (shape == Shape::kUnknown) {
    Report(where, "a primitive the module has no use for");
    return;
  }
  if (!Allowed(op_.kind, id, shape))
    Report(where, std::string("not a primitive ") + OpName(op_.kind) + " executes");
  const auto expectInstance = [&](uint8_t instance) {
    if (call.instance != instance)
      Report(where, "instance " + std::to_string(call.instance) + ", expected " + std::to_string(instance));
  };
  const auto expectParticipant = [&](uint64_t wanted, const char* why) {
    if (call.participantId != wanted)
      Report(where, "participant " + ParticipantText(call.participantId) + ", expected " + ParticipantText(wanted) +
                        " (" + why + ")");
  };
  const auto expectRecord = [&](const char* which, const QoraData* r, uint32_t type, bool buffer,
                                uint32_t bufferLength, uint32_t dataLength) {
    const std::string problem = RecordProblem(r, type, buffer, bufferLength, dataLength);
    if (!problem.empty()) Report(where, std::string(which) + " " + problem);
  };
  switch (shape) {
    case Shape::kNvapiState:
      expectParticipant(kQoraHostParticipant, "the host's NVAPI action");
      expectInstance(kQoraNoInstance);
      expectRecord("request", request, QORA_DATA_UINT32, true, 4, 4);
      if (request != nullptr && Word(request) != 0) Report(where, "request value " + std::to_string(Word(request)) + ", expected 0");
      expectRecord("response", response, QORA_DATA_VOID, false, 0, 0);
      if (id == SET_NVAPI_ACTION_STATE_DISABLE) disabledNvapi_ = true;
      break;
    case Shape::kAutoEnum: {
      expectParticipant(kQoraHostParticipant, "the host");
      expectInstance(kQoraNoInstance);
      if (request != nullptr) Report(where, "a request record, expected none");
      const uint32_t size = autoEnumNeeded_.value_or(kFirstListSize);
      expectRecord("response", response, QORA_DATA_STRING, true, size, 0);
      if (response != nullptr && response->buffer != nullptr && !AllZero(response->buffer, response->bufferLength))
        Report(where, "the list buffer is not zero-filled");
      break;
    }
    case Shape::kParticipantType:
      expectParticipant(op_.participant, "the requesting participant");
      expectInstance(kQoraNoInstance);
      if (request != nullptr) Report(where, "a request record, expected none");
      expectRecord("response", response, QORA_DATA_UINT32, true, 4, 0);
      if (response != nullptr && Word(response) != 0) Report(where, "the type value is not 0 before the call");
      break;
    case Shape::kGetSurrogate:
      CheckGetPrimitive(call, request, response);
      break;
    case Shape::kSetSurrogate:
      CheckSetPrimitive(call, request, response);
      break;
    case Shape::kUnknown:
      break;
  }
}

uint16_t ContractAudit::ExpectedSurrogate(bool* known, uint8_t* instance) const {
  *known = false;
  *instance = kQoraNoInstance;
  std::optional<uint16_t> expected;
  if (op_.kind == OpKind::kGet) {
    if (const qora::GetCodeRow* row = qora::FindGetCode(op_.code)) {
      *known = true;
      *instance = row->instance;
      expected = qora::PrimitiveFor(*row, powerSource_);
    }
  } else if (op_.kind == OpKind::kSet) {
    if (const qora::SetCodeRow* row = qora::FindSetCode(op_.code)) {
      *known = true;
      *instance = row->instance;
      expected = qora::PrimitiveFor(*row, powerSource_);
    }
  }
  return expected.value_or(0);
}

// What every surrogate primitive of a request must satisfy: the bound
// participant, one primitive per request, the row's primitive and instance.
void ContractAudit::CheckSurrogate(const qora::ServiceCall& call, const std::string& where,
                                   const char* direction) {
  bool known = false;
  uint8_t instance = 0;
  const uint16_t expected = ExpectedSurrogate(&known, &instance);
  if (bound_ == kQoraNoParticipant) Report(where, "a surrogate primitive while no GPU participant is bound");
  else if (call.participantId != bound_)
    Report(where, "participant " + ParticipantText(call.participantId) + ", expected the bound GPU participant " +
                      ParticipantText(bound_));
  if (!executed_.empty()) Report(where, "a second surrogate primitive for one request");
  const std::string request = std::string(direction) + " " + CodeText(op_.code);
  if (!known) {
    Report(where, request + " is not in the " + direction + " table and must execute nothing");
  } else if (expected == 0) {
    Report(where, request + " must execute nothing with power source " + std::to_string(powerSource_));
  } else if (call.primitiveId != expected) {
    Report(where, "the host contract gives " + PrimitiveText(expected) + " for " + request + " with power source " +
                      std::to_string(powerSource_));
  } else if (call.instance != instance) {
    Report(where, "instance " + std::to_string(call.instance) + ", expected " + std::to_string(instance));
  }
}

void ContractAudit::CheckGetPrimitive(const qora::ServiceCall& call, const QoraData* request,
                                      const QoraData* response) {
  const std::string where = Where(&call);
  CheckSurrogate(call, where, "GET");
  const std::string problem = RecordProblem(request, QORA_DATA_VOID, false, 0, 0);
  if (!problem.empty()) Report(where, "request " + problem);
  const qora::GetCodeRow* row = qora::FindGetCodeExecuting(call.primitiveId);
  const uint32_t size = row->answerSize;
  const std::string response_ = RecordProblem(response, row->responseType, true, size, size);
  if (!response_.empty()) Report(where, "response " + response_);
  else if (!AllZero(response->buffer, size)) Report(where, "the answer buffer is not zeroed before the call");
}

void ContractAudit::CheckSetPrimitive(const qora::ServiceCall& call, const QoraData* request,
                                      const QoraData* response) {
  const std::string where = Where(&call);
  CheckSurrogate(call, where, "SET");
  const qora::SetCodeRow* row = qora::FindSetCode(op_.code);
  if (row != nullptr && qora::RequestOf(*row) == qora::SetRequest::kHost) {
    if (request != op_.hostRecord)
      Report(where, "the request is not the host's own record (" + RecordText(request) +
                        "); it must be passed on unchanged");
  } else if (row != nullptr) {
    if (request == op_.hostRecord) Report(where, "the host's record was sent; the power-source record was expected");
    const std::string problem = RecordProblem(request, QORA_DATA_UINT32, true, 4, 4);
    if (!problem.empty()) Report(where, "power-source record " + problem);
    else if (int32_t(Word(request)) != powerSource_)
      Report(where, "power-source record holds " + std::to_string(int32_t(Word(request))) +
                        ", the cached power source is " + std::to_string(powerSource_));
  }
  const std::string problem = RecordProblem(response, QORA_DATA_VOID, false, 0, 0);
  if (!problem.empty()) Report(where, "response " + problem);
}

void ContractAudit::OnPrimitiveAnswered(const qora::ServiceCall& call, int32_t status, const QoraData* response) {
  switch (ShapeOf(call.primitiveId)) {
    case Shape::kAutoEnum:
      // One retry with the size the host asked for; the next test starts over.
      if (status == QORA_E_NEED_LARGER_BUFFER && !autoEnumNeeded_ && response != nullptr)
        autoEnumNeeded_ = response->dataLength;
      else
        autoEnumNeeded_.reset();
      break;
    case Shape::kParticipantType:
      typeAnswered44_ = status == QORA_OK && Word(response) == uint32_t(QORA_DOMAIN_TYPE_KORAX);
      break;
    case Shape::kNvapiState:
      nvapiFlag_ = call.primitiveId == SET_NVAPI_ACTION_STATE_ENABLE && status == QORA_OK;
      break;
    case Shape::kGetSurrogate:
    case Shape::kSetSurrogate: {
      Executed e{call.primitiveId, status, {}, 0};
      if (response != nullptr && response->buffer != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(response->buffer);
        e.answer.assign(bytes, bytes + response->bufferLength);
        e.answerLength = response->dataLength;
      }
      executed_.push_back(std::move(e));
      break;
    }
    case Shape::kUnknown:
      break;
  }
}

void ContractAudit::OnSendEvent(const qora::ServiceCall& call, const QoraData* data) {
  ++serviceCalls_;
  const std::string where = Where(&call);
  if (op_.kind != OpKind::kCreate) Report(where, "an event sent outside ActionCreate");
  if (call.participantId != kQoraHostParticipant)
    Report(where, "participant " + ParticipantText(call.participantId) + ", expected 0x1");
  if (call.eventType != QORA_EVENT_PARTICIPANT_CREATE) Report(where, "the module sends only event 18");
  if (call.domain != kQoraDomainD0) Report(where, "domain " + std::to_string(call.domain) + ", expected \"D0\" (0x3044)");
  const std::string problem = RecordProblem(data, QORA_DATA_STRUCTURE, true, 626, 626);
  if (!problem.empty()) {
    Report(where, "event data " + problem);
    return;
  }
  ParticipantCreateRecord got;
  std::memcpy(&got, data->buffer, sizeof got);
  const qora::ParticipantFacts* facts = qora::FindParticipant(got.domainType);
  if (facts == nullptr) {
    Report(where, "announces domain type " + DomainTypeText(got.domainType) + ", expected 44 or 38");
    return;
  }
  if (announcements_ == 1 && facts->domainType == QORA_DOMAIN_TYPE_KORAX)
    Report(where, "the KORAX participant announced after the MCP participant");
  ++announcements_;
  const ParticipantCreateRecord want = qora::ParticipantRecord(*facts);
  const auto* a = reinterpret_cast<const uint8_t*>(&got);
  const auto* b = reinterpret_cast<const uint8_t*>(&want);
  for (const qora::RecordField& f : qora::ParticipantRecordFields())
    if (std::memcmp(a + f.offset, b + f.offset, f.width) != 0)
      Report(where, std::string(facts->name) + " record: the " + f.name + " at offset " + std::to_string(f.offset) +
                        " differs from the host's record layout");
}

void ContractAudit::OnRegisterEvent(const qora::ServiceCall& call) {
  ++serviceCalls_;
  const std::string where = Where(&call);
  if (call.domain != kQoraDomainD0) Report(where, "domain " + std::to_string(call.domain) + ", expected \"D0\" (0x3044)");
  if (call.actionType != kQoraActionType)
    Report(where, "action type " + std::to_string(call.actionType) + ", expected 82");
  if (call.enable > 1) Report(where, "enable " + std::to_string(call.enable) + ", expected 0 or 1");
  const bool on = call.enable != 0;
  const auto expectParticipant = [&](uint64_t id) {
    if (call.participantId != id)
      Report(where, "participant " + ParticipantText(call.participantId) + ", expected " + ParticipantText(id));
  };
  const qora::FollowedEvent* event = qora::FindFollowedEvent(call.eventType);
  if (event == nullptr) {
    Report(where, "an event the module does not handle");
  } else if (event->registeredAtCreate) {
    expectParticipant(event->participant);
    const OpKind where_ = on ? OpKind::kCreate : OpKind::kDestroy;
    if (op_.kind != where_)
      Report(where, std::string(on ? "registered" : "unregistered") + " outside " + OpName(where_));
    registeredMask_ |= EventBit(*event);
  } else if (on) {
    if (op_.kind != OpKind::kGet && op_.kind != OpKind::kSet)
      Report(where, "registered outside the binding of a GET or SET request");
    expectParticipant(op_.participant);
    if (!typeAnswered44_) Report(where, "binding a participant whose type was not answered as 44");
    bound_ = call.participantId;
  } else {
    if (op_.kind != OpKind::kEvent || op_.eventType != call.eventType)
      Report(where, "unregistered outside the participant's unregistration event");
    expectParticipant(bound_);
    registeredMask_ |= EventBit(*event);
  }
}

void ContractAudit::End(int32_t status, const void* contextSlot) {
  const std::string where = Where(nullptr);
  switch (op_.kind) {
    case OpKind::kCreate:
      traceLevel_ = op_.createTraceLevel;
      if (status == QORA_OK && registeredMask_ != CreateEventsMask())
        Report(where, "a successful start-up must register " + CreateEventsText());
      if (status != QORA_OK && registeredMask_ != 0) Report(where, "events registered although the start-up failed");
      if (contextSlot != nullptr) Report(where, "the action-context slot is not null afterwards");
      // A new context exists once the start-up has run its first step (a
      // primitive); a create refused before that leaves things as they were.
      if (status == QORA_OK || status == QORA_E_UNSPECIFIED || status == QORA_E_NO_MEMORY ||
          primitivesInOperation_ > 0)
        servicesStored_ = true;
      if (status == QORA_OK || primitivesInOperation_ > 0) {
        selfExists_ = true;
        powerSource_ = -1;
        bound_ = kQoraNoParticipant;
      }
      break;
    case OpKind::kDestroy:
      if (status != QORA_OK) Report(where, "ActionDestroy returned " + StatusText(status) + ", it always returns QORA_OK");
      // Without a stored register-event service the unregistrations fail
      // quietly inside the module and never reach the host.
      if (servicesStored_ && (registeredMask_ & CreateEventsMask()) != CreateEventsMask())
        Report(where, CreateEventsText() + " must be unregistered");
      servicesStored_ = false;
      if (selfExists_ && bound_ != kQoraNoParticipant && nvapiFlag_ && !disabledNvapi_)
        Report(where, "the NVAPI action was left on although a GPU participant was bound");
      if ((bound_ == kQoraNoParticipant || !selfExists_) && disabledNvapi_)
        Report(where, "the NVAPI action was switched off although no GPU participant was bound");
      selfExists_ = false;
      bound_ = kQoraNoParticipant;
      break;
    case OpKind::kGet:
      EndGet(status);
      break;
    case OpKind::kSet:
      EndSet(status);
      break;
    case OpKind::kEvent:
      if (op_.eventType == QORA_EVENT_LOG_VERBOSITY_CHANGED && status == QORA_OK) traceLevel_ = op_.eventValue;
      if (op_.eventType == QORA_EVENT_OS_POWER_SOURCE_CHANGED && selfExists_ &&
          (status == QORA_OK || status == QORA_E_NOT_INITIALIZED))
        powerSource_ = op_.eventValue;
      if (op_.eventType == QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE && bound_ != kQoraNoParticipant &&
          op_.participant == bound_) {
        if (!disabledNvapi_) Report(where, "the bound participant's unregistration did not switch the NVAPI action off");
        if ((registeredMask_ & EventBit(*qora::FindFollowedEvent(op_.eventType))) == 0)
          Report(where, "event 84 was not unregistered for the bound participant");
        bound_ = kQoraNoParticipant;
      }
      break;
    case OpKind::kNone:
    case OpKind::kNegotiate:
      break;
  }
  pendingTraceLevel_ = traceLevel_;
  op_ = Operation{};
}

void ContractAudit::EndGet(int32_t status) {
  const std::string where = Where(nullptr);
  const qora::GetCodeRow* row = qora::FindGetCode(op_.code);
  const QoraData* response = op_.hostRecord;
  const auto* now = response != nullptr ? static_cast<const uint8_t*>(response->buffer) : nullptr;
  if (!executed_.empty()) {
    const Executed& e = executed_.front();
    if (e.status != QORA_OK && status != e.status)
      Report(where, PrimitiveText(e.id) + " failed with " + StatusText(e.status) + " but the request returned " +
                        StatusText(status) + " (a host status is passed on unchanged)");
    if (e.status == QORA_OK && status == QORA_OK && row != nullptr && now != nullptr) {
      const uint32_t size = row->answerSize;
      if (response->dataLength != size)
        Report(where, "response data length " + std::to_string(response->dataLength) + ", expected " + std::to_string(size));
      if (e.answer.size() < size || response->bufferLength < size || std::memcmp(now, e.answer.data(), size) != 0)
        Report(where, "the response does not hold the " + std::to_string(size) + " bytes the primitive answered");
    }
  } else if (status == QORA_OK) {
    if (row == nullptr) Report(where, "a code outside the GET table answered QORA_OK");
    else if (row->rule != qora::PrimitiveRule::kNone) Report(where, "answered QORA_OK without executing its primitive");
    else if (now == nullptr || response->bufferLength < 4 || !AllZero(now, 4))
      Report(where, "GEU0 must answer the value 0");
  }
  if (status != QORA_OK && now != nullptr && op_.responseBefore.size() == response->bufferLength &&
      std::memcmp(now, op_.responseBefore.data(), op_.responseBefore.size()) != 0)
    Report(where, "the response buffer was written although the request failed");
}

void ContractAudit::EndSet(int32_t status) {
  const std::string where = Where(nullptr);
  if (!executed_.empty()) {
    const Executed& e = executed_.front();
    if (e.status != QORA_OK && status != e.status)
      Report(where, PrimitiveText(e.id) + " failed with " + StatusText(e.status) + " but the request returned " +
                        StatusText(status) + " (a host status is passed on unchanged)");
    if (e.status == QORA_OK && status != QORA_OK)
      Report(where, PrimitiveText(e.id) + " succeeded but the request returned " + StatusText(status));
  } else if (status == QORA_OK) {
    Report(where, qora::FindSetCode(op_.code) ? "answered QORA_OK without executing its primitive"
                                        : "a code outside the SET table answered QORA_OK");
  }
}

}  // namespace qorahost
