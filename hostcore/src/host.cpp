/*
 * Plays the host side for one module: it hands the module a record of service callbacks, calls the
 * entry points the module fills in, and answers what the module asks. A service call finds the
 * live Host through a global pointer, then goes to a direct service table or to a Serve method
 * that copies the arguments, records the call, runs the hook, and then lets a handler, sink or
 * script respond. Negotiate must succeed before other calls reach the module. One mutex guards
 * records and scripts, and is not held while hooks, handlers or sinks run.
 */
#include "qora/host.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qora/alloc_scope.h"
#include "qora_vocabulary.h"

namespace qora {
namespace {

// The service callbacks have no context argument, so this pointer is how they reach the live Host.
// It does not own the object.
std::atomic<Host*> g_current{nullptr};

// All four service callbacks follow this pattern: open the host scope, find the live Host, and let
// a direct table, if set, answer before the Serve method. With no live Host the module gets
// QORA_E_UNSPECIFIED instead of a null dereference.
extern "C" int32_t QoraHostTraceWrite(QoraData* line, int32_t level) {
  HostCodeScope scope;
  Host* host = Host::Current();
  if (host == nullptr) return QORA_E_UNSPECIFIED;
  // The table is looked up on each call, so SetDirectServices takes effect from the next service
  // call. On this path the call is not recorded, and hooks, handlers and scripts are not
  // consulted.
  if (const DirectServices* direct = host->directServices())
    return direct->traceWrite(direct->context, line, level);
  return host->ServeTraceWrite(line, level);
}

extern "C" int32_t QoraHostSendEvent(uint64_t participantId, uint32_t eventType, uint16_t domain,
                                     QoraData* data) {
  HostCodeScope scope;
  Host* host = Host::Current();
  if (host == nullptr) return QORA_E_UNSPECIFIED;
  if (const DirectServices* direct = host->directServices())
    return direct->sendEvent(direct->context, participantId, eventType, domain, data);
  return host->ServeSendEvent(participantId, eventType, domain, data);
}

extern "C" int32_t QoraHostRegisterEvent(uint64_t participantId, uint16_t domain,
                                         uint32_t actionType, uint32_t eventType, uint8_t enable) {
  HostCodeScope scope;
  Host* host = Host::Current();
  if (host == nullptr) return QORA_E_UNSPECIFIED;
  if (const DirectServices* direct = host->directServices())
    return direct->registerEvent(direct->context, participantId, domain, actionType, eventType,
                                 enable);
  return host->ServeRegisterEvent(participantId, domain, actionType, eventType, enable);
}

extern "C" int32_t QoraHostExecutePrimitive(uint64_t participantId, uint16_t primitiveId,
                                            uint16_t domain, uint8_t instance, QoraData* request,
                                            QoraData* response) {
  HostCodeScope scope;
  Host* host = Host::Current();
  if (host == nullptr) return QORA_E_UNSPECIFIED;
  if (const DirectServices* direct = host->directServices())
    return direct->executePrimitive(direct->context, participantId, primitiveId, domain, instance,
                                    request, response);
  return host->ServeExecutePrimitive(participantId, primitiveId, domain, instance, request,
                                     response);
}

}  // namespace

const char* ServiceKindName(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::kTraceWrite:
      return "trace write";
    case ServiceKind::kSendEvent:
      return "send event";
    case ServiceKind::kRegisterEvent:
      return "register event";
    case ServiceKind::kExecutePrimitive:
      return "execute primitive";
  }
  return "?";
}

TraceWriteFn HostTraceWrite() { return QoraHostTraceWrite; }
SendEventFn HostSendEvent() { return QoraHostSendEvent; }
RegisterEventFn HostRegisterEvent() { return QoraHostRegisterEvent; }
ExecutePrimitiveFn HostExecutePrimitive() { return QoraHostExecutePrimitive; }

// --- Records and answers ------------------------------------------------

