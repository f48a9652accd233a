/*
 * Holds a module to its contract in two passes. The On... handlers check each trace line,
 * primitive and event as it arrives, reporting malformed records at once and storing what was seen
 * in calls_ and lines_. End then has model_ predict the outcome from the stored input and the
 * host's answers, and compares calls, lines, status and record with it. Begin must precede the
 * handlers and End must follow them, because op_, input_ and both lists describe one operation at
 * a time. Findings go through Report or Differs into violations_ and on to the sink.
 */
#include "audit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "qora/contract.h"
#include "qora/trace_format.h"
#include "qora_vocabulary.h"
#include "sim_tables.h"

namespace qorahost {
namespace {

// Indexed directly by trace level, so slot 0 is a null filler. OnTrace looks up a word only for
// levels 1 to 4, since building a string_view from the null entry would be undefined.
constexpr const char* kLevelWords[] = {nullptr, "Error: ", "Warning: ", "Info: ", "Debug: "};
constexpr std::string_view kSourceUnits[] = {"kor_iface.cpp", "nvapi_action.cpp"};
constexpr size_t kShownBytes = 32;

// How the host expects the records of each kind of primitive.
enum class Shape : uint8_t { kUnknown, kNvapiState, kAutoEnum, kParticipantType, kGetSurrogate, kSetSurrogate };

// The fixed primitives are tested by id before the two surrogate tables are searched. An id found
// nowhere yields kUnknown, for which OnPrimitive checks no records. The call still stands in
// calls_, so End compares it with the predicted calls.
Shape ShapeOf(uint16_t id) {
  if (id == qora::kNvapiOffPrimitive.id || id == qora::kNvapiOnPrimitive.id) return Shape::kNvapiState;
  if (id == qora::kAutoEnumPrimitive.id) return Shape::kAutoEnum;
  if (id == qora::kParticipantTypePrimitive.id) return Shape::kParticipantType;
  if (qora::FindGetCodeExecuting(id) != nullptr) return Shape::kGetSurrogate;
  if (qora::FindSetCodeExecuting(id) != nullptr) return Shape::kSetSurrogate;
  return Shape::kUnknown;
}

// The statuses a call into the module returns of its own accord, by the
// kind of call: its refusals and the outcomes of its own checks. With the
// status of the host's last answer (passed on unchanged) they are all the
// contract allows once the module has left the contract's host calls.
struct OwnStatuses {
  OpKind kind;
  std::initializer_list<int32_t> statuses;
};
// The Get and Set rows leave out QORA_OK. After a divergence a success is therefore accepted for
// them only when the predicted status or the host's last primitive answer was itself QORA_OK;
// CheckAfterDivergence adds both to the row.
const OwnStatuses kOwnStatuses[] = {
    {OpKind::kCreate, {QORA_OK, QORA_E_NOT_SUPPORTED, QORA_E_CALLBACK_IS_NULL, QORA_E_UNSPECIFIED,
                       QORA_E_IFACE_DISABLED}},
    {OpKind::kDestroy, {QORA_OK}},
    {OpKind::kGet, {QORA_E_PARAMETER_IS_NULL, QORA_E_REQ_SIZE_TYPE_MISTMATCH, QORA_E_UNSPECIFIED,
                    QORA_E_INVALID_PARTICIPANT_ID, QORA_E_NOT_INITIALIZED, QORA_E_NOT_IMPLEMENTED,
                    QORA_E_NEED_LARGER_BUFFER, QORA_E_INVALID_REQUEST_TYPE}},
    {OpKind::kSet, {QORA_E_PARAMETER_IS_NULL, QORA_E_REQ_SIZE_TYPE_MISTMATCH, QORA_E_UNSPECIFIED,
                    QORA_E_INVALID_PARTICIPANT_ID, QORA_E_NOT_INITIALIZED, QORA_E_NOT_IMPLEMENTED,
                    QORA_E_INVALID_REQUEST_TYPE}},
    {OpKind::kEvent, {QORA_OK, QORA_E_REQ_SIZE_TYPE_MISTMATCH, QORA_E_NOT_SUPPORTED, QORA_E_PARAMETER_IS_NULL,
                      QORA_E_NEED_LARGER_BUFFER, QORA_E_NOT_INITIALIZED, QORA_E_INVALID_PARTICIPANT_ID}},
};

// The names are indexed by the numeric value of OpKind, so a change to the enumerators or their
// order must be made here too. A value beyond the table would read past its end.
const char* OpName(OpKind kind) {
  constexpr const char* kNames[] = {"no call", "GetActionInterface", "ActionCreate", "ActionDestroy",
                                    "ActionGet", "ActionSet", "ActionReceiveEvent"};
  return kNames[size_t(kind)];
}

// The host's record each kind of call hands the module, as findings name it.
const char* RecordName(OpKind kind) {
  switch (kind) {
    case OpKind::kGet: return "response";
    case OpKind::kSet: return "request";
    default: return "event data";
  }
}

std::string TypeText(uint32_t type) { return std::string(DataTypeName(type)) + "(" + std::to_string(type) + ")"; }

// The two lengths are printed as buffer length, then data length: a 4-byte buffer with no data yet
// reads "lengths 4/0".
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

// A length of 0 counts as all zero, and then the pointer is not read. For a larger length the
// caller must already know that the buffer is present and that long.
bool AllZero(const void* buffer, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

// Gives 0 for a missing record, a null buffer or fewer than 4 bytes, so 0 does not prove that a
// zero was sent. Callers check the record's shape separately to tell these apart. The memcpy
// avoids assuming that the host buffer is aligned for a uint32_t.
uint32_t Word(const QoraData* r) {
  uint32_t value = 0;
  if (r != nullptr && r->buffer != nullptr && r->bufferLength >= 4) std::memcpy(&value, r->buffer, 4);
  return value;
}

// Any non-zero enable becomes true here, so the raw number is lost to later comparison;
// OnRegisterEvent reports values above 1 from the original call. The announced type starts empty
// and is filled in by OnSendEvent alone.
HostCall HostCallOf(const qora::ServiceCall& call) {
  return {call.kind, call.participantId, call.primitiveId, call.instance, call.eventType, call.enable != 0,
          std::nullopt};
}

// "execute GET_TEMPERATURE_SUR(290)", "unregister QORA_EVENT_...(84)".
std::string CallName(const HostCall& call) {
  switch (call.kind) {
    case qora::ServiceKind::kTraceWrite: return "trace write";
    case qora::ServiceKind::kSendEvent: return "send " + EventText(call.event);
    case qora::ServiceKind::kRegisterEvent: return (call.enable ? "register " : "unregister ") + EventText(call.event);
    case qora::ServiceKind::kExecutePrimitive: return "execute " + PrimitiveText(call.primitive);
  }
  return "";
}

// The call with its arguments.
std::string CallText(const HostCall& call) {
  std::string text = CallName(call) + (call.kind == qora::ServiceKind::kExecutePrimitive ? " on " : " for ") +
                     ParticipantText(call.participant);
  if (call.kind == qora::ServiceKind::kExecutePrimitive) text += ", instance " + std::to_string(call.instance);
  if (call.announced) text += ", announcing " + DomainTypeText(*call.announced);
  return text;
}

// Drops one closing newline and escapes the others, so a finding stays on one line. With complete
// false the text ends in ...\", which marks an expected message of which only the beginning is
// known.
std::string Quoted(std::string_view text, bool complete) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\n') quoted += "\\n";
    else if (c == '"' || c == '\\') quoted += std::string("\\") + c;
    else quoted += c;
  }
  return quoted + (complete ? "\"" : "...\"");
}

std::string LineText(int32_t level, const std::string& function, std::string_view message, bool complete,
                     std::optional<size_t> callsBefore) {
  std::string text = "(level " + std::to_string(level) + ", " + function + ") " + Quoted(message, complete);
  if (callsBefore) text += " after host call " + std::to_string(*callsBefore);
  return text;
}

// Shows at most kShownBytes bytes. 33 bytes give 32 pairs of hex digits followed by \" ...\", and
// an empty vector gives \"(none)\". Two differing buffers can therefore print alike when they
// first differ beyond the shown part.
std::string BytesText(const std::vector<uint8_t>& bytes) {
  std::string text;
  char hex[4];
  for (size_t i = 0; i < bytes.size() && i < kShownBytes; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    if (i != 0) text += ' ';
    text += hex;
  }
  if (bytes.size() > kShownBytes) text += " ...";
  return text.empty() ? "(none)" : text;
}

}  // namespace

