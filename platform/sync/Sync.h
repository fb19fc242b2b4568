// Win32-style synchronisation: re-entrant critical sections, events and counting semaphores.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr std::uint32_t INFINITE = 0xFFFFFFFF;

// Re-entrant for the owning thread, like a Win32 critical section.
class CCriticalSection {
 public:
  void Enter() { mutex_.lock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  void Leave() { mutex_.unlock(); }
  // BasicLockable, so std::lock_guard and std::unique_lock work too.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex mutex_;
};

// Scope guard over a critical section.
class CCriticalSectionLock {
 public:
  explicit CCriticalSectionLock(CCriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~CCriticalSectionLock() { cs_.Leave(); }
  CCriticalSectionLock(const CCriticalSectionLock&) = delete;
  CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

 private:
  CCriticalSection& cs_;
};

// Manual-reset events stay signalled until Reset; auto-reset events release one waiter and clear.
class CEvent {
 public:
  explicit CEvent(bool manualReset = false, bool initialState = false)
      : manualReset_(manualReset), signalled_(initialState) {}
  void Set();
  void Reset();
  // True when signalled within timeoutMs (INFINITE waits for ever).
  bool Wait(std::uint32_t timeoutMs = INFINITE);
  bool IsSet() const;

 private:
  const bool manualReset_;
  bool signalled_;
  // A Set is never lost to a waiter that has not run yet: auto-reset events hand out one release
  // per Set while threads wait, manual-reset events release every thread waiting at the Set even
  // when Reset follows at once.
  long waiters_ = 0;
  long releases_ = 0;
  std::uint64_t generation_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
};

// Counting semaphore with a maximum count, like CreateSemaphore.
class CSemaphore {
 public:
  CSemaphore(long initialCount, long maximumCount) : count_(initialCount), maximum_(maximumCount) {}
  // Takes one unit; true when one was had within timeoutMs.
  bool Wait(std::uint32_t timeoutMs = INFINITE);
  // Gives back releaseCount units; false (and nothing changes) when that would pass the maximum.
  bool Release(long releaseCount = 1, long* previousCount = nullptr);
  long Count() const;
  long Maximum() const { return maximum_; }

 private:
  long count_;
  const long maximum_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
};
