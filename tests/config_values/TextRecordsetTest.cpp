// The configuration file reader: encodings, line ends and limits, sections, fields, files and paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TestText.h"
#include "server/config/COPCTextRecordset.h"

using testtext::AllRows;
using testtext::Field;
using testtext::Row;
using testtext::Utf16File;

namespace {

enum class Encoding { kNarrow, kUtf16 };

// Narrow text is passed on byte for byte. The UTF-16 form starts with the mark FF FE, by which the
// reader recognises wide text.
std::string Encode(std::string_view text, Encoding encoding) {
  return encoding == Encoding::kNarrow ? std::string(text) : Utf16File(text);
}

// Holds the recordset together with the result of opening it, so that tests can also check failed
// opens. The result starts as a failure, so an object that was not opened cannot pass for an open
// one.
struct Opened {
  ComPtr<COPCTextRecordset> rs = MakeCom<COPCTextRecordset>();
  HRESULT openResult = E_UNEXPECTED;
};

Opened OpenText(std::string_view table, std::string_view text, Encoding encoding = Encoding::kNarrow) {
  Opened o;
  o.openResult = o.rs->OpenFromBytes(table, Encode(text, encoding));
  return o;
}

// Stands for a field with nothing between the commas, which is VT_EMPTY. It differs from "", the
// empty string that a quoted field "" gives.
const Field kEmpty = std::nullopt;

class BothEncodings : public ::testing::TestWithParam<Encoding> {};

}  // namespace

TEST_P(BothEncodings, SameFileGivesTheSameRowsInEitherEncoding) {
  // The sections around PORTS show that reading skips the earlier table and stops at the next
  // header. The number of fields follows the line and not the caption: under three captions, the
  // first row has five fields and the second has two.
  const std::string text =
      "lines before the first section are ignored\r\n"
      "#DEVICES\r\nID,PortID\r\n9,1\r\n"
      "#PORTS\r\nID,Column1,Name\r\n"
      "1,,\"Line, one\",\"\",Änderung\r\n"
      "2,x\r\n"
      "#FOLDERS\r\nID\r\n";
  Opened o = OpenText("Ports", text, GetParam());
  ASSERT_EQ(o.openResult, S_OK);
  EXPECT_EQ(o.rs->IsWide(), GetParam() == Encoding::kUtf16);
  HRESULT last = S_OK;
  std::vector<Row> rows = AllRows(*o.rs, &last);
  // S_FALSE marks the regular end of the table, in contrast to the E_FAIL of a broken line.
  EXPECT_EQ(last, S_FALSE);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Row{"1", kEmpty, "Line, one", "", "Änderung"}));
  EXPECT_EQ(rows[1], (Row{"2", "x"}));
  // A table that ended at the next header stays ended.
  EXPECT_EQ(o.rs->ReadNextRow(), S_FALSE);
}

