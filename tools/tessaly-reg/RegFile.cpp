// Parser and writer of the "Windows Registry Editor Version 5.00" text format.
#include "tools/tessaly-reg/RegFile.h"

#include <cctype>
#include <cstdio>

#include "tools/tessaly-reg/RegText.h"

namespace regtool {

namespace {

// Continued hex lines stay below this width, as regedit keeps them within 80 columns.
constexpr std::size_t kHexLineWidth = 77;

// The result is a view into the caller's buffer, so that buffer must outlive it. The casts matter
// because isspace is undefined for negative char values, which UTF-8 bytes can produce.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string LineError(int line, const std::string& reason) {
  return "Line " + std::to_string(line) + ": " + reason;
}

// The file as UTF-8 text without a byte order mark.
bool DecodeContent(std::string_view content, std::string* text, std::string* error) {
  // Bytes FF FE mark UTF-16LE. The mark is left out of the converted bytes, so the text starts at
  // the header line.
  if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0xFF &&
      static_cast<unsigned char>(content[1]) == 0xFE) {
    const std::vector<BYTE> bytes(content.begin() + 2, content.end());
    *text = Utf16ToUtf8(Utf16FromLeBytes(bytes));
    return true;
  }
  if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0xFE &&
      static_cast<unsigned char>(content[1]) == 0xFF) {
    *error = LineError(1, "UTF-16 big endian files are not supported; save the file as UTF-8 or UTF-16LE.");
    return false;
  }
  // Trim does not strip these three bytes, so leaving them in would make the header comparison in
  // ParseRegFile fail.
  if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  *text = std::string(content);
  return true;
}

// Returns views into text, which must stay alive while the lines are used. Blank lines are kept so
// that index + 1 is the line number in the file; a final newline adds no extra empty line.
// "a\r\n\r\nb" gives "a", "" and "b".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Reads a quoted string at text[0] == '"' with the escapes \\ and \"; advances text past it.
bool ReadQuoted(std::string_view& text, std::string* value) {
  value->clear();
  for (std::size_t index = 1; index < text.size(); ++index) {
    const char character = text[index];
    if (character == '"') {
      // Only success moves text, to just after the closing quote, so the caller can examine what
      // follows.
      text.remove_prefix(index + 1);
      return true;
    }
    // A backslash before any other character is kept literally: C:\temp and C:\\temp both read as
    // C:\temp.
    if (character == '\\' && index + 1 < text.size() && (text[index + 1] == '\\' || text[index + 1] == '"')) {
      value->push_back(text[++index]);
    } else {
      value->push_back(character);
    }
  }
  return false;
}

// Expects a trimmed line that starts with "[". For [-HKEY_CURRENT_USER\Software\X] it sets remove,
// finds the root from HKEY_CURRENT_USER and stores Software\X as subKey.
bool ParseKeyLine(std::string_view line, int lineNumber, RegFileSection* section, std::string* error) {
  if (line.size() < 2 || line.back() != ']') {
    *error = LineError(lineNumber, "A key line must end with \"]\".");
    return false;
  }
  std::string_view path = line.substr(1, line.size() - 2);
  section->line = lineNumber;
  section->remove = !path.empty() && path.front() == '-';
  if (section->remove) path.remove_prefix(1);
  const std::size_t separator = path.find('\\');
  // With no backslash, separator is npos and the whole path is taken as the root name.
  const std::string_view rootName = path.substr(0, separator);
  section->root = RegRootKeyFromName(rootName);
  if (section->root == nullptr) {
    *error = LineError(lineNumber, "Unknown root key \"" + std::string(rootName) +
                                       "\"; use HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT or HKEY_CURRENT_USER.");
    return false;
  }
  section->subKey =
      separator == std::string_view::npos ? std::string() : std::string(path.substr(separator + 1));
  while (!section->subKey.empty() && section->subKey.back() == '\\') section->subKey.pop_back();
  // Tested after trailing backslashes are dropped, so [-HKEY_CURRENT_USER\] is refused just like
  // [-HKEY_CURRENT_USER].
  if (section->remove && section->subKey.empty()) {
    *error = LineError(lineNumber, "A root key cannot be deleted.");
    return false;
  }
  return true;
}

