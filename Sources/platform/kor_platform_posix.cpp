// POSIX implementation of the platform seam: a pthread mutex and the
// monotonic clock in nanoseconds.
#include "kor_platform.h"

#include <pthread.h>
#include <time.h>

#include <new>

static_assert(sizeof(pthread_mutex_t) <= sizeof(KorLock::os));
static_assert(alignof(pthread_mutex_t) <= 8);

static pthread_mutex_t* OsLock(KorLock* lock) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(lock->os));
}

void KorLockInit(KorLock* lock) {
  new (lock->os) pthread_mutex_t(PTHREAD_MUTEX_INITIALIZER);
  lock->holder.store(0, std::memory_order_relaxed);
}

bool KorLockAcquireExclusive(KorLock* lock) {
  const uintptr_t self = KorThreadId();
  if (lock->holder.load(std::memory_order_relaxed) == self) return false;
  pthread_mutex_lock(OsLock(lock));
  lock->holder.store(self, std::memory_order_relaxed);
  return true;
}

void KorLockReleaseExclusive(KorLock* lock) {
  lock->holder.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(OsLock(lock));
}

uintptr_t KorThreadId() { return uintptr_t(pthread_self()); }

int64_t KorPerfCounter() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t KorPerfFrequency() { return 1000000000; }
