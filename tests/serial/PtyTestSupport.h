// Test support: a pseudo-terminal pair and a scripted peer on its master side that checks the exact
// bytes it receives and answers with prepared bytes.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline std::string HexDump(const Bytes& bytes) {
  std::string text;
  char buffer[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02X ", b);
    text += buffer;
  }
  return text;
}

// A pseudo-terminal; the device under test opens SlavePath(), the test talks on Master().
class PtyPair {
 public:
  PtyPair() {
    char name[128] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) == 0) slavePath_ = name;
  }
  ~PtyPair() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ok() const { return master_ >= 0 && !slavePath_.empty(); }
  int Master() const { return master_; }
  // The slave side the pair keeps open itself (line settings can be read through it).
  int Slave() const { return slave_; }
  const std::string& SlavePath() const { return slavePath_; }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  void Write(const Bytes& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads exactly count bytes, waiting at most timeoutMs in all; returns what arrived.
  Bytes Read(std::size_t count, int timeoutMs = 5000) const {
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) break;
      pollfd entry{master_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) break;
      std::uint8_t buffer[512];
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - bytes.size()));
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

// A peer that runs a script of expected and answered bytes on its own thread. Finish() joins it and
// returns "" when every expected byte sequence arrived exactly, else what went wrong.
class ScriptedPeer {
 public:
  struct Step {
    bool expect;  // true: these bytes must arrive next; false: send them
    Bytes bytes;
  };

  ScriptedPeer(const PtyPair& pty, std::vector<Step> steps) : pty_(pty), steps_(std::move(steps)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
  }

  std::string Finish() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void Run() {
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      const Step& step = steps_[i];
      if (!step.expect) {
        pty_.Write(step.bytes);
        continue;
      }
      const Bytes got = pty_.Read(step.bytes.size());
      if (got != step.bytes) {
        error_ = "step " + std::to_string(i) + ": expected " + HexDump(step.bytes) + "got " + HexDump(got);
        return;
      }
    }
  }

  const PtyPair& pty_;
  std::vector<Step> steps_;
  std::string error_;
  std::thread thread_;
};

inline ScriptedPeer::Step Expect(Bytes bytes) { return {true, std::move(bytes)}; }
inline ScriptedPeer::Step Answer(Bytes bytes) { return {false, std::move(bytes)}; }
