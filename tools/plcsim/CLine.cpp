// Byte I/O on the simulator's line with poll-based time-outs and a shut-down descriptor.
#include "tools/plcsim/CLine.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace plcsim {
namespace {

// Delivers single bytes from a non-blocking descriptor and writes whole buffers to it, while every
// wait also watches the stop descriptor. Bytes read in a burst and bytes pushed back share one
// queue, which ReadByte empties before it polls again. This constant bounds each single wait for
// room in Write, not the whole write.
constexpr int kWriteStallMs = 2000;

using Clock = std::chrono::steady_clock;

// Rounded up, so that a wait never ends before its deadline.
int RemainingMs(Clock::time_point deadline) {
  // With 0.4 ms left, truncation would give poll a wait of 0 and make the callers spin; ceil gives
  // 1.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

int CLine::ReadByte(int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (pending_.empty()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int wait = timeoutMs < 0 ? -1 : RemainingMs(deadline);
    const int ready = poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kFailed;
    }
    // Tested before time-out and data, so shut-down wins when several are due.
    if (fds[1].revents != 0) return kStopped;
    if (ready == 0) return kTimeout;
    if (fds[0].revents & POLLIN) {
      uint8_t buffer[256];
      const ssize_t count = read(fd_, buffer, sizeof buffer);
      if (count > 0) {
        pending_.insert(pending_.end(), buffer, buffer + count);
      } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
        return kFailed;
      }
    } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // Reached only without POLLIN, so bytes still readable after a hang-up are delivered first.
      return kFailed;
    }
  }
  const uint8_t byte = pending_.front();
  pending_.pop_front();
  return byte;
}

void CLine::PushBack(const std::vector<uint8_t>& bytes) {
  // Inserted as one block to keep their order: pushing back 1, 2 ahead of 3 yields 1, 2, 3.
  pending_.insert(pending_.begin(), bytes.begin(), bytes.end());
}

bool CLine::Write(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = write(fd_, bytes.data() + done, bytes.size() - done);
    if (count > 0) {
      done += static_cast<size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno != EAGAIN) return false;
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
    const int ready = poll(fds, 2, kWriteStallMs);
    if (ready <= 0 || fds[1].revents != 0) return false;
  }
  return true;
}

bool CLine::Pause(int ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd stop = {stopFd_, POLLIN, 0};
    const int ready = poll(&stop, 1, RemainingMs(deadline));
    if (ready > 0) return false;
    // An interrupted poll goes round again with only the remaining time.
    if (ready == 0 && Clock::now() >= deadline) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace plcsim
