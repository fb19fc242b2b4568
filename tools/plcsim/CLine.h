// Byte I/O on the simulator's line (pseudo-terminal master or serial device) with time-outs.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace plcsim {

class CLine {
 public:
  static constexpr int kTimeout = -1;
  static constexpr int kStopped = -2;
  static constexpr int kFailed = -3;

  // fd is non-blocking; stopFd becomes readable when the program shuts down.
  CLine(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}

  // The next byte (0..255), kTimeout when none arrives within timeoutMs (negative: no limit),
  // kStopped on shut-down, kFailed when the line is gone.
  int ReadByte(int timeoutMs);

  // Bytes taken off the line that are to be looked at again before anything newer.
  void PushBack(const std::vector<uint8_t>& bytes);

  // Writes everything; gives up (false) when the line takes nothing for a while, so a line that
  // nobody reads never wedges the simulator.
  bool Write(const std::vector<uint8_t>& bytes);

  // Waits ms milliseconds; false when the program shuts down meanwhile.
  bool Pause(int ms);

 private:
  int fd_;
  int stopFd_;
  std::deque<uint8_t> pending_;
};

}  // namespace plcsim
