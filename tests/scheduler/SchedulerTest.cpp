// Tests of the engine scheduler: fixed-rate periods, ordering, cancel, reschedule, clock jumps, stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync/Sync.h"
#include "platform/time/Time.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/ObjectCounters.h"
#include "server/engine/SchedulerTaskRegistry.h"
#include "tests/scheduler/TestClock.h"

namespace {

constexpr FILETIME kMs = kFileTimeTicksPerMs;
constexpr FILETIME kHour = 3600 * kFileTimeTicksPerSecond;

// What a callback saw, shared with the test.
struct RunLog {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<FILETIME> times;
  std::atomic<int> runs{0};

  void Add(int id, FILETIME at) {
    std::lock_guard<std::mutex> guard(mutex);
    order.push_back(id);
    times.push_back(at);
    ++runs;
  }
  std::vector<int> Order() {
    std::lock_guard<std::mutex> guard(mutex);
    return order;
  }
  std::vector<FILETIME> Times() {
    std::lock_guard<std::mutex> guard(mutex);
    return times;
  }
};

// A callback context: a closure called on every run.
struct Probe {
  std::function<void()> onRun;
  static void Callback(void* context) { static_cast<Probe*>(context)->onRun(); }
};

// An owner whose life the tests watch.
class TestOwner : public CUnknown {
 public:
  explicit TestOwner(std::atomic<bool>& destroyed) : destroyed_(destroyed) {}
  ~TestOwner() override { destroyed_ = true; }

 private:
  std::atomic<bool>& destroyed_;
};

// Sets an event when the test body ends, so that a callback blocked on it cannot keep a stopping
// scheduler waiting after an assertion ended the test early.
class SetOnExit {
 public:
  explicit SetOnExit(CEvent& event) : event_(event) {}
  ~SetOnExit() { event_.Set(); }

 private:
  CEvent& event_;
};

// A started scheduler that is stopped when it goes out of scope. Declared after everything its
// callbacks and its clock use, so that it stops before those go away, also when an assertion ends
// the test early.
class ScopedScheduler {
 public:
  explicit ScopedScheduler(DWORD threads, SchedulerClock clock = {}) {
    EXPECT_EQ(COPCScheduler::CreateScheduler(threads, scheduler_, std::move(clock)), S_OK);
  }
  ~ScopedScheduler() { COPCScheduler::DestroyScheduler(scheduler_); }
  COPCScheduler* operator->() const { return scheduler_.Get(); }
  COPCScheduler* Get() const { return scheduler_.Get(); }

  DWORD Schedule(Probe& probe, FILETIME due, DWORD period, IUnknown* owner = nullptr) {
    DWORD handle = 0;
    EXPECT_TRUE(scheduler_->ScheduleTask(&Probe::Callback, &probe, due, period, &handle, owner));
    EXPECT_NE(handle, 0u);
    return handle;
  }

 private:
  ComPtr<COPCScheduler> scheduler_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { tasksBefore_ = ObjectCount("SchedulerTask"); }
  void TearDown() override {
    EXPECT_EQ(ObjectCount("SchedulerTask"), tasksBefore_) << "tasks outlived their scheduler";
  }

  long tasksBefore_ = 0;
};

TEST_F(SchedulerTest, OneShotTaskWithZeroDueRunsOnceAndThenNoLongerExists) {
  RunLog log;
  Probe probe{[&] { log.Add(1, FileTimeNow()); }};
  ScopedScheduler scheduler(2);
  DWORD handle = scheduler.Schedule(probe, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return scheduler->GetCompletedCount() == 1; }));
  EXPECT_EQ(log.runs.load(), 1);
  EXPECT_FALSE(scheduler->CancelTask(handle));
  EXPECT_FALSE(scheduler->RescheduleTask(handle, 0, 100));
  // The worker frees the finished task just after counting it as completed, outside the lock.
  EXPECT_TRUE(WaitFor([&] { return ObjectCount("SchedulerTask") == tasksBefore_; }));
}

