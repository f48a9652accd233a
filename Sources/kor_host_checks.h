// The checked build's host checks: the module's side of the contract held
// against the host, reported as trace lines that start "Error: host:" (a
// breach) or "Warning: host:" (a hint). Only kor_nvapi_checked defines
// KOR_CHECKED_BUILD; in the module's own build every macro here expands to
// nothing, so the module compiles none of the checks.
//
// A check is one macro call at the step where the breach is seen, in a unit
// that defines kSourceUnit: its line names that unit and line, under the
// function the call names. After reporting, the module goes on exactly as it
// would without the check.
//
// Reports go through the module's trace writer, at level Error or Warning and
// subject to the trace level like every other line; while no trace service is
// held (before the first ActionCreate, after ActionDestroy) the same line goes
// to the platform's debug output. Every check may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kor_iface_cpp.h"

#ifdef KOR_CHECKED_BUILD

// Runs a check: KOR_HOST_CHECK(check, function)(arguments...) calls
// ::kor::host::<check>(function, unit, line, arguments...). The line is that
// of the macro call, which closes on the line where the statement begins (as
// KOR_TRACE's does, so that every compiler numbers it alike); the arguments
// that follow it complete the call.
#define KOR_HOST_CHECK(check, function) \
  ::kor::host::check((function), kSourceUnit, __LINE__ KOR_HOST_CHECK_ARGUMENTS
#define KOR_HOST_CHECK_ARGUMENTS(...) __VA_OPT__(, ) __VA_ARGS__)
// A statement of the checked build alone (arming a guard, noting a state).
#define KOR_HOST_CHECKED(...) __VA_ARGS__
// The bytes of a guard behind a buffer the module owns and a service writes.
#define KOR_HOST_GUARD_BYTES 64

namespace kor::host {

// Every report of the checked build: the texts, in one place.
// Each writes one line "KOR_NVAPI:[function@unit#line]<ms ms>: <text>".
void Report(int32_t level, const char* function, const char* unit, int32_t line,
            const char* format, ...)
#if defined(__MINGW32__) && !defined(__clang__)
    __attribute__((format(gnu_printf, 5, 6)));
#else
    __attribute__((format(printf, 5, 6)));
#endif

// --- The life of the action -------------------------------------------------

// Notes of the operations' entries and exits, which the checks below read.
void CreateEntered();    // noted only while no action exists
void CreateHoldsLock();  // the action exists from here
void CreateLeft();
void DestroyEntered();
void DestroyLeft(int32_t status);

// ActionCreate: a second one while the action exists.
void CreateAgain(const char* function, const char* unit, int32_t line);
// ActionDestroy: a second one, or one before any ActionCreate.
void DestroyAgain(const char* function, const char* unit, int32_t line);
// A request or event (`call` names it): before ActionCreate, after
// ActionDestroy, while ActionDestroy runs on another thread, or from another
// thread while ActionCreate has not yet taken the start-up lock.
void CallInLife(const char* function, const char* unit, int32_t line, const char* call);

// The host service start-up is inside, noted around each service call the
// module makes (start-up's calls alone count).
enum class Service : int32_t { kNone, kExecutePrimitive, kSendEvent, kRegisterEvent };
void EnterService(Service service, uint32_t number);  // number: primitive or event
void LeaveService();
// Before a request waits for the context's lock: while start-up holds it,
// the calling thread times its own wait and, after a second with start-up
// inside a host service, warns that a host which waits on this thread there
// deadlocks. Returns when start-up is done or the warning is written; the
// caller then waits as the module does.
void WaitForStartup(const char* function, const char* unit, int32_t line);

// --- Buffers the module owns --------------------------------------------------

// Fills the guard behind `length` bytes of `buffer` with the known pattern.
// REQUIRES: buffer holds length + KOR_HOST_GUARD_BYTES bytes.
void ArmGuard(uint8_t* buffer, size_t length);
// After the primitive: reports a write past the `length` bytes of `buffer`
// (how many bytes reached the guard).
void Overrun(const char* function, const char* unit, int32_t line, uint16_t primitiveId,
             const uint8_t* buffer, uint32_t length);
// A data length above the buffer length in a record the module handed out.
void DataLength(const char* function, const char* unit, int32_t line, uint16_t primitiveId,
                const QoraData& record);

// 910's list: names past the data length; a 1300 whose needed size is not
// above the buffer; a second 1300 after the buffer grew to the size asked.
void ListNames(const char* function, const char* unit, int32_t line, const QoraData& list);
void ListNeededSize(const char* function, const char* unit, int32_t line, uint32_t needed,
                    uint32_t bufferLength);
// `status`: the answer to the call made with the grown buffer.
void ListAgain(const char* function, const char* unit, int32_t line, int32_t status,
               uint32_t bufferLength);

// --- Events -------------------------------------------------------------------

// The module's registrations as it made them (enable 1 or 0).
void Registered(uint64_t participantId, uint32_t eventType, uint8_t enable);
// An event the module never registered, for that participant or at all.
void EventRegistered(const char* function, const char* unit, int32_t line,
                     uint64_t participantId, uint32_t eventType);
// Event 34's data: a 32-bit value.
void VerbosityData(const char* function, const char* unit, int32_t line, const QoraData& data);
// Event 44's value: 0 or 1.
void PowerSourceValue(const char* function, const char* unit, int32_t line, int32_t value);

}  // namespace kor::host

#else

#define KOR_HOST_CHECK(check, function) KOR_HOST_UNCHECKED
#define KOR_HOST_UNCHECKED(...) static_cast<void>(0)
#define KOR_HOST_CHECKED(...)
#define KOR_HOST_GUARD_BYTES 0

#endif