TEST_P(BothEncodings, LineEndsAreCarriageReturnsAndTheNextCharacterIsSkipped) {
  struct Case {
    const char* name;
    std::string body;  // after the header and caption lines
    std::vector<Row> rows;
  };
  // A CR ends the line and swallows one more character whatever it is: "1\rX2\r\n" gives 1 and 2,
  // and the X is lost. An LF without a CR is ordinary text and stays in the field. Text after the
  // last CR is dropped.
  const std::vector<Case> cases = {
      {"bare LF does not end a line", "1\n2\r\n", {{"1\n2"}}},
      {"last line without CR LF is not read", "1\r\n2", {{"1"}}},
      {"CR at the very end still ends the line", "1\r\n2\r", {{"1"}, {"2"}}},
      {"any character after CR is skipped", "1\rX2\r\n", {{"1"}, {"2"}}},
      {"empty line is one empty field", "\r\n3\r\n", {{kEmpty}, {"3"}}},
      {"caption without rows is an empty table", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o = OpenText("Ports", "#PORTS\r\ncaption\r\n" + c.body, GetParam());
    ASSERT_EQ(o.openResult, S_OK);
    EXPECT_EQ(AllRows(*o.rs), c.rows);
  }
}

TEST_P(BothEncodings, SectionsAreFoundByExactUpperCaseHeaderFromTheFileStart) {
  // "#Ports" and "#PORTS " with its trailing space are near misses and must not match. Any line
  // starting with # ends a table, so the 4 belongs to no table. In the real PORTS section the line
  // after the header is dropped as the caption even though it looks like data, which leaves 6 as
  // the only row.
  const std::string text =
      "#Ports\r\ncap\r\n1\r\n"
      "#PORTS \r\ncap\r\n2\r\n"
      "#DEVICES\r\ncap\r\n3\r\n#comment ends the table\r\n4\r\n"
      "#PORTS\r\n5,looks like data but is the caption\r\n6\r\n";
  Opened ports = OpenText("Ports", text, GetParam());
  ASSERT_EQ(ports.openResult, S_OK);
  EXPECT_EQ(AllRows(*ports.rs), (std::vector<Row>{{"6"}}));

  Opened devices = OpenText("devices", text, GetParam());  // the wanted name is upper-cased
  ASSERT_EQ(devices.openResult, S_OK);
  EXPECT_EQ(AllRows(*devices.rs), (std::vector<Row>{{"3"}}));

  EXPECT_EQ(OpenText("Folders", text, GetParam()).openResult, E_FAIL);
  // A header as the last line has no caption and no rows: the table is empty.
  Opened bare = OpenText("Ports", "#PORTS\r\n", GetParam());
  ASSERT_EQ(bare.openResult, S_OK);
  // The open succeeds although there is no caption line, and the first read already reports the
  // end.
  EXPECT_EQ(bare.rs->ReadNextRow(), S_FALSE);
  // A header without its CR LF is not a line.
  EXPECT_EQ(OpenText("Ports", "#PORTS", GetParam()).openResult, E_FAIL);
}

TEST_P(BothEncodings, LinesOverTheLimitAreErrors) {
  const bool wide = GetParam() == Encoding::kUtf16;
  // The limit depends on the encoding. The digit 7 is one unit in both, so the string lengths
  // below can be compared with it directly.
  const std::size_t limit = wide ? COPCTextRecordset::kWideLineLimit : COPCTextRecordset::kNarrowLineLimit;
  const std::string longest(limit, '7');
  const std::string tooLong(limit + 1, '7');

  // A line of exactly the limit is still accepted; one character more is the error case below.
  Opened ok = OpenText("Ports", "#PORTS\r\ncap\r\n" + longest + "\r\n", GetParam());
  ASSERT_EQ(ok.openResult, S_OK);
  ASSERT_EQ(ok.rs->ReadNextRow(), S_OK);
  std::vector<VARIANT> fields;
  ASSERT_EQ(ok.rs->GetRowFields(&fields), S_OK);
  ASSERT_EQ(fields.size(), 1u);

  // Good rows stand on both sides of the broken line. The first is delivered, and the error then
  // repeats, so the row 2 after it is never reached.
  Opened bad = OpenText("Ports", "#PORTS\r\ncap\r\n1\r\n" + tooLong + "\r\n2\r\n", GetParam());
  ASSERT_EQ(bad.openResult, S_OK);
  EXPECT_EQ(bad.rs->ReadNextRow(), S_OK);
  EXPECT_EQ(bad.rs->ReadNextRow(), E_FAIL);
  EXPECT_EQ(bad.rs->ReadNextRow(), E_FAIL) << "the table load cannot go on after a broken line";

  // Before the header the same line makes the table impossible to open.
  EXPECT_EQ(OpenText("Ports", tooLong + "\r\n#PORTS\r\ncap\r\n", GetParam()).openResult, E_FAIL);
  // And as the caption line.
  EXPECT_EQ(OpenText("Ports", "#PORTS\r\n" + tooLong + "\r\n", GetParam()).openResult, E_FAIL);
}

TEST_P(BothEncodings, FieldsLongerThan249CharactersAreCut) {
  const std::string keep(249, 'k');
  const std::string cut(250, 'c');
  // The limit of 249 counts characters and not bytes: this text takes 498 bytes in UTF-8 and must
  // still come back whole.
  const std::string wideChars = [] {
    std::string s;
    for (int i = 0; i < 249; ++i) s += "é";  // two bytes in UTF-8, one character
    return s;
  }();
  Opened o =
      OpenText("Ports", "#PORTS\r\ncap\r\n" + keep + ",\"" + cut + "\"," + wideChars + "\r\n", GetParam());
  ASSERT_EQ(o.openResult, S_OK);
  ASSERT_EQ(o.rs->ReadNextRow(), S_OK);
  Row row = testtext::FieldsOf(*o.rs);
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[0], keep);
  EXPECT_EQ(row[1], std::string(249, 'c'));
  EXPECT_EQ(row[2], wideChars);
  // The indexes count from 0, so 1 is the quoted field that lost its last character. Fields of
  // exactly 249 characters are not listed.
  EXPECT_EQ(o.rs->TruncatedFields(), (std::vector<std::size_t>{1}));
}

INSTANTIATE_TEST_SUITE_P(ConfigFile, BothEncodings, ::testing::Values(Encoding::kNarrow, Encoding::kUtf16),
                         [](const auto& info) {
                           // GoogleTest appends this text to the test name, so it must be unique
                           // and contain only letters, digits and underscores.
                           return info.param == Encoding::kNarrow ? "Narrow" : "Utf16";
                         });

