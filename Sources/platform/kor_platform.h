// The module's only seam to the operating system: one exclusive lock and the
// high-resolution performance counter. kor_platform_win.cpp implements it on
// the Windows APIs, kor_platform_posix.cpp on POSIX; no other unit of the
// module includes an OS header.
//
// Threading: every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

// An exclusive, non-re-entrant lock. It needs initialising and no destruction.
// It remembers its holder so that a thread that already holds it is refused
// instead of deadlocking on itself.
struct KorLock {
  alignas(8) unsigned char os[64];  // the OS lock object, opaque here
  std::atomic<uintptr_t> holder;    // KorThreadId() of the holder, or 0
};

void KorLockInit(KorLock* lock);

// Takes the lock exclusively, waiting while another thread holds it. Returns
// false, without taking it, when the calling thread holds it already.
bool KorLockAcquireExclusive(KorLock* lock);

// REQUIRES: the calling thread holds the lock.
void KorLockReleaseExclusive(KorLock* lock);

// The performance counter: a monotonic count and its counts per second.
int64_t KorPerfCounter();
int64_t KorPerfFrequency();

// A non-zero number that identifies the calling thread while it runs.
uintptr_t KorThreadId();
