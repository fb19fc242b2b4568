// tessaly-check as plant engineers run it: the listing of the demo plant, the same file in UTF-16,
// broken files, the configured default file, and its arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "ConfigText.h"
#include "LoadFixture.h"
#include "platform/registry/Registry.h"
#include "tools/tessaly-check/CheckListing.h"
#include "tools/tessaly-check/CheckLoad.h"

using namespace configtext;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Runs the built tessaly-check binary through the shell and checks its exit code, its listing and
// its error text. RunCheck sends both output streams to temporary files and reads them back into a
// ToolRun. The fixture first points TESSALY_REGISTRY at a path of this process, and the tool
// inherits that variable. One test also loads the plant in process to compare the item order, and
// the last one calls the text formatters directly.
struct ToolRun {
  int exitCode = -1;
  std::vector<std::string> out;  // standard output, line by line
  std::string err;
};

// Drops the LF of each line and keeps blank lines between others. A closing LF adds no empty line:
// "a\n\nb\n" gives "a", "" and "b". A last line without LF is still returned.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The arguments enter the shell command as they stand, so "a.txt b.txt" becomes two arguments and
// a path has to go through Quoted first.
ToolRun RunCheck(const std::string& arguments) {
  TempFile out("", ".out");
  TempFile err("", ".err");
  const std::string command = std::string(TESSALY_BIN_DIR) + "/tessaly-check " + arguments + " >" +
                              out.Path() + " 2>" + err.Path() + " </dev/null";
  const int status = std::system(command.c_str());
  ToolRun run;
  // A tool killed by a signal yields 128 plus the signal number, for example 139 for signal 11, so
  // a crash is not mistaken for the exit code 1 of a failed load.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = Lines(ReadFile(out.Path()));
  run.err = ReadFile(err.Path());
  return run;
}

// Single quotes keep spaces and shell characters literal. The path itself must not contain a
// single quote.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

class CheckToolTest : public ::testing::Test {
 protected:
  // Each test reads the registry of its own: none unless the test writes one.
  void SetUp() override {
    // The process ID keeps test processes that run at the same time from sharing a registry file.
    registry_ = ::testing::TempDir() + "tessaly-check-" + std::to_string(getpid()) + ".db";
    unlink(registry_.c_str());
    setenv("TESSALY_REGISTRY", registry_.c_str(), 1);
  }
  void TearDown() override { unlink(registry_.c_str()); }
  std::string registry_;
};

TEST_F(CheckToolTest, ListsThePlantWithTemplateItemsUnderBothDevices) {
  ToolRun run = RunCheck(Quoted(PlantPath()));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, Contains("Line1.PumpStation.Motor.Speed\tVT_R8\tRW"));
  EXPECT_THAT(run.out, Contains("Line2.BoosterStation.Motor.Speed\tVT_R8\tRW"));
  EXPECT_THAT(run.out, Contains("Line1.PumpStation.Running\tVT_BOOL\tRW"));
  EXPECT_THAT(run.out, Contains("Line2.BoosterStation.Running\tVT_BOOL\tRW"));
  EXPECT_THAT(run.out, Contains("Line1.PumpStation.Station.Setpoints\tVT_ARRAY|VT_I2\tRW"));
  EXPECT_THAT(run.out, Contains("Line2.Boiler.ScanTime\tVT_UI2\tR"));
  EXPECT_THAT(run.out, Contains("Line1.FileName\tVT_BSTR\tR"));  // the port's setting items
  EXPECT_THAT(run.out, Contains("Line2.StopBits\tVT_I2\tR"));
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), "2 ports, 4 devices, 14 folders, 70 items");

  // The items in the order, and with the item IDs, that a client's flat browse gives.
  LoadedConfiguration loaded = LoadConfigurationFile(PlantPath());
  std::vector<std::string> listedIds;
  // The last line is the summary, so the loop stops one short of it. An item ID is the text before
  // the first tab.
  for (std::size_t i = 0; i + 1 < run.out.size(); ++i)
    listedIds.push_back(run.out[i].substr(0, run.out[i].find('\t')));
  EXPECT_THAT(listedIds, ElementsAreArray(loaded.FlatItemIds()));
}

