// Port-name resolution: registry mapping first, then the COMn: convention.
#include "server/serial/SerialDeviceNames.h"

#include <cctype>

#include "platform/com/HResult.h"
#include "platform/registry/Registry.h"

namespace {

// Finds the device path for a port name in two stages: a registry value of that name wins, and
// only without one is the name parsed as a COM port. The registry is asked for the name exactly as
// configured, colon included, while the parser ignores one trailing colon. The output path is
// written on success only.
bool LookUpMapping(const std::string& portName, std::string* devicePath) {
  CRegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kSerialCommKey, KEY_READ) != ERROR_SUCCESS) return false;
  std::string value;
  if (RegQueryString(key.Get(), portName, value) != ERROR_SUCCESS) return false;
  *devicePath = value;
  return true;
}

// Port number of "COMn:" / "COMn"; 0 when the name has another form.
unsigned long ComPortNumber(const std::string& portName) {
  std::string name = portName;
  if (!name.empty() && name.back() == ':') name.pop_back();
  // "COM" plus one to four digits, so the number stays at or below 9999 and cannot overflow.
  if (name.size() < 4 || name.size() > 7) return 0;
  for (int i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return 0;
  }
  unsigned long number = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    number = number * 10 + static_cast<unsigned long>(name[i] - '0');
  }
  return number;
}

}  // namespace

DWORD ResolveSerialDeviceName(const std::string& portName, std::string* devicePath) {
  if (portName.empty()) return ERROR_FILE_NOT_FOUND;
  std::string mapped;
  if (LookUpMapping(portName, &mapped)) {
    if (mapped.empty()) return ERROR_FILE_NOT_FOUND;
    *devicePath = mapped;
    return ERROR_SUCCESS;
  }
  const unsigned long number = ComPortNumber(portName);
  // Covers "COM0" too, keeping number - 1 from wrapping; "COM2:" gives /dev/ttyS1.
  if (number == 0) return ERROR_FILE_NOT_FOUND;
  *devicePath = "/dev/ttyS" + std::to_string(number - 1);
  return ERROR_SUCCESS;
}
