// Test support: a private registry database for this test process, so tests never touch the user's.
#pragma once
#include <stdlib.h>

#include <string>

#include "platform/registry/Registry.h"
#include "tests/serial/TraceCapture.h"

inline void UsePrivateRegistry() {
  static const TraceCapture::TemporaryDirectory directory("/tmp/tessaly-registry-XXXXXX");
  static const bool done = [] {
    const std::string path = directory.path + "/registry.db";
    ::setenv("TESSALY_REGISTRY", path.c_str(), 1);
    return true;
  }();
  (void)done;
}

// Maps a port name to a device path under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM.
inline bool MapSerialPort(const std::string& portName, const std::string& devicePath) {
  UsePrivateRegistry();
  CRegKey key;
  if (key.Create(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM") != ERROR_SUCCESS) return false;
  return RegSetString(key.Get(), portName, devicePath) == ERROR_SUCCESS;
}