TEST(TextRecordset, FieldSplittingFollowsTheQuoteRules) {
  struct Case {
    const char* line;
    Row fields;
  };
  // A quote at the start of a field is dropped. One that follows other text is kept, yet it also
  // protects commas until the next quote, which is dropped: ab"c,d"e is the single field ab"c,de.
  // By the same rule a doubled quote leaves one quote. An unclosed quote runs to the end of the
  // line, a trailing comma adds an empty field, and spaces are kept.
  const std::vector<Case> cases = {
      {"1,2,3", {"1", "2", "3"}},
      {"a,", {"a", kEmpty}},
      {",", {kEmpty, kEmpty}},
      {"1,,3", {"1", kEmpty, "3"}},
      {"1,\"\",3", {"1", "", "3"}},
      {"\"\"", {""}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"x,y\",z", {"x,y", "z"}},
      {"7,\"Tank, north\",8", {"7", "Tank, north", "8"}},
      {" a , b ", {" a ", " b "}},
      {"ab\"c,d\"e", {"ab\"c,de"}},
      {"\"open,never closed", {"open,never closed"}},
      {"a\"\"b", {"a\"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Opened o = OpenText("T", std::string("#T\r\ncap\r\n") + c.line + "\r\n");
    ASSERT_EQ(o.openResult, S_OK);
    ASSERT_EQ(o.rs->ReadNextRow(), S_OK);
    EXPECT_EQ(testtext::FieldsOf(*o.rs), c.fields);
  }
}

TEST(TextRecordset, NarrowBytesAreUtf8WhenValidElseLatin1) {
  // The choice is made for each field and not for the line. C3 A9 is valid UTF-8 for é, while a
  // lone E9 is not and is taken as Latin-1, also é. With one choice for the whole line, one of the
  // two would come out differently.
  Opened o = OpenText("T", "#T\r\ncap\r\ncaf\xC3\xA9,caf\xE9,\xFF\r\n");
  ASSERT_EQ(o.openResult, S_OK);
  ASSERT_EQ(o.rs->ReadNextRow(), S_OK);
  EXPECT_EQ(testtext::FieldsOf(*o.rs), (Row{"café", "café", "ÿ"}));
}

TEST(TextRecordset, Utf16SurrogatesAndBrokenUnits) {
  // A pair is one character; an unpaired surrogate becomes U+FFFD; a lone last byte is no character.
  std::string file = Utf16File("#T\r\ncap\r\n\xF0\x9F\x98\x80,");
  // 00 D8 is the high surrogate D800 in little-endian order. An x follows instead of a low
  // surrogate, so the result is U+FFFD and the x is kept. The lengths are given because the bytes
  // contain zeros, which would otherwise end the strings. The Z is half a unit at the end of the
  // file.
  file += std::string("\x00\xD8", 2) + std::string("x\0\r\0\n\0", 6) + "Z";
  Opened o;
  ASSERT_EQ(o.rs->OpenFromBytes("T", file), S_OK);
  HRESULT last = S_OK;
  std::vector<Row> rows = AllRows(*o.rs, &last);
  EXPECT_EQ(last, S_FALSE);
  EXPECT_EQ(rows, (std::vector<Row>{{"\xF0\x9F\x98\x80", "\xEF\xBF\xBDx"}}));
}

TEST(TextRecordset, BigEndianOrUnmarkedUtf16IsReadAsNarrowText) {
  std::string bigEndian("\xFE\xFF", 2);
  // Each character gets its zero byte in front. Read as narrow text, the first line then starts
  // with FE FF and a zero byte and cannot equal #T, so the table is not found.
  for (char c : std::string("#T\r\n")) bigEndian += std::string(1, '\0') + c;
  EXPECT_EQ(OpenText("T", bigEndian).openResult, E_FAIL);
}

TEST(TextRecordset, CallsOutOfOrderFailCleanly) {
  auto rs = MakeCom<COPCTextRecordset>();
  std::vector<VARIANT> fields;
  EXPECT_EQ(rs->ReadNextRow(), E_FAIL);
  EXPECT_EQ(rs->GetRowFields(&fields), E_FAIL);
  EXPECT_EQ(rs->Close(), E_FAIL);
  ASSERT_EQ(rs->OpenFromBytes("T", "#T\r\ncap\r\n1\r\n"), S_OK);
  // Opening an object that is already open is refused and does not disturb it: the row of the
  // first table is still read below.
  EXPECT_EQ(rs->OpenFromBytes("T", "#T\r\ncap\r\n"), E_UNEXPECTED);
  EXPECT_EQ(rs->GetRowFields(&fields), E_FAIL) << "no row read yet";
  // No row has been read here either, so E_POINTER shows that the pointer is checked before the
  // state.
  EXPECT_EQ(rs->GetRowFields(nullptr), E_POINTER);
  ASSERT_EQ(rs->ReadNextRow(), S_OK);
  EXPECT_EQ(rs->GetRowFields(&fields), S_OK);
  EXPECT_EQ(rs->Close(), S_OK);
  EXPECT_EQ(rs->Close(), E_FAIL);
  EXPECT_EQ(rs->ReadNextRow(), E_FAIL);
  // A failed open leaves the object closed and ready for another.
  EXPECT_EQ(rs->OpenFromBytes("T", "nothing here\r\n"), E_FAIL);
  EXPECT_FALSE(rs->IsOpen());
  EXPECT_EQ(rs->OpenFromBytes("T", "#T\r\ncap\r\n"), S_OK);
}

TEST(TextRecordset, TextFilePathReplacesTheExtension) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // Only the last dot after the last separator starts an extension, so a.b.c becomes a.b.txt,
  // while the dot in \v1.2\plant belongs to a directory and .txt is appended. Both slashes count
  // as separators.
  const Case cases[] = {
      {"\\Windows\\Tessaly35.mdb", "\\Windows\\Tessaly35.txt"},
      {"\\Storage\\plant.cfg", "\\Storage\\plant.txt"},
      {"/etc/tessaly/plant.cfg", "/etc/tessaly/plant.txt"},
      {"plant", "plant.txt"},
      {"plant.txt", "plant.txt"},
      {"a.b.c", "a.b.txt"},
      {"x.", "x.txt"},
      {"\\v1.2\\plant", "\\v1.2\\plant.txt"},
      {"/opt/v1.2/plant", "/opt/v1.2/plant.txt"},
      {"./plant", "./plant.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(COPCTextRecordset::MakeTextFilePath(c.path), c.expected) << c.path;
}

// Gives each test its own directory, named by process id and test name, so that tests running in
// parallel do not touch each other's files.
class TextRecordsetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tessaly_config_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed cleanup does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void Write(const std::string& name, const std::string& bytes) {
    // Binary mode keeps CR, LF and the UTF-16 bytes unchanged. The temporary stream closes at the
    // end of the statement, so the file is complete before a test opens it.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::filesystem::path dir_;
};

TEST_F(TextRecordsetFiles, OpensTheTxtFileBesideTheConfiguredName) {
  // More than one read buffer of text before the section, in both encodings.
  const std::string text = std::string(300, '-') + "\r\n#PORTS\r\ncap\r\n1,COM1\r\n";
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "utf16" : "narrow");
    Write("plant.txt", wide ? Utf16File(text) : text);
    auto rs = MakeCom<COPCTextRecordset>();
    // No plant.mdb exists; the open succeeds because the name is turned into plant.txt.
    ASSERT_EQ(rs->Open("Ports", (dir_ / "plant.mdb").string()), S_OK);
    EXPECT_EQ(AllRows(*rs), (std::vector<Row>{{"1", "COM1"}}));
  }
}

TEST_F(TextRecordsetFiles, MissingFileOrDirectoryCannotBeOpened) {
  auto rs = MakeCom<COPCTextRecordset>();
  EXPECT_EQ(rs->Open("Ports", (dir_ / "absent.cfg").string()), E_HANDLE);
  // The directory carries the name that folder.cfg is turned into, so the reader really meets a
  // directory and not a missing file.
  std::filesystem::create_directories(dir_ / "folder.txt");
  EXPECT_EQ(rs->Open("Ports", (dir_ / "folder.cfg").string()), E_HANDLE);
  // An empty file can be opened, but the section is not found in it: E_FAIL instead of E_HANDLE.
  Write("empty.txt", "");
  EXPECT_EQ(rs->Open("Ports", (dir_ / "empty.cfg").string()), E_FAIL);
}

TEST_F(TextRecordsetFiles, EmptyPathReadsTableFileWithoutHeaderFromCurrentDirectory) {
  // In this mode the whole file is the table. The first line is already a row and not a caption,
  // and a leading # does not end the table.
  Write("Ports.txt", "#1,a\r\n2\r\n");
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto rs = MakeCom<COPCTextRecordset>();
  HRESULT openResult = rs->Open("Ports", "");
  std::vector<Row> rows = AllRows(*rs);
  // The current directory belongs to the whole process. It is restored before the first ASSERT,
  // which would leave the test on failure, and before TearDown removes the directory.
  std::filesystem::current_path(previous);
  ASSERT_EQ(openResult, S_OK);
  EXPECT_EQ(rows, (std::vector<Row>{{"#1", "a"}, {"2"}}));
}
