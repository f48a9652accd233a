// The QORA host core: plays the host's side of the boundary for one loaded
// action module.
//
// A Host fills the ActionInterface record (type 2, size 222, a trace level and
// its four services), calls GetActionInterface and the five operations with
// the argument positions of the ABI (the host's own, ignored arguments as
// null), and answers the module's service calls: it records every call with
// copies of the records it was given, keeps the trace lines, answers
// primitives from scripted answers or from a pluggable handler, and may run a
// hook inside any service. A host that keeps nothing may instead answer the
// services itself, with no copy made (DirectServices).
//
// The services are plain C functions without a context argument, so one Host
// at a time is the process's current host: constructing a Host makes it
// current, destroying it ends that; constructing a second one while the
// first lives aborts. Service calls that arrive while no Host exists answer
// QORA_E_UNSPECIFIED (1003) and are not recorded. A Host does not own the
// module: destroy the Host before unloading the ModuleLibrary.
//
// Threading: the services may be called from any number of threads at once;
// recording and scripting are guarded by one mutex, which is never held while
// a hook, handler or sink runs (they may call back into the module). The
// calls into the module (Negotiate, Create, Get, ...) may be made from any
// thread; the module's own rules decide which may overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kor_iface_cpp.h"

namespace qora {

enum class ServiceKind : uint8_t { kTraceWrite, kSendEvent, kRegisterEvent, kExecutePrimitive };

const char* ServiceKindName(ServiceKind kind);

// A QoraData record as the module passed it, copied during the call: the
// module's records live only while the service runs. The raw pointers are
// kept for identity checks and must not be dereferenced afterwards.
struct RecordCopy {
  QoraData* pointer = nullptr;  // as passed; null when the module passed none
  uint32_t type = 0;
  void* buffer = nullptr;
  uint32_t bufferLength = 0;
  uint32_t dataLength = 0;
  std::vector<uint8_t> bytes;  // bufferLength bytes of the buffer (none for a null buffer)

  bool present() const { return pointer != nullptr; }
};

// One service call, in the order the calls arrived.
struct ServiceCall {
  size_t index = 0;  // position in Host::Calls(); SIZE_MAX while recording is off
  ServiceKind kind = ServiceKind::kTraceWrite;
  std::thread::id thread;

  // Arguments; those a service does not take stay 0.
  uint64_t participantId = 0;  // send event, register event, execute primitive
  uint32_t eventType = 0;      // send event, register event
  uint16_t domain = 0;         // send event, register event, execute primitive
  uint32_t actionType = 0;     // register event
  uint8_t enable = 0;          // register event: 1 register, 0 unregister
  uint16_t primitiveId = 0;    // execute primitive
  uint8_t instance = 0;        // execute primitive
  int32_t level = 0;           // trace write

  RecordCopy data;      // send event: the event data; trace write: the line
  RecordCopy request;   // execute primitive, at entry
  RecordCopy response;  // execute primitive, at entry
  RecordCopy responseAfter;  // execute primitive, as the host left it

  int32_t status = 0;  // what the service answered (trace write: always 0)
  bool finished = false;
};

// One trace line as the host received it.
struct TraceLine {
  int32_t level = 0;
  uint32_t type = 0;
  uint32_t bufferLength = 0;
  uint32_t dataLength = 0;
  std::string text;  // the buffer up to its first NUL (or its whole length)
  bool nulTerminated = false;  // a NUL lies within bufferLength
  std::vector<uint8_t> bytes;  // the whole buffer
};

// The answer to one primitive: the status, and what is written into the
// response record first (unless `touch` is false).
struct PrimitiveAnswer {
  int32_t status = 0;
  bool touch = true;          // false: neither buffer nor data length is written
  bool zeroFill = false;      // zero the whole response buffer before writing `bytes`
  std::vector<uint8_t> bytes; // written at the buffer's start, cut to its buffer length
  std::optional<uint32_t> dataLength;  // reported data length; unset: bytes.size()

