// The bus thread: the only thread that touches the server's sd-bus connection. It dispatches incoming
// messages and runs the tasks other threads post to it (replies, exports, name changes).
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/com/HResult.h"

namespace sdbus {
class IConnection;
}

// sd-bus connections are not thread-safe, so workers never call the connection: they post closures
// here. The loop polls the connection's descriptor together with an eventfd that Post and Quit
// write, so a posted task never waits for bus traffic.
class CBusLoop {
 public:
  explicit CBusLoop(sdbus::IConnection& connection);
  ~CBusLoop();
  CBusLoop(const CBusLoop&) = delete;
  CBusLoop& operator=(const CBusLoop&) = delete;

  // Any thread. Tasks run in posting order on the bus thread.
  void Post(std::function<void()> task);
  // Any thread; Run returns after the task being run (if any) has finished.
  void Quit();
  // Makes SIGTERM and SIGINT end Run like Quit (only one loop per process may do this).
  void QuitOnTerminationSignals();

  // Runs on the calling thread, which becomes the bus thread, until Quit. S_OK on a quit, E_FAIL
  // when the connection broke.
  HRESULT Run();
  // Runs the tasks queued so far; bus thread only (the owner, after Run has returned).
  void RunPosted();
  bool IsBusThread() const { return busThread_.load() == std::this_thread::get_id(); }
  // Makes the calling thread the bus thread without entering Run (start-up and shut-down).
  void AdoptCurrentThread() { busThread_ = std::this_thread::get_id(); }

 private:
  void Wake();

  sdbus::IConnection& connection_;
  int wakeFd_ = -1;
  std::atomic<bool> quit_{false};
  std::atomic<std::thread::id> busThread_{};
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};
