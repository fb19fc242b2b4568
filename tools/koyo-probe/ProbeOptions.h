// Command line of koyo-probe: options, the read or write command, and their validation.
#pragma once
#include <string>
#include <vector>

#include "server/koyo/KoyoProtocol.h"
#include "server/serial/OpenSerialPort.h"

struct ProbeOptions {
  bool help = false;
  std::string portName;    // --port: resolved like the server's ports
  std::string devicePath;  // --device: opened as it is
  SerialPortConfiguration line;
  KoyoDeviceParameters device;
  bool write = false;
  KoyoBlockRange block;
  std::vector<DWORD> values;  // write: words or 0/1 bits
};

// Parses argv; on failure returns false with a message for the user in error.
bool ParseProbeOptions(int argc, char** argv, ProbeOptions* options, std::string* error);

extern const char kProbeUsage[];
