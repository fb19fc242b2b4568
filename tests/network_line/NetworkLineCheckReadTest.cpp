// tessaly-check --read through a network line: plcsim --tcp as the device server of a port mapped
// to tcp://127.0.0.1:PORT reads good in both framings, bad while plcsim is gone, good once it is
// back; a port mapped to a malformed tcp:// value, and one whose peer never answers, leave only
// their own items bad.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/check_read/CheckReadHarness.h"
#include "tests/config_load/ConfigText.h"
#include "tests/koyo_integration/PlcSimulator.h"
#include "tests/network_line/TestDeviceServer.h"

using namespace configtext;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

const std::string kPlcsim = std::string(TESSALY_BIN_DIR) + "/plcsim";

// Only the ids, name, station and protocol differ between the devices; the fixed columns keep
// everything else equal, so a difference in readings comes from the line or the framing.
std::string Device(int id, int portId, const std::string& name, int station, int protocol) {
  return Join({std::to_string(id),
               std::to_string(portId),
               name,
               "0",
               "False",
               std::to_string(station),
               "4",
               "0",
               "300",
               "300",
               "3",
               "10000",
               "8",
               "8",
               "False",
               "0",
               "False",
               "0",
               "0",
               std::to_string(protocol)});
}

struct Expected {
  const char* item;
  const char* value;
};

// These follow from what SetMemory writes: BEEF is 48879, and the words 0000 3FC0, low word first,
// form 3FC00000, which is 1.5 as a 32-bit float. Both devices expect the same values, so the two
// framings must agree.
const Expected kValues[] = {
    {"Line.Direct.Word", "48879"},    {"Line.Direct.Float", "1.5"},    {"Line.Direct.Relay", "true"},
    {"Line.KSequence.Word", "48879"}, {"Line.KSequence.Float", "1.5"}, {"Line.KSequence.Relay", "true"},
};

class NetworkLineCheckReadTest : public checkread::CheckReadTest {
 protected:
  // Gives both stations the same memory. The assertions need a void function, and a failing one
  // leaves only this helper, not the test that called it.
  void SetMemory(PlcSimulator& plc) {
    for (const char* station : {"1", "2"}) {
      // The simulator takes the address in octal: 2000 here is the 1024 in the item rows, so the
      // float starts one word later, at 1025.
      ASSERT_EQ(plc.Command(std::string("set ") + station + " 3 2000 BEEF 0000 3FC0"), "ok");
      ASSERT_EQ(plc.Command(std::string("set ") + station + " 2 5 1"), "ok");
    }
  }

  // Builds three ports: the line with two devices sharing it, one per framing, and two ports with
  // one device each that never deliver a value. Item ids run from 1 to 8 through the shared
  // counter.
  std::string Configuration() {
    std::vector<std::string> items;
    int id = 0;
    for (int device : {1, 2}) {
      items.push_back(ItemRow(++id, device, "Word").Set(27, 1024).Format(7));
      items.push_back(ItemRow(++id, device, "Float").Set(27, 1025).Format(10));
      items.push_back(ItemRow(++id, device, "Relay").Area(2).Set(27, 5).Format(1));
    }
    items.push_back(ItemRow(++id, 3, "Level").Set(27, 1024).Format(7));
    items.push_back(ItemRow(++id, 4, "Level").Set(27, 1024).Format(7));
    const std::string brokenPort =
        Join({"2", "0", "Broken", "0", "False", "0", "COM2:", "9600", "8", "False", "False", "0", "1", "0"});
    const std::string mutePort =
        Join({"3", "0", "Mute", "0", "False", "0", "COM3:", "9600", "8", "False", "False", "0", "1", "0"});
    ConfigBuilder builder;
    builder.Rows(ConfigTable::Ports, {PortRow(1, "Line"), brokenPort, mutePort})
        .Rows(ConfigTable::Devices, {Device(1, 1, "Direct", 1, 0), Device(2, 1, "KSequence", 2, 1),
                                     Device(3, 2, "Plc", 3, 0), Device(4, 3, "Plc", 4, 0)})
        .Rows(ConfigTable::DataItemsRoot, items);
    return WriteConfiguration(builder.Text());
  }

