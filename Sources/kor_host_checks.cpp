// The checked build's host checks and their reports (kor_host_checks.h).
// Compiled into kor_nvapi_checked only.
//
// What the checks remember is module-global and lives in atomics: the state
// of the action, the threads inside ActionCreate and ActionDestroy, and the
// registrations the module made. Any thread may read and write them.
#include "kor_host_checks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "kor_services.h"
#include "platform/kor_platform.h"
#include "qora_vocabulary.h"

namespace kor::host {
namespace {

// Whether ActionCreate was called, and ActionDestroy since; and whether the
// action's record exists (from start-up's taking of the lock to a successful
// ActionDestroy): a failed ActionCreate may leave one or not.
enum Life : int32_t { kNeverCreated, kCreated, kDestroyed };

std::atomic<int32_t> g_life{kNeverCreated};
std::atomic<bool> g_exists{false};
// The threads inside ActionCreate and ActionDestroy, 0 when none is, and
// whether ActionCreate holds the start-up lock yet.
std::atomic<uintptr_t> g_createThread{0};
std::atomic<bool> g_createLocked{false};
std::atomic<uintptr_t> g_destroyThread{0};

// The host service start-up is inside, and its primitive or event.
std::atomic<int32_t> g_startupService{0};
std::atomic<uint32_t> g_startupServiceNumber{0};

// The operation the calling thread is in, for the lock-wait hint.
thread_local const char* t_call = "a request";

constexpr int64_t kWaitHintMilliseconds = 1000;

// Every (participant, event) the module ever registered; written once each.
constexpr size_t kRegistrationSlots = 32;
struct Registration {
  std::atomic<uint64_t> participantId{0};
  std::atomic<uint32_t> eventType{0};
  std::atomic<bool> ready{false};
};
Registration g_registrations[kRegistrationSlots];
std::atomic<size_t> g_registrationCount{0};

// The guard's known pattern: a byte that differs along the guard, so that a
// host writing one repeated byte is seen wherever it stops.
uint8_t GuardByte(size_t i) { return uint8_t(0xA5u ^ (i * 0x3Bu)); }

unsigned long long ThreadNumber(uintptr_t thread) { return static_cast<unsigned long long>(thread); }

}  // namespace

void Report(int32_t level, const char* function, const char* unit, int32_t line,
            const char* format, ...) {
  if (TraceLevel() < level) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (TraceServiceHeld()) {
    ActionWriteTrace(level, function, unit, line, "%s", text);
    return;
  }
  // The same line as the trace writer builds, to the debug output.
  const int64_t divisor = KorPerfFrequency() / 1000;
  const int64_t milliseconds = divisor > 0 ? KorPerfCounter() / divisor : 0;
  char out[768];
  std::snprintf(out, sizeof out, "KOR_NVAPI:[%s@%s#%d]<%llu ms>: %s\n", function, unit, int(line),
                static_cast<unsigned long long>(milliseconds), text);
  KorDebugOutput(out);
}

void CreateEntered() {
  if (g_exists.load(std::memory_order_acquire)) return;
  g_createLocked.store(false, std::memory_order_release);
  g_createThread.store(KorThreadId(), std::memory_order_release);
}

void CreateHoldsLock() {
  g_exists.store(true, std::memory_order_release);
  g_createLocked.store(true, std::memory_order_release);
}

void CreateLeft() {
  g_createThread.store(0, std::memory_order_release);
  g_life.store(kCreated, std::memory_order_release);
}

void DestroyEntered() { g_destroyThread.store(KorThreadId(), std::memory_order_release); }

void DestroyLeft(int32_t status) {
  g_destroyThread.store(0, std::memory_order_release);
  if (status != QORA_OK) return;
  g_exists.store(false, std::memory_order_release);
  int32_t created = kCreated;
  g_life.compare_exchange_strong(created, kDestroyed, std::memory_order_acq_rel);
}

void CreateAgain(const char* function, const char* unit, int32_t line) {
  if (g_exists.load(std::memory_order_acquire))
    Report(kError, function, unit, line, "Error: host: ActionCreate called again while the action exists");
}

void DestroyAgain(const char* function, const char* unit, int32_t line) {
  const int32_t life = g_life.load(std::memory_order_acquire);
  if (life == kNeverCreated)
    Report(kError, function, unit, line, "Error: host: ActionDestroy called before ActionCreate");
  else if (life == kDestroyed)
    Report(kError, function, unit, line, "Error: host: ActionDestroy called again after ActionDestroy");
}

void CallInLife(const char* function, const char* unit, int32_t line, const char* call) {
  t_call = call;
  const uintptr_t self = KorThreadId();
  const uintptr_t creating = g_createThread.load(std::memory_order_acquire);
  const uintptr_t destroying = g_destroyThread.load(std::memory_order_acquire);
  if (creating != 0 && creating != self && !g_createLocked.load(std::memory_order_acquire)) {
    Report(kError, function, unit, line,
           "Error: host: %s on thread %llu before ActionCreate on thread %llu holds the start-up lock",
           call, ThreadNumber(self), ThreadNumber(creating));
  } else if (destroying != 0 && destroying != self) {
    Report(kError, function, unit, line,
           "Error: host: %s on thread %llu while ActionDestroy runs on thread %llu", call,
           ThreadNumber(self), ThreadNumber(destroying));
  } else if (creating == 0 && destroying == 0) {
    // Calls from inside ActionCreate or ActionDestroy, on their own thread or
    // waiting for start-up's lock, are the module's to answer.
    const int32_t life = g_life.load(std::memory_order_acquire);
    if (life == kNeverCreated)
      Report(kError, function, unit, line, "Error: host: %s called before ActionCreate", call);
    else if (life == kDestroyed)
      Report(kError, function, unit, line, "Error: host: %s called after ActionDestroy", call);
  }
}

void EnterService(Service service, uint32_t number) {
  if (g_createThread.load(std::memory_order_acquire) != KorThreadId()) return;
  g_startupServiceNumber.store(number, std::memory_order_relaxed);
  g_startupService.store(int32_t(service), std::memory_order_release);
}

void LeaveService() {
  if (g_createThread.load(std::memory_order_acquire) != KorThreadId()) return;
  g_startupService.store(int32_t(Service::kNone), std::memory_order_release);
}

void WaitForStartup(const char* function, const char* unit, int32_t line) {
  const uintptr_t self = KorThreadId();
  const uintptr_t creating = g_createThread.load(std::memory_order_acquire);
  if (creating == 0 || creating == self || !g_createLocked.load(std::memory_order_acquire)) return;
  const int64_t perMillisecond = KorPerfFrequency() / 1000;
  const int64_t start = KorPerfCounter();
  while (g_createThread.load(std::memory_order_acquire) == creating) {
    if (perMillisecond > 0 && (KorPerfCounter() - start) / perMillisecond >= kWaitHintMilliseconds)
      break;
    KorYield();
  }
  if (g_createThread.load(std::memory_order_acquire) != creating) return;
  const auto service = Service(g_startupService.load(std::memory_order_acquire));
  const uint32_t number = g_startupServiceNumber.load(std::memory_order_relaxed);
  const char* name = service == Service::kExecutePrimitive ? "execute-primitive"
                     : service == Service::kSendEvent      ? "send-event"
                                                           : "register-event";
  const char* what = service == Service::kExecutePrimitive ? PrimitiveName(number) : EventName(number);
  if (service != Service::kNone)
    Report(kWarning, function, unit, line,
           "Warning: host: %s on thread %llu has waited over 1 s for the start-up lock while "
           "ActionCreate is inside the %s service (%s(%u)); a host that waits on this thread there "
           "will deadlock",
           t_call, ThreadNumber(self), name, what, unsigned(number));
}

void ArmGuard(uint8_t* buffer, size_t length) {
  for (size_t i = 0; i < KOR_HOST_GUARD_BYTES; ++i) buffer[length + i] = GuardByte(i);
}

void Overrun(const char* function, const char* unit, int32_t line, uint16_t primitiveId,
             const uint8_t* buffer, uint32_t length) {
  const uint8_t* guard = buffer + length;
  size_t past = KOR_HOST_GUARD_BYTES;
  while (past > 0 && guard[past - 1] == GuardByte(past - 1)) --past;
  if (past == KOR_HOST_GUARD_BYTES) {
    Report(kError, function, unit, line,
           "Error: host: %s(%u) wrote at least %d bytes past the response buffer of %u bytes",
           PrimitiveName(primitiveId), unsigned(primitiveId), KOR_HOST_GUARD_BYTES, unsigned(length));
  } else if (past > 0) {
    Report(kError, function, unit, line,
           "Error: host: %s(%u) wrote %zu %s past the response buffer of %u bytes",
           PrimitiveName(primitiveId), unsigned(primitiveId), past, past == 1 ? "byte" : "bytes",
           unsigned(length));
  }
}

void DataLength(const char* function, const char* unit, int32_t line, uint16_t primitiveId,
                const QoraData& record) {
  if (record.dataLength > record.bufferLength)
    Report(kError, function, unit, line,
           "Error: host: %s(%u) set data length %u above the buffer length %u",
           PrimitiveName(primitiveId), unsigned(primitiveId), unsigned(record.dataLength),
           unsigned(record.bufferLength));
}

void ListNames(const char* function, const char* unit, int32_t line, const QoraData& list) {
  const char* names = static_cast<const char*>(list.buffer);
  for (uint32_t i = list.dataLength; i < list.bufferLength; ++i) {
    if (names[i] != '\0') {
      Report(kError, function, unit, line, "Error: host: %s(%u) wrote names past its data length %u",
             PrimitiveName(GET_AUTO_ENUM_LIST), unsigned(GET_AUTO_ENUM_LIST),
             unsigned(list.dataLength));
      return;
    }
  }
}

void ListNeededSize(const char* function, const char* unit, int32_t line, uint32_t needed,
                    uint32_t bufferLength) {
  if (needed <= bufferLength)
    Report(kError, function, unit, line,
           "Error: host: %s(%u) answered %s(%d) with needed size %u, not above the buffer length %u",
           PrimitiveName(GET_AUTO_ENUM_LIST), unsigned(GET_AUTO_ENUM_LIST),
           StatusName(QORA_E_NEED_LARGER_BUFFER), int(QORA_E_NEED_LARGER_BUFFER), unsigned(needed),
           unsigned(bufferLength));
}

void ListAgain(const char* function, const char* unit, int32_t line, int32_t status,
               uint32_t bufferLength) {
  if (status != QORA_E_NEED_LARGER_BUFFER) return;
  Report(kError, function, unit, line,
         "Error: host: %s(%u) answered %s(%d) again after the buffer grew to the %u bytes it asked for",
         PrimitiveName(GET_AUTO_ENUM_LIST), unsigned(GET_AUTO_ENUM_LIST),
         StatusName(QORA_E_NEED_LARGER_BUFFER), int(QORA_E_NEED_LARGER_BUFFER),
         unsigned(bufferLength));
}

void Registered(uint64_t participantId, uint32_t eventType, uint8_t enable) {
  if (enable == 0) return;
  const size_t count = g_registrationCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < count && i < kRegistrationSlots; ++i) {
    const Registration& known = g_registrations[i];
    if (known.ready.load(std::memory_order_acquire) &&
        known.participantId.load(std::memory_order_relaxed) == participantId &&
        known.eventType.load(std::memory_order_relaxed) == eventType)
      return;
  }
  const size_t slot = g_registrationCount.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= kRegistrationSlots) return;
  g_registrations[slot].participantId.store(participantId, std::memory_order_relaxed);
  g_registrations[slot].eventType.store(eventType, std::memory_order_relaxed);
  g_registrations[slot].ready.store(true, std::memory_order_release);
}