RecordCopy CopyRecord(QoraData* record, uint32_t limit) {
  RecordCopy copy;
  copy.pointer = record;
  if (record == nullptr) return copy;
  copy.type = record->type;
  copy.buffer = record->buffer;
  copy.bufferLength = record->bufferLength;
  copy.dataLength = record->dataLength;
  if (copy.buffer != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(copy.buffer);
    // At most limit bytes are copied, while bufferLength keeps the real size. With a limit of 16
    // and a buffer of 40, bytes holds 16 and bufferLength says 40.
    copy.bytes.assign(bytes, bytes + std::min(copy.bufferLength, limit));
  }
  return copy;
}

std::string RecordText(const RecordCopy& record) {
  const auto end = std::find(record.bytes.begin(), record.bytes.end(), uint8_t{0});
  return std::string(record.bytes.begin(), end);
}

PrimitiveAnswer PrimitiveAnswer::Zeros() {
  PrimitiveAnswer answer;
  answer.zeroFill = true;
  answer.dataLength = 0;
  return answer;
}

PrimitiveAnswer PrimitiveAnswer::Untouched(int32_t status) {
  PrimitiveAnswer answer;
  answer.status = status;
  answer.touch = false;
  return answer;
}

// Stores the value lowest byte first whatever the machine's byte order: 0x11223344 becomes 44 33
// 22 11.
PrimitiveAnswer PrimitiveAnswer::Value32(uint32_t value) {
  PrimitiveAnswer answer;
  answer.bytes = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  return answer;
}

PrimitiveAnswer PrimitiveAnswer::Text(std::string_view text) {
  PrimitiveAnswer answer;
  answer.bytes.assign(text.begin(), text.end());
  return answer;
}

PrimitiveAnswer PrimitiveAnswer::Bytes(std::vector<uint8_t> bytes) {
  PrimitiveAnswer answer;
  answer.bytes = std::move(bytes);
  return answer;
}

PrimitiveAnswer PrimitiveAnswer::StatusWithLength(int32_t status, uint32_t dataLength) {
  PrimitiveAnswer answer;
  answer.status = status;
  answer.dataLength = dataLength;
  return answer;
}

// Writes at most bufferLength bytes but reports the full size: a 12-byte answer to an 8-byte
// buffer copies 8 bytes and sets dataLength to 12, unless the answer carries its own length. A
// null buffer still gets the length.
void ApplyAnswer(const PrimitiveAnswer& answer, QoraData* response) {
  if (!answer.touch || response == nullptr) return;
  if (response->buffer != nullptr) {
    // The fill must come first, or it would wipe the answer's bytes.
    if (answer.zeroFill) std::memset(response->buffer, 0, response->bufferLength);
    const size_t count = std::min<size_t>(answer.bytes.size(), response->bufferLength);
    if (count != 0) std::memcpy(response->buffer, answer.bytes.data(), count);
  }
  response->dataLength = answer.dataLength.value_or(uint32_t(answer.bytes.size()));
}

// --- Host -----------------------------------------------------------------

int32_t Host::StatusScript::Next() {
  // Queued statuses are used once each, in order, before the standing one: with 5 and 7 queued and
  // 0 standing, calls return 5, 7, 0, 0. The callers hold mutex_, since this takes no lock itself.
  if (queue.empty()) return standing;
  const int32_t status = queue.front();
  queue.pop_front();
  return status;
}

Host::Host(GetActionInterfaceFn entry) : entry_(entry) {
  Host* expected = nullptr;
  // A second live host would silently steal the first one's module.
  if (!g_current.compare_exchange_strong(expected, this)) std::abort();
}

// Clears the pointer only if it still names this object. Destroy the Host after the module has
// stopped calling, because a callback keeps using the pointer it loaded.
Host::~Host() {
  Host* expected = this;
  g_current.compare_exchange_strong(expected, nullptr);
}

Host* Host::Current() { return g_current.load(std::memory_order_acquire); }

// The record is zeroed first, so the module's entry points are null until the module fills them
// in. Leaving a service out of the set gives the module a null callback for it.
ActionInterface Host::HostRecord(int32_t traceLevel, ServiceSet services) const {
  ActionInterface record{};
  record.interfaceType = kQoraInterfaceType;
  record.recordSize = kQoraInterfaceSize;
  record.traceLevel = traceLevel;
  record.traceWrite = services.traceWrite ? HostTraceWrite() : nullptr;
  record.sendEvent = services.sendEvent ? HostSendEvent() : nullptr;
  record.registerEvent = services.registerEvent ? HostRegisterEvent() : nullptr;
  record.executePrimitive = services.executePrimitive ? HostExecutePrimitive() : nullptr;
  return record;
}

