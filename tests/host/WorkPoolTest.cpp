// Ordered strands of the host's worker pool.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "server/host/CWorkPool.h"

namespace {

using namespace std::chrono_literals;

// Posts tasks to a worker pool under string keys and checks that tasks with the same key run in
// posting order, while a blocked key leaves another free to run. The tasks report back through
// vectors under a mutex or through promises, and each test ends by shutting the pool down.
TEST(WorkPool, TasksOfOneStrandRunInPostingOrderWhileStrandsInterleave) {
  CWorkPool pool(2, 8);
  std::mutex mutex;
  std::vector<int> first, second;
  for (int i = 0; i < 500; ++i) {
    pool.Post("client-a\n/obj/1", [&, i] {
      std::lock_guard lock(mutex);
      first.push_back(i);
    });
    pool.Post("client-b\n/obj/1", [&, i] {
      std::lock_guard lock(mutex);
      second.push_back(i);
    });
  }
  pool.Shutdown();  // runs everything queued
  ASSERT_EQ(first.size(), 500u);
  ASSERT_EQ(second.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(first[i], i);
    EXPECT_EQ(second[i], i);
  }
}

TEST(WorkPool, BlockedCallHoldsUpOnlyItsOwnStrand) {
  CWorkPool pool(1, 8);  // one thread to begin with: the pool must grow
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> otherRan, queuedRan;
  pool.Post("slow", [released] { released.wait(); });
  pool.Post("slow", [&queuedRan] { queuedRan.set_value(); });
  pool.Post("other", [&otherRan] { otherRan.set_value(); });
  EXPECT_EQ(otherRan.get_future().wait_for(30s), std::future_status::ready);
  // A promise hands out its future only once, so it is kept here for both waits below.
  auto queued = queuedRan.get_future();
  EXPECT_EQ(queued.wait_for(200ms), std::future_status::timeout);  // behind the blocked call
  // This must come before Shutdown, which runs what is queued and could not get past the blocked
  // task.
  release.set_value();
  EXPECT_EQ(queued.wait_for(30s), std::future_status::ready);
  pool.Shutdown();
  EXPECT_FALSE(pool.Post("late", [] {}));
}

}  // namespace
