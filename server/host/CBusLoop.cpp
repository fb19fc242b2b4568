// Poll loop of the bus thread over the sd-bus descriptor and a wake-up eventfd.
#include "server/host/CBusLoop.h"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>

namespace {

// Written by the signal handler: an eventfd write and a lock-free store are async-signal-safe.
// signalQuit is read by every thread that runs a loop (the bus's and the sink line's), so it is an
// atomic, not a volatile sig_atomic_t: the latter is only safe within the thread the signal hits.
std::atomic<int> signalWakeFd{-1};
std::atomic<bool> signalQuit{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnTerminationSignal(int) {
  signalQuit.store(true);
  int fd = signalWakeFd.load();
  if (fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
  }
}

}  // namespace

CBusLoop::CBusLoop(sdbus::IConnection& connection) : connection_(connection) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CBusLoop::~CBusLoop() {
  int expected = wakeFd_;
  signalWakeFd.compare_exchange_strong(expected, -1);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void CBusLoop::Wake() {
  if (wakeFd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void CBusLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  Wake();
}

void CBusLoop::Quit() {
  quit_ = true;
  Wake();
}

void CBusLoop::QuitOnTerminationSignals() {
  signalWakeFd = wakeFd_;
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void CBusLoop::RunPosted() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(posted_);
    }
    if (batch.empty()) return;
    for (auto& task : batch) {
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "TessalyRun: bus task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "TessalyRun: bus task failed\n");
      }
    }
  }
}

HRESULT CBusLoop::Run() {
  AdoptCurrentThread();
  if (wakeFd_ < 0) return E_FAIL;
  try {
    while (!quit_ && !signalQuit) {
      // Messages read during a task's synchronous call wait in sd-bus's queue, not on the socket:
      // drain them before sleeping in poll.
      while (connection_.processPendingRequest()) {
        if (quit_ || signalQuit) return S_OK;
      }
      RunPosted();
      if (quit_ || signalQuit) break;
      auto pollData = connection_.getEventLoopPollData();
      pollfd fds[2] = {{pollData.fd, pollData.events, 0}, {wakeFd_, POLLIN, 0}};
      int result = ::poll(fds, 2, pollData.getPollTimeout());
      if (result < 0 && errno != EINTR) return E_FAIL;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(wakeFd_, &count, sizeof count);
      }
    }
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "TessalyRun: bus connection failed: %s\n", e.getMessage().c_str());
    return E_FAIL;
  }
  return S_OK;
}
