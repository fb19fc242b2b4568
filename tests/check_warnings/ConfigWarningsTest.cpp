// tessaly-check's warnings: one per mistake, naming table, data line and column; the program exits 0
// with them, and 1 when the registry store cannot be read.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/config_load/ConfigText.h"
#include "tools/tessaly-check/ConfigWarnings.h"

namespace {

using configtext::ConfigBuilder;
using configtext::DeviceRow;
using configtext::FolderRow;
using configtext::ItemRow;
using configtext::Join;
using configtext::PortRow;
using configtext::TempFile;

using TableRows = std::map<ConfigTable, std::vector<std::string>>;

// Builds configuration texts from rows of fields, plants mistakes in them and compares the
// warnings that come back. The cases start from the faultless rows of Plant, swap or add tables in
// that map, and let Text turn it into the file that TempFile holds for the length of the test. The
// first tests call FindConfigWarnings directly and mostly compare the whole list, so a surplus
// warning fails them as surely as a missing one. The CheckProgramTest cases run the built program
// through a shell and judge its exit status and standard error, with TESSALY_REGISTRY pointing
// into a directory made for each test.
std::string DeviceParametersRow(int limitValue1) {
  // The fields go by position: the leading 2 is the row's ID, which the block size warning quotes,
  // and LimitValue1 is the fifth field.
  std::vector<std::string> fields = {"2",     "0",     "Model", "0",     std::to_string(limitValue1),
                                     "0",     "64",    "0",     "False", "False",
                                     "False", "False", "128",   "64",    "0",
                                     "0"};
  // Brings the row to 39 fields, 16 listed above and 23 flags.
  fields.insert(fields.end(), 23, "False");
  return Join(fields);
}

// A small plant without a mistake: one port, one device (CPU type 4), a folder, an item under the
// device and one in the folder.
TableRows Plant() {
  // The rows refer to each other by ID: the device names port 1, the folder and the item Level
  // name device 1, and Flow names folder 1. A case that replaces one of these rows keeps its ID,
  // or the rows beneath it would lose their parent.
  return {{ConfigTable::Ports, {PortRow(1, "Line1")}},
          {ConfigTable::Devices, {DeviceRow(1, 1, "Plc1")}},
          {ConfigTable::Folders, {FolderRow(1, 1, 0, "Tanks")}},
          {ConfigTable::DataItemsRoot, {ItemRow(1, 1, "Level")}},
          {ConfigTable::DataItems, {ItemRow(2, 1, "Flow")}},
          {ConfigTable::DeviceParameters, {DeviceParametersRow(64)}}};
}

std::string Text(const TableRows& rows) {
  ConfigBuilder builder;
  // The map hands out its tables in key order, so a table that a test adds later takes its place
  // by enumerator and not by when it was added.
  for (const auto& [table, lines] : rows) builder.Rows(table, lines);
  return builder.Text();
}

// Column counts from 0 and must lie within the row, as the assignment below does not check it.
// PortWith(7, "9601") replaces the eighth field, BaudRate, and leaves the rest of the default port
// as it is.
std::string PortWith(std::size_t column, const std::string& value) {
  std::string row = PortRow(1, "Line1");
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Splits at every comma and knows nothing of quotes, which is enough for the plain names used
  // here. Two commas in a row give an empty field, so the later columns keep their positions.
  for (std::size_t end; (end = row.find(',', start)) != std::string::npos; start = end + 1)
    fields.push_back(row.substr(start, end - start));
  // No comma follows the last field, so the loop ends before taking it; without this line the row
  // would come back one column short.
  fields.push_back(row.substr(start));
  fields[column] = value;
  return Join(fields);
}

// Does for the device row what PortWith does for the port: column 6 is the CPU type and column 8
// the read time-out.
std::string DeviceWith(std::size_t column, const std::string& value) {
  std::string row = DeviceRow(1, 1, "Plc1");
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = row.find(',', start)) != std::string::npos; start = end + 1)
    fields.push_back(row.substr(start, end - start));
  fields.push_back(row.substr(start));
  fields[column] = value;
  return Join(fields);
}

TEST(ConfigWarnings, APlantWithoutMistakesHasNone) {
  TempFile file(Text(Plant()));
  EXPECT_EQ(FindConfigWarnings(file.Path(), false), std::vector<std::string>());
}

