// Resolution, bounded non-blocking connect and keep-alive options of a network line's socket.
#include "server/serial/NetworkLineSocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

struct AddressListDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

AddressList Resolve(const NetworkLineAddress& address, std::string* reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  const std::string port = std::to_string(address.port);
  addrinfo* list = nullptr;
  int result = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &list);
  if (result == EAI_NONAME || result == EAI_ADDRFAMILY || result == EAI_NODATA) {
    // Without a configured interface AI_ADDRCONFIG hides even loopback addresses; ask again plainly.
    hints.ai_flags = AI_NUMERICSERV;
    result = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &list);
  }
  if (result != 0) {
    *reason = result == EAI_NONAME || result == EAI_NODATA
                  ? "unknown host '" + address.host + "'"
                  : "host '" + address.host + "' does not resolve: " + ::gai_strerror(result);
    return nullptr;
  }
  return AddressList(list);
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b, socklen_t length) {
  return std::memcmp(&a, &b, length) == 0;
}

// A connection to a loopback port nobody listens on can meet itself (TCP simultaneous open when the
// kernel picks the same port as the local end): that is no device server.
bool ConnectedToItself(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return false;
  return localLength == peerLength && SameEndpoint(local, peer, localLength);
}

void SetLineOptions(int fd) {
  const int on = 1;
  const int idle = kLineKeepAliveIdleSeconds, interval = kLineKeepAliveIntervalSeconds;
  const int probes = kLineKeepAliveProbes, userTimeout = kLineUserTimeoutMs;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  // Requests are a few bytes each way, answered at once: never hold them back.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One address: the socket once connected, else -1 with error.
int ConnectOne(const addrinfo& candidate, Clock::time_point deadline, int* error) {
  const int fd = ::socket(candidate.ai_family, candidate.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          candidate.ai_protocol);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  auto fail = [&](int code) {
    ::close(fd);
    *error = code;
    return -1;
  };
  if (::connect(fd, candidate.ai_addr, candidate.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    for (;;) {
      pollfd entry{fd, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, RemainingMs(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(errno);
      if (ready == 0) return fail(ETIMEDOUT);
      break;
    }
    int outcome = 0;
    socklen_t length = sizeof outcome;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) return fail(errno);
    if (outcome != 0) return fail(outcome);
  }
  if (ConnectedToItself(fd)) return fail(ECONNREFUSED);
  SetLineOptions(fd);
  return fd;
}

}  // namespace

bool ResolveNetworkLineHost(const NetworkLineAddress& address, std::string* reason) {
  return Resolve(address, reason) != nullptr;
}

int ConnectNetworkLine(const NetworkLineAddress& address, int boundMs, int* error, std::string* reason) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
  const AddressList list = Resolve(address, reason);
  if (!list) {
    *error = EHOSTUNREACH;
    return -1;
  }
  *error = ETIMEDOUT;
  for (const addrinfo* candidate = list.get(); candidate != nullptr; candidate = candidate->ai_next) {
    if (RemainingMs(deadline) == 0) break;
    const int fd = ConnectOne(*candidate, deadline, error);
    if (fd >= 0) return fd;
  }
  *reason = std::strerror(*error);
  return -1;
}

bool DiscardArrivedInput(int fd, int* error) {
  char buffer[512];
  // Bounded, so that a peer that never stops sending cannot hold the caller.
  for (int round = 0; round < 256; ++round) {
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count > 0) continue;
    if (count == 0) {
      *error = EIO;  // as a read at the end of the stream reports it
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    *error = errno;
    return false;
  }
  return true;
}
