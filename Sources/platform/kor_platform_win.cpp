// Windows implementation of the platform seam: a slim reader/writer lock,
// only ever taken exclusively, the performance counter and, in the checked
// build, the debugger output. Also the DLL entry routine, which does nothing
// of the module's own.
#include "platform/kor_platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <new>

static_assert(sizeof(SRWLOCK) <= sizeof(KorOsLock::storage));
static_assert(alignof(SRWLOCK) <= alignof(KorOsLock));

static SRWLOCK* SrwLock(KorOsLock* lock) {
  return std::launder(reinterpret_cast<SRWLOCK*>(lock->storage));
}

void KorOsLockInit(KorOsLock* lock) { InitializeSRWLock(new (lock->storage) SRWLOCK); }

void KorOsLockAcquire(KorOsLock* lock) { AcquireSRWLockExclusive(SrwLock(lock)); }

void KorOsLockRelease(KorOsLock* lock) { ReleaseSRWLockExclusive(SrwLock(lock)); }

uintptr_t KorThreadId() { return uintptr_t(GetCurrentThreadId()); }

void KorYield() { SwitchToThread(); }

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

#ifdef KOR_CHECKED_BUILD
void KorDebugOutput(const char* line) { OutputDebugStringA(line); }
#endif

// The loader calls it by name; nothing of the module's own happens here.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
