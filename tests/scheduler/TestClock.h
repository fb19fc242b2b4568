// Test support for timed work: a clock that stands still until the test moves it, and a wait on
// the real clock that is generous enough for a loaded machine.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/time/Time.h"
#include "server/engine/COPCScheduler.h"

// Standing still, it lets periodic work run only when the test asks for it, and no real delay can
// look like a clock jump.
class ManualClock {
 public:
  ManualClock() : now_(FileTimeNow()) {}
  FILETIME Now() const { return now_.load(); }
  void Advance(FILETIME ticks) { now_.fetch_add(ticks); }
  void Set(FILETIME value) { now_.store(value); }
  SchedulerClock Function() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<FILETIME> now_;
};

// Polls until condition holds; false after limit. Tests never depend on how fast the machine is.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
