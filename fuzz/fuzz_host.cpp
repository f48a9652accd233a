/*
 * Plays the host for the module being fuzzed, checking what it passes and answering from the
 * fuzzer's input. The FuzzHost constructor makes itself current, hands the four services to the
 * host core and negotiates. During a module call a service may first run one call back into the
 * module. Services other than trace write then choose an answer and give it to Observe, which
 * stores it in the innermost Frame, while trace write stores its line there itself. Finish hangs a
 * completed call back under its caller, or sends a driver's call to the oracle. All answers come
 * from one Reader, so changing the order of reads changes what an existing input means.
 */
#include "fuzz_host.h"

#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "qora/contract.h"
#include "qora/trace_format.h"
#include "qora_vocabulary.h"

namespace korfuzz {
namespace {

// Set by the FuzzHost constructor and cleared by its destructor, so Current() may be called only
// while a host lives.
FuzzHost* g_current = nullptr;

// Every byte a record offers must be there: the host may read all of them.
// AddressSanitizer tells without a copy being made.
void RequireAddressable(const QoraData* record, const char* rule) {
  // Null passes here because some records are optional; a service that needs one checks for it
  // separately.
  if (record == nullptr) return;
  Require(record->buffer != nullptr || record->bufferLength == 0, rule);
  // The sanitizer call returns the first poisoned address in the region, or null when the whole
  // region may be accessed.
  if (record->buffer != nullptr)
    Require(__asan_region_is_poisoned(record->buffer, record->bufferLength) == nullptr, rule);
}

// Compares the record's exact shape. The buffer must be present exactly when the length is
// nonzero, so a VOID record of length 0 must have a null pointer, and a match with a nonzero
// length means there is a buffer to copy from.
bool Is(const QoraData* record, uint32_t type, uint32_t bufferLength, uint32_t dataLength) {
  return record != nullptr && record->type == type && record->bufferLength == bufferLength &&
         record->dataLength == dataLength && (record->buffer != nullptr) == (bufferLength != 0);
}

// The caller must first establish that four bytes are there, as the Is check before its use does;
// memcpy avoids assuming the buffer is aligned.
uint32_t Value32(const QoraData* record) {
  uint32_t value = 0;
  std::memcpy(&value, record->buffer, sizeof value);
  return value;
}

// Runs inside every service before it answers; `inLine` for a trace write.
void MaybeCallBack(FuzzHost& host, bool inLine) {
  // Depth 1 means a driver's call is running and no call back is inside it yet, which limits
  // nesting to one level. With no call back possible, no input is spent on the question below.
  if (host.in == nullptr || host.nestedCall == nullptr || host.depth != 1 || !host.nestingAllowed)
    return;
  if (!DecodeCallBack(*host.in)) return;
  host.callBackInLine = inLine;
  host.callBackAt = 0;
  // The current service has not been recorded yet, so the size is the index it will get. With two
  // host calls already in the frame, a call back from the third is placed at 2. Finish reads this
  // position when the nested call is done.
  if (!host.frames.empty())
    host.callBackAt = inLine ? host.frames.back()->lines.size() : host.frames.back()->calls.size();
  host.nestedCall(*host.in);
}

// Writes a host call down in the innermost call into the module.
void Observe(FuzzHost& host, const qora::HostCall& call, int32_t status, const QoraData* response) {
  // Numbers follow completion, not entry: if a call back inside the first service makes two host
  // calls, those get 1 and 2 and the outer one gets 3. Calls made with no frame open are counted
  // too.
  ++host.serviceCalls;
  if (host.frames.empty()) return;
  qora::ObservedCall observed{call, {status, {}}, host.serviceCalls};
  if (response != nullptr) {
    // Bytes behind a list's data length are poisoned; the model reads none.
    qora::RecordState& state = observed.answer.response;
    state.present = true;
    state.type = response->type;
    state.buffer = response->buffer;
    state.bufferLength = response->bufferLength;
    state.dataLength = response->dataLength;
    size_t readable = response->bufferLength;
    // The reported length can exceed the buffer, hence the minimum: with a 64-byte buffer, a data
    // length of 10 copies 10 bytes and one of 500 copies 64. Other primitives are copied over
    // their full buffer length.
    if (call.primitive == GET_AUTO_ENUM_LIST) readable = std::min<size_t>(readable, response->dataLength);
    if (response->buffer != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(response->buffer);
      state.bytes.assign(bytes, bytes + readable);
    }
  }
  host.frames.back()->calls.push_back(std::move(observed));
}

int32_t AnswerListFromInput(Reader& in, QoraData* response) {
  const int32_t status = DecodeStatus(in);
  // This answer only reports a size through the data length; the buffer is neither written nor
  // poisoned.
  if (status == QORA_E_NEED_LARGER_BUFFER) {
    response->dataLength = DecodeNeededSize(in);
    return status;
  }
  const size_t written =
      DecodeListText(in, static_cast<uint8_t*>(response->buffer), response->bufferLength);
  response->dataLength = DecodeListDataLength(in, uint32_t(written), response->bufferLength);
  // Poisoning has to follow the text and the data length: it needs the final length, and an
  // earlier poison could make the host's own write trip the sanitizer.
  PoisonBehindData(response);
  return status;
}

// --- Services -----------------------------------------------------------
// The host core calls these directly (qora::DirectServices), with the
// module's own records: nothing is copied.

int32_t TraceWrite(void* context, QoraData* line, int32_t level) {
  FuzzHost& host = *static_cast<FuzzHost*>(context);
  ++host.traceLines;
  Require(level >= 1 && level <= 4, "trace write: level outside 1 to 4");
  Require(line != nullptr && line->type == QORA_DATA_STRING && line->buffer != nullptr &&
              line->bufferLength != 0,
          "trace write: not a STRING record with a buffer");
  RequireAddressable(line, "trace write: not a STRING record with a buffer");
  Require(line->bufferLength == line->dataLength, "trace write: buffer length and data length differ");
  const char* text = static_cast<const char*>(line->buffer);
  // The search stops at the stated length, so the view made from it cannot run past the record;
  // the NUL itself is left out of the view.
  const void* nul = std::memchr(text, '\0', line->bufferLength);
  Require(nul != nullptr, "trace write: no NUL within the buffer");
  const std::string_view view(text, size_t(static_cast<const char*>(nul) - text));
  // The view still points into the module's own buffer while the call back runs, so a nested call
  // that overwrites the line can show up in the format check below.
  MaybeCallBack(host, true);
  Note("    trace %d: %.*s", level, int(view.size()), view.data());
  const std::optional<qora::TraceLineView> parts = qora::ParseTraceLineView(view);
  Require(parts.has_value() && parts->module == "KOR_NVAPI" && !parts->message.empty() &&
              parts->message.back() == '\n',
          "trace write: not a line of the module's format");
  if (!host.frames.empty()) {
    Frame& frame = *host.frames.back();
    // Text goes into one shared string and the frame keeps offsets, because appending may move the
    // storage. If 100 characters are held, a 3-character function name starts at 100 and its
    // message at 103. The last field stored tells how many host calls came before the line.
    std::string& kept = LineText();
    const auto function = uint32_t(kept.size());
    kept += parts->function;
    const auto message = uint32_t(kept.size());
    kept += parts->message;
    frame.lines.push_back({level, function, uint32_t(parts->function.size()), message,
                           uint32_t(parts->message.size()), frame.calls.size()});
  }
  return QORA_OK;
}

int32_t SendEvent(void* context, uint64_t participantId, uint32_t eventType, uint16_t domain,
                  QoraData* data) {
  FuzzHost& host = *static_cast<FuzzHost*>(context);
  ++host.conversationCalls;
  RequireAddressable(data, "send event: data buffer shorter than its length");
  MaybeCallBack(host, false);
  Require(participantId == kQoraHostParticipant && eventType == QORA_EVENT_PARTICIPANT_CREATE &&
              domain == kQoraDomainD0,
          "send event: not event 18 for participant 1 on D0");
  Require(Is(data, QORA_DATA_STRUCTURE, sizeof(ParticipantCreateRecord),
             sizeof(ParticipantCreateRecord)),
          "send event: not a 626-byte STRUCTURE record");
  ParticipantCreateRecord record;
  std::memcpy(&record, data->buffer, sizeof record);
  const int32_t domainType = record.domainType;
  const qora::ParticipantFacts* participant = qora::FindParticipant(domainType);
  Require(participant != nullptr, "send event: a participant the module does not announce");
  const ParticipantCreateRecord expected = qora::ParticipantRecord(*participant);
  // The comparison covers the whole record byte by byte, so fields not looked at individually must
  // match as well.
  Require(std::memcmp(&record, &expected, sizeof record) == 0,
          "send event: the participant-create record differs from the contract's");
  // Listed before the status is decoded, so a participant whose announcement the host then refuses
  // is included too.
  host.announced.push_back(domainType);
  const int32_t status = host.in != nullptr ? DecodeStatus(*host.in) : int32_t{QORA_OK};
  Note("    send event 18 for domain type %d -> %d", domainType, status);
  Observe(host, {qora::ServiceKind::kSendEvent, participantId, 0, 0, eventType, false, domainType}, status,
          nullptr);
  return status;
}

int32_t RegisterEvent(void* context, uint64_t participantId, uint16_t domain, uint32_t actionType,
                      uint32_t eventType, uint8_t enable) {
  FuzzHost& host = *static_cast<FuzzHost*>(context);
  ++host.conversationCalls;
  MaybeCallBack(host, false);
  // The participant is not checked here; it is passed on in the observed call.
  Require(domain == kQoraDomainD0 && actionType == kQoraActionType && enable <= 1,
          "register event: not D0, action type 82, enable 0 or 1");
  Require(qora::FindFollowedEvent(eventType) != nullptr,
          "register event: an event the module does not follow");
  const int32_t status = host.in != nullptr ? DecodeStatus(*host.in) : int32_t{QORA_OK};
  Note("    %s event %u for 0x%llx -> %d", enable != 0 ? "register" : "unregister", eventType,
       static_cast<unsigned long long>(participantId), status);
  Observe(host, {qora::ServiceKind::kRegisterEvent, participantId, 0, 0, eventType, enable != 0, std::nullopt},
          status, nullptr);
  return status;
}

int32_t AnswerPrimitive(FuzzHost& host, uint64_t participantId, uint16_t primitiveId, uint16_t domain,
                        uint8_t instance, QoraData* request, QoraData* response);

int32_t ExecutePrimitive(void* context, uint64_t participantId, uint16_t primitiveId,
                         uint16_t domain, uint8_t instance, QoraData* request,
                         QoraData* response) {
  FuzzHost& host = *static_cast<FuzzHost*>(context);
  // The answering is a separate function because it returns from several places; this way each
  // answer reaches Observe exactly once, with the response as the module will see it.
  const int32_t status = AnswerPrimitive(host, participantId, primitiveId, domain, instance, request, response);
  Observe(host, {qora::ServiceKind::kExecutePrimitive, participantId, primitiveId, instance, 0, false, std::nullopt},
          status, response);
  return status;
}

int32_t AnswerPrimitive(FuzzHost& host, uint64_t participantId, uint16_t primitiveId, uint16_t domain,
                        uint8_t instance, QoraData* request, QoraData* response) {
  ++host.conversationCalls;
  RequireAddressable(request, "execute primitive: request buffer null with a length");
  RequireAddressable(response, "execute primitive: response buffer null with a length");
  MaybeCallBack(host, false);
  Require(domain == kQoraDomainD0, "execute primitive: domain is not D0");
  Require(response != nullptr, "execute primitive: no response record");

  // Each case checks the request and response shapes. The list case answers and returns by itself;
  // the others leave the switch for the shared answer below, which relies on those shapes when it
  // writes.
  switch (primitiveId) {
    case SET_NVAPI_ACTION_STATE_DISABLE:
    case SET_NVAPI_ACTION_STATE_ENABLE:
      Require(participantId == kQoraHostParticipant && instance == kQoraNoInstance,
              "NVAPI state: not participant 1, instance 255");
      Require(Is(request, QORA_DATA_UINT32, 4, 4) && Value32(request) == 0,
              "NVAPI state: request is not a UINT32 0");
      Require(Is(response, QORA_DATA_VOID, 0, 0), "NVAPI state: response is not VOID");
      break;
    case GET_AUTO_ENUM_LIST:
      ++host.listCalls;
      Require(participantId == kQoraHostParticipant && instance == kQoraNoInstance &&
                  request == nullptr,
              "auto-enumeration list: not participant 1, instance 255, no request");
      Require(response->type == QORA_DATA_STRING && response->dataLength == 0,
              "auto-enumeration list: response is not an empty STRING record");
      // A supplied list function takes precedence over the input. With neither, the list stays
      // empty, since the data length was just required to be 0.
      if (host.listAnswer != nullptr) return host.listAnswer(response);
      if (host.in == nullptr) return QORA_OK;
      {
        const int32_t status = AnswerListFromInput(*host.in, response);
        Note("    execute 910 with %u bytes -> %d, data length %u", response->bufferLength, status,
             response->dataLength);
        return status;
      }
    case GET_PARTICIPANT_TYPE:
      // The data length must arrive as 0 here, while a GET surrogate's response must arrive with
      // it already set to the full answer size.
      Require(instance == kQoraNoInstance && request == nullptr &&
                  Is(response, QORA_DATA_UINT32, 4, 0),
              "participant type: not instance 255, no request, UINT32 response");
      break;
    default:
      // The GET table is searched first, then the SET table; a primitive found in neither aborts
      // the run.
      if (const qora::GetCodeRow* row = qora::FindGetCodeExecuting(primitiveId)) {
        Require(Is(request, QORA_DATA_VOID, 0, 0), "GET surrogate: request is not VOID");
        Require(Is(response, row->responseType, row->answerSize, row->answerSize),
                "GET surrogate: wrong response record");
      } else {
        Require(qora::FindSetCodeExecuting(primitiveId) != nullptr,
                "a primitive the module never executes");
        // Only the presence of a SET request is required here, as its type and length are not
        // compared.
        Require(request != nullptr, "SET surrogate: no request record");
        Require(Is(response, QORA_DATA_VOID, 0, 0), "SET surrogate: response is not VOID");
      }
      break;
  }

  // Without input only the participant type writes anything; the remaining primitives leave the
  // response as the module prepared it and report success.
  if (host.in == nullptr) {
    if (primitiveId == GET_PARTICIPANT_TYPE) {
      const int32_t korax = QORA_DOMAIN_TYPE_KORAX;
      std::memcpy(response->buffer, &korax, sizeof korax);
      response->dataLength = sizeof korax;
    }
    return QORA_OK;
  }
  Reader& in = *host.in;
  const int32_t status = DecodeStatus(in);
  // Bytes are written whatever the status, so the module also meets failures that come with a
  // filled buffer. VOID responses have no buffer and skip this, but still get a decoded data
  // length.
  if (response->buffer != nullptr) {
    auto* bytes = static_cast<uint8_t*>(response->buffer);
    if (primitiveId == GET_PARTICIPANT_TYPE) {
      const uint32_t type = DecodeParticipantType(in);
      std::memcpy(bytes, &type, sizeof type);
    } else {
      // Every byte the module offers is written, so a buffer shorter than its
      // stated length shows up here.
      in.Fill(bytes, response->bufferLength);
    }
  }
  response->dataLength = DecodeReportedLength(in, response->bufferLength);
  Note("    execute %u for 0x%llx instance %u -> %d", primitiveId,
       static_cast<unsigned long long>(participantId), instance, status);
  return status;
}

}  // namespace

// The bytes stay uninitialised until the caller fills them. A length of 0 still yields a non-null
// pointer.
HeapBuffer::HeapBuffer(size_t length) : bytes_(new uint8_t[length]), length_(length) {}

void Note(const char* format, ...) {
  // The environment is looked up once, at the first call, so later changes to the variable have no
  // effect.
  static const bool verbose = std::getenv("KOR_FUZZ_VERBOSE") != nullptr;
  if (!verbose) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void Fail(const char* rule) {
  std::fprintf(stderr, "kor_nvapi fuzz host: %s\n", rule);
  std::fflush(stderr);
  std::abort();
}

// Has to run once the record and buffer are complete and before the module sees them. The bytes
// are copied separately because the saved record holds only the pointer.
void HostRecord::Snapshot() {
  before = record;
  bytesBefore.clear();
  if (buffer != nullptr) bytesBefore.assign(buffer->data(), buffer->data() + buffer->size());
}

// The data length is left out because a call may be allowed to change it; callers that forbid that
// use the next check as well.
void HostRecord::RequireFieldsKept(const char* what) const {
  Require(record.type == before.type && record.buffer == before.buffer &&
              record.bufferLength == before.bufferLength,
          what);
}

void HostRecord::RequireDataLengthKept(const char* what) const {
  Require(record.dataLength == before.dataLength, what);
}

void HostRecord::RequireBytesKept(const char* what, size_t from, size_t to) const {
  if (buffer == nullptr) return;
  // Clamping lets a caller pass a large end to mean the rest: for an 8-byte buffer, 4 to 100
  // checks bytes 4 to 7. A start beyond the end checks nothing.
  to = std::min(to, bytesBefore.size());
  for (size_t i = from; i < to; ++i) Require(buffer->data()[i] == bytesBefore[i], what);
}

void DecodeRecord(Reader& in, HostRecord& out, uint32_t typicalType, uint32_t typicalLength) {
  const RecordHeader header = DecodeRecordHeader(in, typicalType, typicalLength);
  out.present = header.present;
  out.buffer.reset();
  void* bufferPointer = nullptr;
  // A zero-length buffer is still allocated and gives a non-null pointer, which keeps it distinct
  // from a null buffer. The header's lengths go into the record unchanged in both cases.
  if (!header.nullBuffer) {
    out.buffer = std::make_unique<HeapBuffer>(header.bufferLength);
    in.Fill(out.buffer->data(), header.bufferLength);
    bufferPointer = out.buffer->data();
  }
  out.record = QoraData{header.type, bufferPointer, header.bufferLength, header.dataLength};
  out.Snapshot();
}

FuzzHost::FuzzHost(Reader* answers, ListAnswerFn listAnswer_, NestedCallFn nestedCall_)
    : in(answers),
      listAnswer(listAnswer_),
      nestedCall(nestedCall_),
      services{this, TraceWrite, SendEvent, RegisterEvent, ExecutePrimitive},
      host(GetActionInterface) {
  g_current = this;
  // The host core receives the address of a member, so this object must stay where it is; copying
  // is deleted for the class.
  host.SetDirectServices(&services);
  Require(host.Negotiate(1) == QORA_OK, "GetActionInterface refused the host");
  const ActionInterface& record = host.record();
  Require(record.create != nullptr && record.destroy != nullptr && record.get != nullptr &&
              record.set != nullptr && record.receiveEvent != nullptr,
          "GetActionInterface left an operation out");
}

FuzzHost::~FuzzHost() { g_current = nullptr; }

FuzzHost& Current() { return *g_current; }

void FuzzHost::Finish(Frame&& frame) {
  // The finished frame must already be off the stack, or a driver's call would look nested and go
  // unchecked.
  if (frames.empty()) {
    CheckWithOracle(frame);
    return;
  }
  frames.back()->nested.push_back({callBackInLine, callBackAt, std::make_unique<Frame>(std::move(frame))});
}

ActionInterface FuzzHost::Interface(int32_t traceLevel) {
  // Works on a copy, so a caller may alter the result without touching the negotiated record.
  ActionInterface record = host.record();
  record.traceLevel = traceLevel;
  return record;
}

void FuzzHost::SetModuleTraceLevel(int32_t level) {
  // The level sits in a heap block of exactly four bytes, so a longer read by the module is
  // reported. No frame is opened and the depth is not raised here, so this call is not itself
  // handed to the oracle.
  HeapBuffer value(sizeof level);
  std::memcpy(value.data(), &level, sizeof level);
  QoraData data{QORA_DATA_INT32, value.data(), sizeof level, sizeof level};
  const int32_t status =
      host.ReceiveEvent(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED, &data);
  Require(status == QORA_OK, "the module refused a new trace level");
}

void PoisonBehindData(QoraData* response) {
  // Also keeps the subtraction below from wrapping. With a 32-byte buffer and a data length of 12,
  // the 20 bytes from offset 12 are poisoned.
  if (response->buffer == nullptr || response->dataLength >= response->bufferLength) return;
  // Only heap blocks: poison on a stack buffer would outlive the call.
  if (__sanitizer_get_ownership(response->buffer) == 0) return;
  // If the block is smaller than the stated length, poisoning would reach memory outside it, so
  // nothing is done.
  if (__sanitizer_get_allocated_size(response->buffer) < response->bufferLength) return;
  ASAN_POISON_MEMORY_REGION(static_cast<uint8_t*>(response->buffer) + response->dataLength,
                            response->bufferLength - response->dataLength);
}

}  // namespace korfuzz
