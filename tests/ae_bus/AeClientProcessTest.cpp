// tessaly-client events and ack end to end: TessalyRun with the demo plant on plcsim on a private bus,
// a tank's level raised in the PLC's memory, the alarm printed live and acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/da_bus/DemoPlantProcessTest.h"

namespace {

using namespace std::chrono_literals;

const std::string kClientProgram = std::string(TESSALY_BIN_DIR) + "/tessaly-client";
constexpr const char* kSource = "Line1.TankFarm.Tanks.Tank1.Level";
// TankFarm is station 2, whose registers are bytes: Tank1's level is octal 400-401, Tank2's 440-441, low
// byte first; 0..4095 is 0..100 %.
constexpr const char* kTank1Level = "set 2 3 400 ";
constexpr const char* kTank2Level = "set 2 3 440 ";

class AeClientProcessTest : public DemoPlantProcessTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DemoPlantProcessTest::SetUp());
    // Both tanks at a normal level (2000): no alarm before the test raises one.
    ASSERT_EQ(plc_.Command(std::string(kTank1Level) + "D0 07"), "ok");
    ASSERT_EQ(plc_.Command(std::string(kTank2Level) + "D0 07"), "ok");
  }
};

TEST_F(AeClientProcessTest, EventsPrintsTheAlarmLiveAndAckAcknowledgesIt) {
  ASSERT_EQ(plc_.Command(std::string(kTank1Level) + "A0 0F"), "ok");  // 4000: above HI_HI (95 %)

  // The events command runs meanwhile, until it is interrupted, and keeps the alarms evaluated
  // between the acks' runs.
  const std::string printed = bus_.Directory() + "/events.txt";
  const pid_t watcher = StartProgram(
      {"/bin/sh", "-c", "exec \"$0\" events --source Tank1 >\"$1\" 2>&1", kClientProgram, printed});
  ASSERT_GT(watcher, 0);
  bus_.Track(watcher);

  // Until the server has seen the level, there is nothing to acknowledge yet.
  std::string ack;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  do {
    std::this_thread::sleep_for(500ms);
    ack.clear();
    RunProgram({kClientProgram, "ack", kSource, "LIMIT_EXCEEDED", "--comment", "seen"}, 60s, &ack);
  } while (ack.find(": acknowledged") == std::string::npos && std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(ack.find(std::string(kSource) + " LIMIT_EXCEEDED: acknowledged"), std::string::npos) << ack;

  // The acknowledgement's own event reaches the watcher too; it ends on Ctrl-C with status 0.
  const std::string alarm =
      std::string(kSource) + "  LIMIT_EXCEEDED  HI_HI  800  \"Tank level Tank nearly full\"  ";
  std::string events;
  const auto printDeadline = std::chrono::steady_clock::now() + 60s;
  while (events.find(alarm + "active,acked,enabled") == std::string::npos &&
         std::chrono::steady_clock::now() < printDeadline) {
    std::this_thread::sleep_for(200ms);
    std::ifstream file(printed);
    events.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  ::kill(watcher, SIGINT);
  int status = -1;
  ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
  std::ifstream file(printed);
  events.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << events;
  EXPECT_NE(events.find(alarm + "active,unacked,enabled  ack-required"), std::string::npos) << events;
  EXPECT_NE(events.find(alarm + "active,acked,enabled  no-ack"), std::string::npos) << events;
  // Only Tank1 passed the client's filter.
  EXPECT_EQ(events.find("Tank2"), std::string::npos) << events;

  // For scripts: a run of a given length, after which the alarm is still there.
  events.clear();
  ASSERT_EQ(RunProgram({kClientProgram, "events", "--for", "20"}, 120s, &events), 0) << events;
  EXPECT_NE(events.find(alarm + "active,"), std::string::npos) << events;
}

}  // namespace