int32_t Host::CallGetActionInterface(ActionInterface* iface) {
  ModuleCallScope scope;
  return entry_(iface);
}

// The function pointer comes from the negotiated record_, but iface and the slot are passed as
// given, so a caller can hand the module a different or null record.
int32_t Host::CallCreate(ActionInterface* iface, void** actionContextSlot) {
  const ActionCreateFn create = record_.create;
  if (!negotiated_ || create == nullptr) return QORA_E_NOT_INITIALIZED;
  ModuleCallScope scope;
  return create(iface, actionContextSlot);
}

// Overwrites record_ before the call, so entry points from an earlier negotiation are gone even if
// this one fails. After a failure negotiated_ is false and the other calls return
// QORA_E_NOT_INITIALIZED without entering the module.
int32_t Host::Negotiate(int32_t traceLevel, ServiceSet services) {
  record_ = HostRecord(traceLevel, services);
  const int32_t status = CallGetActionInterface(&record_);
  negotiated_ = status == QORA_OK;
  return status;
}

int32_t Host::Create() { return CallCreate(&record_, &contextSlot_); }

int32_t Host::Start(int32_t traceLevel, ServiceSet services) {
  const int32_t status = Negotiate(traceLevel, services);
  return status != QORA_OK ? status : Create();
}

// Leaves record_ and negotiated_ as they are, so the entry points stay callable afterwards and
// Create can follow without another Negotiate.
int32_t Host::Destroy() {
  const ActionDestroyFn destroy = record_.destroy;
  if (!negotiated_ || destroy == nullptr) return QORA_E_NOT_INITIALIZED;
  ModuleCallScope scope;
  return destroy(nullptr);
}

// Arguments without a counterpart here go to the module as null. The context slot filled by Create
// is not passed on either.
int32_t Host::Get(uint64_t participantId, QoraData* p1, QoraData* response) {
  const ActionGetFn get = record_.get;
  if (!negotiated_ || get == nullptr) return QORA_E_NOT_INITIALIZED;
  ModuleCallScope scope;
  return get(nullptr, participantId, nullptr, p1, nullptr, nullptr, nullptr, nullptr, nullptr,
             response);
}

int32_t Host::Set(uint64_t participantId, QoraData* p1, QoraData* request) {
  const ActionSetFn set = record_.set;
  if (!negotiated_ || set == nullptr) return QORA_E_NOT_INITIALIZED;
  ModuleCallScope scope;
  return set(nullptr, participantId, nullptr, p1, nullptr, nullptr, nullptr, nullptr, request);
}

int32_t Host::ReceiveEvent(uint64_t participantId, uint32_t eventType, QoraData* data) {
  const ActionReceiveEventFn receiveEvent = record_.receiveEvent;
  if (!negotiated_ || receiveEvent == nullptr) return QORA_E_NOT_INITIALIZED;
  ModuleCallScope scope;
  return receiveEvent(nullptr, participantId, eventType, nullptr, data);
}

// --- Recording --------------------------------------------------------------

// Stamps the call with its thread and keeps a copy; the caller's copy is the
// one hooks and handlers see.
size_t Host::Begin(ServiceCall& call) {
  call.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mutex_);
  // Registrations are tracked even while recording is off, and before the answer is known, so a
  // request that a handler later refuses counts too.
  if (call.kind == ServiceKind::kRegisterEvent) {
    const auto key = std::make_pair(call.participantId, call.eventType);
    if (call.enable != 0) {
      registrations_.insert(key);
    } else {
      registrations_.erase(key);
    }
  }
  // SIZE_MAX marks a call with no record, which makes Finish return at once.
  if (!recording_) return SIZE_MAX;
  call.index = calls_.size();
  calls_.push_back(call);
  return call.index;
}

