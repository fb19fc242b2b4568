// Events and semaphores over std::condition_variable.
#include "Sync.h"

namespace {
template <class Predicate>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint32_t timeoutMs,
             Predicate ready) {
  if (timeoutMs == INFINITE) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}
}  // namespace

void CEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    if (manualReset_) {
      signalled_ = true;
      ++generation_;
    } else if (waiters_ > releases_) {
      ++releases_;
    } else {
      signalled_ = true;
    }
  }
  cv_.notify_all();
}

void CEvent::Reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

bool CEvent::Wait(std::uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  if (signalled_) {
    if (!manualReset_) signalled_ = false;
    return true;
  }
  ++waiters_;
  bool released;
  if (manualReset_) {
    const std::uint64_t generation = generation_;
    released = WaitFor(cv_, lock, timeoutMs, [&] { return signalled_ || generation_ != generation; });
  } else {
    released = WaitFor(cv_, lock, timeoutMs, [this] { return releases_ > 0; });
    if (released) --releases_;
  }
  --waiters_;
  return released;
}

bool CEvent::IsSet() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

bool CSemaphore::Wait(std::uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  if (!WaitFor(cv_, lock, timeoutMs, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

bool CSemaphore::Release(long releaseCount, long* previousCount) {
  {
    std::lock_guard lock(mutex_);
    // Compared without forming count_ + releaseCount, which could overflow.
    if (releaseCount <= 0 || releaseCount > maximum_ - count_) return false;
    if (previousCount) *previousCount = count_;
    count_ += releaseCount;
  }
  // notify_all, not notify_one: this glibc's condition variable can lose a lone notify_one when a
  // waiter wakes spuriously at the same moment (glibc bug 25847), which left a worker asleep with
  // its mail waiting and, one by one, every worker of a pool taken.
  cv_.notify_all();
  return true;
}

long CSemaphore::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}