// For findings without a found and expected pair: aspect, found and expected stay empty. The entry
// is stored before the sink runs, so it is kept whether or not a sink is set.
void ContractAudit::Report(const std::string& where, std::string what) {
  violations_.push_back({where, std::move(what), "", "", ""});
  if (sink_) sink_(violations_.back());
}

// The structured counterpart of Report. An empty found means that something expected is missing,
// and an empty expected means that something extra was seen; CompareCalls and CompareLines use
// both forms.
void ContractAudit::Differs(const std::string& where, std::string aspect, std::string found, std::string expected,
                            std::string what) {
  violations_.push_back({where, std::move(what), std::move(aspect), std::move(found), std::move(expected)});
  if (sink_) sink_(violations_.back());
}

// The number comes from the running serviceCalls_, so this form suits only the call being handled
// right now, after the counter has gone up. Findings made later, from End, use the ObservedCall
// form, which carries the number stored at the time.
std::string ContractAudit::Where(const qora::ServiceCall* call) const {
  const std::string where = op_.label.empty() ? std::string(OpName(op_.kind)) : op_.label;
  if (call == nullptr) return where;
  return where + ", call #" + std::to_string(serviceCalls_) + " " + CallName(HostCallOf(*call));
}

std::string ContractAudit::Where(const ObservedCall& call) const {
  return Where(nullptr) + ", call #" + std::to_string(call.number) + " " + CallName(call.call);
}

