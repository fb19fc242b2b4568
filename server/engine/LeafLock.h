// CLeafLock: a non-recursive lock of four bytes for the leaf locks of objects that exist by the
// hundred thousand (a tag's name and request locks).
#pragma once
#include <atomic>
#include <cstdint>

// A leaf lock is never held while another lock is taken, and is held for a few instructions, so
// it needs neither recursion nor fairness: what it needs is to be small. std::mutex takes 40 bytes;
// this one takes 4 and sleeps in the kernel (through std::atomic's wait) only when contended.
// BasicLockable, so std::lock_guard works with it.
class CLeafLock {
 public:
  CLeafLock() = default;
  CLeafLock(const CLeafLock&) = delete;
  CLeafLock& operator=(const CLeafLock&) = delete;

  void lock() {
    std::uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) return;
    // Contended: mark the lock as having sleepers, and sleep until it is handed back.
    if (expected != kContended) expected = state_.exchange(kContended, std::memory_order_acquire);
    while (expected != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      expected = state_.exchange(kContended, std::memory_order_acquire);
    }
  }
  bool try_lock() {
    std::uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;       // held, nobody waits
  static constexpr std::uint32_t kContended = 2;  // held, someone may wait
  std::atomic<std::uint32_t> state_{kFree};
};
