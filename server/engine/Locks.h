// CReadLock and CWriteLock: exclusive scope guards over a critical section that count acquisitions.
#pragma once
#include <atomic>

#include "platform/sync/Sync.h"

struct LockCounters {
  static std::atomic<unsigned long> readLocks;
  static std::atomic<unsigned long> writeLocks;
};

class CReadLock {
 public:
  explicit CReadLock(CCriticalSection& cs) : cs_(cs) {
    cs_.Enter();
    LockCounters::readLocks.fetch_add(1, std::memory_order_relaxed);
  }
  ~CReadLock() { cs_.Leave(); }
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
  }
  ~CWriteLock() { cs_.Leave(); }
  CWriteLock(const CWriteLock&) = delete;
  CWriteLock& operator=(const CWriteLock&) = delete;

 private:
  CCriticalSection& cs_;
};
