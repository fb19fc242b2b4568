// tessaly-check --read against plcsim: every data format, read by a DirectNET and a K-sequence
// device, with the plain word order and with WordSwap set, prints the value the PLC holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/check_read/CheckReadHarness.h"
#include "tests/config_load/ConfigText.h"
#include "tests/koyo_integration/PlcSimulator.h"

using namespace configtext;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

namespace {

const std::string kPlcsim = std::string(TESSALY_BIN_DIR) + "/plcsim";

struct FormatCase {
  const char* item;
  int area;
  int address;  // decimal value of the octal element number
  int format;
  int arrayLength;   // 0: scalar
  int stringLength;  // characters of a String item
  int bitOffset;     // with bitWidth, a bit field when bitWidth is not 0
  int bitWidth;
  const char* plain;    // plcsim memory (area, octal element, hex words) with the plain word order
  const char* swapped;  // the same value with the words of each 32-bit value exchanged
  const char* expected;
};

// Neighbouring items share one block, so a value taken from the wrong offset of the block shows.
const FormatCase kFormats[] = {
    {"Short", 3, 1024, 3, 0, 0, 0, 0, "3 2000 FFFE", "3 2000 FFFE", "-2"},
    {"Long", 3, 1025, 4, 0, 0, 0, 0, "3 2001 5678 1234", "3 2001 1234 5678", "305419896"},
    {"Word", 3, 1027, 7, 0, 0, 0, 0, "3 2003 BEEF", "3 2003 BEEF", "48879"},
    {"DWord", 3, 1028, 8, 0, 0, 0, 0, "3 2004 0001 8002", "3 2004 8002 0001", "2147614721"},
    {"Float", 3, 1030, 10, 0, 0, 0, 0, "3 2006 0000 3FC0", "3 2006 3FC0 0000", "1.5"},
    {"Text", 3, 1032, 16, 0, 5, 0, 0, "3 2010 4865 6C6C 6F00", "3 2010 4865 6C6C 6F00", "Hello"},
    {"Bcd", 3, 1035, 20, 0, 0, 0, 0, "3 2013 1234", "3 2013 1234", "1234"},
    {"Bcd32", 3, 1036, 21, 0, 0, 0, 0, "3 2014 5678 1234", "3 2014 1234 5678", "12345678"},
    {"Shorts", 3, 1038, 3, 4, 0, 0, 0, "3 2016 0001 FFFF 012C 7FFF", "3 2016 0001 FFFF 012C 7FFF",
     "[1, -1, 300, 32767]"},
    {"Mode", 3, 1042, 7, 0, 0, 4, 4, "3 2022 00A5", "3 2022 00A5", "10"},
    {"Flag", 3, 1043, 1, 0, 0, 0, 0, "3 2023 0010", "3 2023 0010", "true"},
    {"Floats", 3, 1044, 10, 2, 0, 0, 0, "3 2024 0000 4000 0000 BF00", "3 2024 4000 0000 BF00 0000",
     "[2, -0.5]"},
    {"Relay", 2, 5, 1, 0, 0, 0, 0, "2 5 1", "2 5 1", "true"},
    {"Input", 0, 3, 1, 0, 0, 0, 0, "0 3 0", "0 3 0", "false"},
};

struct FramingCase {
  const char* device;
  int station;
  int protocol;  // 0 DirectNET, 1 K-sequence
  bool swapped;
};

const FramingCase kFramings[] = {
    {"Direct", 1, 0, false},
    {"KSequence", 2, 1, false},
    {"DirectSwapped", 3, 0, true},
    {"KSequenceSwapped", 4, 1, true},
};

// Parameter sets 2 (plain) and 4 (words swapped), as in the demo plant.
std::vector<std::string> DeviceParameterRows() {
  const std::string presence =
      ",True,True,True,True,True,True,True,True,True,True,True,True,True,True,True,True,"
      "True,True,True,True,True,";
  return {"2,0,Standard,0,800,0,100,0,False,False,False,False,800,100,0,0" + presence + "False,False",
          "4,0,WordSwapped,0,1024,0,124,0,False,False,False,False,480,64,0,0" + presence + "True,False"};
}

std::string FramingDeviceRow(int id, const FramingCase& framing) {
  return Join({std::to_string(id),
               "1",
               framing.device,
               "0",
               "False",
               std::to_string(framing.station),
               "4",
               framing.swapped ? "4" : "2",
               "500",
               "500",
               "3",
               "10000",
               "8",
               "8",
               "False",
               "0",
               "False",
               "0",
               "0",
               std::to_string(framing.protocol)});
}

std::string FormatItemRow(int id, int deviceId, const FormatCase& c) {
  ItemRow row(id, deviceId, c.item);
  row.Area(c.area).Set(27, c.address).Format(c.format);
  if (c.arrayLength > 0) row.Array(c.arrayLength);
  if (c.stringLength > 0) row.Set(32, c.stringLength);
  if (c.bitWidth > 0) row.Set(28, "True").Set(29, c.bitOffset).Set(30, c.bitWidth);
  return row;
}

class CheckReadFormatsTest : public checkread::CheckReadTest {};

TEST_F(CheckReadFormatsTest, EveryFormatReadsTheValueThePlcHoldsInBothFramingsAndWordOrders) {
  if (!fs::exists(kPlcsim)) GTEST_SKIP() << "plcsim is not built";
  const std::string link = directory_ + "/line1";
  PlcSimulator plc;
  ASSERT_TRUE(plc.Start(kPlcsim, link, {"1:4", "2:4", "3:4", "4:4"}));
  MapPort(1, link);

  std::vector<std::string> devices, items;
  int deviceId = 0, itemId = 0;
  for (const FramingCase& framing : kFramings) {
    devices.push_back(FramingDeviceRow(++deviceId, framing));
    for (const FormatCase& c : kFormats) {
      const std::string memory = framing.swapped ? c.swapped : c.plain;
      ASSERT_EQ(plc.Command("set " + std::to_string(framing.station) + " " + memory), "ok")
          << framing.device << " " << c.item;
      items.push_back(FormatItemRow(++itemId, deviceId, c));
    }
  }
  ConfigBuilder builder;
  builder.Rows(ConfigTable::DeviceParameters, DeviceParameterRows())
      .Rows(ConfigTable::Ports, {PortRow(1, "Line")})
      .Rows(ConfigTable::Devices, devices)
      .Rows(ConfigTable::DataItemsRoot, items);
  checkread::ReadRun run = Run("--read '" + WriteConfiguration(builder.Text()) + "'");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.malformed, IsEmpty());