// Works outside Begin and End, so it sets up op_ itself to give Where a label and clears it
// afterwards. Without that reset, later findings would carry the negotiation's label. The checks
// are independent: one bad record can yield several findings.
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
  // The whole table is evaluated before anything is reported. Each strncmp is bounded by the size
  // of its field, so a name or description that fills the field without a NUL is not read beyond
  // it.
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

// Returns the reason why the operations cannot be called, or nothing when they can. Version and
// size are tested first because the addresses mean something only in a record of the expected
// layout.
std::optional<std::string> ContractAudit::CheckCallable(const ActionInterface& record,
                                                        const std::function<bool(const void*)>& inCode) {
  // A wrong version or size was reported by CheckInterface already.
  if (record.interfaceVersion != kQoraInterfaceVersion)
    return "interface version " + std::to_string(record.interfaceVersion) + ", not " +
           std::to_string(kQoraInterfaceVersion);
  if (record.recordSize != kQoraInterfaceSize)
    return "record size " + std::to_string(record.recordSize) + ", not " + std::to_string(kQoraInterfaceSize);
  const struct {
    const char* name;
    const void* address;
  } operations[] = {{"create", reinterpret_cast<const void*>(record.create)},
                    {"destroy", reinterpret_cast<const void*>(record.destroy)},
                    {"get", reinterpret_cast<const void*>(record.get)},
                    {"set", reinterpret_cast<const void*>(record.set)},
                    {"receiveEvent", reinterpret_cast<const void*>(record.receiveEvent)}};
  // Stops at the first address that inCode rejects, so one finding is reported even if several are
  // bad. op_ is borrowed for the label and cleared again, as in CheckInterface.
  for (const auto& operation : operations) {
    if (inCode(operation.address)) continue;
    // Room for \"0x\", the 16 hex digits of a 64-bit address and the closing NUL: 19 bytes.
    char address[2 + 16 + 1];
    std::snprintf(address, sizeof address, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(operation.address)));
    const std::string problem = std::string(operation.name) + " " + address + " is not in the module's code";
    op_ = Operation{};
    op_.kind = OpKind::kNegotiate;
    op_.label = "GetActionInterface";
    Report(Where(nullptr), problem);
    op_ = Operation{};
    return problem;
  }
  return std::nullopt;
}

// The input is captured before the module runs, so the prediction in End rests on what was handed
// in and not on what the call left behind. serviceCalls_ is not reset, so call numbers run on from
// one operation to the next.
void ContractAudit::Begin(Operation op) {
  op_ = std::move(op);
  input_ = CallInput::Of(op_);
  calls_.clear();
  lines_.clear();
  autoEnumNeeded_.reset();
}

// Stores the current serviceCalls_ as the call's number, so the counter must be raised first.
// Trace writes do not come through here: calls_ holds the other host calls, and its size serves as
// the position of a trace line among them.
void ContractAudit::Observe(HostCall call, int32_t status) {
  calls_.push_back({std::move(call), {status, {}}, serviceCalls_});
}