// One mistake and the single warning it must give. The rows stand in for the whole table, so the
// data line in the expected text counts from 1 within these rows.
struct MistakeCase {
  const char* what;
  ConfigTable table;
  std::vector<std::string> rows;  // replace the plant's rows of the table
  std::string expected;           // the whole warning
};

TEST(ConfigWarnings, EachMistakeGivesOneWarningThatNamesItsPlace) {
  // The length is given because the name holds a NUL: built from the literal alone, the string
  // would end after "Ta" and the case would test a harmless name.
  const std::string nul("Ta\0nk", 5);
  // Elements are set in decimal but reported in octal: 65535 appears as 177777, and the default
  // element 1024 as 2000. When two names clash, the warning is placed on one row and names the
  // other, as with the folder "level", where the item's row carries it.
  const MistakeCase cases[] = {
      {"dot in an item name",
       ConfigTable::DataItems,
       {ItemRow(2, 1, "Tank.Flow")},
       "DataItems data line 1 (ID 2), column Name: the name \"Tank.Flow\" contains \".\", which separates "
       "the "
       "parts of an item ID"},
      {"dot in a device name",
       ConfigTable::Devices,
       {DeviceRow(1, 1, "Plc.1")},
       "Devices data line 1 (ID 1), column Name: the name \"Plc.1\" contains \".\", which separates the "
       "parts "
       "of an item ID"},
      {"NUL in a folder name",
       ConfigTable::Folders,
       {FolderRow(1, 1, 0, nul)},
       "Folders data line 1 (ID 1), column Name: the name contains the control character 0x00"},
      {"tab in a port name",
       ConfigTable::Ports,
       {PortRow(1, "Line\t1")},
       "Ports data line 1 (ID 1), column Name: the name contains the control character 0x09"},
      {"two items of one name",
       ConfigTable::DataItemsRoot,
       {ItemRow(1, 1, "Level"), ItemRow(3, 1, "Level")},
       "DataItemsRoot data line 2 (ID 3), column Name: \"Level\" has the same name as DataItemsRoot data "
       "line 1 "
       "(ID 1) under the same parent; both get one item ID"},
      {"names that differ in case",
       ConfigTable::DataItemsRoot,
       {ItemRow(1, 1, "Level"), ItemRow(3, 1, "LEVEL")},
       "DataItemsRoot data line 2 (ID 3), column Name: \"LEVEL\" differs only in case from \"Level\" "
       "(DataItemsRoot data line 1 (ID 1)) under the same parent; without NamesCaseSensitive both are one "
       "item "
       "ID"},
      {"a folder named like an item of its device",
       ConfigTable::Folders,
       {FolderRow(1, 1, 0, "level")},
       "DataItemsRoot data line 1 (ID 1), column Name: \"Level\" differs only in case from \"level\" "
       "(Folders "
       "data line 1 (ID 1)) under the same parent; without NamesCaseSensitive both are one item ID"},
      {"a device named like a port setting",
       ConfigTable::Devices,
       {DeviceRow(1, 1, "BaudRate")},
       "Devices data line 1 (ID 1), column Name: \"BaudRate\" has the same name as the port's setting item "
       "under the same parent; both get one item ID"},
      {"memory area",
       ConfigTable::DataItems,
       {ItemRow(2, 1, "Flow").Area(13)},
       "DataItems data line 1 (ID 2), column MemoryArea: memory area 13 is not in the memory map of CPU type "
       "4 "
       "(device \"Plc1\")"},
      {"element address",
       ConfigTable::DataItemsRoot,
       {ItemRow(1, 1, "Level").Set(27, 65535)},
       "DataItemsRoot data line 1 (ID 1), column ElementAddress: element 177777 (octal) of memory area 3 is "
       "not "
       "in the memory map of CPU type 4 (device \"Plc1\")"},
      {"array length",
       ConfigTable::DataItems,
       {ItemRow(2, 1, "Flow").Array(65000)},
       "DataItems data line 1 (ID 2), column ArrayLength: 65000 values from element 2000 (octal) of memory "
       "area "
       "3 run past the memory map of CPU type 4 (device \"Plc1\")"},
      {"CPU type",
       ConfigTable::Devices,
       {DeviceWith(6, "11")},
       "Devices data line 1 (ID 1), column KoyoCpuType: CPU type 11 has no memory map (the driver knows 0 to "
       "10); none of the device's items can be read"},
      {"line speed",
       ConfigTable::Ports,
       {PortWith(7, "9601")},
       "Ports data line 1 (ID 1), column BaudRate: 9601 is not a line speed (9600, 19200, 38400, ...)"},
      {"data bits",
       ConfigTable::Ports,
       {PortWith(8, "9")},
       "Ports data line 1 (ID 1), column ByteSize: 9 data bits; a serial line has 5, 6, 7 or 8"},
      {"stop bits",
       ConfigTable::Ports,
       {PortWith(13, "3")},
       "Ports data line 1 (ID 1), column StopBits: 3 is not a stop bit setting (0 one, 1 one and a half, 2 "
       "two)"},
      {"read time-out",
       ConfigTable::Devices,
       {DeviceWith(8, "0")},
       "Devices data line 1 (ID 1), column ReadTimeout: a read time-out of 0 ms; a serial read needs a "
       "time-out "
       "above 0"},
      {"block size",
       ConfigTable::DeviceParameters,
       {DeviceParametersRow(0)},
       "DeviceParameters data line 1 (ID 2), column LimitValue1: a block size of 0 elements; no block can be "
       "exchanged"},
      {"simulation signal key 0",
       ConfigTable::SimulationSignals,
       {"0,0,Sine,0,1,0,1,10,0,0,0"},
       "SimulationSignals data line 1 (ID 0), column ID: key 0 simulates every data item whose "
       "SimulationSignalID is 0, that is every item that names no signal"},
      {"unterminated quote",
       ConfigTable::Folders,
       {"1,1,0,\"Tanks,0,False,False,0,False,0,0"},
       "Folders data line 1 (ID 1), column Name: a double quote is never closed, so the rest of the line is "
       "read as this one field and the columns after it are empty"},
  };
  for (const MistakeCase& mistake : cases) {
    TableRows rows = Plant();
    // Replaces the plant's rows, or adds the table where the plant has none, as for
    // SimulationSignals. Each round starts from a fresh plant, so mistakes do not pile up.
    rows[mistake.table] = mistake.rows;
    TempFile file(Text(rows));
    EXPECT_EQ(FindConfigWarnings(file.Path(), false), std::vector<std::string>{mistake.expected})
        << mistake.what;
  }
}

