// Tests of the registry file format and the data texts of tessaly-reg, without a database.
#include <gtest/gtest.h>

#include "tools/tessaly-reg/RegFile.h"
#include "tools/tessaly-reg/RegText.h"

namespace {

using regtool::FormatRegValue;
using regtool::ParseRegFile;
using regtool::RegFileSection;

// The data is the bare bytes of the text, with no terminator added. Data with zero bytes inside
// needs a view of explicit length, such as "a\0b\0" with 4, because a plain literal would stop at
// the first zero.
std::vector<BYTE> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string FileWith(const std::string& body) {
  return std::string(regtool::kRegFileHeader) + "\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n" + body;
}

TEST(RegFileFormat, WritesTheRegeditForms) {
  // The stored bytes are little-endian, while the file shows the number: 2a 00 00 00 becomes
  // 0000002a.
  EXPECT_EQ(FormatRegValue("N", REG_DWORD, {0x2a, 0, 0, 0}), "\"N\"=dword:0000002a\n");
  EXPECT_EQ(FormatRegValue("", REG_SZ, Bytes("C:\\dir \"x\"")), "@=\"C:\\\\dir \\\"x\\\"\"\n");
  // Strings in hex form go from UTF-8 to little-endian UTF-16 and gain a terminator: three
  // characters give six bytes, then 00,00.
  EXPECT_EQ(FormatRegValue("E", REG_EXPAND_SZ, Bytes("%A%")), "\"E\"=hex(2):25,00,41,00,25,00,00,00\n");
  // The stored list has no closing zero after its last string's own. The file form adds it, so
  // four bytes become five UTF-16 units.
  EXPECT_EQ(FormatRegValue("M", REG_MULTI_SZ, Bytes(std::string_view("a\0b\0", 4))),
            "\"M\"=hex(7):61,00,00,00,62,00,00,00,00,00\n");
  EXPECT_EQ(FormatRegValue("B", REG_BINARY, {0x00, 0xff}), "\"B\"=hex:00,ff\n");
  const std::string longHex = FormatRegValue("Long", REG_BINARY, std::vector<BYTE>(100, 0xab));
  EXPECT_NE(longHex.find(",\\\n  ab"), std::string::npos) << longHex;
  // Measures the lines without their newline. The text ends in a newline, so the last step sets
  // start to size() and ends the loop.
  for (std::size_t start = 0; start < longHex.size();) {
    const auto end = longHex.find('\n', start);
    EXPECT_LE(end - start, 80u);
    start = end + 1;
  }
}

// Every value that the exporter writes comes back byte for byte.
TEST(RegFileFormat, WrittenValuesParseBackExactly) {
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  // "odd-dword" has two bytes, a length that eight dword digits could not record. No strings, {},
  // and one empty string, {0}, must stay distinct. The literal is split after \xBC because the "f"
  // that follows would be read as another hex digit.
  const std::vector<Case> cases = {
      {"", REG_SZ, Bytes("default")},
      {"quote\"and\\back", REG_SZ, Bytes("a \"b\" \\c\\")},
      {"lines", REG_SZ, Bytes("one\r\ntwo")},
      {"empty", REG_SZ, {}},
      {"text259", REG_SZ, Bytes(std::string(259, 'z'))},
      {"unicode", REG_EXPAND_SZ,
       Bytes("Pr\xC3\xBC"
             "fstand \xF0\x9F\x94\xA7 %PATH%")},
      {"multi", REG_MULTI_SZ, Bytes(std::string_view("COM1:\0\0x\0", 9))},
      {"multi-empty", REG_MULTI_SZ, {}},
      {"multi-one-empty", REG_MULTI_SZ, {0}},
      {"dword", REG_DWORD, {0xff, 0xff, 0xff, 0xff}},
      {"odd-dword", REG_DWORD, {1, 2}},
      {"binary", REG_BINARY, std::vector<BYTE>(300, 0x5a)},
      {"none", REG_NONE, {}},
      {"qword", 11, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  std::string body;
  for (const auto& entry : cases) body += FormatRegValue(entry.name, entry.type, entry.data);
  std::vector<RegFileSection> sections;
  std::string error;
  ASSERT_TRUE(ParseRegFile(FileWith(body), &sections, &error)) << error << "\n" << body;
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(sections[0].subKey, "SOFTWARE\\T");
  // The loop below pairs values with cases by index, so a lost or extra value must stop the test
  // here.
  ASSERT_EQ(sections[0].values.size(), cases.size());
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const auto& value = sections[0].values[index];
    EXPECT_EQ(value.name, cases[index].name);
    EXPECT_EQ(value.type, cases[index].type) << cases[index].name;
    EXPECT_EQ(value.data, cases[index].data) << cases[index].name;
  }
}

TEST(RegFileFormat, ReadsDeletionsCommentsCrlfAndUtf16) {
  const std::string text = std::string(regtool::kRegFileHeader) +
                           "\r\n\r\n; comment\r\n[-HKEY_CURRENT_USER\\Old]\r\n[HKLM\\New]\r\n\"gone\"=-\r\n"
                           "\"x\"=hex:01,\\\r\n  02\r\n";
  std::vector<RegFileSection> sections;
  std::string error;
  ASSERT_TRUE(ParseRegFile(text, &sections, &error)) << error;
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_TRUE(sections[0].remove);
  EXPECT_EQ(sections[0].root, HKEY_CURRENT_USER);
  // A deletion keeps its place among the values, so "gone" has index 0 and "x" index 1.
  EXPECT_TRUE(sections[1].values[0].remove);
  EXPECT_EQ(sections[1].values[1].data, (std::vector<BYTE>{1, 2}));

  // The same text again as UTF-16, low byte first after the FF FE mark. The added value holds a
  // non-ASCII character, which must come back as UTF-8.
  std::string utf16 = "\xFF\xFE";
  for (const char16_t unit : regtool::Utf8ToUtf16(text + "\"u\"=\"\xC3\xA4\"\r\n")) {
    utf16.push_back(static_cast<char>(unit & 0xFF));
    utf16.push_back(static_cast<char>(unit >> 8));
  }
  // sections still holds the first result, and the parse must replace it: if it appended,
  // sections[1] would have two values and no index 2.
  ASSERT_TRUE(ParseRegFile(utf16, &sections, &error)) << error;
  EXPECT_EQ(sections[1].values[2].data, Bytes("\xC3\xA4"));
}

TEST(RegFileFormat, MalformedFilesNameTheLine) {
  struct Case {
    std::string text;
    const char* expected;  // start of the message
  };
  const std::string header = std::string(regtool::kRegFileHeader) + "\n\n";
  const std::vector<Case> cases = {
      {"REGEDIT4\n", "Line 1: "},
      {header + "\"x\"=\"y\"\n", "Line 3: A value comes before"},
      {FileWith("\"a\"=dword:1\n\"b\"=qword:0000000000000001\n"), "Line 5: Unknown value type \"qword\""},
      {FileWith("\"a\"=dword:100000000\n"), "Line 4: The dword value"},
      {FileWith("\"a\"=dword:12g4\n"), "Line 4: Bad dword"},
      {FileWith("\"a\"=\"unterminated\n"), "Line 4: The string has no closing quote"},
      {FileWith("\"a\"=\"x\" junk\n"), "Line 4: Unexpected text"},
      {FileWith("\"a\"\"x\"\n"), "Line 4: Expected \"=\""},
      {FileWith("\"a\"=hex:01,2x\n"), "Line 4: Bad hex byte \"2x\""},
      {FileWith("\"a\"=hex:01,\\\n"), "Line 4: The file ends inside"},
      {FileWith("\"a\"=hex(2):41\n"), "Line 4: UTF-16"},
      {header + "[HKEY_USERS\\x]\n", "Line 3: Unknown root key \"HKEY_USERS\""},
      {header + "[HKEY_LOCAL_MACHINE\\x\n", "Line 3: A key line"},
      {header + "[-HKEY_LOCAL_MACHINE]\n", "Line 3: A root key cannot be deleted"},
      {header + "[-HKLM\\x]\n\"a\"=\"b\"\n", "Line 4: A value cannot follow"},
      {header + "just text\n", "Line 3: Expected"},
  };
  for (const auto& entry : cases) {
    // One placeholder section goes in, so a parser that cleared the output before failing would
    // change the size.
    std::vector<RegFileSection> sections(1);
    std::string error;
    EXPECT_FALSE(ParseRegFile(entry.text, &sections, &error)) << entry.text;
    EXPECT_EQ(error.rfind(entry.expected, 0), 0u) << "got: " << error;
    EXPECT_EQ(sections.size(), 1u) << "a failed parse must leave the output alone";
  }
}

TEST(RegText, AddDataAndQueryDisplay) {
  struct Case {
    DWORD type;
    const char* text;
    const char* separator;
    std::vector<BYTE> data;
    const char* shown;
  };
  // In the texts "\\0" is two characters, a backslash and a digit, while the data holds real zero
  // bytes. "a,,b" keeps its empty middle string. The shown text drops the zero after the last
  // string.
  const std::vector<Case> cases = {
      {REG_DWORD, "42", "", {42, 0, 0, 0}, "0x2a"},
      {REG_DWORD, "0xFFFFFFFF", "", {255, 255, 255, 255}, "0xffffffff"},
      {REG_BINARY, "0aFF", "", {0x0a, 0xff}, "0AFF"},
      {REG_MULTI_SZ, "a\\0b\\0", "\\0", Bytes(std::string_view("a\0b\0", 4)), "a\\0b"},
      {REG_MULTI_SZ, "a,,b", ",", Bytes(std::string_view("a\0\0b\0", 5)), "a\\0\\0b"},
      {REG_MULTI_SZ, "", "\\0", {}, ""},
      {REG_SZ, "/dev/ttyUSB0", "", Bytes("/dev/ttyUSB0"), "/dev/ttyUSB0"},
  };
  for (const auto& entry : cases) {
    std::vector<BYTE> data;
    std::string error;
    ASSERT_TRUE(regtool::DataFromText(entry.type, entry.text, entry.separator, &data, &error)) << error;
    EXPECT_EQ(data, entry.data) << entry.text;
    EXPECT_EQ(regtool::DataAsText(entry.type, data), entry.shown);
  }
  // 4294967296 is 2^32, one past the largest DWORD. "0x" has no digits, and "abc" leaves half a
  // byte.
  for (const auto& [type, text] : std::vector<std::pair<DWORD, const char*>>{{REG_DWORD, "4294967296"},
                                                                             {REG_DWORD, "-1"},
                                                                             {REG_DWORD, "12x"},
                                                                             {REG_DWORD, ""},
                                                                             {REG_DWORD, "0x"},
                                                                             {REG_BINARY, "abc"},
                                                                             {REG_BINARY, "zz"}}) {
    std::vector<BYTE> data;
    std::string error;
    EXPECT_FALSE(regtool::DataFromText(type, text, "\\0", &data, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
