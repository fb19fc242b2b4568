// tessaly-check's look at the ports mapped to serial device servers (tcp://HOST:PORT).
#pragma once
#include <string>
#include <vector>

// One warning per port of the configuration file at path whose name is mapped (under
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM) to a tcp:// value the server cannot use: malformed, or a host
// that does not resolve. Such a port does not open, and only its own items read bad.
std::vector<std::string> NetworkLineWarnings(const std::string& path);
