// The simulator's line over TCP, as a serial device server in raw TCP mode offers it.
#pragma once

#include <string>

#include "tools/plcsim/CSimulator.h"
#include "tools/plcsim/LineOpen.h"

namespace plcsim {

// "[HOST:]PORT": HOST an IPv4 address, an IPv6 address in brackets or a host name (default
// 127.0.0.1), PORT 0..65535 (0: any free port). False with a reason for anything else.
bool ParseTcpListenAddress(const std::string& text, std::string* host, std::string* port, std::string* error);

// Listens on "[HOST:]PORT"; line->fd is the listening socket and line->slavePath the address it
// is bound to ("127.0.0.1:4001"), for the start-up message.
bool OpenTcpLine(const std::string& listenAddress, OpenedLine* line, std::string* error);

// Serves the stations to one connection at a time until stopFd becomes readable (true) or the
// listening socket fails (false with the reason). A new connection takes the line over from the
// one before, as device servers do, so that a master whose old connection died unnoticed (a pulled
// cable) is served again at once.
bool ServeTcpLine(int listenFd, CSimulator& simulator, int slowMs, int stopFd, std::string* error);

}  // namespace plcsim