TEST_F(CheckToolTest, TheSameConfigurationInUtf16ListsTheSameLines) {
  TempFile wide(Utf16File(ReadFile(PlantPath())));
  ToolRun narrowRun = RunCheck(Quoted(PlantPath()));
  ToolRun wideRun = RunCheck(Quoted(wide.Path()));
  ASSERT_EQ(wideRun.exitCode, 0) << wideRun.err;
  EXPECT_EQ(wideRun.out, narrowRun.out);
}

TEST_F(CheckToolTest, ADeviceOnAMissingPortFailsWithTheMessageAndHResult) {
  // Device 1 names port 2, but port 1 is the one that exists.
  ConfigBuilder builder;
  builder.Rows(ConfigTable::Ports, {PortRow(1, "P")}).Rows(ConfigTable::Devices, {DeviceRow(1, 2, "D")});
  TempFile file(builder.Text());
  ToolRun run = RunCheck(Quoted(file.Path()));
  EXPECT_EQ(run.exitCode, 1);
  // A file that fails to load must not leave a partial listing on standard output.
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_THAT(Lines(run.err), Contains("Failed to find parent or recursive parent in DBExchange."));
  EXPECT_THAT(Lines(run.err), Contains("HRESULT 0x80070057"));
  EXPECT_THAT(run.err, HasSubstr("Devices data line 1 (ID 1)"));
}

TEST_F(CheckToolTest, BrokenFilesFailWithoutACrash) {
  const std::string plant = ReadFile(PlantPath());
  const std::vector<std::string> broken = {
      "",                                 // empty
      plant.substr(0, plant.size() / 2),  // cut in the middle: later sections are missing
      plant.substr(0, plant.find("#DEVICES")) + "#DEVICES\r\ncaption\r\n" + std::string(6000, 'x') + "\r\n",
      std::string("\xFF\xFE", 2) + plant,  // a byte-order mark in front of narrow text
  };
  // Expecting exactly 1 also rules out a crash, which would show as 128 or more.
  for (const std::string& contents : broken) {
    TempFile file(contents);
    ToolRun run = RunCheck(Quoted(file.Path()));
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("in DBExchange."));
    EXPECT_THAT(run.err, HasSubstr("HRESULT 0x8"));
  }
}

TEST_F(CheckToolTest, WithoutAPathChecksTheFileTheServerIsSetToLoad) {
  {
    CRegKey key;
    ASSERT_EQ(
        key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE\\Configuration"),
        ERROR_SUCCESS);
    // The server replaces the extension by ".txt".
    std::string configured = PlantPath();
    // Swaps the four characters ".txt" for ".mdb", so the run succeeds only if the tool applies
    // the server's change of extension.
    configured.replace(configured.size() - 4, 4, ".mdb");
    ASSERT_EQ(RegSetString(key.Get(), "FileName", configured, REG_SZ), ERROR_SUCCESS);
  }
  ToolRun run = RunCheck("");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, RunCheck(Quoted(PlantPath())).out);
}

TEST_F(CheckToolTest, ArgumentsAreChecked) {
  ToolRun help = RunCheck("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, Contains("Usage: tessaly-check [PATH]"));
  // Wrong usage ends with 2, while a file that cannot be loaded ends with 1.
  EXPECT_EQ(RunCheck("--verbose").exitCode, 2);
  EXPECT_EQ(RunCheck("a.txt b.txt").exitCode, 2);
  // The quoted empty string reaches the tool as one empty argument, unlike RunCheck(""), which
  // passes none.
  EXPECT_EQ(RunCheck("''").exitCode, 2);
  ToolRun missing = RunCheck(Quoted(::testing::TempDir() + "no-such-plant.cfg"));
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr("HRESULT 0x80070006"));
  // The path was given as ".cfg"; the message shows the name after the extension was replaced.
  EXPECT_THAT(missing.err, HasSubstr("no-such-plant.txt"));
}

TEST_F(CheckToolTest, SummaryCountsPortsDevicesFoldersAndItemsAsTheyShow) {
  CheckCounts counts;
  counts.ports = 1;
  counts.devices = 2;
  counts.items = 1;
  // Just a count of 1 takes the singular; 0 folders is plural.
  EXPECT_EQ(FormatCounts(counts), "1 port, 2 devices, 0 folders, 1 item");
  EXPECT_EQ(AccessRightsText(0), "-");
  // The value 2 is the write bit alone, so no R is shown.
  EXPECT_EQ(AccessRightsText(2), "W");
}

}  // namespace
