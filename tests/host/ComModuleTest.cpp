// The module's lock count and the idle-shutdown monitor, with a short idle timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/app/ComModule.h"

namespace {

using namespace std::chrono_literals;

// Records what the monitor did, in order.
struct MonitorLog {
  std::mutex mutex;
  std::vector<std::string> events;
  // Set only after "quit" has been added, so a test whose Wait succeeded finds the complete list
  // in Events.
  CEvent quit{true, false};
  void Add(const std::string& event) {
    // The callbacks run while the test thread waits or reads, so both sides take the mutex.
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
};

TEST(ComModule, ConstantsAreTheServersOwn) {
  // The other tests pass their own timeout; the process tests count on these two, 5000 ms and 1000
  // ms making the roughly six seconds to the server's end.
  EXPECT_EQ(CComModule::IdleShutdownTimeout, 5000u);
  EXPECT_EQ(CComModule::ShutdownPause, 1000u);
}

TEST(ComModule, ServerThatWasNeverLockedEndsAfterTheIdleTime) {
  // No Lock or Unlock follows, so the countdown has to begin with the monitor itself.
  CComModule module(50);
  MonitorLog log;
  ASSERT_EQ(module.StartMonitor([&] { log.Add("suspend"); },
                                [&] {
                                  log.Add("quit");
                                  log.quit.Set();
                                }),
            S_OK);
  ASSERT_TRUE(log.quit.Wait(30000));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"suspend", "quit"}));
  // The callbacks refer to log, which is declared after module and so destroyed before it; the
  // monitor has to stop first.
  module.StopMonitor();
}

TEST(ComModule, ClientArrivingSoonAfterTheStartKeepsTheServer) {
  CComModule module(3000);
  MonitorLog log;
  ASSERT_EQ(module.StartMonitor([&] { log.Add("suspend"); },
                                [&] {
                                  log.Add("quit");
                                  log.quit.Set();
                                }),
            S_OK);
  module.Lock();
  // The wait outlasts the 3000 ms timeout, so a countdown that ignored the lock would have
  // suspended by then; the empty list rules that out even if no quit followed.
  EXPECT_FALSE(log.quit.Wait(4000));
  EXPECT_TRUE(log.Events().empty());
  module.Unlock();
  ASSERT_TRUE(log.quit.Wait(30000));
  module.StopMonitor();
}

TEST(ComModule, LastUnlockSuspendsThenQuits) {
  CComModule module(100);
  MonitorLog log;
  ASSERT_EQ(module.StartMonitor([&] { log.Add("suspend"); },
                                [&] {
                                  log.Add("quit");
                                  log.quit.Set();
                                }),
            S_OK);
  EXPECT_EQ(module.Lock(), 1);
  EXPECT_EQ(module.Lock(), 2);
  EXPECT_EQ(module.Unlock(), 1);
  EXPECT_EQ(module.Unlock(), 0);
  ASSERT_TRUE(log.quit.Wait(30000));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"suspend", "quit"}));
  module.StopMonitor();
}

TEST(ComModule, ClientArrivingWhileSuspendingKeepsTheServerUntilItLeaves) {
  CComModule module(100);
  MonitorLog log;
  std::atomic<int> suspensions{0};
  ASSERT_EQ(module.StartMonitor(
                [&] {
                  log.Add("suspend");
                  // The first time, a client takes a lock just as the class objects go.
                  if (suspensions++ == 0) module.Lock();
                },
                [&] {
                  log.Add("quit");
                  log.quit.Set();
                }),
            S_OK);
  module.Lock();
  module.Unlock();
  // The monitor suspends, finds the new lock and goes back to waiting instead of quitting.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (suspensions.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(suspensions.load(), 1);
  // The counter rises before the callback takes its lock, so the lock count is read only after
  // this wait, which also spans five timeouts of 100 ms.
  EXPECT_FALSE(log.quit.Wait(500));
  EXPECT_EQ(module.GetLockCount(), 1);
  module.Unlock();
  ASSERT_TRUE(log.quit.Wait(30000));
  // The second suspension comes after the count is back at 0; the suspension counter is no longer
  // 0 then, so the callback takes no lock and the quit follows.
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"suspend", "suspend", "quit"}));
  module.StopMonitor();
}

TEST(ComModule, ClientReturningDuringTheCountdownKeepsTheServer) {
  CComModule module(3000);
  MonitorLog log;
  ASSERT_EQ(module.StartMonitor([&] { log.Add("suspend"); },
                                [&] {
                                  log.Add("quit");
                                  log.quit.Set();
                                }),
            S_OK);
  module.Lock();
  module.Unlock();
  // The client is back 500 ms into the 3000 ms countdown; the wait after the lock reaches to about
  // 4000 ms.
  std::this_thread::sleep_for(500ms);
  module.Lock();
  EXPECT_FALSE(log.quit.Wait(3500));  // the countdown ran out while held: nothing happens
  module.Unlock();
  ASSERT_TRUE(log.quit.Wait(30000));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"suspend", "quit"}));
  module.StopMonitor();
}

}  // namespace
