// POSIX implementation of the platform seam: a pthread mutex, sched_yield,
// the monotonic clock in nanoseconds and standard error.
#include "platform/kor_platform.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <new>

// The mutex is built inside storage, so a larger one would overrun it.
static_assert(sizeof(pthread_mutex_t) <= sizeof(KorOsLock::storage));
static_assert(alignof(pthread_mutex_t) <= alignof(KorOsLock));

static pthread_mutex_t* Mutex(KorOsLock* lock) {
  // KorOsLockInit creates a mutex in these bytes; launder yields a pointer to that object.
  return std::launder(reinterpret_cast<pthread_mutex_t*>(lock->storage));
}

void KorOsLockInit(KorOsLock* lock) { new (lock->storage) pthread_mutex_t(PTHREAD_MUTEX_INITIALIZER); }

void KorOsLockAcquire(KorOsLock* lock) { pthread_mutex_lock(Mutex(lock)); }

void KorOsLockRelease(KorOsLock* lock) { pthread_mutex_unlock(Mutex(lock)); }

uintptr_t KorThreadId() { return uintptr_t(pthread_self()); }

void KorYield() { sched_yield(); }

int64_t KorPerfCounter() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before multiplying, so a 32-bit tv_sec cannot overflow: 2 s and 5 ns give 2000000005.
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t KorPerfFrequency() { return 1000000000; }

#ifdef KOR_CHECKED_BUILD
void KorDebugOutput(const char* line) { std::fputs(line, stderr); }
#endif
