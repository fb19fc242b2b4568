// Text forms of registry data for tessaly-reg.
#include "tools/tessaly-reg/RegText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace regtool {

namespace {

// Used by both decoders for input that has no valid meaning. Being below 0x10000, it takes a
// single UTF-16 unit or three UTF-8 bytes.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[index]; advances index. Overlong forms, surrogates and
// truncated sequences give the replacement character.
char32_t DecodeUtf8(std::string_view text, std::size_t& index) {
  // The caller must ensure index is below text.size(). At least this byte is consumed on every
  // path, which is what lets the loop in Utf8ToUtf16 end on malformed input.
  const auto lead = static_cast<unsigned char>(text[index++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t code = 0;
  // Smallest code point that needs this sequence length. The bytes C0 80 decode to 0, below 0x80,
  // and are rejected as overlong by the final check.
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, code = lead & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte without a lead, or F8 to FF; only this one byte is skipped.
    return kReplacement;
  }
  for (int count = 0; count < extra; ++count) {
    // The byte that breaks the sequence is not consumed, so decoding resumes on it: E2 41 gives
    // the replacement character and then "A".
    if (index >= text.size() || (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80) return kReplacement;
    code = (code << 6) | (static_cast<unsigned char>(text[index++]) & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kReplacement;
  return code;
}

// Does no range check of its own; Utf16ToUtf8 replaces lone surrogates before calling. The lead
// byte carries the length and the top bits, each later byte six more bits: U+20AC becomes E2 82
// AC.
void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::string Upper(std::string_view text) {
  std::string result(text);
  for (auto& character : result)
    character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
  return result;
}

// Writes value only on success. A bare "0x" is too short for the prefix test, so it is read as
// decimal and fails at the "x".
bool ParseDword(std::string_view text, DWORD* value, std::string* error) {
  std::string_view digits = text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  unsigned long long number = 0;
  bool valid = !digits.empty();
  for (const char character : digits) {
    const int digit = std::isdigit(static_cast<unsigned char>(character)) ? character - '0'
                      : base == 16 && std::isxdigit(static_cast<unsigned char>(character))
                          ? std::tolower(static_cast<unsigned char>(character)) - 'a' + 10
                          : -1;
    if (digit < 0) {
      valid = false;
      break;
    }
    number = number * base + digit;
    // Checked after each digit, so number is at most 32 bits wide before the next multiplication
    // and the 64-bit arithmetic cannot wrap, however long the text.
    if (number > 0xFFFFFFFFull) {
      *error = "The REG_DWORD data \"" + std::string(text) + "\" does not fit in 32 bits.";
      return false;
    }
  }
  if (!valid) {
    *error =
        "Invalid REG_DWORD data \"" + std::string(text) + "\": give a decimal number or 0x and hex digits.";
    return false;
  }
  *value = static_cast<DWORD>(number);
  return true;
}

// The whole text is checked before data is touched, so a failure leaves data as it was and
// std::stoi below sees only hex digits. Empty text passes and gives empty data.
bool ParseHexDigits(std::string_view text, std::vector<BYTE>* data, std::string* error) {
  if (text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
      })) {
    *error = "Invalid REG_BINARY data \"" + std::string(text) + "\": give pairs of hex digits, e.g. 0A1B.";
    return false;
  }
  data->clear();
  for (std::size_t index = 0; index < text.size(); index += 2) {
    data->push_back(static_cast<BYTE>(std::stoi(std::string(text.substr(index, 2)), nullptr, 16)));
  }
  return true;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string result;
  std::size_t index = 0;
  while (index < text.size()) {
    const char32_t code = DecodeUtf8(text, index);
    // Code points past the 16-bit range need a surrogate pair: U+1F600 leaves 0xF600 after the
    // subtraction, whose top ten bits give D83D and low ten bits DE00.
    if (code >= 0x10000) {
      result.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(code));
    }
  }
  return result;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string result;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char16_t unit = text[index];
    char32_t code = unit;
    // The bounds test must come before the look at the next unit. A high surrogate without a low
    // one is replaced alone, and the unit after it is then handled on its own.
    if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < text.size() && text[index + 1] >= 0xDC00 &&
        text[index + 1] <= 0xDFFF) {
      code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[++index] - 0xDC00);
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      code = kReplacement;
    }
    AppendUtf8(result, code);
  }
  return result;
}

