// The simulator's TCP line: a listening socket and one served connection at a time.
#include "tools/plcsim/LineOpenTcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "tools/plcsim/CLine.h"
#include "tools/plcsim/CLineServer.h"

namespace plcsim {
namespace {

// Serves the simulated stations over TCP to one master at a time. OpenTcpLine parses the address
// and binds a listening socket; ServeTcpLine then waits on that socket and on the stop descriptor,
// and gives each accepted connection a session whose own thread runs the line server. A new
// connection ends the session before it, and leaving the accept loop ends the last one through its
// destructor. Sessions hold the simulator by reference, so it must outlive the loop.
constexpr const char* kDefaultHost = "127.0.0.1";

std::string Reason(const std::string& what) { return what + ": " + strerror(errno); }

// IPv6 hosts go in brackets so that the colon before the port stands apart from those of the
// address. Any family other than AF_INET6 is read as IPv4.
std::string ShowAddress(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    port = ntohs(v6.sin6_port);
    return std::string("[") + host + "]:" + std::to_string(port);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  port = ntohs(v4.sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// One served connection: its own line on the socket and a stop descriptor of its own, raised when
// the program ends or another connection takes the line over.
class CTcpSession {
 public:
  // Takes ownership of fd. The thread starts in the body, when both descriptors are already set,
  // because it uses them at once.
  CTcpSession(int fd, CSimulator& simulator, int slowMs)
      : fd_(fd), stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this, &simulator, slowMs] {
      CLine line(fd_, stop_);
      CLineServer server(line, simulator, slowMs);
      std::string ignored;  // the master went away: the listener waits for the next one
      server.Run(&ignored);
    });
  }
  ~CTcpSession() {
    const uint64_t one = 1;
    // A counter above 0 makes the eventfd readable, which is the stop signal for the line in the
    // thread.
    [[maybe_unused]] const ssize_t n = write(stop_, &one, sizeof one);
    // The join must come before the closes: a thread still running could otherwise use a
    // descriptor number that has been given to something else.
    thread_.join();
    close(fd_);
    close(stop_);
  }
  CTcpSession(const CTcpSession&) = delete;
  CTcpSession& operator=(const CTcpSession&) = delete;

 private:
  int fd_;
  int stop_;
  std::thread thread_;
};

}  // namespace

bool ParseTcpListenAddress(const std::string& text, std::string* host, std::string* port,
                           std::string* error) {
  // A bare port keeps the loopback host, so the line is then reachable only from this machine.
  std::string hostPart = kDefaultHost, portPart = text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) {
      *error = "--tcp '" + text + "' is not [IPV6]:PORT";
      return false;
    }
    // In "[::1]:502" the "]:" is found at 4, which gives host "::1" and port "502".
    hostPart = text.substr(1, close - 1);
    portPart = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    // The split is at the last colon, so "::1:502" without brackets also gives host "::1" and port
    // "502".
    hostPart = text.substr(0, colon);
    portPart = text.substr(colon + 1);
  }
  // At most five digits and nothing else, so stoul below can neither throw nor overflow; it runs
  // only when this test has passed.
  const bool digits = !portPart.empty() && portPart.size() <= 5 &&
                      portPart.find_first_not_of("0123456789") == std::string::npos;
  if (hostPart.empty() || !digits || std::stoul(portPart) > 65535) {
    *error = "--tcp '" + text + "' is not [HOST:]PORT with PORT from 0 to 65535";
    return false;
  }
  *host = hostPart;
  *port = portPart;
  return true;
}

bool OpenTcpLine(const std::string& listenAddress, OpenedLine* line, std::string* error) {
  std::string host, port;
  if (!ParseTcpListenAddress(listenAddress, &host, &port, error)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (resolved != 0) {
    *error = "cannot listen on " + listenAddress + ": " + gai_strerror(resolved);
    return false;
  }
  int fd = -1;
  *error = "cannot listen on " + listenAddress;
  // Tries the resolved addresses in turn and stops at the first that can be bound and listened on.
  // If all fail, error keeps the reason of the last failed bind or listen, or the plain text set
  // above if no socket could be created.
  for (addrinfo* candidate = list; candidate != nullptr && fd < 0; candidate = candidate->ai_next) {
    fd = socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    // A restarted simulator takes its port back at once, whatever connections of the old one linger.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, candidate->ai_addr, candidate->ai_addrlen) != 0 || listen(fd, 4) != 0) {
      *error = Reason("cannot listen on " + listenAddress);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) return false;
  // Port 0 lets the system choose a port, so the address shown is read back from the socket and
  // not taken from the request.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  line->fd = fd;
  line->slavePath = ShowAddress(bound);
  // Removes the text set before the loop or left by a candidate that failed before another one
  // worked.
  error->clear();
  return true;
}

// Blocks until the stop descriptor fires (true) or the listening socket fails (false). Both
// descriptors remain the caller's to close.
bool ServeTcpLine(int listenFd, CSimulator& simulator, int slowMs, int stopFd, std::string* error) {
  std::unique_ptr<CTcpSession> session;
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      *error = Reason("the listening socket failed");
      return false;
    }
    // Tested before the listening socket, so a connection that arrives together with the stop is
    // not accepted.
    if (fds[1].revents != 0) return true;  // the session ends with its owner
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      *error = "the listening socket failed";
      return false;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd =
        accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;  // the client gave up meanwhile, or descriptors ran short for a moment
    const int on = 1;
    // Without TCP_NODELAY the system may hold back small writes, which would delay short replies.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The reset waits for the old thread to finish. Assigning the new session directly would build
    // it first, and two threads would serve the stations for a moment.
    session.reset();  // the line is taken over: the previous master is cut off first
    std::fprintf(stderr, "plcsim: serving the connection from %s\n", ShowAddress(peer).c_str());
    session = std::make_unique<CTcpSession>(fd, simulator, slowMs);
  }
}

}  // namespace plcsim
