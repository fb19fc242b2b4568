// tessaly-client events and ack end to end: TessalyRun with the demo plant on plcsim on a private bus,
// a tank's level raised in the PLC's memory, the alarm printed live and acknowledged.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/da_bus/DemoPlantRegistry.h"
#include "tests/host/PrivateBus.h"
#include "tests/koyo_integration/PlcSimulator.h"

namespace {

using namespace std::chrono_literals;

const std::string kClientProgram = std::string(TESSALY_BIN_DIR) + "/tessaly-client";
constexpr const char* kSource = "Line1.TankFarm.Tanks.Tank1.Level";
// TankFarm is station 2, whose registers are bytes: Tank1's level is octal 400-401, Tank2's 440-441, low
// byte first; 0..4095 is 0..100 %.
constexpr const char* kTank1Level = "set 2 3 400 ";
constexpr const char* kTank2Level = "set 2 3 440 ";

class AeClientProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bus_.Start(error)) << error;
    ASSERT_EQ(RunProgram({TessalyRunPath(), "/RegServer"}), 0);
    ASSERT_TRUE(
        plc_.Start(std::string(TESSALY_BIN_DIR) + "/plcsim", bus_.Directory() + "/line1", {"1:4", "2:9"}));
    // Both tanks at a normal level (2000): no alarm before the test raises one.
    ASSERT_EQ(plc_.Command(std::string(kTank1Level) + "D0 07"), "ok");
    ASSERT_EQ(plc_.Command(std::string(kTank2Level) + "D0 07"), "ok");
    ASSERT_NO_FATAL_FAILURE(ConfigureDemoPlant(bus_.Directory() + "/line1", bus_.Directory() + "/no-line2"));
  }

  void TearDown() override { plc_.Stop(); }

  CPrivateBus bus_;
  PlcSimulator plc_;
};

TEST_F(AeClientProcessTest, EventsPrintsTheAlarmLiveAndAckAcknowledgesIt) {
  ASSERT_EQ(plc_.Command(std::string(kTank1Level) + "A0 0F"), "ok");  // 4000: above HI_HI (95 %)

  // The events command runs meanwhile and keeps the alarms evaluated between the acks' runs.
  std::string events;
  int eventsExit = -1;
  std::thread watcher([&] {
    eventsExit = RunProgram({kClientProgram, "events", "--for", "30", "--source", "Tank1"}, 120s, &events);
  });

  // Until the server has seen the level, there is nothing to acknowledge yet.
  std::string ack;
  const auto deadline = std::chrono::steady_clock::now() + 25s;
  do {
    std::this_thread::sleep_for(500ms);
    ack.clear();
    RunProgram({kClientProgram, "ack", kSource, "LIMIT_EXCEEDED", "--comment", "seen"}, 60s, &ack);
  } while (ack.find(": acknowledged") == std::string::npos && std::chrono::steady_clock::now() < deadline);
  watcher.join();
  EXPECT_NE(ack.find(std::string(kSource) + " LIMIT_EXCEEDED: acknowledged"), std::string::npos) << ack;

  ASSERT_EQ(eventsExit, 0) << events;
  const std::string alarm =
      std::string(kSource) + "  LIMIT_EXCEEDED  HI_HI  800  \"Tank level Tank nearly full\"  ";
  EXPECT_NE(events.find(alarm + "active,unacked,enabled  ack-required"), std::string::npos) << events;
  EXPECT_NE(events.find(alarm + "active,acked,enabled  no-ack"), std::string::npos) << events;
  // Only Tank1 passed the client's filter.
  EXPECT_EQ(events.find("Tank2"), std::string::npos) << events;
}

}  // namespace
