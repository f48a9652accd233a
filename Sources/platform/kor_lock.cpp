/*
 * Pairs the OS lock with a holder id that is tested before any waiting.
 */
#include "platform/kor_lock.h"

void KorLockInit(KorLock* lock) {
  KorOsLockInit(&lock->os);
  lock->holder.store(0, std::memory_order_relaxed);
}

bool KorLockHeldByCaller(const KorLock* lock) {
  return lock->holder.load(std::memory_order_relaxed) == KorThreadId();
}

bool KorLockAcquireExclusive(KorLock* lock) {
  if (KorLockHeldByCaller(lock)) return false;
  KorOsLockAcquire(&lock->os);
  lock->holder.store(KorThreadId(), std::memory_order_relaxed);
  return true;
}

void KorLockReleaseExclusive(KorLock* lock) {
  // Cleared before the unlock; a later store could erase the next holder's id.
  lock->holder.store(0, std::memory_order_relaxed);
  KorOsLockRelease(&lock->os);
}
