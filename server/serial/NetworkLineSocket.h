// The TCP side of a network line: name resolution, a connection bounded in time, socket options.
#pragma once
#include <string>

#include "server/serial/NetworkLineAddress.h"

// Seconds of silence before TCP probes an idle connection, seconds between probes, and probes
// unanswered before the connection counts as dead: a pulled cable shows within about 11 s.
constexpr int kLineKeepAliveIdleSeconds = 5;
constexpr int kLineKeepAliveIntervalSeconds = 2;
constexpr int kLineKeepAliveProbes = 3;
// Data sent but not acknowledged for this long ends the connection (else TCP retries for minutes).
constexpr int kLineUserTimeoutMs = 10000;

// Checks that the host resolves; false with the reason ("unknown host 'plc-7'") when it does not.
bool ResolveNetworkLineHost(const NetworkLineAddress& address, std::string* reason);

// Connects to the address (each of the host's addresses in turn) within boundMs. Returns a
// connected, non-blocking, close-on-exec socket with keep-alive, TCP_NODELAY and the user time-out
// set, or -1 with errno-like error (ETIMEDOUT when the bound passed) and the reason in words.
int ConnectNetworkLine(const NetworkLineAddress& address, int boundMs, int* error, std::string* reason);

// Reads and drops whatever has arrived, without waiting. False with error when the connection has
// ended (the peer closed it: EIO, as CSerialPort's read reports an end of stream; or the socket's
// own error).
bool DiscardArrivedInput(int fd, int* error);