  // The device items of the line read as expected (good with their values, or bad); everything
  // else of the run is good but the device items of the malformed and the mute ports.
  void ExpectRun(const checkread::ReadRun& run, bool plcThere) {
    // Unreadable items do not make the tool fail: the exit code must be 0 even in the run without
    // a simulator.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.malformed, IsEmpty());
    for (const Expected& expected : kValues) {
      SCOPED_TRACE(expected.item);
      // Checked before at(), which would throw on a missing item and hide which one it was.
      ASSERT_EQ(run.items.count(expected.item), 1u);
      const checkread::Reading& reading = run.items.at(expected.item);
      EXPECT_EQ(reading.quality, plcThere ? "0xC0" : "0x18");
      // A bad item must come with an empty value, so an old or default reading cannot pass for a
      // real one.
      EXPECT_EQ(reading.value, plcThere ? expected.value : "");
    }
    for (const char* item : {"Broken.Plc.Level", "Mute.Plc.Level"}) {
      ASSERT_EQ(run.items.count(item), 1u) << item;
      EXPECT_EQ(run.items.at(item).quality, "0x18") << item;
    }
    // The port items show the configured settings whatever the line does.
    ASSERT_EQ(run.items.count("Line.FileName"), 1u);
    EXPECT_EQ(run.items.at("Line.FileName").value, "COM1:");
    EXPECT_EQ(run.items.at("Line.BaudRate").value, "9600");
    EXPECT_EQ(run.items.at("Line.BaudRate").quality, "0xC0");
    // With the simulator there, only the two items of the other ports are bad; without it the six
    // of kValues join them, making 8. The good count is the total less these, so any further bad
    // item breaks the summary line.
    const std::size_t bad = plcThere ? 2 : 2 + std::size(kValues);
    const std::size_t total = run.items.size();
    EXPECT_EQ(run.out.back(), std::to_string(total) + " items, " + std::to_string(total - bad) +
                                  " good, 0 uncertain, " + std::to_string(bad) + " bad");
  }
};

TEST_F(NetworkLineCheckReadTest, ReadsGoodOverTcpBadWhileThePlcIsGoneAndGoodWhenItIsBack) {
  if (!std::filesystem::exists(kPlcsim)) GTEST_SKIP() << "plcsim is not built";
  // Picked before the simulator starts, because the mapping and both simulator starts must name
  // the same port.
  const std::string line = "tcp://127.0.0.1:" + std::to_string(networkline::FreeLoopbackPort());
  MapPort(1, line);
  // Well formed except for the port number 0, which is outside the range, so this port is refused
  // before any connection is tried.
  MapPort(2, "tcp://127.0.0.1:0");
  // A peer that takes the connection (the kernel does, on its backlog) and never answers.
  networkline::TestDeviceServer mute;
  // Accept is never called on it, and it lives to the end of the test, so all three runs meet the
  // silent peer.
  ASSERT_TRUE(mute.Listen());
  MapPort(3, mute.Address());
  const std::string path = Configuration();

  PlcSimulator plc;
  ASSERT_TRUE(plc.Start(kPlcsim, line, {"1:4", "2:4"}));
  SetMemory(plc);
  {
    SCOPED_TRACE("plcsim serving");
    const checkread::ReadRun run = Run("--read '" + path + "'");
    ExpectRun(run, true);
    EXPECT_THAT(run.err,
                HasSubstr("warning: port Broken (COM2:) is mapped to tcp://127.0.0.1:0, not a network "
                          "line: the port 0 is not from 1 to 65535; the port does not open and its "
                          "items read bad"));
    // The valid mapping must not be warned about, even though another port in the same run is.
    EXPECT_THAT(run.err, Not(HasSubstr("port Line ")));
  }
  const std::string trace = ReadFile(directory_ + "/WCETessaly35.tbl");
  EXPECT_THAT(trace,
              HasSubstr("COM2: tcp://127.0.0.1:0 is not a network line: the port 0 is not from 1 to 65535"));
  EXPECT_THAT(trace, HasSubstr("COM2: open error"));

  // From here nothing listens on the line's port, while the configuration and the mappings stay as
  // they were, so the next run differs only in the missing peer.
  plc.Stop();
  {
    SCOPED_TRACE("plcsim gone");
    ExpectRun(Run("--read '" + path + "'"), false);
  }
  EXPECT_THAT(ReadFile(directory_ + "/WCETessaly35.tbl"), HasSubstr("COM1: connect error " + line));

  // Started on the same address, so the mapping of port 1 still leads to it. The memory is written
  // again before the read that expects the values.
  ASSERT_TRUE(plc.Start(kPlcsim, line, {"1:4", "2:4"}));
  SetMemory(plc);
  {
    SCOPED_TRACE("plcsim back");
    ExpectRun(Run("--read '" + path + "'"), true);
  }
}

}  // namespace
