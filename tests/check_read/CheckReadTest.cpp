// tessaly-check --read as a plant engineer runs it: the demo plant without serial lines, two items
// counting on one signal, wrong arguments and broken files, and device items read from plcsim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "server/serial/SerialDeviceNames.h"
#include "tests/check_read/CheckReadHarness.h"
#include "tests/config_load/ConfigText.h"
#include "tests/koyo_integration/PlcSimulator.h"
#include "tools/tessaly-check/CheckRead.h"

using namespace configtext;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

using namespace checkread;

// Only the last test needs this program, and it skips itself when the file does not exist.
const std::string kPlcsim = std::string(TESSALY_BIN_DIR) + "/plcsim";

// Tells the items that need an answer from a PLC from those served without one. TankCount has a
// device's three-part ID and the simulated items have four parts, so both are picked out by name
// before the parts are counted.
bool IsDeviceItemOfThePlant(const std::string& itemId) {
  const bool fixedOrSimulated =
      itemId == "Line1.TankFarm.TankCount" || itemId.find(".Simulation.") != std::string::npos;
  // "Line1.BaudRate" splits into two parts and is a port setting; an ID with three or more parts
  // lies below a device.
  return !fixedOrSimulated && Split(itemId, '.').size() > 2;  // not a port setting item
}

TEST_F(CheckReadTest, ThePlantReadsItsStaticSimulatedAndPortItemsGoodAndItsDeviceItemsBad) {
  ReadRun run = Run("--read '" + PlantPath() + "'");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.malformed, IsEmpty());
  EXPECT_THAT(run.err, Not(HasSubstr("does not load")));

  // The values are compared as printed text. FileName shows the configured "COM1:", not the path
  // that SetUp maps it to.
  const std::pair<const char*, const char*> fixed[] = {
      {"Line2.Boiler.Simulation.StaticSetpoint", "42.5"},
      {"Line2.Boiler.Simulation.StaticName", "Boiler house 1"},
      {"Line2.Boiler.Simulation.StaticTable", "[10, 20, 30, 40]"},
      {"Line2.Boiler.Simulation.StaticEnable", "true"},
      {"Line1.TankFarm.TankCount", "2"},
      {"Line1.FileName", "COM1:"},
      {"Line1.BaudRate", "9600"},
      {"Line1.ParityChecking", "true"},
      {"Line1.ParityScheme", "1"},
      {"Line2.FileName", "COM2:"},
      {"Line2.BaudRate", "19200"},
      {"Line2.ByteSize", "8"},
      {"Line2.OutxCtsFlow", "false"},
      {"Line2.StopBits", "0"},
  };
  for (const auto& [itemId, value] : fixed) {
    SCOPED_TRACE(itemId);
    // The count is checked first because operator[] would add an empty reading for an absent ID,
    // and the loop over run.items below would then see it.
    ASSERT_EQ(run.items.count(itemId), 1u);
    EXPECT_EQ(run.items[itemId].value, value);
    EXPECT_EQ(run.items[itemId].quality, "0xC0");
  }
  // Simulated values move with time; they read good, within their signal's range.
  const std::tuple<const char*, double, double> simulated[] = {
      {"Line2.Boiler.Simulation.Noise", 10, 15},      {"Line2.Boiler.Simulation.Ramp", 0, 100},
      {"Line2.Boiler.Simulation.Sine", 25, 75},       {"Line2.Boiler.Simulation.Square", 0, 1},
      {"Line2.Boiler.Simulation.Triangle", 20, 80},   {"Line2.Boiler.Simulation.Staircase", 0, 100},
      {"Line2.Boiler.Simulation.ReadCounter", 0, 10}, {"Line2.Boiler.Simulation.WriteCounter", 0, 0},
  };
  // Both bounds are inclusive, so the range 0 to 0 of WriteCounter demands exactly zero.
  for (const auto& [itemId, low, high] : simulated) {
    SCOPED_TRACE(itemId);
    ASSERT_EQ(run.items.count(itemId), 1u);
    EXPECT_EQ(run.items[itemId].quality, "0xC0");
    const double value = std::stod(run.items[itemId].value);
    EXPECT_GE(value, low);
    EXPECT_LE(value, high);
  }

  std::size_t deviceItems = 0;
  for (const auto& [itemId, reading] : run.items) {
    SCOPED_TRACE(itemId);
    // Every time is the UTC time of this run, whatever the item's quality.
    EXPECT_GE(ParseUtc(reading.time), run.started - 1.0);
    // The second of slack on both sides allows for printed times that carry only milliseconds,
    // while the wall clock around the run is finer.
    EXPECT_LE(ParseUtc(reading.time), run.ended + 1.0);
    // The time checks stand above this line so that they cover the good items too; the checks
    // below hold for device items only.
    if (!IsDeviceItemOfThePlant(itemId)) continue;
    ++deviceItems;
    // The top two bits of an OPC quality byte give its class: below 0x40 is bad, 0x40 to 0x7F
    // uncertain, from 0xC0 good.
    EXPECT_LT(reading.QualityByte(), 0x40u) << "device items of ports that cannot be opened read bad";
    EXPECT_EQ(reading.value, "");
  }
  EXPECT_EQ(deviceItems, 41u);
  ASSERT_FALSE(run.out.empty());
  // The 29 good items are 4 static, 8 simulated, TankCount and 8 settings for each of the two
  // ports. A new item in the demo plant changes these totals.
  EXPECT_EQ(run.out.back(), "70 items, 29 good, 0 uncertain, 41 bad");
  // The ports could not be opened: the driver says so in the trace, as the server does.
  EXPECT_THAT(ReadFile(directory_ + "/WCETessaly35.tbl"), HasSubstr("COM1: open error"));

  // The readable items of the listing, in its order.
  ReadRun listing = Run("'" + PlantPath() + "'");
  // This second run overwrites the output files of the first, but run keeps its own copies.
  // Listing lines have three fields, so Run files them under malformed; the loop below therefore
  // splits the raw lines itself, leaving out the closing count line.
  ASSERT_EQ(listing.exitCode, 0);
  std::vector<std::string> readable;
  for (std::size_t i = 0; i + 1 < listing.out.size(); ++i) {
    std::vector<std::string> fields = Split(listing.out[i], '\t');
    if (fields.size() == 3 && fields[2].find('R') != std::string::npos) readable.push_back(fields[0]);
  }
  // Compares run.order, not run.items, because the map is sorted by ID and would hide a wrong
  // order or an item printed twice.
  EXPECT_EQ(run.order, readable);
}

