// Text forms of registry data for tessaly-reg: UTF-16 conversion, type names, /d parsing and query display.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Registry.h"

namespace regtool {

// Invalid UTF-8 becomes U+FFFD; so do unpaired surrogates in the other direction.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
std::vector<BYTE> Utf16LeBytes(std::u16string_view text);
// A final odd byte is ignored.
std::u16string Utf16FromLeBytes(const std::vector<BYTE>& bytes);

// "REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD", "REG_BINARY", "REG_NONE", any case.
bool ParseTypeName(std::string_view name, DWORD* type);

// The /d text of `add` as value data. separator splits REG_MULTI_SZ ("\0" is the two characters
// backslash and zero). On failure error holds the reason.
bool DataFromText(DWORD type, std::string_view text, std::string_view separator, std::vector<BYTE>* data,
                  std::string* error);

// Value data as `query` shows it: texts as they are, REG_DWORD as 0x..., REG_MULTI_SZ joined with
// "\0", anything else in hex digits.
std::string DataAsText(DWORD type, const std::vector<BYTE>& data);

// Upper-case hex digits without separators.
std::string HexDigits(const std::vector<BYTE>& data);

}  // namespace regtool
