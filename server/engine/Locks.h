// CReadLock and CWriteLock: exclusive scope guards over a critical section that count acquisitions.
#pragma once
#include <atomic>

#include "platform/sync/Sync.h"

// Guards ever taken, and guards held now (the "CReadLock" and "CWriteLock" counters).
struct LockCounters {
  // Totals only grow, while the held counts below rise and fall with the guards.
  static std::atomic<unsigned long> readLocks;
  static std::atomic<unsigned long> writeLocks;
  static std::atomic<long> readLocksHeld;
  static std::atomic<long> writeLocksHeld;
};

// Enters the section just as CWriteLock does, so two readers of one section exclude each other;
// only the counters differ.
class CReadLock {
 public:
  explicit CReadLock(CCriticalSection& cs) : cs_(cs) {
    cs_.Enter();
    // Counted after entering, so a thread still waiting is not included. Relaxed order is enough
    // because the section, not the counter, protects the data.
    LockCounters::readLocks.fetch_add(1, std::memory_order_relaxed);
    LockCounters::readLocksHeld.fetch_add(1, std::memory_order_relaxed);
  }
  ~CReadLock() {
    // Taken off before leaving, so the next owner is not counted while this guard still is.
    LockCounters::readLocksHeld.fetch_sub(1, std::memory_order_relaxed);
    cs_.Leave();
  }
  CReadLock(const CReadLock&) = delete;
  CReadLock& operator=(const CReadLock&) = delete;

 private:
  CCriticalSection& cs_;
};

class CWriteLock {
 public:
  explicit CWriteLock(CCriticalSection& cs) : cs_(cs) {
    cs_.Enter();
    LockCounters::writeLocks.fetch_add(1, std::memory_order_relaxed);
    LockCounters::writeLocksHeld.fetch_add(1, std::memory_order_relaxed);
  }
  ~CWriteLock() {
    LockCounters::writeLocksHeld.fetch_sub(1, std::memory_order_relaxed);
    cs_.Leave();
  }
  CWriteLock(const CWriteLock&) = delete;
  CWriteLock& operator=(const CWriteLock&) = delete;

 private:
  // Held by reference, so the section must outlive the guard.
  CCriticalSection& cs_;
};
