// The sink line on a private bus: calls reach a client's sink in order, and a client that never
// answers fills only its own bounded queue.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "server/engine/EngineCounters.h"
#include "server/host/CSinkLine.h"
#include "server/mgmt/CounterTable.h"
#include "tests/host/PrivateBus.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kInterface = "com.dalmoret.Test.Sink";
constexpr const char* kPath = "/test/sink";

// A client whose sink object records the numbers it is called with, served on its own thread.
class LiveClient {
 public:
  LiveClient()
      : connection_(sdbus::createSessionBusConnection()), object_(sdbus::createObject(*connection_, kPath)) {
    object_->registerMethod("Note").onInterface(kInterface).implementedAs([this](uint32_t number) {
      std::lock_guard lock(mutex_);
      numbers_.push_back(number);
      arrived_.notify_all();
      return int32_t{0};
    });
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~LiveClient() { connection_->leaveEventLoop(); }
  std::string Name() const { return connection_->getUniqueName(); }
  std::vector<uint32_t> WaitForCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 60s, [&] { return numbers_.size() >= count; });
    return numbers_;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<uint32_t> numbers_;
};

TEST(SinkLineTest, AStuckClientLosesItsOwnCallsWhileAnotherGetsAllInOrder) {
  CPrivateBus bus;
  std::string error;
  ASSERT_TRUE(bus.Start(error)) << error;
  // Connected but never served: its calls wait for the line's timeout.
  auto stuck = sdbus::createSessionBusConnection();
  LiveClient live;
  // What the server's counters show of this line: every loss and failure, as the line counts them.
  const long lostBefore = CounterValue(counters::kCallbacksLostName);
  const long failedCountBefore = CounterValue(counters::kCallbacksFailedName);
  CSinkLine line(sdbus::createSessionBusConnection());
  const std::uint64_t stuckSink = line.OpenSink(stuck->getUniqueName(), kPath);
  const std::uint64_t liveSink = line.OpenSink(live.Name(), kPath);

  // Bursts within the queue's bound to the live client, each answered before the next; every call
  // to the stuck one is queued behind the first, which waits for the timeout.
  constexpr uint32_t kCalls = 200;
  constexpr uint32_t kBurst = 50;
  std::vector<uint32_t> numbers;
  for (uint32_t first = 0; first < kCalls; first += kBurst) {
    for (uint32_t i = first; i < first + kBurst; ++i) {
      line.Queue(stuckSink, kInterface, "Note", [i](sdbus::MethodCall& call) { call << i; });
      line.Queue(liveSink, kInterface, "Note", [i](sdbus::MethodCall& call) { call << i; });
    }
    numbers = live.WaitForCount(first + kBurst);
  }
  ASSERT_EQ(numbers.size(), kCalls);
  for (uint32_t i = 0; i < kCalls; ++i) EXPECT_EQ(numbers[i], i);
  // One call in flight and a full queue; the rest were dropped and counted. (A call that timed
  // out meanwhile lets one more in.)
  EXPECT_LE(line.LostCalls(), kCalls - CSinkLine::kQueueLimit - 1);
  EXPECT_GE(line.LostCalls(), kCalls - CSinkLine::kQueueLimit - 3);
  EXPECT_EQ(CounterValue(counters::kCallbacksLostName) - lostBefore, static_cast<long>(line.LostCalls()));

  // A closed sink takes no more calls.
  line.CloseSink(liveSink);
  const std::uint64_t failedBefore = line.FailedCalls();
  line.Queue(liveSink, kInterface, "Note", [](sdbus::MethodCall& call) { call << uint32_t{999}; });
  line.Queue(liveSink, kInterface, "Note", [](sdbus::MethodCall& call) { call << uint32_t{1000}; });
  // A sink of a client that has left fails at once and is counted.
  const std::uint64_t goneSink = line.OpenSink(":1.9999", kPath);
  line.Queue(goneSink, kInterface, "Note", [](sdbus::MethodCall& call) { call << uint32_t{1}; });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (line.FailedCalls() < failedBefore + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(line.FailedCalls(), failedBefore + 3);
  // The stuck client's calls go on timing out meanwhile; each is counted by name first.
  const long failedFirst = static_cast<long>(line.FailedCalls());
  const long failedCounted = CounterValue(counters::kCallbacksFailedName) - failedCountBefore;
  const long failedThen = static_cast<long>(line.FailedCalls());
  EXPECT_GE(failedCounted, failedFirst);
  EXPECT_LE(failedCounted, failedThen + 1);
  EXPECT_EQ(live.WaitForCount(0).size(), kCalls);  // the closed sink got nothing more
}

}  // namespace
