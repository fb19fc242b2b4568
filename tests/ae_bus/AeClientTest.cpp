// tessaly-client events and ack against the fake AE server in the test process: what the program
// prints of the events its own sink receives, its filters, and the acknowledgement it sends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "server/ae/bus/AeInterfaces.h"
#include "tests/ae_bus/FakeAeObjects.h"
#include "tests/da_bus/InProcessServer.h"
#include "tests/host/PrivateBus.h"

namespace {

using namespace std::chrono_literals;

const std::string kClientProgram = std::string(TESSALY_BIN_DIR) + "/tessaly-client";
// The two events the fake's refresh sends, as the program prints them.
constexpr const char* kHighAlarm =
    "Line1.TankFarm.Tank1.Level  LIMIT_EXCEEDED  HI  500  \"Tank level Tank level high\"  "
    "active,unacked,enabled  ack-required  value=88  (refresh)";
constexpr const char* kSystemMessage = "System  -  -  1  \"Configuration loaded\"  -  no-ack  (refresh)";

class AeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeAeRecord.Reset();
    std::string error;
    ASSERT_TRUE(bus_.Start(error)) << error;
    ASSERT_TRUE(server_.Start(error, {{CLSID_FakeAeServer, &CreateFakeAeServer}}, RegisterAeInterfaces))
        << error;
    // The client finds the AE class by its ProgID, here the fake's.
    CRegKey progId;
    ASSERT_EQ(progId.Create(HKEY_CLASSES_ROOT, "Dalmoret.Tessaly30AE.1\\CLSID"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(progId.Get(), "", FormatGuid(CLSID_FakeAeServer)), ERROR_SUCCESS);
  }

  // The program's exit status; output gets what it printed.
  int Client(std::vector<std::string> arguments, std::string& output) {
    arguments.insert(arguments.begin(), kClientProgram);
    return RunProgram(arguments, 120s, &output);
  }

  CPrivateBus bus_;
  CInProcessServer server_;
};

TEST_F(AeClientTest, EventsPrintsWhatPassesItsFilters) {
  struct Case {
    std::vector<std::string> filters;
    bool high, message;
  };
  const Case cases[] = {
      {{}, true, true},
      {{"--severity", "400-600"}, true, false},
      {{"--severity", "501-1000"}, false, false},
      {{"--category", "0xEC000100"}, true, false},
      {{"--source", "Tank1"}, true, false},
      {{"--source", "Sys*"}, false, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"events", "--for", "2"};
    arguments.insert(arguments.end(), c.filters.begin(), c.filters.end());
    SCOPED_TRACE(testing::PrintToString(c.filters));
    std::string output;
    ASSERT_EQ(Client(arguments, output), 0) << output;
    EXPECT_EQ(output.find(kHighAlarm) != std::string::npos, c.high) << output;
    EXPECT_EQ(output.find(kSystemMessage) != std::string::npos, c.message) << output;
  }
  // The client selected the alarm values it prints.
  std::lock_guard lock(fakeAeRecord.mutex);
  EXPECT_EQ(fakeAeRecord.selectedIds, (std::vector<DWORD>{0xEA000002, 0xEA000003, 0xEA000000}));
}

TEST_F(AeClientTest, AckSendsTheActiveTimeAndTheCookieOfTheLastEvent) {
  std::string output;
  ASSERT_EQ(Client({"ack", "Line1.TankFarm.Tank1.Level", "LIMIT_EXCEEDED", "--comment", "seen", "--by", "op"},
                   output),
            0)
      << output;
  EXPECT_NE(output.find("Line1.TankFarm.Tank1.Level LIMIT_EXCEEDED: acknowledged"), std::string::npos)
      << output;
  {
    std::lock_guard lock(fakeAeRecord.mutex);
    EXPECT_EQ(fakeAeRecord.ackCookies, std::vector<DWORD>{7});
    EXPECT_EQ(fakeAeRecord.ackTimes, std::vector<FILETIME>{133000000000000099ull});
    EXPECT_EQ(fakeAeRecord.ackComment, "seen");
    fakeAeRecord.ackCalls = 0;
  }

  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char* printed;
  };
  const Case cases[] = {
      // Not in the refresh: neither active nor unacknowledged.
      {{"ack", "Line1.TankFarm.Tank2.Level", "LIMIT_EXCEEDED"}, 0, "nothing to acknowledge"},
      {{"ack", "Line1.TankFarm.Tank1.Level", "NO_SUCH"}, 1, "has no condition NO_SUCH"},
      {{"ack", "Line1.TankFarm.Tank1.Level"}, 2, "needs a SOURCE and a CONDITION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    output.clear();
    EXPECT_EQ(Client(c.arguments, output), c.exitCode) << output;
    EXPECT_NE(output.find(c.printed), std::string::npos) << output;
  }
  std::lock_guard lock(fakeAeRecord.mutex);
  EXPECT_EQ(fakeAeRecord.ackCalls, 0);
}

}  // namespace