// Converts comma-separated bytes such as "01, a,ff" to 01 0a ff; one digit is enough for a byte.
// Empty text succeeds with no data. One trailing comma is accepted, but an empty item in the
// middle, as in "01,,02", is an error.
bool ParseHexBytes(std::string_view text, int lineNumber, std::vector<BYTE>* data, std::string* error) {
  data->clear();
  text = Trim(text);
  if (text.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(',', start);
    const std::string_view token =
        Trim(text.substr(start, end == std::string_view::npos ? end : end - start));
    const bool last = end == std::string_view::npos;
    if (token.empty() && last && start != 0) break;  // a trailing comma
    // Checking the digits first means std::stoi below cannot throw, and forms it would otherwise
    // accept, such as "+1", are rejected.
    if (token.empty() || token.size() > 2 || !std::isxdigit(static_cast<unsigned char>(token[0])) ||
        (token.size() == 2 && !std::isxdigit(static_cast<unsigned char>(token[1])))) {
      *error = LineError(lineNumber, "Bad hex byte \"" + std::string(token) +
                                         "\"; bytes are two hex digits "
                                         "separated by commas.");
      return false;
    }
    data->push_back(static_cast<BYTE>(std::stoi(std::string(token), nullptr, 16)));
    if (last) break;
    start = end + 1;
  }
  return true;
}

// Store form of hex(N) data: UTF-16 texts become UTF-8, everything else stays raw.
bool StoreFormOfHex(DWORD type, std::vector<BYTE>* data, int lineNumber, std::string* error) {
  // Other types, including a REG_DWORD written as hex(4), pass through with their bytes unchanged.
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return true;
  if (data->size() % 2 != 0) {
    *error = LineError(lineNumber, "UTF-16 text data must have an even number of bytes.");
    return false;
  }
  std::u16string text = Utf16FromLeBytes(*data);
  if (type == REG_MULTI_SZ) {
    // Each string ends in NUL and the list in one more NUL; the list terminator is dropped here.
    if (text.size() == 1 && text[0] == 0) text.clear();
    // For the strings "a" and "b" the text is a NUL b NUL NUL; dropping one NUL leaves a NUL b
    // NUL, where each string still has its own terminator.
    if (text.size() >= 2 && text[text.size() - 1] == 0 && text[text.size() - 2] == 0) text.pop_back();
    const std::string utf8 = Utf16ToUtf8(text);
    data->assign(utf8.begin(), utf8.end());
    // Input that omitted the last terminator gets one here, so non-empty list data always ends in
    // NUL. An empty list stays as zero bytes.
    if (!data->empty() && data->back() != 0) data->push_back(0);
    return true;
  }
  while (!text.empty() && text.back() == 0) text.pop_back();
  // The terminators are gone by now, so 41,00,00,00 is stored as the single byte "A", the same
  // form a quoted string produces.
  const std::string utf8 = Utf16ToUtf8(text);
  data->assign(utf8.begin(), utf8.end());
  return true;
}