// Completes the record that Begin opened. The response is copied again here to keep its final
// contents next to the copy taken on entry, and the copying is done before the lock is taken.
void Host::Finish(size_t index, int32_t status, const QoraData* responseAfter) {
  if (index == SIZE_MAX) return;
  RecordCopy after;
  if (responseAfter != nullptr) after = CopyRecord(const_cast<QoraData*>(responseAfter));
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= calls_.size()) return;  // the records were cleared meanwhile
  ServiceCall& call = calls_[index];
  call.status = status;
  call.finished = true;
  if (responseAfter != nullptr) call.responseAfter = std::move(after);
}

// The hook is copied out and run without the lock, so it may call Host methods that lock mutex_.
// An empty result means that the hook left the answer to others.
std::optional<int32_t> Host::RunHook(const ServiceCall& call) {
  const ServiceHook hook = Load(hook_);
  if (!hook) return std::nullopt;
  return hook(call);
}

template <typename Serve>
int32_t Host::Answer(ServiceCall& call, const QoraData* responseAfter, Serve serve) {
  // The call is recorded before hook or handler runs, so calls made from inside them get later
  // indexes. If the hook gives a status, serve is not run, and no queued answer is used up.
  const size_t index = Begin(call);
  call.index = index;
  const std::optional<int32_t> hooked = RunHook(call);
  const int32_t status = hooked ? *hooked : serve();
  Finish(index, status, responseAfter);
  return status;
}

std::vector<ServiceCall> Host::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<ServiceCall> Host::Calls(ServiceKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ServiceCall> selected;
  for (const ServiceCall& call : calls_)
    if (call.kind == kind) selected.push_back(call);
  return selected;
}

std::vector<ServiceCall> Host::Conversation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ServiceCall> selected;
  for (const ServiceCall& call : calls_)
    if (call.kind != ServiceKind::kTraceWrite) selected.push_back(call);
  return selected;
}

std::vector<TraceLine> Host::Trace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trace_;
}

std::vector<std::string> Host::TraceTexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  texts.reserve(trace_.size());
  for (const TraceLine& line : trace_) texts.push_back(line.text);
  return texts;
}

void Host::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  trace_.clear();
}

void Host::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = on;
}

std::set<std::pair<uint64_t, uint32_t>> Host::Registrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_;
}

// --- Answers ----------------------------------------------------------------

void Host::Script(uint16_t primitiveId, PrimitiveAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_[primitiveId] = std::move(answer);
}

// Queued answers are used once each, ahead of the one set by Script, which stays in force until it
// is replaced or cleared.
void Host::Queue(uint16_t primitiveId, PrimitiveAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_[primitiveId].push_back(std::move(answer));
}

void Host::ClearScript() {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_.clear();
  queued_.clear();
  sendEventStatus_ = {};
  registerEventStatus_ = {};
}

void Host::SetSendEventStatus(int32_t status) {
  Store(sendEventStatus_.standing, status);
}

void Host::QueueSendEventStatus(int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  sendEventStatus_.queue.push_back(status);
}

void Host::SetRegisterEventStatus(int32_t status) {
  Store(registerEventStatus_.standing, status);
}

void Host::QueueRegisterEventStatus(int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  registerEventStatus_.queue.push_back(status);
}

void Host::SetPrimitiveHandler(PrimitiveHandler handler) {
  Store(primitiveHandler_, std::move(handler));
}

void Host::SetSendEventHandler(SendEventHandler handler) {
  Store(sendEventHandler_, std::move(handler));
}

void Host::SetRegisterEventHandler(RegisterEventHandler handler) {
  Store(registerEventHandler_, std::move(handler));
}

void Host::SetTraceSink(TraceSink sink) {
  Store(traceSink_, std::move(sink));
}

void Host::SetHook(ServiceHook hook) {
  Store(hook_, std::move(hook));
}

// Only the address is kept, so the table must outlive its use here. Null returns the callbacks to
// the Serve methods.
void Host::SetDirectServices(const DirectServices* services) {
  // A half-set record would crash inside the module's call instead of here.
  if (services != nullptr && (services->traceWrite == nullptr || services->sendEvent == nullptr ||
                              services->registerEvent == nullptr ||
                              services->executePrimitive == nullptr))
    std::abort();
  direct_.store(services, std::memory_order_release);
}