  for (const FramingCase& framing : kFramings) {
    for (const FormatCase& c : kFormats) {
      const std::string id = std::string("Line.") + framing.device + "." + c.item;
      SCOPED_TRACE(id);
      ASSERT_EQ(run.items.count(id), 1u);
      EXPECT_EQ(run.items[id].value, c.expected);
      EXPECT_EQ(run.items[id].quality, "0xC0");
    }
  }
  // Whatever else the run reads (the port's setting items) reads good as well.
  ASSERT_FALSE(run.out.empty());
  const std::string count = std::to_string(run.items.size());
  EXPECT_EQ(run.out.back(), count + " items, " + count + " good, 0 uncertain, 0 bad");

  // The right values alone do not show the framing: each station must have been asked in its own.
  std::vector<std::string> stats = {plc.Command("stats")};
  // A comment gets no answer of its own, so each one reads the next line of the stats answer.
  for (std::size_t i = 1; i < std::size(kFramings); ++i) stats.push_back(plc.Command("#"));
  for (const FramingCase& framing : kFramings) {
    SCOPED_TRACE(framing.device);
    const std::regex served("station " + std::to_string(framing.station) +
                            " directnet ([0-9]+) ksequence ([0-9]+) refused [0-9]+");
    std::smatch m;
    const std::string& line = stats[static_cast<std::size_t>(framing.station - 1)];
    ASSERT_TRUE(std::regex_match(line, m, served)) << line;
    const long directNet = std::stol(m[1]), kSequence = std::stol(m[2]);
    EXPECT_GT(framing.protocol == 0 ? directNet : kSequence, 0) << line;
    EXPECT_EQ(framing.protocol == 0 ? kSequence : directNet, 0) << line;
  }
}

}  // namespace