TEST_F(SchedulerTest, PeriodicTaskKeepsItsPhaseWhenARunOverrunsItsPeriod) {
  ManualClock clock;
  const FILETIME start = clock.Now();
  RunLog log;
  Probe probe{[&] {
    log.Add(log.runs.load(), clock.Now());
    if (log.runs.load() == 1) clock.Advance(150 * kMs);  // the first run takes 1.5 periods
  }};
  ScopedScheduler scheduler(1, clock.Function());
  DWORD handle = scheduler.Schedule(probe, start + 100 * kMs, 100);

  clock.Advance(100 * kMs);
  // The second run is due at start + 200 ms, already past at start + 250 ms: it runs at once, with
  // no further clock movement. A fixed-delay schedule would wait until start + 350 ms.
  ASSERT_TRUE(
      WaitFor([&] { return scheduler->GetCompletedCount() == 2 && scheduler->GetScheduledCount() == 1; }));
  std::vector<FILETIME> times = log.Times();
  EXPECT_EQ(times[0], start + 100 * kMs);
  EXPECT_EQ(times[1], start + 250 * kMs);
  FILETIME due = 0;
  ASSERT_TRUE(scheduler->GetTaskDueTime(handle, due));
  EXPECT_EQ(due, start + 300 * kMs);

  clock.Advance(50 * kMs);
  ASSERT_TRUE(
      WaitFor([&] { return scheduler->GetCompletedCount() == 3 && scheduler->GetScheduledCount() == 1; }));
  ASSERT_TRUE(scheduler->GetTaskDueTime(handle, due));
  EXPECT_EQ(due, start + 400 * kMs);
}

TEST_F(SchedulerTest, PeriodicTaskWithZeroDueRunsAtOnceThenOnePeriodAfterItWasScheduled) {
  ManualClock clock;
  const FILETIME start = clock.Now();
  RunLog log;
  Probe probe{[&] { log.Add(1, clock.Now()); }};
  ScopedScheduler scheduler(1, clock.Function());
  DWORD handle = scheduler.Schedule(probe, 0, 1000);
  ASSERT_TRUE(
      WaitFor([&] { return scheduler->GetCompletedCount() == 1 && scheduler->GetScheduledCount() == 1; }));
  FILETIME due = 0;
  ASSERT_TRUE(scheduler->GetTaskDueTime(handle, due));
  EXPECT_EQ(due, start + 1000 * kMs);
}

TEST_F(SchedulerTest, DueTasksWaitForBusyWorkersAndRunInQueueOrder) {
  ManualClock clock;
  CEvent release(true);
  std::atomic<bool> blockerRunning{false};
  Probe blocker{[&] {
    blockerRunning = true;
    release.Wait();
  }};
  RunLog log;
  std::vector<Probe> probes;
  probes.reserve(5);
  for (int i = 0; i < 5; ++i) probes.push_back(Probe{[&log, &clock, i] { log.Add(i, clock.Now()); }});
  ScopedScheduler scheduler(1, clock.Function());
  SetOnExit releaseOnExit(release);
  scheduler.Schedule(blocker, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return blockerRunning.load(); }));

  const FILETIME due = clock.Now() + 50 * kMs;
  for (auto& probe : probes) scheduler.Schedule(probe, due, 0);
  clock.Advance(50 * kMs);
  // The timer thread holds the first due task while it waits for the one worker; the rest stay queued.
  ASSERT_TRUE(
      WaitFor([&] { return scheduler->GetScheduledCount() == 4 && scheduler->GetRunningCount() == 2; }));
  EXPECT_EQ(log.runs.load(), 0);

  release.Set();
  ASSERT_TRUE(WaitFor([&] { return log.runs.load() == 5; }));
  EXPECT_EQ(log.Order(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(SchedulerTest, NoMoreCallbacksRunAtOnceThanThreadsAndATaskNeverOverlapsItself) {
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  std::atomic<int> periodicActive{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> runs{0};
  auto enter = [&] {
    int now = ++active;
    int seen = maxActive.load();
    while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
    }
  };
  Probe oneShot{[&] {
    enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --active;
    ++runs;
  }};
  // Period 1 ms, run 15 ms: every run overruns, so the task is always due again when it completes.
  Probe periodic{[&] {
    enter();
    if (++periodicActive > 1) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    --periodicActive;
    --active;
  }};
  ScopedScheduler scheduler(2);
  DWORD periodicHandle = scheduler.Schedule(periodic, 0, 1);
  for (int i = 0; i < 6; ++i) scheduler.Schedule(oneShot, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 6 && scheduler->GetCompletedCount() >= 10; }));
  EXPECT_TRUE(scheduler->CancelTask(periodicHandle));
  EXPECT_LE(maxActive.load(), 2);
  EXPECT_FALSE(overlapped.load());
}