void ContractAudit::OnTrace(const qora::TraceLine& line) {
  const std::optional<qora::TraceLineParts> parts = qora::ParseTraceLine(line.text);
  // A host finding leaves before the counter goes up and before lines_ is touched. It therefore
  // shifts no call number and is never compared with the contract's lines.
  if (parts && qora::IsHostFinding(parts->message)) {
    std::string text = parts->message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (hostFindingSink_)
      hostFindingSink_({Where(nullptr), line.level, parts->function, parts->source, parts->line, std::move(text),
                        line.text});
    return;
  }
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
  // Two positions are kept. The number counts trace writes too, while calls_.size() counts the
  // other host calls only. For trace, primitive, trace in a fresh audit, the second trace has
  // number 3 but one call before it. Lines that do not parse are stored with empty parts, which
  // the later comparisons skip.
  lines_.push_back({serviceCalls_, calls_.size(), line.level, parts});
  if (!parts) {
    Report(where, "not in the line format \"KOR_NVAPI:[Func@file#N]<N ms>: Level: ...\": \"" +
                      line.text.substr(0, 60) + "\"");
    return;
  }
  if (parts->module != "KOR_NVAPI") Report(where, "module name \"" + parts->module + "\", expected \"KOR_NVAPI\"");
  if (parts->function.empty()) Report(where, "empty function name");
  if (std::find(std::begin(kSourceUnits), std::end(kSourceUnits), parts->source) == std::end(kSourceUnits))
    Report(where, "source unit \"" + parts->source + "\" is neither kor_iface.cpp nor nvapi_action.cpp");
  // The bounds are tested again because a level outside 1 to 4 was reported above without
  // returning, and it must not index kLevelWords.
  if (line.level >= 1 && line.level <= 4) {
    const std::string_view word = kLevelWords[line.level];
    if (parts->message.compare(0, word.size(), word) != 0)
      Report(where, "handed with level " + std::to_string(line.level) + " but the message does not begin \"" +
                        std::string(word) + "\": \"" + parts->message.substr(0, 40) + "\"");
  }
  if (line.text.empty() || line.text.back() != '\n') Report(where, "the line does not end in a newline");
}

