// The module's only seam to the operating system: a raw exclusive lock, the
// calling thread's id, giving up the processor, the high-resolution
// performance counter and, in the checked build, the debug output.
// kor_platform_win.cpp implements it on the Windows APIs, kor_platform_posix.cpp
// on POSIX; no other unit of the module includes an OS header. What the module
// builds on these primitives (kor_lock.h) is written once, for every port.
//
// Threading: every function may be called from any thread.
#pragma once

#include <cstdint>

// The OS lock object, opaque here. It needs initialising and no destruction.
struct KorOsLock {
  alignas(8) unsigned char storage[64];
};

void KorOsLockInit(KorOsLock* lock);
void KorOsLockAcquire(KorOsLock* lock);  // exclusive; waits while another thread holds it
void KorOsLockRelease(KorOsLock* lock);  // REQUIRES: the calling thread holds it

// A non-zero number that identifies the calling thread while it runs.
uintptr_t KorThreadId();

// Lets another ready thread run before the calling one goes on.
void KorYield();

// The performance counter: a monotonic count and its counts per second.
int64_t KorPerfCounter();
int64_t KorPerfFrequency();

#ifdef KOR_CHECKED_BUILD
// Writes one text line where a debugger or console shows it: the debugger
// output on Windows, standard error elsewhere.
void KorDebugOutput(const char* line);
#endif
