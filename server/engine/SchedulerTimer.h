// CSchedulerTimer: the timer a scheduler's timer thread sleeps on, with the scheduler's clock-jump checks.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/com/Types.h"

// The clock of a scheduler: UTC now as a FILETIME. Injectable so that tests can move time.
using SchedulerClock = std::function<FILETIME()>;

// One thread waits; any thread arms or disarms. Arming or disarming wakes the waiter, which then
// recomputes how long to sleep, so the waiter sleeps exactly until the first due time.
class CSchedulerTimer {
 public:
  enum class WaitResult { Fired, TimedOut, ClockJump };

  static constexpr std::uint32_t kSliceMs = 100;
  // A slice that took longer than this by the clock means the clock was set forward.
  static constexpr std::uint32_t kSliceToleranceMs = kSliceMs + 100;
  // Time between two waits beyond which the clock is taken to have jumped.
  static constexpr std::uint32_t kMaxGapMs = 5000;

  explicit CSchedulerTimer(SchedulerClock clock) : clock_(std::move(clock)) {}

  // Fires once the clock reaches due (at once when due is in the past, so 0 means now).
  void Arm(FILETIME due);
  void Disarm();

  // Waits up to limitMs (INFINITE: no limit) in slices, watching the clock between them. Only the
  // timer thread calls this.
  WaitResult Wait(std::uint32_t limitMs);

 private:
  // One wait of at most limitMs: returns Fired as soon as the armed time is reached.
  WaitResult WaitOnce(std::uint32_t limitMs);

  const SchedulerClock clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  FILETIME due_ = 0;
  std::uint64_t generation_ = 0;  // bumped by every Arm and Disarm
  FILETIME lastSliceEnd_ = 0;     // the clock at the end of the last slice; 0 before the first
};