TEST_F(CheckReadTest, TwoItemsOnOneCounterSignalReadTwoConsecutiveCounts) {
  ConfigBuilder builder;
  // Both items name signal 4 in column 6. They may share the ID 1 because they sit in different
  // tables: First hangs directly on the device, Second on the folder Counts.
  builder.Rows(ConfigTable::SimulationSignals, {"4,0,Counter,0,0,0,0,0,0,0,0"})
      .Rows(ConfigTable::Ports, {PortRow(1, "Line")})
      .Rows(ConfigTable::Devices, {DeviceRow(1, 1, "Plc")})
      .Rows(ConfigTable::Folders, {FolderRow(1, 1, 0, "Counts")})
      .Rows(ConfigTable::DataItemsRoot, {ItemRow(1, 1, "First").Set(6, 4).Format(4)})
      .Rows(ConfigTable::DataItems, {ItemRow(1, 1, "Second").Set(6, 4).Format(4)});
  ReadRun run = Run("--read '" + WriteConfiguration(builder.Text()) + "'");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.malformed, IsEmpty());
  ASSERT_EQ(run.items.count("Line.Plc.First"), 1u);
  ASSERT_EQ(run.items.count("Line.Plc.Counts.Second"), 1u);
  const Reading first = run.items["Line.Plc.First"];
  const Reading second = run.items["Line.Plc.Counts.Second"];
  EXPECT_EQ(first.quality, "0xC0");
  EXPECT_EQ(second.quality, "0xC0");
  // One read operation reads the signal once for each item: two different, consecutive counts.
  const long a = std::stol(first.value), b = std::stol(second.value);
  // Either item may be read first, so 5 and 6 pass in both orders. Equal counts would mean one
  // read was shared by both items, and a distance of 2 that the signal was read an extra time.
  EXPECT_EQ(std::abs(a - b), 1) << a << " " << b;
  ASSERT_FALSE(run.out.empty());
  // The two counters plus the eight setting items of the port.
  EXPECT_EQ(run.out.back(), "10 items, 10 good, 0 uncertain, 0 bad");
}

