// CSinkLine: the server's calls to its clients' sinks, on a connection and thread of their own.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "server/host/CBusLoop.h"

// Callbacks never run on the bus thread that serves incoming calls, nor under an object's lock:
// callers queue them here and return. The line's own thread alone uses its connection; it sends each
// sink's calls one at a time, in queue order, asynchronously with a bounded timeout, so a slow or
// stuck client only ever waits for itself. A sink whose queue is full loses the new callback, which
// is counted; the queues of other sinks are untouched. Besides the line's own counts, every lost and
// failed call adds to the process's counters "CallbacksLost" and "CallbacksFailed", which
// supervision reads with the server's other counters.
class CSinkLine {
 public:
  // Fills the arguments of one call after its method name.
  using Fill = std::function<void(sdbus::MethodCall&)>;

  static constexpr std::size_t kQueueLimit = 64;
  static constexpr std::chrono::milliseconds kCallTimeout{5000};

  explicit CSinkLine(std::unique_ptr<sdbus::IConnection> connection);
  ~CSinkLine();
  CSinkLine(const CSinkLine&) = delete;
  CSinkLine& operator=(const CSinkLine&) = delete;

  // A sink object of a client, by the client's unique name and the object's path. Any thread.
  std::uint64_t OpenSink(const std::string& client, const std::string& path);
  // Drops the sink's queue and any call in flight. Any thread.
  void CloseSink(std::uint64_t sink);
  // Queues interface.method(fill) for the sink. Any thread; never waits for the client.
  void Queue(std::uint64_t sink, const char* interface, const char* method, Fill fill);

  // Callbacks lost to full queues since the line was made.
  std::uint64_t LostCalls() const { return lost_.load(std::memory_order_relaxed); }
  // Calls that failed or timed out (the client was gone or did not answer in time).
  std::uint64_t FailedCalls() const { return failed_.load(std::memory_order_relaxed); }

 private:
  struct Pending {
    const char* interface;
    const char* method;
    Fill fill;
  };
  struct Sink {
    std::unique_ptr<sdbus::IProxy> proxy;
    std::deque<Pending> queue;
    bool inFlight = false;
  };

  // Line thread only.
  void SendNext(std::uint64_t id);
  void CountLost();
  void CountFailed();

  std::unique_ptr<sdbus::IConnection> connection_;
  CBusLoop loop_;
  std::atomic<std::uint64_t> nextSink_{1};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::unordered_map<std::uint64_t, Sink> sinks_;  // line thread only
  std::thread thread_;
};
