// The narrow port name that trace messages carry: the device name cut to 18 characters.
#pragma once
#include <string>

constexpr std::size_t kTraceNameLength = 18;

inline std::string SerialTraceName(const std::string& deviceName) {
  return deviceName.substr(0, kTraceNameLength);
}