TEST_F(SchedulerTest, CancelFromInsideTheTaskEndsItAfterThatRunAndReleasesTheOwner) {
  std::atomic<bool> ownerDestroyed{false};
  ComPtr<TestOwner> owner = MakeCom<TestOwner>(ownerDestroyed);
  struct Context {
    COPCScheduler* scheduler = nullptr;
    DWORD handle = 0;
    CEvent go{true};  // the test has dropped its own reference to the owner
    std::atomic<int> runs{0};
    std::atomic<bool> cancelResult{false};
    std::atomic<ULONG> ownerRefsDuringRun{0};
    TestOwner* owner = nullptr;
  } context;
  context.owner = owner.Get();
  auto callback = [](void* raw) {
    auto* c = static_cast<Context*>(raw);
    c->go.Wait();
    c->ownerRefsDuringRun = c->owner->RefCount();
    ++c->runs;
    c->cancelResult = c->scheduler->CancelTask(c->handle);
  };
  ScopedScheduler scheduler(2);
  SetOnExit goOnExit(context.go);
  context.scheduler = scheduler.Get();
  ASSERT_TRUE(scheduler->ScheduleTask(callback, &context, 0, 1, &context.handle, owner.Get()));
  owner = nullptr;  // the task's reference keeps it alive
  EXPECT_FALSE(ownerDestroyed.load());
  context.go.Set();

  ASSERT_TRUE(WaitFor([&] { return ownerDestroyed.load(); }));
  EXPECT_TRUE(context.cancelResult.load());
  EXPECT_EQ(context.ownerRefsDuringRun.load(), 2u) << "the task's reference and the run's own";
  // A 1 ms period would have run it again many times by now had the cancel not held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(context.runs.load(), 1);
  EXPECT_FALSE(scheduler->CancelTask(context.handle));
}

