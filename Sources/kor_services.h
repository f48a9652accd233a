// The module's host services: the host's services as the module keeps them,
// the wrappers through which every other unit calls them, and trace output.
// Implemented in kor_iface.cpp.
//
// The services and the trace level are module globals. They change only in
// ActionCreate and ActionDestroy (which the host never runs alongside other
// operations) and, for the trace level, in the log-verbosity event; they are
// atomics so that requests and events on other threads always read a whole
// value. Every function here may be called from any thread.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kor_iface_cpp.h"

// GCC for MinGW-w64 checks plain printf formats as msvcrt's; clang, which
// has no gnu_printf, checks the C99 forms that the C++ library's snprintf
// takes.
#if defined(__MINGW32__) && !defined(__clang__)
#define KOR_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#define KOR_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KOR_PRINTF(fmt, args)
#endif

// The request path is short and every step off it is rare: steps that a bound
// request at a quiet trace level never takes are kept out of line (KOR_COLD),
// and the few steps it always takes are folded in (KOR_ALWAYS_INLINE), so
// that it runs as two functions: the host-called operation and, for a
// request, the function of its row.
#if defined(__GNUC__)
#define KOR_COLD [[gnu::cold, gnu::noinline]]
#define KOR_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define KOR_COLD
#define KOR_ALWAYS_INLINE inline
#endif

// Module globals that other units read are declared KOR_INTERNAL, so that
// every read is one load wherever it is made. A DLL's symbols are its own
// unless exported, so only ELF needs saying so.
#if defined(__GNUC__) && !defined(_WIN32)
#define KOR_INTERNAL __attribute__((visibility("hidden")))
#else
#define KOR_INTERNAL
#endif

namespace kor {

enum TraceLevelValue : int32_t { kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

extern KOR_INTERNAL std::atomic<int32_t> g_traceLevel;  // initially 1: errors only

inline int32_t TraceLevel() { return g_traceLevel.load(std::memory_order_relaxed); }
inline void SetTraceLevel(int32_t level) { g_traceLevel.store(level, std::memory_order_relaxed); }

// Builds one line "KOR_NVAPI:[function@source#line]<ms ms>: message\n" and
// hands it to the host's trace-write service; drops it silently when no
// service is stored or no memory is left. It does not test the trace level:
// call sites do, through KOR_TRACE, before anything is formatted.
KOR_COLD void ActionWriteTrace(int32_t level, const char* function, const char* sourcePath,
                               int32_t line, const char* format, ...) KOR_PRINTF(5, 6);

// snprintf that reports what it wrote: 0 for size 0, size - 1 when the text
// was cut or formatting failed.
int32_t BoundedFormat(size_t size, char* buffer, const char* format, ...) KOR_PRINTF(3, 4);

// The four wrappers. A host status comes back unchanged; a missing service
// gives 3400 (send event) or 1003 (the others).
int32_t ActionSendEvent(QoraData* data);  // event 18 for participant 1 on "D0"
int32_t ActionRegisterEvent(uint64_t participantId, uint32_t eventType);
int32_t ActionUnregisterEvent(uint64_t participantId, uint32_t eventType);

extern KOR_INTERNAL std::atomic<ExecutePrimitiveFn> g_executePrimitive;

// Every step of ActionExecutePrimitive with its lines, for `service` as read
// from g_executePrimitive (null: no service stored).
KOR_COLD int32_t ActionExecutePrimitiveTraced(ExecutePrimitiveFn service, uint64_t participantId,
                                     uint16_t primitiveId, uint8_t instance, QoraData* request,
                                     QoraData* response);
KOR_COLD void TraceExecutedPrimitive(int32_t status);  // its Debug exit line

// The one call of the host's execute-primitive service, on domain "D0".
KOR_ALWAYS_INLINE int32_t CallPrimitiveService(ExecutePrimitiveFn service, uint64_t participantId,
                                               uint16_t primitiveId, uint8_t instance,
                                               QoraData* request, QoraData* response) {
  return service(participantId, primitiveId, kQoraDomainD0, instance, request, response);
}

// Executes a primitive on the host. Every request runs this, so the case
// without lines is inline. The exit line is tested again after the service
// returns, since the service may have changed the trace level (an event 34
// delivered from inside it).
//
// A caller that has read the trace level below Debug, with no host call
// since, may call CallPrimitiveService itself with the stored service (the
// first line is not due then) and write the exit line with
// TraceExecutedPrimitive when the level allows it afterwards.
KOR_ALWAYS_INLINE int32_t ActionExecutePrimitive(uint64_t participantId, uint16_t primitiveId,
                                                 uint8_t instance, QoraData* request,
                                                 QoraData* response) {
  const ExecutePrimitiveFn service = g_executePrimitive.load(std::memory_order_acquire);
  if (service == nullptr || TraceLevel() >= kDebug) [[unlikely]]
    return ActionExecutePrimitiveTraced(service, participantId, primitiveId, instance, request,
                                        response);
  const int32_t status =
      CallPrimitiveService(service, participantId, primitiveId, instance, request, response);
  if (TraceLevel() >= kDebug) [[unlikely]]
    TraceExecutedPrimitive(status);
  return status;
}

}  // namespace kor

// Writes a trace line when the current trace level allows it, naming `unit`
// as its source. A suppressed line costs the one comparison.
#define KOR_TRACE_IN(unit, level, function, ...)                                 \
  do {                                                                          \
    if (::kor::TraceLevel() >= (level)) [[unlikely]]                            \
      ::kor::ActionWriteTrace((level), (function), (unit), __LINE__, __VA_ARGS__); \
  } while (0)

// The same for the calling unit: `kSourceUnit` must name its file, so that
// every line names it the same way on every platform and whatever the build
// directory.
#define KOR_TRACE(level, function, ...) KOR_TRACE_IN(kSourceUnit, level, function, __VA_ARGS__)
