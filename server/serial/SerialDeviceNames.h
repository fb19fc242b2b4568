// Resolution of a configured port name ("COM2:") to the Linux device path that serves it.
#pragma once
#include <string>

#include "platform/com/Types.h"

// Registry key whose REG_SZ values map port names to device paths.
constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The REG_SZ value named like the port under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM when there is one;
// otherwise "COMn:" (or "COMn", any case, n >= 1) gives /dev/ttyS<n-1>. Any other name is refused
// with ERROR_FILE_NOT_FOUND, as is an empty mapping. Returns ERROR_SUCCESS with the path.
DWORD ResolveSerialDeviceName(const std::string& portName, std::string* devicePath);