// Parses what follows "=" on a value line; may consume continuation lines.
bool ParseValueData(std::string_view data, const std::vector<std::string_view>& lines, std::size_t& index,
                    RegFileValue* value, std::string* error) {
  // Taken before continuation lines advance index, so errors in a long hex value name the line
  // where the value starts.
  const int lineNumber = static_cast<int>(index) + 1;
  data = Trim(data);
  // "name"=- asks for the value to be deleted; type and data are left unset.
  if (data == "-") {
    value->remove = true;
    return true;
  }
  if (!data.empty() && data.front() == '"') {
    std::string text;
    if (!ReadQuoted(data, &text)) {
      *error = LineError(lineNumber, "The string has no closing quote.");
      return false;
    }
    if (!Trim(data).empty()) {
      *error = LineError(lineNumber, "Unexpected text after the closing quote.");
      return false;
    }
    value->type = REG_SZ;
    value->data.assign(text.begin(), text.end());
    return true;
  }
  const std::size_t colon = data.find(':');
  // typeWord keeps the original spelling for the error message, while lowerType is used for
  // matching. Without a colon none of the typed forms below match, and the whole text is reported
  // as an unknown type.
  const std::string_view typeWord = colon == std::string_view::npos ? data : data.substr(0, colon);
  std::string lowerType(typeWord);
  for (auto& character : lowerType)
    character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  std::string_view rest = colon == std::string_view::npos ? std::string_view() : data.substr(colon + 1);

  if (colon != std::string_view::npos && lowerType == "dword") {
    const std::string_view digits = Trim(rest);
    unsigned long long number = 0;
    bool valid = !digits.empty();
    for (const char character : digits) {
      if (!std::isxdigit(static_cast<unsigned char>(character))) {
        valid = false;
        break;
      }
      number = number * 16 + std::stoi(std::string(1, character), nullptr, 16);
      // Checked after each digit, so the 64-bit number cannot wrap however many digits follow.
      // Leading zeros are harmless, and "2a" gives 2 * 16 + 10 = 42.
      if (number > 0xFFFFFFFFull) {
        *error =
            LineError(lineNumber, "The dword value \"" + std::string(digits) + "\" does not fit in 32 bits.");
        return false;
      }
    }
    if (!valid) {
      *error = LineError(lineNumber, "Bad dword data \"" + std::string(digits) +
                                         "\"; expected hex digits, e.g. "
                                         "dword:0000002a.");
      return false;
    }
    const auto dword = static_cast<DWORD>(number);
    value->type = REG_DWORD;
    // Stored least significant byte first: dword:0000002a becomes 2a 00 00 00.
    value->data = {static_cast<BYTE>(dword), static_cast<BYTE>(dword >> 8), static_cast<BYTE>(dword >> 16),
                   static_cast<BYTE>(dword >> 24)};
    return true;
  }

  DWORD type = REG_NONE;
  bool isHex = false;
  if (colon != std::string_view::npos && lowerType == "hex") {
    type = REG_BINARY;
    isHex = true;
  } else if (colon != std::string_view::npos && lowerType.size() > 5 &&
             lowerType.compare(0, 4, "hex(") == 0 && lowerType.back() == ')') {
    // Takes the text between the parentheses; the size test above ensures there is at least one
    // character. The number is hexadecimal, so hex(b) means type 11.
    const std::string number = lowerType.substr(4, lowerType.size() - 5);
    // Eight hex digits at most fit a 32-bit DWORD, and the character check keeps std::stoul from
    // throwing. Anything else leaves isHex false and ends in the unknown type error.
    if (number.size() <= 8 && number.find_first_not_of("0123456789abcdef") == std::string::npos) {
      type = static_cast<DWORD>(std::stoul(number, nullptr, 16));
      isHex = true;
    }
  }
  if (!isHex) {
    *error = LineError(lineNumber, "Unknown value type \"" + std::string(typeWord) +
                                       "\"; expected a quoted string, dword:, hex: or hex(n):.");
    return false;
  }
  // A line ending in "\" continues on the next one.
  std::string bytesText(Trim(rest));
  // Lines are joined before the bytes are parsed, because the comma before the backslash separates
  // bytes across the break: "01,02,\" and "  03" become "01,02,03". Since index is the loop
  // variable of ParseRegFile, the lines consumed here are not read again as separate entries.
  while (!bytesText.empty() && bytesText.back() == '\\') {
    bytesText.pop_back();
    if (++index >= lines.size()) {
      *error = LineError(lineNumber, "The file ends inside continued hex data.");
      return false;
    }
    bytesText += Trim(lines[index]);
  }
  value->type = type;
  if (!ParseHexBytes(bytesText, lineNumber, &value->data, error)) return false;
  return StoreFormOfHex(type, &value->data, lineNumber, error);
}