TEST_F(SchedulerTest, CancelOfAWaitingTaskRunsNothing) {
  std::atomic<bool> ownerDestroyed{false};
  std::atomic<int> runs{0};
  Probe probe{[&] { ++runs; }};
  ScopedScheduler scheduler(1);
  DWORD first = scheduler.Schedule(probe, FileTimeNow() + kHour, 0, MakeCom<TestOwner>(ownerDestroyed).Get());
  DWORD second = scheduler.Schedule(probe, FileTimeNow() + 2 * kHour, 0);
  EXPECT_EQ(scheduler->GetScheduledCount(), 2u);
  EXPECT_TRUE(scheduler->CancelTask(first));
  EXPECT_TRUE(ownerDestroyed.load());
  EXPECT_EQ(scheduler->GetScheduledCount(), 1u);
  EXPECT_FALSE(scheduler->CancelTask(first));
  // The timer was re-armed for the new first entry, which can be moved forward and then runs.
  EXPECT_TRUE(scheduler->RescheduleTask(second, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
}

TEST_F(SchedulerTest, RescheduleWhileRunningFailsButTheNewPeriodAppliesAfterTheRun) {
  ManualClock clock;
  const FILETIME start = clock.Now();
  CEvent release(true);
  std::atomic<bool> running{false};
  Probe probe{[&] {
    running = true;
    release.Wait();
  }};
  ScopedScheduler scheduler(1, clock.Function());
  SetOnExit releaseOnExit(release);
  DWORD handle = scheduler.Schedule(probe, 0, 1000);
  ASSERT_TRUE(WaitFor([&] { return running.load(); }));
  EXPECT_FALSE(scheduler->RescheduleTask(handle, 0, 5000));
  release.Set();
  ASSERT_TRUE(
      WaitFor([&] { return scheduler->GetCompletedCount() == 1 && scheduler->GetScheduledCount() == 1; }));
  FILETIME due = 0;
  ASSERT_TRUE(scheduler->GetTaskDueTime(handle, due));
  EXPECT_EQ(due, start + 5000 * kMs);

  // A waiting task moves to its new time.
  EXPECT_TRUE(scheduler->RescheduleTask(handle, start + 200 * kMs, 1000));
  ASSERT_TRUE(scheduler->GetTaskDueTime(handle, due));
  EXPECT_EQ(due, start + 200 * kMs);
  clock.Advance(200 * kMs);
  ASSERT_TRUE(WaitFor([&] { return scheduler->GetCompletedCount() == 2; }));
}

struct ClockJumpCase {
  const char* name;
  std::int64_t jumpMs;
};

class SchedulerClockJumpTest : public SchedulerTest, public ::testing::WithParamInterface<ClockJumpCase> {};

TEST_P(SchedulerClockJumpTest, MakesEveryWaitingTaskDueAtOnce) {
  ManualClock clock;
  const FILETIME start = clock.Now();
  RunLog log;
  Probe oneShot{[&] { log.Add(1, clock.Now()); }};
  Probe periodic{[&] { log.Add(2, clock.Now()); }};
  ScopedScheduler scheduler(1, clock.Function());
  scheduler.Schedule(oneShot, start + kHour, 0);
  DWORD periodicHandle = scheduler.Schedule(periodic, start + kHour, 3600 * 1000);
  // Let the timer thread settle into its slices before the clock moves.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(log.runs.load(), 0);

  const FILETIME jumped = start + static_cast<FILETIME>(GetParam().jumpMs * static_cast<std::int64_t>(kMs));
  clock.Set(jumped);
  ASSERT_TRUE(
      WaitFor([&] { return scheduler->GetCompletedCount() == 2 && scheduler->GetScheduledCount() == 1; }));
  EXPECT_EQ(log.Order(), (std::vector<int>{1, 2})) << "in their old order";
  // The periodic task goes on one period after the moment the jump was seen.
  FILETIME due = 0;
  ASSERT_TRUE(scheduler->GetTaskDueTime(periodicHandle, due));
  EXPECT_EQ(due, jumped + kHour);
}

INSTANTIATE_TEST_SUITE_P(Jumps, SchedulerClockJumpTest,
                         ::testing::Values(ClockJumpCase{"Back10Minutes", -10 * 60 * 1000},
                                           ClockJumpCase{"Forward10Seconds", 10 * 1000},
                                           ClockJumpCase{"Forward300Ms", 300}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SchedulerTest, StopWaitsForARunningCallbackAndDestroysWaitingTasksUnrun) {
  CEvent release(true);
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  Probe slow{[&] {
    started = true;
    release.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  }};
  std::atomic<int> waitingRuns{0};
  Probe waiting{[&] { ++waitingRuns; }};
  std::atomic<bool> ownerDestroyed{false};
  ScopedScheduler scheduler(1);
  SetOnExit releaseOnExit(release);
  scheduler.Schedule(slow, 0, 0);
  scheduler.Schedule(waiting, FileTimeNow() + kHour, 0, MakeCom<TestOwner>(ownerDestroyed).Get());
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));

  auto stopped = std::async(std::launch::async, [&] {
    scheduler->Stop();
    return finished.load();
  });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.Set();
  EXPECT_TRUE(stopped.get()) << "Stop returned before the callback completed";
  EXPECT_EQ(waitingRuns.load(), 0);
  EXPECT_TRUE(ownerDestroyed.load());
  EXPECT_EQ(scheduler->GetScheduledCount(), 0u);

  DWORD handle = 0;
  EXPECT_FALSE(scheduler->ScheduleTask(&Probe::Callback, &waiting, 0, 0, &handle, nullptr));
}

TEST_F(SchedulerTest, AHandleOfAnotherSchedulerIsNeitherMovedNorEnded) {
  std::atomic<int> runs{0};
  Probe probe{[&] { ++runs; }};
  ScopedScheduler other(1);
  ScopedScheduler scheduler(1);
  DWORD handle = other.Schedule(probe, FileTimeNow() + 100 * kMs, 0);
  EXPECT_FALSE(scheduler->CancelTask(handle));
  EXPECT_FALSE(scheduler->RescheduleTask(handle, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
}

TEST_F(SchedulerTest, HandlesSkipZeroWhenTheCounterWraps) {
  CSchedulerTaskRegistry::Instance().SetLastHandleForTest(0xFFFFFFFEu);
  Probe probe{[] {}};
  ScopedScheduler scheduler(1);
  DWORD last = scheduler.Schedule(probe, FileTimeNow() + kHour, 0);
  DWORD wrapped = scheduler.Schedule(probe, FileTimeNow() + kHour, 0);
  EXPECT_EQ(last, 0xFFFFFFFFu);
  EXPECT_NE(wrapped, 0u);
  EXPECT_NE(wrapped, last);
}

TEST_F(SchedulerTest, ZeroThreadsStillRunTasks) {
  ScopedScheduler scheduler(0);
  EXPECT_EQ(scheduler->ThreadCount(), 1u);
  std::atomic<int> runs{0};
  Probe probe{[&] { ++runs; }};
  scheduler.Schedule(probe, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
}

}  // namespace