void ContractAudit::OnPrimitive(const qora::ServiceCall& call, const QoraData* request,
                                const QoraData* response) {
  ++serviceCalls_;
  // The status 0 is a placeholder, since the host has not answered yet. The call is recorded
  // before its records are checked; OnPrimitiveAnswered then replaces the answer.
  Observe(HostCallOf(call), 0);
  const std::string where = Where(&call);
  if (call.domain != kQoraDomainD0)
    Report(where, "domain " + std::to_string(call.domain) + ", expected \"D0\" (0x3044)");
  const auto expectRecord = [&](const char* which, const QoraData* r, uint32_t type, bool buffer,
                                uint32_t bufferLength, uint32_t dataLength) {
    const std::string problem = RecordProblem(r, type, buffer, bufferLength, dataLength);
    if (!problem.empty()) Report(where, std::string(which) + " " + problem);
  };
  switch (ShapeOf(call.primitiveId)) {
    case Shape::kNvapiState:
      expectRecord("request", request, QORA_DATA_UINT32, true, 4, 4);
      if (request != nullptr && Word(request) != 0) Report(where, "request value " + std::to_string(Word(request)) + ", expected 0");
      expectRecord("response", response, QORA_DATA_VOID, false, 0, 0);
      break;
    case Shape::kAutoEnum: {
      if (request != nullptr) Report(where, "a request record, expected none");
      // The first attempt must offer kAutoEnumFirstSize bytes. If the host answered that it needs
      // 3000, autoEnumNeeded_ holds 3000 and the next attempt must offer exactly that, again with
      // a data length of 0.
      const uint32_t size = autoEnumNeeded_.value_or(qora::kAutoEnumFirstSize);
      expectRecord("response", response, QORA_DATA_STRING, true, size, 0);
      if (response != nullptr && response->buffer != nullptr && !AllZero(response->buffer, response->bufferLength))
        Report(where, "the list buffer is not zero-filled");
      break;
    }
    case Shape::kParticipantType:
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

// Relies on ShapeOf having found this primitive in the get table: the row is used without a null
// test, so a caller must keep that condition. The response must already carry the answer size in
// both lengths before the host fills it.
void ContractAudit::CheckGetPrimitive(const qora::ServiceCall& call, const QoraData* request,
                                      const QoraData* response) {
  const std::string where = Where(&call);
  const std::string problem = RecordProblem(request, QORA_DATA_VOID, false, 0, 0);
  if (!problem.empty()) Report(where, "request " + problem);
  const qora::GetCodeRow* row = qora::FindGetCodeExecuting(call.primitiveId);
  const uint32_t size = row->answerSize;
  const std::string response_ = RecordProblem(response, row->responseType, true, size, size);
  // The zero test runs only once the record has matched, which guarantees a non-null buffer and a
  // length equal to size.
  if (!response_.empty()) Report(where, "response " + response_);
  else if (!AllZero(response->buffer, size)) Report(where, "the answer buffer is not zeroed before the call");
}

void ContractAudit::CheckSetPrimitive(const qora::ServiceCall& call, const QoraData* request,
                                      const QoraData* response) {
  const std::string where = Where(&call);
  // The row is found by the request code the host passed to ActionSet, not by the primitive being
  // executed, because the code decides whose record belongs in the call. Outside a set, or for an
  // unknown code, the row is null and only the response is checked.
  const qora::SetCodeRow* row = op_.kind == OpKind::kSet ? qora::FindSetCode(input_.p1.Word()) : nullptr;
  if (row != nullptr && qora::RequestOf(*row) == qora::SetRequest::kHost) {
    // Compares addresses, not contents: an equal copy of the host's record is reported as well.
    if (request != op_.hostRecord)
      Report(where, "the request is not the host's own record (" + RecordText(request) +
                        "); it must be passed on unchanged");
  } else if (row != nullptr) {
    if (request == op_.hostRecord) Report(where, "the host's record was sent; the power-source record was expected");
    const std::string problem = RecordProblem(request, QORA_DATA_UINT32, true, 4, 4);
    if (!problem.empty()) Report(where, "power-source record " + problem);
    else if (int32_t(Word(request)) != model_.powerSource())
      Report(where, "power-source record holds " + std::to_string(int32_t(Word(request))) +
                        ", the cached power source is " + std::to_string(model_.powerSource()));
  }
  const std::string problem = RecordProblem(response, QORA_DATA_VOID, false, 0, 0);
  if (!problem.empty()) Report(where, "response " + problem);
}

// Fills in the newest entry of calls_, so it has to come after its own OnPrimitive and before
// another non-trace host call is recorded. Trace lines in between do no harm, as they are not
// stored in calls_.
void ContractAudit::OnPrimitiveAnswered(const qora::ServiceCall& call, int32_t status, const QoraData* response) {
  if (!calls_.empty()) calls_.back().answer = {status, RecordState::Of(response)};
  if (call.primitiveId != qora::kAutoEnumPrimitive.id) return;
  // One retry with the size the host asked for; the next test starts over.
  if (status == QORA_E_NEED_LARGER_BUFFER && !autoEnumNeeded_ && response != nullptr)
    autoEnumNeeded_ = response->dataLength;
  else
    autoEnumNeeded_.reset();
}

// The status is already known here, so no later handler fills it in. Every path out records the
// call once, even when its record is malformed; otherwise the calls after it would be compared one
// place too early.
void ContractAudit::OnSendEvent(const qora::ServiceCall& call, const QoraData* data, int32_t status) {
  ++serviceCalls_;
  HostCall observed = HostCallOf(call);
  const std::string where = Where(&call);
  if (call.domain != kQoraDomainD0) Report(where, "domain " + std::to_string(call.domain) + ", expected \"D0\" (0x3044)");
  const std::string problem = RecordProblem(data, QORA_DATA_STRUCTURE, true, 626, 626);
  if (!problem.empty()) {
    Report(where, "event data " + problem);
    Observe(std::move(observed), status);
    return;
  }
  // The shape check above has confirmed a buffer of 626 bytes, so the copy has a source to read.
  // Working on a copy also avoids reading the packed record in place.
  ParticipantCreateRecord got;
  std::memcpy(&got, data->buffer, sizeof got);
  const qora::ParticipantFacts* facts = qora::FindParticipant(got.domainType);
  if (facts == nullptr) {
    Report(where, "announces domain type " + DomainTypeText(got.domainType) + ", expected 44 or 38");
    Observe(std::move(observed), status);
    return;
  }
  observed.announced = int32_t{got.domainType};  // a copy: the packed record's field may be misaligned
  Observe(std::move(observed), status);
  // The expected record is built from the facts of the domain type that was announced, so this
  // finds fields that do not fit that type. Whether it was the right type to announce is decided
  // in CompareCalls. Comparing field by field lets a finding give the name and offset of each
  // difference.
  const ParticipantCreateRecord want = qora::ParticipantRecord(*facts);
  const auto* a = reinterpret_cast<const uint8_t*>(&got);
  const auto* b = reinterpret_cast<const uint8_t*>(&want);
  for (const qora::RecordField& f : qora::ParticipantRecordFields())
    if (std::memcmp(a + f.offset, b + f.offset, f.width) != 0)
      Report(where, std::string(facts->name) + " record: the " + f.name + " at offset " + std::to_string(f.offset) +
                        " differs from the host's record layout");
}

void ContractAudit::OnRegisterEvent(const qora::ServiceCall& call, int32_t status) {
  ++serviceCalls_;
  Observe(HostCallOf(call), status);
  const std::string where = Where(&call);
  if (call.domain != kQoraDomainD0) Report(where, "domain " + std::to_string(call.domain) + ", expected \"D0\" (0x3044)");
  if (call.actionType != kQoraActionType)
    Report(where, "action type " + std::to_string(call.actionType) + ", expected 82");
  if (call.enable > 1) Report(where, "enable " + std::to_string(call.enable) + ", expected 0 or 1");
}

void ContractAudit::End(int32_t status, const void* contextSlot) {
  // The level in force for the call's lines: the host's for a create, the
  // model's before the call otherwise (an event 34 changes it midway).
  const int32_t traceLevel = op_.kind == OpKind::kCreate ? input_.iface.traceLevel : model_.traceLevel();
  // Predict needs the complete list of calls with the host's answers, because the contract's path
  // depends on them. That is why the comparison waits until the operation has returned.
  const Outcome outcome = model_.Predict(input_, calls_);
  const std::string where = Where(nullptr);
  const bool inPlace = CompareCalls(outcome);
  // Status, lines and record can be compared exactly only if the module followed the predicted
  // host calls. An extra call at the end does not set leftAt; it makes inPlace false, and the
  // lines are then compared without regard to their position.
  if (!outcome.leftAt) {
    CompareLines(outcome, inPlace);
    if (status != outcome.status)
      Differs(where, "status", StatusText(status), StatusText(outcome.status),
              "status " + StatusText(status) + ", the contract gives " + StatusText(outcome.status));
    CompareRecord(outcome.record, RecordState::Of(op_.hostRecord));
  } else {
    CheckAfterDivergence(outcome, status, traceLevel);
  }
  if (op_.kind == OpKind::kCreate && contextSlot != nullptr)
    Report(where, "the action-context slot is not null afterwards");
  // Back to no operation, so a trace line that arrives before the next Begin is reported as
  // outside a call.
  op_ = Operation{};
}

// Past a host call out of place the contract's path is unknown, but some of
// it holds on any path: the status is one the call may return, an answer
// that succeeds carries the bytes the host's service wrote, and no line is
// written above the trace level.
void ContractAudit::CheckAfterDivergence(const Outcome& outcome, int32_t status, int32_t traceLevel) {
  const std::string where = Where(nullptr);
  const ObservedCall* answered = nullptr;  // the last primitive the host answered
  const ObservedCall* surrogate = nullptr; // the last GET surrogate that succeeded
  for (const ObservedCall& c : calls_) {
    // Sent and registered events are passed over, so the status allowed as passed on is that of
    // the last primitive, even if an event call followed it.
    if (c.call.kind != qora::ServiceKind::kExecutePrimitive) continue;
    answered = &c;
    if (c.answer.status == QORA_OK && ShapeOf(c.call.primitive) == Shape::kGetSurrogate) surrogate = &c;
  }
  // The allowed set is the row of this kind of call, the predicted status and the last primitive's
  // answer. Sorting and removing duplicates makes the finding list each status once: for a destroy
  // where all three are QORA_OK, it names a single value.
  std::vector<int32_t> allowed;
  for (const OwnStatuses& own : kOwnStatuses)
    if (own.kind == op_.kind) allowed.assign(own.statuses.begin(), own.statuses.end());
  allowed.push_back(outcome.status);
  if (answered != nullptr) allowed.push_back(answered->answer.status);
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  if (std::find(allowed.begin(), allowed.end(), status) == allowed.end()) {
    std::string given;
    for (const int32_t a : allowed) given += (given.empty() ? "" : ", ") + StatusText(a);
    Differs(where, "status", StatusText(status), given,
            "status " + StatusText(status) + ", which the contract does not give here (it gives one of " + given + ")");
  }

  const qora::GetCodeRow* row = op_.kind == OpKind::kGet ? qora::FindGetCode(input_.p1.Word()) : nullptr;
  if (row != nullptr && status == QORA_OK && op_.hostRecord != nullptr) {
    const RecordState found = RecordState::Of(op_.hostRecord);
    if (found.dataLength != row->answerSize)
      Differs(where, "response data length", std::to_string(found.dataLength), std::to_string(row->answerSize),
              "response data length " + std::to_string(found.dataLength) + ", the answer is " +
                  std::to_string(row->answerSize) + " bytes");
    if (surrogate != nullptr) {
      const std::vector<uint8_t>& wrote = surrogate->answer.response.bytes;
      // The smallest of the three sizes keeps both copies within their vectors. With an answer
      // size of 8, 8 bytes written and 4 found, the first 4 are compared; the length finding above
      // covers a wrong data length.
      const size_t size = std::min<size_t>({row->answerSize, wrote.size(), found.bytes.size()});
      const std::vector<uint8_t> got(found.bytes.begin(), found.bytes.begin() + long(size));
      const std::vector<uint8_t> want(wrote.begin(), wrote.begin() + long(size));
      if (got != want)
        Differs(where, "response bytes", BytesText(got), BytesText(want),
                "response bytes " + BytesText(got) + ", the host's service wrote " + BytesText(want) + " (" +
                    CallName(surrogate->call) + ")");
    }
  }

  // For this event the level changes during the call, so no single level applies to all of its
  // lines and none is judged. Lines that did not parse are skipped too, as OnTrace has reported
  // them.
  const bool levelChanges = op_.kind == OpKind::kEvent && op_.eventType == QORA_EVENT_LOG_VERBOSITY_CHANGED;
  for (const ObservedLine& line : lines_) {
    if (levelChanges || !line.parts || line.level <= traceLevel) continue;
    const std::string found = LineText(line.level, line.parts->function, line.parts->message, true, std::nullopt);
    Differs(Where(nullptr) + ", call #" + std::to_string(line.number) + " trace write", "trace line", found, "",
            "trace line " + found + " above the trace level " + std::to_string(traceLevel));
  }
}

// Returns true only when the module made exactly the predicted calls in number and order.
// Differing participants, instances or announced types are reported but do not change the result,
// since the calls are still in place.
bool ContractAudit::CompareCalls(const Outcome& outcome) {
  // Entries before leftAt pair up one to one. Without leftAt each predicted call has a counterpart
  // in calls_, so indexing calls_ up to outcome.calls.size() stays in range.
  const size_t inPlace = outcome.leftAt.value_or(outcome.calls.size());
  for (size_t i = 0; i < inPlace; ++i) {
    const HostCall& made = calls_[i].call;
    const HostCall& given = outcome.calls[i];
    const std::string where = Where(calls_[i]);
    if (made.participant != given.participant)
      Differs(where, "host call participant", ParticipantText(made.participant), ParticipantText(given.participant),
              "participant " + ParticipantText(made.participant) + ", the contract gives " +
                  ParticipantText(given.participant));
    if (made.kind == qora::ServiceKind::kExecutePrimitive && made.instance != given.instance)
      Differs(where, "host call instance", std::to_string(made.instance), std::to_string(given.instance),
              "instance " + std::to_string(made.instance) + ", the contract gives " + std::to_string(given.instance));
    // The type is missing when OnSendEvent could not read it or did not know it. That was reported
    // there, so the comparison needs both values.
    if (made.announced && given.announced && *made.announced != *given.announced)
      Differs(where, "announced participant", DomainTypeText(*made.announced), DomainTypeText(*given.announced),
              "announces " + DomainTypeText(*made.announced) + ", the contract gives " +
                  DomainTypeText(*given.announced));
  }
  if (outcome.leftAt) {
    const HostCall& given = outcome.calls[*outcome.leftAt];
    // Separates a different call from a missing one. With leftAt 2 and two calls recorded,
    // calls_[2] does not exist, so the predicted call 2 is reported as missing and not as
    // replaced.
    if (*outcome.leftAt < calls_.size()) {
      const HostCall& made = calls_[*outcome.leftAt].call;
      Differs(Where(calls_[*outcome.leftAt]), "host call", CallText(made), CallText(given),
              "the contract's host call here is " + CallText(given));
    } else {
      Differs(Where(nullptr), "host call", "", CallText(given), "missing host call: " + CallText(given));
    }
    return false;
  }
  for (size_t i = outcome.calls.size(); i < calls_.size(); ++i)
    Differs(Where(calls_[i]), "host call", CallText(calls_[i].call), "", "a host call the contract does not make");
  return calls_.size() == outcome.calls.size();
}

// The lines are aligned on the longest run they share; between two shared
// lines, the contract's lines and the module's are paired in order (a line
// that differs), and what is left over is missing or extra. `byPlace`: a
// line must also come after as many host calls as the contract's.
void ContractAudit::CompareLines(const Outcome& outcome, bool byPlace) {
  const std::vector<ExpectedLine>& want = outcome.lines;
  // What counts as the same line: level, function and message must match, and with byPlace also
  // the number of host calls before it. A line that did not parse never matches.
  const auto same = [&](const ExpectedLine& e, const ObservedLine& o) {
    return o.parts && o.level == e.level && o.parts->function == e.function &&
           qora::MessageMatches(e.message, o.parts->message) && (!byPlace || o.callsBefore == e.callsBefore);
  };
  const size_t n = want.size();
  const size_t m = lines_.size();
  // shared[i][j] is the greatest number of lines that want from i on and lines_ from j on have in
  // common, in order. The extra row and column of zeros stand for an exhausted list, and filling
  // from the back makes the entries each cell depends on ready in time.
  std::vector<std::vector<uint32_t>> shared(n + 1, std::vector<uint32_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      shared[i][j] = same(want[i], lines_[j]) ? shared[i + 1][j + 1] + 1
                                              : std::max(shared[i + 1][j], shared[i][j + 1]);

  // Gives a position only if the two lines stand after different numbers of host calls. The text
  // \" after host call N\" thus appears in a finding when the place is part of the difference, and
  // is left out otherwise.
  const auto place = [&](size_t callsBefore, size_t other) {
    return byPlace && callsBefore != other ? std::optional<size_t>(callsBefore) : std::nullopt;
  };
  const auto wantText = [&](const ExpectedLine& e, std::optional<size_t> at) {
    return LineText(e.level, e.function, e.message.text, e.message.complete, at);
  };
  const auto foundText = [&](const ObservedLine& o, std::optional<size_t> at) {
    return LineText(o.level, o.parts->function, o.parts->message, true, at);
  };
  const auto where = [&](const ObservedLine& o) {
    return Where(nullptr) + ", call #" + std::to_string(o.number) + " trace write";
  };
  // Reports the lines between two shared ones: want[i, iEnd), lines_[j, jEnd).
  const auto gap = [&](size_t i, size_t iEnd, size_t j, size_t jEnd) {
    for (; i < iEnd && j < jEnd; ++i, ++j) {
      const ObservedLine& o = lines_[j];
      if (!o.parts) continue;  // reported as it came
      const std::string found = foundText(o, place(o.callsBefore, want[i].callsBefore));
      const std::string given = wantText(want[i], place(want[i].callsBefore, o.callsBefore));
      Differs(where(o), "trace line", found, given, "trace line " + found + ", the contract gives " + given);
    }
    for (; i < iEnd; ++i) {
      const std::string given = wantText(want[i], std::nullopt);
      Differs(Where(nullptr), "trace line", "", given, "missing trace line " + given);
    }
    for (; j < jEnd; ++j) {
      if (!lines_[j].parts) continue;
      const std::string found = foundText(lines_[j], std::nullopt);
      Differs(where(lines_[j]), "trace line", found, "", "trace line the contract does not write " + found);
    }
  };
  size_t i = 0, j = 0, iGap = 0, jGap = 0;
  // Follows the table from the front, and a tie skips a predicted line first. For A, B, C against
  // A, X, C, it matches A, steps over B and X, then matches C; the gap before C pairs B with X,
  // giving one differing line instead of one missing and one extra.
  while (i < n && j < m) {
    if (same(want[i], lines_[j]) && shared[i][j] == shared[i + 1][j + 1] + 1) {
      gap(iGap, i, jGap, j);
      iGap = ++i;
      jGap = ++j;
    } else if (shared[i + 1][j] >= shared[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  // Covers the lines after the last shared one. If nothing was shared, this gap spans both lists
  // from their start.
  gap(iGap, n, jGap, m);
}

void ContractAudit::CompareRecord(const RecordState& expected, const RecordState& found) {
  // Without a predicted record there is nothing to hold the host's record to, so no field is
  // compared.
  if (!expected.present) return;
  const std::string name = RecordName(op_.kind);
  const std::string where = Where(nullptr);
  const auto differs = [&](const std::string& what, const std::string& got, const std::string& want) {
    Differs(where, name + " " + what, got, want, name + " " + what + " " + got + ", the contract gives " + want);
  };
  if (found.type != expected.type) differs("type", TypeText(found.type), TypeText(expected.type));
  if (found.buffer != expected.buffer) differs("buffer", "moved", "the host's own");
  if (found.bufferLength != expected.bufferLength)
    differs("buffer length", std::to_string(found.bufferLength), std::to_string(expected.bufferLength));
  if (found.dataLength != expected.dataLength)
    differs("data length", std::to_string(found.dataLength), std::to_string(expected.dataLength));
  // Contents are compared only while the buffer is still the host's own. After a moved buffer,
  // which has its own finding above, a byte difference would say nothing about the original one.
  if (found.buffer == expected.buffer && found.bytes != expected.bytes)
    differs("bytes", BytesText(found.bytes), BytesText(expected.bytes));
}

}  // namespace qorahost
