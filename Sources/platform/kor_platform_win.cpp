// Windows implementation of the platform seam: a slim reader/writer lock,
// only ever taken exclusively, and the performance counter. Also the DLL
// entry routine, which does nothing of the module's own.
#include "kor_platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <new>

static_assert(sizeof(SRWLOCK) <= sizeof(KorLock::os));

static SRWLOCK* OsLock(KorLock* lock) {
  return std::launder(reinterpret_cast<SRWLOCK*>(lock->os));
}

void KorLockInit(KorLock* lock) {
  InitializeSRWLock(new (lock->os) SRWLOCK);
  lock->holder.store(0, std::memory_order_relaxed);
}

bool KorLockAcquireExclusive(KorLock* lock) {
  const uintptr_t self = KorThreadId();
  if (lock->holder.load(std::memory_order_relaxed) == self) return false;
  AcquireSRWLockExclusive(OsLock(lock));
  lock->holder.store(self, std::memory_order_relaxed);
  return true;
}

void KorLockReleaseExclusive(KorLock* lock) {
  lock->holder.store(0, std::memory_order_relaxed);
  ReleaseSRWLockExclusive(OsLock(lock));
}

uintptr_t KorThreadId() { return uintptr_t(GetCurrentThreadId()); }

int64_t KorPerfCounter() {
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  return count.QuadPart;
}

int64_t KorPerfFrequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