// A port that cannot be opened leaves its device items bad (communication failure, 0x18); the
// static item and the port's own setting items read with them are still served, and the file
// still passes.
TEST_F(CheckReadTest, WhenTheOnlyPortCannotBeOpenedOnlyItsDeviceItemsReadBad) {
  ConfigBuilder builder;
  // Level and Fixed belong to the same device and differ in the static value, so a different
  // quality cannot come from the device.
  builder.Rows(ConfigTable::Ports, {PortRow(1, "Line")})
      .Rows(ConfigTable::Devices, {DeviceRow(1, 1, "Plc")})
      .Rows(ConfigTable::DataItemsRoot, {ItemRow(1, 1, "Level"), ItemRow(2, 1, "Fixed").Static("7")});
  ReadRun run = Run("--read '" + WriteConfiguration(builder.Text()) + "'");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.malformed, IsEmpty());
  ASSERT_EQ(run.items.size(), 10u);
  for (const auto& [itemId, reading] : run.items) {
    // The length test must come first: for an ID shorter than six characters the subtraction would
    // wrap around and compare would throw.
    const bool deviceItem = itemId.size() >= 6 && itemId.compare(itemId.size() - 6, 6, ".Level") == 0;
    EXPECT_EQ(reading.quality, deviceItem ? "0x18" : "0xC0") << itemId;
    if (itemId.size() >= 6 && itemId.compare(itemId.size() - 6, 6, ".Fixed") == 0) {
      EXPECT_EQ(reading.value, "7") << itemId;
    }
  }
  EXPECT_EQ(run.out.back(), "10 items, 9 good, 0 uncertain, 1 bad");
}

// The exit status separates the cases: 2 for wrong arguments, 1 for a file that does not load, 0
// for help and for a file that loads. When loading stops, standard output stays empty, without
// even the count line.
TEST_F(CheckReadTest, WrongArgumentsAndBrokenFilesStopBeforeAnythingIsRead) {
  EXPECT_EQ(Run("--read a.txt b.txt").exitCode, 2);
  ReadRun help = Run("--help");
  EXPECT_EQ(help.exitCode, 0);
  // Contains matches a whole output line, so the leading spaces of the usage text count.
  EXPECT_THAT(help.out, ::testing::Contains("       tessaly-check --read [PATH]"));

  ReadRun missing = Run("--read '" + directory_ + "/no-such-plant.cfg'");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.out, IsEmpty());
  EXPECT_THAT(missing.err, HasSubstr("HRESULT 0x80070006"));

  ConfigBuilder broken;
  // The device names port 2 as its parent, but the table holds only port 1.
  broken.Rows(ConfigTable::Ports, {PortRow(1, "P")}).Rows(ConfigTable::Devices, {DeviceRow(1, 2, "D")});
  ReadRun orphan = Run("--read '" + WriteConfiguration(broken.Text()) + "'");
  EXPECT_EQ(orphan.exitCode, 1);
  EXPECT_THAT(orphan.out, IsEmpty());
  EXPECT_THAT(orphan.err, HasSubstr("Failed to find parent or recursive parent in DBExchange."));

  // A configuration without items reads nothing and still succeeds.
  ReadRun empty = Run("--read '" + WriteConfiguration(ConfigBuilder().Text()) + "'");
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_THAT(empty.out, ::testing::ElementsAre("0 items, 0 good, 0 uncertain, 0 bad"));
}

// Calls the formatting functions directly, so it needs neither the fixture's directory nor a run
// of the program.
TEST(CheckReadFormatTest, LinesShowQualityInHexTimeInUtcAndKeepToOneLine) {
  ItemReading reading;
  reading.itemId = "Line1.Text";
  // An unescaped tab would split the value into two fields and a line break would split the item
  // over two lines; Run relies on four fields in one line.
  reading.value = MakeVariantBstr("a\tb\r\nc\x01");
  reading.quality = 0x1C;
  // Counted in steps of 100 ns since 1601. Less the 116444736000000000 steps up to 1970, this
  // leaves 1797403500.123 seconds.
  reading.valueTime = 134418771001230000;  // 2026-12-16 06:45:00.123 UTC
  EXPECT_EQ(FormatReading(reading), "Line1.Text\ta\\tb\\r\\nc\\x01\t0x1C\t2026-12-16T06:45:00.123Z");
  EXPECT_EQ(FormatUtcTime(116444736000000000), "1970-01-01T00:00:00.000Z");

  std::vector<ItemReading> readings(6);
  const WORD qualities[] = {0xC0, 0xD8, 0x40, 0x7F, 0x18, 0x80};
  for (std::size_t i = 0; i < readings.size(); ++i) readings[i].quality = qualities[i];
  // The low six bits do not matter: 0xD8 counts as good like 0xC0, and 0x7F as uncertain like
  // 0x40. 0x80, whose top bits are neither good nor uncertain, counts as bad with 0x18.
  const ReadCounts counts = CountQualities(readings);
  EXPECT_EQ(FormatReadCounts(counts), "6 items, 2 good, 2 uncertain, 2 bad");
  EXPECT_EQ(FormatReadCounts(CountQualities({readings[0]})), "1 item, 1 good, 0 uncertain, 0 bad");
}

