// The context record's lock: exclusive and not re-entrant. It remembers its
// holder, so that a thread calling back into the module from inside one of
// the module's own host calls (made while it holds the lock) is refused
// instead of deadlocking on itself.
//
// Threading: any thread may call these at any time; a thread may only release
// what it holds.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kor_platform.h"

struct KorLock {
  KorOsLock os;
  std::atomic<uintptr_t> holder;  // KorThreadId() of the holder, or 0
};

// Once, before first use; the lock then lives as long as its memory.
void KorLockInit(KorLock* lock);

// Takes the lock, waiting while another thread holds it. Returns false,
// without taking it, when the calling thread holds it already.
bool KorLockAcquireExclusive(KorLock* lock);

// REQUIRES: the calling thread holds the lock.
void KorLockReleaseExclusive(KorLock* lock);

// Whether the calling thread holds the lock. Exact for the calling thread:
// only it can store its own id there.
bool KorLockHeldByCaller(const KorLock* lock);