TEST(ConfigWarnings, CaseOnlyDifferencesAreStillWarnedWhenNamesAreCaseSensitive) {
  TableRows rows = Plant();
  rows[ConfigTable::DataItems] = {ItemRow(2, 1, "Flow"), ItemRow(3, 1, "flow")};
  TempFile file(Text(rows));
  const std::vector<std::string> warnings = FindConfigWarnings(file.Path(), true);
  // Must stop the test on a mismatch, because the next check reads the first element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("clients that ignore case cannot tell them apart"), std::string::npos)
      << warnings[0];
}

// A template item is checked where it is attached, with the offset of that attachment.
TEST(ConfigWarnings, TemplateItemsAreCheckedAtEveryDeviceThatAttachesThem) {
  TableRows rows = Plant();
  rows[ConfigTable::Template2FoldersRoot] = {configtext::TemplateRootRow(1, "Pump")};
  rows[ConfigTable::Template2DataItemsRoot] = {ItemRow(1, 1, "Speed")};  // data word 2000 (octal)
  // Plc1 attaches it without an offset, Plc2 with one that moves the item out of the map.
  rows[ConfigTable::Devices] = {DeviceRow(1, 1, "Plc1", 0, 1, 0), DeviceRow(2, 1, "Plc2", 0, 1, 60000)};
  TempFile file(Text(rows));
  // The item's element 1024 is within the map for Plc1. For Plc2 it becomes 1024 + 60000 = 61024,
  // which is 167140 in octal, so one template row gives a warning for one device only.
  EXPECT_EQ(
      FindConfigWarnings(file.Path(), false),
      std::vector<std::string>{"Template2DataItemsRoot data line 1 (ID 1), column ElementAddress: element "
                               "167140 (octal) of memory area 3 is not in the memory map of CPU type 4 "
                               "(device \"Plc2\", template offset 60000)"});
}

