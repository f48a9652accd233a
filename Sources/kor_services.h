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

// A step that is rare beside the path it is called from (a written trace
// line, an unbinding) is kept out of line, so that the path does not pay for
// its arguments and registers.
#if defined(__GNUC__)
#define KOR_COLD [[gnu::cold, gnu::noinline]]
#else
#define KOR_COLD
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

#ifdef KOR_CHECKED_BUILD
// Whether a trace service is stored: the checked build's reports go to the
// debug output while none is.
bool TraceServiceHeld();
#endif

// The four wrappers. A host status comes back unchanged; a missing service
// gives 3400 (send event) or 1003 (the others).
int32_t ActionSendEvent(QoraData* data);  // event 18 for participant 1 on "D0"
int32_t ActionRegisterEvent(uint64_t participantId, uint32_t eventType);
int32_t ActionUnregisterEvent(uint64_t participantId, uint32_t eventType);

// Executes a primitive on the host, on domain "D0"; null records are passed
// on as they are.
int32_t ActionExecutePrimitive(uint64_t participantId, uint16_t primitiveId, uint8_t instance,
                               QoraData* request, QoraData* response);

}  // namespace kor

// Writes a trace line when the current trace level allows it:
//
//   KOR_TRACE(level, function)(format, arguments...);
//
// A suppressed line costs the one comparison, made when the line comes, so a
// level that a host call changed is the one tested; the format and its
// arguments are not evaluated. The line number is that of the macro call,
// which closes on the line where the statement begins: compilers number a
// macro call that spans several lines by different ones of its lines, so the
// format and arguments follow it, and KOR_TRACE_ARGUMENTS completes the call
// and the statement with them. `kSourceUnit` must name the calling unit's
// file, so that every line names it the same way on every platform and
// whatever the build directory.
#define KOR_TRACE(level, function)                                                     \
  do {                                                                                 \
    if (::kor::TraceLevel() >= (level)) [[unlikely]]                                   \
      ::kor::ActionWriteTrace((level), (function), kSourceUnit, __LINE__ KOR_TRACE_ARGUMENTS
#define KOR_TRACE_ARGUMENTS(...) , __VA_ARGS__); } while (0)