// Low byte first, with neither a byte order mark nor a terminator added: U+20AC becomes AC 20.
std::vector<BYTE> Utf16LeBytes(std::u16string_view text) {
  std::vector<BYTE> bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  return bytes;
}

std::u16string Utf16FromLeBytes(const std::vector<BYTE>& bytes) {
  std::u16string text;
  // Written as index + 1 < size because size() - 1 would wrap around for an empty vector.
  for (std::size_t index = 0; index + 1 < bytes.size(); index += 2) {
    text.push_back(static_cast<char16_t>(bytes[index] | bytes[index + 1] << 8));
  }
  return text;
}

bool ParseTypeName(std::string_view name, DWORD* type) {
  static constexpr struct {
    const char* name;
    DWORD type;
  } kTypes[] = {{"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_MULTI_SZ", REG_MULTI_SZ},
                {"REG_DWORD", REG_DWORD}, {"REG_BINARY", REG_BINARY},       {"REG_NONE", REG_NONE}};
  // The table holds upper-case names, so folding the input once makes the comparison
  // case-insensitive. On no match type keeps its old value.
  const std::string upper = Upper(name);
  for (const auto& entry : kTypes) {
    if (upper == entry.name) {
      *type = entry.type;
      return true;
    }
  }
  return false;
}

bool DataFromText(DWORD type, std::string_view text, std::string_view separator, std::vector<BYTE>* data,
                  std::string* error) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // The bytes are stored as given, with no terminating NUL appended.
      data->assign(text.begin(), text.end());
      return true;
    case REG_DWORD: {
      DWORD value = 0;
      // On failure data is left alone and error is already filled in by ParseDword.
      if (!ParseDword(text, &value, error)) return false;
      *data = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
               static_cast<BYTE>(value >> 24)};
      return true;
    }
    case REG_MULTI_SZ: {
      std::vector<std::string> values;
      // Empty text means a list of no strings; the loop would otherwise yield one empty string.
      if (!text.empty()) {
        std::size_t start = 0;
        // separator must not be empty, since find would then match at start each time and the loop
        // would never advance. Only one trailing empty piece is dropped afterwards, so "a\0\0"
        // gives "a" and an empty string.
        for (;;) {
          const std::size_t end = text.find(separator, start);
          values.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
          if (end == std::string_view::npos) break;
          start = end + separator.size();
        }
        // "a\0b\0" names two strings, as reg.exe reads it.
        if (values.size() > 1 && values.back().empty()) values.pop_back();
      }
      *data = RegJoinMultiString(values);
      return true;
    }
    default:  // REG_BINARY, REG_NONE
      return ParseHexDigits(text, data, error);
  }
}

std::string HexDigits(const std::vector<BYTE>& data) {
  std::string text;
  // Two digits and the NUL that snprintf adds.
  char pair[3];
  for (const BYTE byte : data) {
    std::snprintf(pair, sizeof pair, "%02X", byte);
    text += pair;
  }
  return text;
}

std::string DataAsText(DWORD type, const std::vector<BYTE>& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // Stored text may or may not end in NULs; trailing ones are stripped for display, while
      // those inside the text stay.
      std::string text(data.begin(), data.end());
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return text;
    }
    case REG_DWORD:
      // Only data of exactly four bytes is read as a little-endian number: 2A 00 00 00 shows as
      // 0x2a. Any other length falls back to the raw bytes in stored order, so 2A 00 00 shows as
      // 2A0000.
      if (data.size() == 4) {
        char text[16];
        // data[3] is widened to DWORD before the shift, as a top byte of 0x80 or more would
        // otherwise reach the sign bit of an int.
        std::snprintf(text, sizeof text, "0x%x",
                      static_cast<unsigned>(data[0] | data[1] << 8 | data[2] << 16 |
                                            static_cast<DWORD>(data[3]) << 24));
        return text;
      }
      return HexDigits(data);
    case REG_MULTI_SZ: {
      std::string text;
      const auto values = RegSplitMultiString(data);
      for (std::size_t index = 0; index < values.size(); ++index) {
        // Testing the index rather than whether text is empty keeps the separator after an empty
        // first string.
        if (index != 0) text += "\\0";
        text += values[index];
      }
      return text;
    }
    default:
      return HexDigits(data);
  }
}

}  // namespace regtool
