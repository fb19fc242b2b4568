// The scheduler timer: sleeps until the armed due time and reports clock jumps.
#include "server/engine/SchedulerTimer.h"

#include <algorithm>
#include <chrono>

#include "platform/sync/Sync.h"
#include "platform/time/Time.h"

// Lets one thread sleep until an armed due time while it watches the clock for jumps. Arm and
// Disarm change the shared state under mutex_, bump generation_ and wake the waiter, so that
// WaitOnce works out its sleep afresh. Wait cuts long waits into slices and compares the clock
// readings around them; lastSliceEnd_ carries the latest reading into the next call.
void CSchedulerTimer::Arm(FILETIME due) {
  std::lock_guard<std::mutex> guard(mutex_);
  armed_ = true;
  due_ = due;
  ++generation_;
  changed_.notify_all();
}

void CSchedulerTimer::Disarm() {
  std::lock_guard<std::mutex> guard(mutex_);
  armed_ = false;
  ++generation_;
  changed_.notify_all();
}

CSchedulerTimer::WaitResult CSchedulerTimer::WaitOnce(std::uint32_t limitMs) {
  using namespace std::chrono;
  // The limit is real elapsed time; the due time is judged by the scheduler's clock.
  const auto deadline = steady_clock::now() + milliseconds(limitMs);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    FILETIME now = clock_();
    if (armed_ && due_ <= now) {
      // Firing uses up the arming, so another run needs a new Arm.
      armed_ = false;
      return WaitResult::Fired;
    }
    const auto steadyNow = steady_clock::now();
    if (steadyNow >= deadline) return WaitResult::TimedOut;
    auto wait = duration_cast<microseconds>(deadline - steadyNow);
    // Ticks are 100 ns, ten to a microsecond. Rounding up turns 1 remaining tick into 1
    // microsecond; rounding down would give 0 and spin.
    if (armed_) wait = std::min(wait, microseconds((due_ - now + 9) / 10));
    const std::uint64_t generation = generation_;
    changed_.wait_for(lock, wait, [&] { return generation_ != generation; });
  }
}

CSchedulerTimer::WaitResult CSchedulerTimer::Wait(std::uint32_t limitMs) {
  FILETIME now = clock_();
  if (lastSliceEnd_ != 0 &&
      (now < lastSliceEnd_ || now > lastSliceEnd_ + FILETIME{kMaxGapMs} * kFileTimeTicksPerMs)) {
    lastSliceEnd_ = now;
    return WaitResult::ClockJump;
  }
  const bool unlimited = limitMs == INFINITE;
  FILETIME before = now;
  // A limit of 250 runs two slices of 100, then leaves 50 for the final WaitOnce.
  while (unlimited || limitMs > kSliceMs) {
    WaitResult result = WaitOnce(kSliceMs);
    FILETIME after = clock_();
    lastSliceEnd_ = after;
    if (after < before) return WaitResult::ClockJump;
    // Tested before the tolerance, so a forward jump that reaches the due time reports Fired.
    if (result == WaitResult::Fired) return result;
    if (after > before + FILETIME{kSliceToleranceMs} * kFileTimeTicksPerMs) return WaitResult::ClockJump;
    before = after;
    if (!unlimited) limitMs -= kSliceMs;
  }
  return WaitOnce(limitMs);
}
