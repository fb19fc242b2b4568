// Events wake the right waiters; semaphores keep their maximum; critical sections re-enter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "platform/sync/Sync.h"

namespace {

using namespace std::chrono_literals;

// Waits up to a generous limit for a condition another thread makes true.
template <class Condition>
bool Eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Threads that each wait once on something and count their wake-ups.
class Waiters {
 public:
  template <class Wait>
  Waiters(int count, Wait wait) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, wait] {
        ++started_;
        if (wait()) ++woken_;
      });
    Eventually([&] { return started_ == count; });
  }
  ~Waiters() {
    for (auto& t : threads_) t.join();
  }
  int Woken() const { return woken_; }

 private:
  std::atomic<int> started_{0}, woken_{0};
  std::vector<std::thread> threads_;
};

constexpr std::uint32_t kLongWaitMs = 60'000;

TEST(SyncEvent, AutoResetReleasesOneWaiterPerSet) {
  CEvent event(false, false);
  Waiters waiters(3, [&] { return event.Wait(kLongWaitMs); });
  event.Set();
  ASSERT_TRUE(Eventually([&] { return waiters.Woken() == 1; }));
  EXPECT_FALSE(event.IsSet()) << "the released waiter must clear the event";
  std::this_thread::sleep_for(50ms);  // room for a wrongly released second waiter to show up
  EXPECT_EQ(waiters.Woken(), 1);
  event.Set();
  ASSERT_TRUE(Eventually([&] { return waiters.Woken() == 2; }));
  event.Set();
  ASSERT_TRUE(Eventually([&] { return waiters.Woken() == 3; }));
}

// Win32 releases waiting threads at the moment of SetEvent: two Sets with two threads waiting
// release both, and a Reset right after a Set of a manual-reset event takes nothing back. CEvent
// keeps only a flag, which the released threads must still find set when they run, so both cases
// lose wake-ups; fixing it needs a count of waiters and granted releases (auto-reset) and a
// generation count (manual-reset) in CEvent. Enable these once CEvent holds them.
TEST(SyncEvent, AutoResetSetsWhileThreadsWaitAreNeverLost) {
  CEvent event(false, false);
  Waiters waiters(2, [&] { return event.Wait(kLongWaitMs); });
  std::this_thread::sleep_for(100ms);  // let both threads block in Wait
  event.Set();
  event.Set();
  EXPECT_TRUE(Eventually([&] { return waiters.Woken() == 2; }));
  event.Set();  // let a stuck waiter go so that the test ends
}

TEST(SyncEvent, ManualResetRightAfterSetStillReleasesTheWaiters) {
  CEvent event(true, false);
  Waiters waiters(3, [&] { return event.Wait(kLongWaitMs); });
  std::this_thread::sleep_for(100ms);  // let the threads block in Wait
  event.Set();
  event.Reset();
  EXPECT_TRUE(Eventually([&] { return waiters.Woken() == 3; }));
  event.Set();  // let stuck waiters go so that the test ends
}

TEST(SyncEvent, AutoResetStaysSetUntilOneWaitTakesIt) {
  CEvent event(false, true);
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
  EXPECT_FALSE(event.Wait(20));  // times out
  event.Set();
  event.Set();  // a second Set before any wait adds nothing
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
}

TEST(SyncEvent, ManualResetReleasesAllWaitersAndStaysSet) {
  CEvent event(true, false);
  Waiters waiters(3, [&] { return event.Wait(kLongWaitMs); });
  event.Set();
  ASSERT_TRUE(Eventually([&] { return waiters.Woken() == 3; }));
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(SyncSemaphore, RefusesToPassItsMaximum) {
  CSemaphore semaphore(1, 2);
  long previous = -1;
  EXPECT_TRUE(semaphore.Release(1, &previous));
  EXPECT_EQ(previous, 1);
  previous = -1;
  EXPECT_FALSE(semaphore.Release(1, &previous));
  EXPECT_EQ(previous, -1);
  EXPECT_EQ(semaphore.Count(), 2);
  EXPECT_FALSE(semaphore.Release(0));
  EXPECT_FALSE(semaphore.Release(-1));
  EXPECT_FALSE(semaphore.Release(LONG_MAX)) << "a huge release must not wrap around the maximum";
  EXPECT_EQ(semaphore.Count(), 2);
}

TEST(SyncSemaphore, WaitTakesUnitsAndTimesOutWhenNoneAreLeft) {
  CSemaphore semaphore(2, 5);
  EXPECT_TRUE(semaphore.Wait(0));
  EXPECT_TRUE(semaphore.Wait(0));
  EXPECT_FALSE(semaphore.Wait(0));
  EXPECT_FALSE(semaphore.Wait(20));
  EXPECT_EQ(semaphore.Count(), 0);
  long previous = -1;
  EXPECT_TRUE(semaphore.Release(5, &previous));
  EXPECT_EQ(previous, 0);
}

TEST(SyncSemaphore, ReleaseWakesAsManyWaitersAsUnits) {
  CSemaphore semaphore(0, 3);
  Waiters waiters(3, [&] { return semaphore.Wait(kLongWaitMs); });
  ASSERT_TRUE(semaphore.Release(2));
  ASSERT_TRUE(Eventually([&] { return waiters.Woken() == 2; }));
  EXPECT_EQ(semaphore.Count(), 0);
  ASSERT_TRUE(semaphore.Release(1));
  ASSERT_TRUE(Eventually([&] { return waiters.Woken() == 3; }));
}

TEST(SyncCriticalSection, OwnerReentersWhileOthersWait) {
  CCriticalSection section;
  section.Enter();
  {
    CCriticalSectionLock again(section);
    bool otherGotIn = true;
    std::thread([&] {
      otherGotIn = section.TryEnter();
      if (otherGotIn) section.Leave();
    }).join();
    EXPECT_FALSE(otherGotIn);
  }
  section.Leave();
  bool otherGotIn = false;
  std::thread([&] {
    otherGotIn = section.TryEnter();
    if (otherGotIn) section.Leave();
  }).join();
  EXPECT_TRUE(otherGotIn);
}

}  // namespace