// The program itself, with a registry store of the test's own.
class CheckProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test programs running at the same time out of each other's directories.
    directory_ = ::testing::TempDir() + "tessaly-check-warnings-" + std::to_string(getpid());
    std::filesystem::create_directories(directory_);
    // Only the path is set here; no file is created, so each test decides what the program finds
    // there.
    registry_ = directory_ + "/registry.db";
    ::setenv("TESSALY_REGISTRY", registry_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TESSALY_REGISTRY");
    // Removes whatever the test left, including a directory in place of the registry file, so the
    // next test in this process starts empty under the same path.
    std::filesystem::remove_all(directory_);
  }

  // The exit code is -1 when the command did not end by a normal exit; err holds standard error
  // alone.
  struct Run {
    int exitCode;
    std::string err;
  };
  // The arguments reach the shell unquoted, so blanks separate them and an empty string means
  // none. The order of the redirections matters: standard error is first joined to the pipe, then
  // standard output is discarded. The other way round, both would be lost.
  Run Check(const std::string& arguments) {
    const std::string command =
        std::string(TESSALY_BIN_DIR) + "/tessaly-check " + arguments + " 2>&1 >/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    std::array<char, 4096> buffer{};
    // Reads until the pipe ends, before pclose waits for the exit, so long output cannot block the
    // program on a full pipe.
    while (std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
      output.append(buffer.data(), count);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }

  std::string directory_;
  std::string registry_;
};

TEST_F(CheckProgramTest, LoadsWithOneWarningPerMistakeAndExitsZero) {
  TableRows rows = Plant();
  rows[ConfigTable::Ports] = {PortWith(7, "1234")};
  rows[ConfigTable::Devices] = {DeviceWith(8, "-1")};
  // The second "Level" does not clash with the plant's, since it lies in the folder and the other
  // directly under the device. The four mistakes are thus the line speed, the time-out, the dot
  // and the memory area.
  rows[ConfigTable::DataItems] = {ItemRow(2, 1, "Tank.Flow"), ItemRow(3, 1, "Level").Area(13)};
  TempFile file(Text(rows));
  const Run run = Check(file.Path());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::size_t warnings = 0;
  // Stepping one character past each hit finds the next one, and the search ends at npos.
  for (std::size_t at = 0; (at = run.err.find("warning: ", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 4u) << run.err;
  EXPECT_NE(run.err.find("warning: Ports data line 1 (ID 1), column BaudRate: 1234"), std::string::npos)
      << run.err;
}

TEST_F(CheckProgramTest, UnterminatedQuoteIsNamedWhenTheLoadFails) {
  TableRows rows = Plant();
  // The quote opened before Flow swallows the remaining columns. Unlike the mistakes above, this
  // one makes the load fail, and the warning must still be printed to explain it.
  rows[ConfigTable::DataItems] = {"2,1,\"Flow,0,False,False,0,False,0,0,False,,False,0"};
  TempFile file(Text(rows));
  const Run run = Check(file.Path());
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(
      run.err.find("warning: DataItems data line 1 (ID 2), column Name: a double quote is never closed"),
      std::string::npos)
      << run.err;
}

TEST_F(CheckProgramTest, ARegistryStoreThatCannotBeReadIsAnError) {
  TempFile file(Text(Plant()));
  {
    // The inner block closes the stream, so all 4096 bytes are in the file before the program
    // opens it.
    std::ofstream corrupt(registry_, std::ios::binary);
    corrupt << std::string(4096, 'x');
  }
  Run run = Check(file.Path());
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("the registry store " + registry_ + " is corrupt"), std::string::npos) << run.err;

  // The corrupt file has to go first, as a directory cannot be created over it.
  std::filesystem::remove(registry_);
  std::filesystem::create_directories(registry_);  // a directory where the file should be
  run = Check(file.Path());
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("the registry store " + registry_ + " cannot be read"), std::string::npos)
      << run.err;
}

TEST_F(CheckProgramTest, WithoutPathTheFailureNamesTheRegistryValue) {
  // Without an argument the program looks for the path in the registry, and the store set up for
  // this test holds no such value.
  const Run run = Check("");
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("there is no FileName value under HKLM\\SOFTWARE\\Dalmoret\\Tessaly35 DA and "
                         "Tessaly35 AE\\Configuration"),
            std::string::npos)
      << run.err;
}

}  // namespace
