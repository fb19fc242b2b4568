// The address of a serial line carried over TCP by a serial device server: "tcp://HOST:PORT".
#pragma once
#include <cstdint>
#include <string>

struct NetworkLineAddress {
  std::string host;  // an IPv4 address, an IPv6 address (without its brackets) or a host name
  std::uint16_t port = 0;
};

// True when text names a network line (it starts with "tcp://", in any case), whether or not the
// rest is well formed: such a name is never a device path.
bool IsNetworkLineName(const std::string& text);

// Parses "tcp://HOST:PORT" with HOST an IPv4 address, an IPv6 address in brackets or a host name,
// and PORT 1..65535. Nothing may follow the port. False with the reason in error (a phrase such
// as "no port after the host") for anything else.
bool ParseNetworkLineAddress(const std::string& text, NetworkLineAddress* address, std::string* error);
