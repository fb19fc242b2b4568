// Test support: the device server side of a network line on loopback, driven step by step by the
// test (listen, accept, receive, send, hang up), and a count of this process's descriptors.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace networkline {

using Bytes = std::vector<std::uint8_t>;

// Generous: the machine running the tests may be heavily loaded.
constexpr int kWaitMs = 10000;

inline int CountOpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count - 1;  // the directory's own descriptor
}

// A loopback port nobody listens on now, for a plcsim to take (and take again after a restart).
inline int FreeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

class TestDeviceServer {
 public:
  TestDeviceServer() = default;
  TestDeviceServer(const TestDeviceServer&) = delete;
  TestDeviceServer& operator=(const TestDeviceServer&) = delete;
  ~TestDeviceServer() {
    HangUp();
    StopListening();
  }

  // Listens on 127.0.0.1 at port (0: a free port the kernel picks; later calls reuse it).
  bool Listen(std::uint16_t port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
      StopListening();
      return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    return true;
  }
  void StopListening() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  // True when a connection waits to be accepted now.
  bool ConnectionWaiting() {
    pollfd entry{listener_, POLLIN, 0};
    return listener_ >= 0 && ::poll(&entry, 1, 0) == 1;
  }
  // Accepts the next connection (the previous one is hung up); false when none comes in time.
  bool Accept(int timeoutMs = kWaitMs) {
    HangUp();
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) != 1) return false;
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return connection_ >= 0;
  }
  void HangUp() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
  }

  void Send(const std::string& text) {
    [[maybe_unused]] const ssize_t sent = ::send(connection_, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // Up to count bytes; fewer when nothing more arrives within timeoutMs.
  std::string Receive(std::size_t count, int timeoutMs = kWaitMs) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      pollfd entry{connection_, POLLIN, 0};
      if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1) break;
      char buffer[256];
      const ssize_t got = ::recv(connection_, buffer, std::min(sizeof buffer, count - text.size()), 0);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace networkline