// Expects a trimmed, non-empty line starting with a quote or "@". The "@" form does not touch
// value->name, so the caller must pass a fresh value.
bool ParseValueLine(std::string_view line, const std::vector<std::string_view>& lines, std::size_t& index,
                    RegFileValue* value, std::string* error) {
  const int lineNumber = static_cast<int>(index) + 1;
  value->line = lineNumber;
  if (line.front() == '@') {
    line.remove_prefix(1);
  } else if (!ReadQuoted(line, &value->name)) {
    *error = LineError(lineNumber, "The value name has no closing quote.");
    return false;
  }
  line = Trim(line);
  if (line.empty() || line.front() != '=') {
    *error = LineError(lineNumber, "Expected \"=\" after the value name.");
    return false;
  }
  line.remove_prefix(1);
  return ParseValueData(line, lines, index, value, error);
}

// The inverse of ReadQuoted: C:\a is written as C:\\a and reads back unchanged.
std::string Escape(std::string_view text) {
  std::string escaped;
  for (const char character : text) {
    if (character == '\\' || character == '"') escaped.push_back('\\');
    escaped.push_back(character);
  }
  return escaped;
}

// Writes the prefix and the bytes as hex pairs, wrapped with a backslash and a two-space indent
// that ParseValueData joins again. Empty data gives just the prefix and a newline.
std::string HexLines(std::string prefix, const std::vector<BYTE>& data) {
  std::string out;
  std::string line = std::move(prefix);
  char pair[3];
  for (std::size_t index = 0; index < data.size(); ++index) {
    std::snprintf(pair, sizeof pair, "%02x", data[index]);
    line += pair;
    // Leaving before the comma and the width test means the last byte is never followed by a
    // continuation mark, which would make the parser expect another line.
    if (index + 1 == data.size()) break;
    line += ',';
    // Tested after a byte and its comma are added. A continuation line starts with 2 spaces and
    // grows by 3 per byte, so it reaches 77 after 25 bytes and is 78 wide with the backslash. A
    // long value name can make the first line wider.
    if (line.size() >= kHexLineWidth) {
      out += line + "\\\n";
      line = "  ";
    }
  }
  return out + line + "\n";
}

}  // namespace

// Results are collected in a local list and moved out at the end, so a failure leaves *sections as
// it was. Sections keep file order, and a key that appears twice gives two sections.
bool ParseRegFile(std::string_view content, std::vector<RegFileSection>* sections, std::string* error) {
  std::string text;
  if (!DecodeContent(content, &text, error)) return false;
  // The lines are views into text, so text must not change or go away during the loop.
  const std::vector<std::string_view> lines = SplitLines(text);
  if (lines.empty() || Trim(lines[0]) != kRegFileHeader) {
    *error = LineError(1, std::string("The file must begin with \"") + kRegFileHeader + "\".");
    return false;
  }
  std::vector<RegFileSection> parsed;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const std::string_view line = Trim(lines[index]);
    const int lineNumber = static_cast<int>(index) + 1;
    // A comment is recognised only at the start of a line; a ";" after a value is passed on as
    // part of that value.
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      RegFileSection section;
      if (!ParseKeyLine(line, lineNumber, &section, error)) return false;
      parsed.push_back(std::move(section));
    } else if (line.front() == '"' || line.front() == '@') {
      // Values belong to the latest key line, so one must exist and must not be a deletion.
      if (parsed.empty() || parsed.back().remove) {
        *error = LineError(lineNumber, parsed.empty() ? "A value comes before any [KEY] line."
                                                      : "A value cannot follow a [-KEY] deletion.");
        return false;
      }
      RegFileValue value;
      // May move index forward over continued hex lines; the loop then resumes after the last one
      // used.
      if (!ParseValueLine(line, lines, index, &value, error)) return false;
      parsed.back().values.push_back(std::move(value));
    } else {
      *error = LineError(lineNumber, "Expected a [KEY] line, a \"name\"= or @= value line, or a ; comment.");
      return false;
    }
  }
  *sections = std::move(parsed);
  return true;
}