  // Status 0, the response buffer zeroed, data length 0: the answer to every
  // primitive that is not scripted.
  static PrimitiveAnswer Zeros();
  // The status alone, the response left as the module made it.
  static PrimitiveAnswer Untouched(int32_t status);
  // Status 0 and a little-endian 32-bit value, data length 4.
  static PrimitiveAnswer Value32(uint32_t value);
  // Status 0 and the text (without a NUL), data length = its length.
  static PrimitiveAnswer Text(std::string_view text);
  // Status 0 and the bytes, data length = their count.
  static PrimitiveAnswer Bytes(std::vector<uint8_t> bytes);
  // A status with a reported data length and nothing written (as 1300 with
  // the size the host needs).
  static PrimitiveAnswer StatusWithLength(int32_t status, uint32_t dataLength);
};

// Writes an answer into a response record as the scripted host does. Exposed
// for handlers that compute answers themselves.
void ApplyAnswer(const PrimitiveAnswer& answer, QoraData* response);

// A host's own answers to the module's service calls, taken as they come,
// for a host that checks every call while it runs and keeps nothing (the fuzz
// targets, a sweep over millions of requests). While a Host has them, its
// services call them at once: nothing is recorded or copied, no lock is
// taken, and hooks, handlers, scripts, registrations and the trace sink are
// passed by. They run on the module's calling thread with `context` as given;
// all four must be set.
struct DirectServices {
  void* context = nullptr;
  int32_t (*traceWrite)(void* context, QoraData* line, int32_t level) = nullptr;
  int32_t (*sendEvent)(void* context, uint64_t participantId, uint32_t eventType, uint16_t domain,
                       QoraData* data) = nullptr;
  int32_t (*registerEvent)(void* context, uint64_t participantId, uint16_t domain,
                           uint32_t actionType, uint32_t eventType, uint8_t enable) = nullptr;
  int32_t (*executePrimitive)(void* context, uint64_t participantId, uint16_t primitiveId,
                              uint16_t domain, uint8_t instance, QoraData* request,
                              QoraData* response) = nullptr;
};

// Which services the host lends in the interface record.
struct ServiceSet {
  bool traceWrite = true;
  bool sendEvent = true;
  bool registerEvent = true;
  bool executePrimitive = true;
};

// The host's service functions, for building records by hand.
TraceWriteFn HostTraceWrite();
SendEventFn HostSendEvent();
RegisterEventFn HostRegisterEvent();
ExecutePrimitiveFn HostExecutePrimitive();

class Host {
 public:
  // Handlers replace the built-in answers of one service. They run on the
  // module's calling thread, outside the host's mutex, after the call has
  // been recorded; what they return is the service's status.
  using PrimitiveHandler =
      std::function<int32_t(const ServiceCall& call, QoraData* request, QoraData* response)>;
  using SendEventHandler = std::function<int32_t(const ServiceCall& call, QoraData* data)>;
  using RegisterEventHandler = std::function<int32_t(const ServiceCall& call)>;
  // Sees every trace line as it arrives (for a host that prints them).
  using TraceSink = std::function<void(const TraceLine& line)>;
  // Runs inside every service before its handler. Returning a status answers
  // the call with it and skips the handler (the response stays untouched).
  using ServiceHook = std::function<std::optional<int32_t>(const ServiceCall& call)>;

  // `entry` is the module's GetActionInterface. Makes this the current host.
  explicit Host(GetActionInterfaceFn entry);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  static Host* Current();

  // --- Calls into the module --------------------------------------------
  // Each call is marked as module code for allocation accounting.

  // A record as this host fills it: type 2, size 222, the trace level and the
  // chosen services; every other byte 0.
  ActionInterface HostRecord(int32_t traceLevel, ServiceSet services = {}) const;

  // Fills the host's own record with HostRecord(...) and calls
  // GetActionInterface on it.
  int32_t Negotiate(int32_t traceLevel, ServiceSet services = {});
  // ActionCreate on the host's record, with the host's action-context slot.
  int32_t Create();
  // Negotiate, then Create when that succeeded.
  int32_t Start(int32_t traceLevel, ServiceSet services = {});
  int32_t Destroy();
  // ActionGet: 2nd argument the participant, 4th P1, 10th the response.
  int32_t Get(uint64_t participantId, QoraData* p1, QoraData* response);
  // ActionSet: 2nd argument the participant, 4th P1, 9th the request.
  int32_t Set(uint64_t participantId, QoraData* p1, QoraData* request);
  // ActionReceiveEvent: 2nd the participant, 3rd the event type, 5th the data.
  int32_t ReceiveEvent(uint64_t participantId, uint32_t eventType, QoraData* data);

  // The raw calls, with any record and slot (null included).
  int32_t CallGetActionInterface(ActionInterface* iface);
  int32_t CallCreate(ActionInterface* iface, void** actionContextSlot);

  // The host's record (the module's half filled in after Negotiate) and slot.
  // Operations called before a successful Negotiate answer
  // QORA_E_NOT_INITIALIZED (1011) without calling the module.
  ActionInterface& record() { return record_; }
  bool negotiated() const { return negotiated_; }
  void*& contextSlot() { return contextSlot_; }

  // --- Recording --------------------------------------------------------