// Looks for a queued answer, then a standing one, then falls back to zeros. With A queued and B
// standing, three calls get A, B, B.
int32_t Host::ScriptedPrimitive(uint16_t primitiveId, QoraData* response) {
  PrimitiveAnswer answer = PrimitiveAnswer::Zeros();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto queued = queued_.find(primitiveId);
    // An emptied queue stays in the map, so finding the key is not enough.
    if (queued != queued_.end() && !queued->second.empty()) {
      answer = std::move(queued->second.front());
      queued->second.pop_front();
    } else if (const auto standing = standing_.find(primitiveId); standing != standing_.end()) {
      answer = standing->second;
    }
  }
  ApplyAnswer(answer, response);
  return answer.status;
}

int32_t Host::ScriptedSendEventStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sendEventStatus_.Next();
}

int32_t Host::ScriptedRegisterEventStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  return registerEventStatus_.Next();
}

// --- Services ---------------------------------------------------------------

int32_t Host::ServeTraceWrite(QoraData* line, int32_t level) {
  ServiceCall call;
  call.kind = ServiceKind::kTraceWrite;
  call.level = level;
  call.data = CopyRecord(line);

  TraceLine trace;
  trace.level = level;
  trace.type = call.data.type;
  trace.bufferLength = call.data.bufferLength;
  trace.dataLength = call.data.dataLength;
  trace.text = RecordText(call.data);
  // True if a zero byte was found in the copy: "ab" plus a zero gives 2 < 3, while "ab" alone
  // gives 2 < 2 and false.
  trace.nulTerminated = trace.text.size() < call.data.bytes.size();
  trace.bytes = call.data.bytes;

  TraceSink sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = traceSink_;
    if (recording_) trace_.push_back(trace);
  }
  const size_t index = Begin(call);
  call.index = index;
  const std::optional<int32_t> hooked = RunHook(call);
  // The sink runs even when the hook has chosen the status; the hook decides only what the module
  // gets back.
  if (sink) sink(trace);
  Finish(index, hooked.value_or(QORA_OK), nullptr);
  return hooked.value_or(QORA_OK);
}

int32_t Host::ServeSendEvent(uint64_t participantId, uint32_t eventType, uint16_t domain,
                             QoraData* data) {
  ServiceCall call;
  call.kind = ServiceKind::kSendEvent;
  call.participantId = participantId;
  call.eventType = eventType;
  call.domain = domain;
  call.data = CopyRecord(data);
  // The handler gets the module's own record beside the copy, so it can write into it. Capturing
  // by reference works because Answer runs the lambda before it returns.
  return Answer(call, nullptr, [&] {
    const SendEventHandler handler = Load(sendEventHandler_);
    return handler ? handler(call, data) : ScriptedSendEventStatus();
  });
}

int32_t Host::ServeRegisterEvent(uint64_t participantId, uint16_t domain, uint32_t actionType,
                                 uint32_t eventType, uint8_t enable) {
  ServiceCall call;
  call.kind = ServiceKind::kRegisterEvent;
  call.participantId = participantId;
  call.domain = domain;
  call.actionType = actionType;
  call.eventType = eventType;
  call.enable = enable;
  return Answer(call, nullptr, [&] {
    const RegisterEventHandler handler = Load(registerEventHandler_);
    return handler ? handler(call) : ScriptedRegisterEventStatus();
  });
}

int32_t Host::ServeExecutePrimitive(uint64_t participantId, uint16_t primitiveId, uint16_t domain,
                                    uint8_t instance, QoraData* request, QoraData* response) {
  ServiceCall call;
  call.kind = ServiceKind::kExecutePrimitive;
  call.participantId = participantId;
  call.primitiveId = primitiveId;
  call.domain = domain;
  call.instance = instance;
  call.request = CopyRecord(request);
  call.response = CopyRecord(response);
  return Answer(call, response, [&] {
    const PrimitiveHandler handler = Load(primitiveHandler_);
    return handler ? handler(call, request, response) : ScriptedPrimitive(primitiveId, response);
  });
}

}  // namespace qora
