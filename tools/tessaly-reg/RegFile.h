// The "Windows Registry Editor Version 5.00" text format: parsing a whole file and writing sections and
// values.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Registry.h"

namespace regtool {

constexpr const char* kRegFileHeader = "Windows Registry Editor Version 5.00";

struct RegFileValue {
  std::string name;     // empty for the default value (@)
  bool remove = false;  // "name"=-
  DWORD type = REG_NONE;
  std::vector<BYTE> data;  // in the store's form: UTF-8 texts, NUL-separated REG_MULTI_SZ
  int line = 0;
};

struct RegFileSection {
  HKEY root = nullptr;
  std::string subKey;   // below the root, "\" between names
  bool remove = false;  // [-KEY]
  std::vector<RegFileValue> values;
  int line = 0;
};

// Parses a whole file (UTF-8, with or without BOM, or UTF-16LE with BOM; CRLF or LF). On failure
// returns false with error "Line N: reason" and sections untouched.
bool ParseRegFile(std::string_view content, std::vector<RegFileSection>* sections, std::string* error);

// "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n".
std::string FormatRegSection(std::string_view fullKeyPath);
// One value as one or more lines (long hex data continues with "\"), each ending in "\n".
std::string FormatRegValue(std::string_view name, DWORD type, const std::vector<BYTE>& data);

}  // namespace regtool
