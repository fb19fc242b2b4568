// tessaly-client read and write end to end: TessalyRun with the demo plant on plcsim on a private bus,
// the client program writing to the PLC's memory and reading it back from the device.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "tests/da_bus/DemoPlantProcessTest.h"

namespace {

using namespace std::chrono_literals;

const std::string kClientProgram = std::string(TESSALY_BIN_DIR) + "/tessaly-client";
// Valve position of PumpStation (station 1, CPU 4): V-memory word 1030 (octal 2006).
constexpr const char* kPosition = "Line1.PumpStation.Valve.Position";
constexpr const char* kPositionMemory = "1 3 2006 1";

// The line the program printed for an item, without the item ID and the blanks after it.
std::string LineOf(const std::string& output, const std::string& itemId) {
  const std::size_t at = output.find(itemId + " ");
  if (at == std::string::npos) return "";
  const std::size_t start = output.find_first_not_of(' ', at + itemId.size());
  if (start == std::string::npos) return "";
  return output.substr(start, output.find('\n', start) - start);
}

class DaClientValueProcessTest : public DemoPlantProcessTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DemoPlantProcessTest::SetUp());
    ASSERT_EQ(plc_.Command("set 1 3 2006 0000"), "ok");
  }
};

TEST_F(DaClientValueProcessTest, WrittenValueReachesThePlcAndReadsBackFromTheDevice) {
  std::string output;
  ASSERT_EQ(RunProgram({kClientProgram, "write", std::string(kPosition) + "=345"}, 120s, &output), 0)
      << output;
  EXPECT_EQ(LineOf(output, kPosition), "S_OK") << output;
  EXPECT_EQ(plc_.Command(std::string("get ") + kPositionMemory), "0159");

  output.clear();
  ASSERT_EQ(RunProgram({kClientProgram, "read", kPosition, "--device"}, 120s, &output), 0) << output;
  EXPECT_EQ(LineOf(output, kPosition).rfind("345   0xC0 good   20", 0), 0u) << output;

  // A value that does not convert is that item's failure alone: nothing is sent for it, the other
  // item is written.
  output.clear();
  EXPECT_EQ(RunProgram({kClientProgram, "write", std::string(kPosition) + "=wide open",
                        "Line1.PumpStation.Motor.Speed=1200"},
                       120s, &output),
            1);
  EXPECT_EQ(LineOf(output, kPosition), "\"wide open\" is no VT_I2 (0x80020005), not written") << output;
  EXPECT_EQ(LineOf(output, "Line1.PumpStation.Motor.Speed"), "S_OK") << output;
  EXPECT_EQ(plc_.Command(std::string("get ") + kPositionMemory), "0159");
}

TEST_F(DaClientValueProcessTest, BadCommandLinesAndUnknownItemsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char* message;
  };
  const Case cases[] = {
      {{"read"}, 2, "read needs at least one item ID"},
      {{"read", "--device"}, 2, "read needs at least one item ID"},
      {{"read", kPosition, "--cache"}, 2, "unexpected argument \"--cache\""},
      {{"write"}, 2, "write needs at least one ITEMID=VALUE"},
      {{"write", kPosition}, 2, "write needs ITEMID=VALUE, got"},
      {{"write", "=5"}, 2, "write needs ITEMID=VALUE, got \"=5\""},
      {{"read", "No.Such.Item"}, 1, "0xC0040007"},
      {{"write", "No.Such.Item=1"}, 1, "0xC0040007"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command{kClientProgram};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    std::string output;
    EXPECT_EQ(RunProgram(command, 120s, &output), c.exitCode) << c.arguments[0] << ": " << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << c.arguments[0] << ": " << output;
  }
  EXPECT_EQ(plc_.Command(std::string("get ") + kPositionMemory), "0000");
}

}  // namespace