  std::vector<ServiceCall> Calls() const;
  std::vector<ServiceCall> Calls(ServiceKind kind) const;
  // Every call except trace writes: the module's conversation with the host.
  std::vector<ServiceCall> Conversation() const;
  std::vector<TraceLine> Trace() const;
  std::vector<std::string> TraceTexts() const;
  void ClearRecords();
  // Off: calls are answered but neither calls nor trace lines are kept.
  void SetRecording(bool on);

  // Registrations in force: (participant id, event type) pairs registered
  // with enable 1 and not since unregistered, whatever status was answered.
  std::set<std::pair<uint64_t, uint32_t>> Registrations() const;

  // --- Answers ----------------------------------------------------------

  // The standing answer for a primitive id, used once its queue is empty.
  void Script(uint16_t primitiveId, PrimitiveAnswer answer);
  // One-shot answers for a primitive id, used in order before the standing one.
  void Queue(uint16_t primitiveId, PrimitiveAnswer answer);
  // Forgets every scripted and queued answer and status.
  void ClearScript();

  // Send-event and register-event statuses: a queue of one-shot statuses,
  // then the standing status (initially 0).
  void SetSendEventStatus(int32_t status);
  void QueueSendEventStatus(int32_t status);
  void SetRegisterEventStatus(int32_t status);
  void QueueRegisterEventStatus(int32_t status);

  // Replace the built-in answers; an empty function restores them.
  void SetPrimitiveHandler(PrimitiveHandler handler);
  void SetSendEventHandler(SendEventHandler handler);
  void SetRegisterEventHandler(RegisterEventHandler handler);
  void SetTraceSink(TraceSink sink);
  void SetHook(ServiceHook hook);

  // Answers every service call with `services` from now on (null: the
  // recording path again). The record must outlive its use; switch only
  // while no service call is under way.
  void SetDirectServices(const DirectServices* services);
  const DirectServices* directServices() const { return direct_.load(std::memory_order_acquire); }

  // The built-in answers, for handlers that add to them.
  int32_t ScriptedPrimitive(uint16_t primitiveId, QoraData* response);
  int32_t ScriptedSendEventStatus();
  int32_t ScriptedRegisterEventStatus();

  // Entry points of the service functions; public for them alone.
  int32_t ServeTraceWrite(QoraData* line, int32_t level);
  int32_t ServeSendEvent(uint64_t participantId, uint32_t eventType, uint16_t domain,
                         QoraData* data);
  int32_t ServeRegisterEvent(uint64_t participantId, uint16_t domain, uint32_t actionType,
                             uint32_t eventType, uint8_t enable);
  int32_t ServeExecutePrimitive(uint64_t participantId, uint16_t primitiveId, uint16_t domain,
                                uint8_t instance, QoraData* request, QoraData* response);

 private:
  struct StatusScript {
    std::deque<int32_t> queue;
    int32_t standing = 0;
    int32_t Next();
  };

  // Records the call's entry and returns its index (SIZE_MAX when not recording).
  size_t Begin(ServiceCall& call);
  void Finish(size_t index, int32_t status, const QoraData* responseAfter);
  std::optional<int32_t> RunHook(const ServiceCall& call);
  // Records the call, runs the hook and, unless the hook answered, `serve`;
  // records the status and, for a primitive, the response as it is left.
  template <typename Serve>
  int32_t Answer(ServiceCall& call, const QoraData* responseAfter, Serve serve);
  // A setting that services read, written and copied out under the mutex, so
  // that no hook or handler runs while it is held.
  template <typename T>
  void Store(T& field, T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    field = std::move(value);
  }
  template <typename T>
  T Load(const T& field) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return field;
  }

  GetActionInterfaceFn entry_;
  ActionInterface record_{};
  void* contextSlot_ = nullptr;
  bool negotiated_ = false;

  mutable std::mutex mutex_;
  bool recording_ = true;
  std::vector<ServiceCall> calls_;
  std::vector<TraceLine> trace_;
  std::set<std::pair<uint64_t, uint32_t>> registrations_;
  std::map<uint16_t, std::deque<PrimitiveAnswer>> queued_;
  std::map<uint16_t, PrimitiveAnswer> standing_;
  StatusScript sendEventStatus_;
  StatusScript registerEventStatus_;
  PrimitiveHandler primitiveHandler_;
  SendEventHandler sendEventHandler_;
  RegisterEventHandler registerEventHandler_;
  TraceSink traceSink_;
  ServiceHook hook_;
  std::atomic<const DirectServices*> direct_{nullptr};
};

// Copies a record and up to `limit` bytes of its buffer.
RecordCopy CopyRecord(QoraData* record, uint32_t limit = 1u << 20);

// The text of a STRING record: its buffer up to the first NUL within the
// buffer length.
std::string RecordText(const RecordCopy& record);

}  // namespace qora