// Device items read from a simulated PLC on a pseudo-terminal, with a station on the same line that
// does not answer.
TEST_F(CheckReadTest, DeviceItemsReadTheValuesThePlcHolds) {
  if (!fs::exists(kPlcsim)) GTEST_SKIP() << "plcsim is not built";
  const std::string link = directory_ + "/line1";
  PlcSimulator plc;
  ASSERT_TRUE(plc.Start(kPlcsim, link, {"1:4"}));
  // Replaces the missing path that SetUp gave COM1:. This must happen before Run, since the
  // program looks the port up while it runs.
  MapPort(1, link);
  // The simulator takes element numbers in octal, the item rows in decimal: 2001 here is 1025
  // there, and 2002 is 1026. FFFE read as a signed 16-bit value is -2; the float has its low word
  // first, so 0000 3FC0 is 3FC00000, or 1.5.
  ASSERT_EQ(plc.Command("set 1 3 2000 BEEF"), "ok");
  ASSERT_EQ(plc.Command("set 1 3 2001 FFFE"), "ok");
  ASSERT_EQ(plc.Command("set 1 3 2002 0000 3FC0"), "ok");
  ASSERT_EQ(plc.Command("set 1 2 5 1"), "ok");

  // Station 2 is silent: short time-outs and one failure before it is suspended.
  const std::string silent = Join({"2", "1",     "Silent", "0", "False", "2", "4",     "0", "200", "200",
                                   "1", "10000", "8",      "8", "False", "0", "False", "0", "0",   "0"});
  ConfigBuilder builder;
  // Level is the only item of the silent device, station 2, which the simulator was not started
  // with.
  builder.Rows(ConfigTable::Ports, {PortRow(1, "Line")})
      .Rows(ConfigTable::Devices, {DeviceRow(1, 1, "Plc"), silent})
      .Rows(ConfigTable::DataItemsRoot,
            {ItemRow(1, 1, "Word"), ItemRow(2, 1, "Short").Set(27, 1025).Format(3),
             ItemRow(3, 1, "Float").Set(27, 1026).Format(10),
             ItemRow(4, 1, "Relay").Area(2).Set(27, 5).Format(1), ItemRow(5, 2, "Level")});
  ReadRun run = Run("--read '" + WriteConfiguration(builder.Text()) + "'");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.malformed, IsEmpty());
  const std::pair<const char*, const char*> expected[] = {{"Line.Plc.Word", "48879"},
                                                          {"Line.Plc.Short", "-2"},
                                                          {"Line.Plc.Float", "1.5"},
                                                          {"Line.Plc.Relay", "true"}};
  for (const auto& [itemId, value] : expected) {
    SCOPED_TRACE(itemId);
    ASSERT_EQ(run.items.count(itemId), 1u);
    EXPECT_EQ(run.items[itemId].value, value);
    EXPECT_EQ(run.items[itemId].quality, "0xC0");
  }
  ASSERT_EQ(run.items.count("Line.Silent.Level"), 1u);
  // Only the class of the quality is checked here, not the exact reason for the bad reading.
  EXPECT_LT(run.items["Line.Silent.Level"].QualityByte(), 0x40u);
  ASSERT_FALSE(run.out.empty());
  // Four items of the answering station and eight port settings are good, so the silent station
  // does not spoil its neighbour's readings on the shared line.
  EXPECT_EQ(run.out.back(), "13 items, 12 good, 0 uncertain, 1 bad");
}

}  // namespace