void EventRegistered(const char* function, const char* unit, int32_t line,
                     uint64_t participantId, uint32_t eventType) {
  // Events outside the action's life are reported as such (CallInLife).
  if (!g_exists.load(std::memory_order_acquire)) return;
  bool typeKnown = false;
  bool pairKnown = false;
  const size_t count = g_registrationCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < count && i < kRegistrationSlots; ++i) {
    const Registration& known = g_registrations[i];
    if (!known.ready.load(std::memory_order_acquire) ||
        known.eventType.load(std::memory_order_relaxed) != eventType)
      continue;
    typeKnown = true;
    if (known.participantId.load(std::memory_order_relaxed) == participantId) pairKnown = true;
  }
  if (eventType == QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE) {
    if (!pairKnown)
      Report(kWarning, function, unit, line,
             "Warning: host: event %s(%u) for participant %llu, which the module never registered it for",
             EventName(eventType), unsigned(eventType), static_cast<unsigned long long>(participantId));
  } else if (!typeKnown) {
    Report(kWarning, function, unit, line,
           "Warning: host: event %s(%u) for participant %llu, a type the module never registered",
           EventName(eventType), unsigned(eventType), static_cast<unsigned long long>(participantId));
  }
}

void VerbosityData(const char* function, const char* unit, int32_t line, const QoraData& data) {
  if ((data.type != QORA_DATA_UINT32 && data.type != QORA_DATA_INT32) ||
      data.dataLength != sizeof(uint32_t))
    Report(kError, function, unit, line,
           "Error: host: event %s(%u) data is not a 32-bit value: type %s(%u), data length %u",
           EventName(QORA_EVENT_LOG_VERBOSITY_CHANGED), unsigned(QORA_EVENT_LOG_VERBOSITY_CHANGED),
           DataTypeName(data.type), unsigned(data.type), unsigned(data.dataLength));
}

void PowerSourceValue(const char* function, const char* unit, int32_t line, int32_t value) {
  if (value != 0 && value != 1)
    Report(kError, function, unit, line,
           "Error: host: event %s(%u) value %d is neither 0 (AC) nor 1 (DC)",
           EventName(QORA_EVENT_OS_POWER_SOURCE_CHANGED),
           unsigned(QORA_EVENT_OS_POWER_SOURCE_CHANGED), int(value));
}

}  // namespace kor::host