// Backslashes in the path are not doubled, since ParseKeyLine reads them without escapes.
std::string FormatRegSection(std::string_view fullKeyPath) { return "[" + std::string(fullKeyPath) + "]\n"; }

// Writes one value in the form ParseValueLine reads, choosing the notation by type. An empty name
// is written as "@".
std::string FormatRegValue(std::string_view name, DWORD type, const std::vector<BYTE>& data) {
  const std::string prefix = name.empty() ? std::string("@=") : "\"" + Escape(name) + "\"=";
  switch (type) {
    case REG_SZ: {
      const std::string text = DataAsText(REG_SZ, data);
      // Line breaks and NULs cannot stand inside a quoted string; UTF-16 hex keeps them.
      if (text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
        return prefix + "\"" + Escape(text) + "\"\n";
      }
      std::vector<BYTE> bytes = Utf16LeBytes(Utf8ToUtf16(text));
      // The UTF-16 terminator is added for the file only; StoreFormOfHex removes it on import. The
      // text a, line feed, b becomes hex(1):61,00,0a,00,62,00,00,00.
      bytes.insert(bytes.end(), {0, 0});
      return HexLines(prefix + "hex(1):", bytes);
    }
    case REG_DWORD:
      // Only four bytes can be shown as a dword. Other lengths are written as hex(4) so that no
      // byte is lost or invented.
      if (data.size() == 4) {
        char text[32];
        // Bytes 2a 00 00 00 print as dword:0000002a. The top byte is widened to DWORD before the
        // shift, as shifting it as a signed int could reach the sign bit.
        std::snprintf(text, sizeof text, "dword:%08x",
                      static_cast<unsigned>(data[0] | data[1] << 8 | data[2] << 16 |
                                            static_cast<DWORD>(data[3]) << 24));
        return prefix + text + "\n";
      }
      return HexLines(prefix + "hex(4):", data);
    case REG_BINARY:
      return HexLines(prefix + "hex:", data);
    case REG_EXPAND_SZ: {
      // The quoted form always reads back as REG_SZ, so this type is written as hex even for plain
      // text.
      std::vector<BYTE> bytes = Utf16LeBytes(Utf8ToUtf16(DataAsText(REG_EXPAND_SZ, data)));
      bytes.insert(bytes.end(), {0, 0});
      return HexLines(prefix + "hex(2):", bytes);
    }
    case REG_MULTI_SZ: {
      std::vector<BYTE> bytes;
      for (const auto& value : RegSplitMultiString(data)) {
        const auto encoded = Utf16LeBytes(Utf8ToUtf16(value));
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
        bytes.insert(bytes.end(), {0, 0});
      }
      // The extra NUL ends the list: "a" and "b" give 61,00,00,00,62,00,00,00,00,00. An empty list
      // gives 00,00, which StoreFormOfHex turns back into no data.
      bytes.insert(bytes.end(), {0, 0});
      return HexLines(prefix + "hex(7):", bytes);
    }
    default: {
      char typeText[24];
      // The type is printed in hex, as ParseValueData reads it: type 11 gives hex(b):. The longest
      // result, hex(ffffffff):, has 14 characters and fits the buffer.
      std::snprintf(typeText, sizeof typeText, "hex(%x):", static_cast<unsigned>(type));
      return HexLines(prefix + typeText, data);
    }
  }
}

}  // namespace regtool
