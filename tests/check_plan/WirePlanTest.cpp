// tessaly-check --plan: bytes of one exchange in each framing, the gaps that give the fewest bytes,
// and the plan of the demo plant as a commissioning engineer sees it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "server/config/ConfigTableRows.h"
#include "server/config/DBExchangeBranches.h"
#include "tools/tessaly-check/WirePlan.h"

namespace {

// The exchanges as the frames of both framings make them: enquiry and answer (3 + 3), the request
// (DirectNET header 17, K-sequence 8), ACK, the reply frame (DirectNET STX, data, ETX, check;
// K-sequence STX, length 2, header 3, data, ETX, check), ACK, EOT, EOT.
TEST(WirePlan, ExchangeBytesCountEveryByteBothWays) {
  struct Case {
    const char* name;
    WORD protocol;
    WORD cpuType;
    KoyoBlockRange block;
    DWORD bytes;
  };
  const Case cases[] = {
      {"DirectNET, 10 words", kProtocolDirectNet, 4, {3, 1024, 10}, 3 + 3 + 17 + 1 + (1 + 20 + 2) + 3},
      {"DirectNET, inputs 0..7 in one word", kProtocolDirectNet, 2, {0, 0, 8}, 3 + 3 + 17 + 1 + (1 + 2 + 2) + 3},
      {"K-sequence, 10 words", kProtocolKSequence, 4, {3, 1024, 10}, 3 + 3 + 8 + 1 + (1 + 2 + 3 + 20 + 2) + 3},
      {"K-sequence, 20 bits over two words", kProtocolKSequence, 4, {2, 10, 20},
       3 + 3 + 8 + 1 + (1 + 2 + 3 + 4 + 2) + 3},
  };
  for (const Case& c : cases) {
    KoyoDeviceParameters device;
    device.Protocol = c.protocol;
    device.KoyoCpuType = c.cpuType;
    KoyoRequest request;
    ASSERT_EQ(BuildReadRequest(c.block, device, &request), S_OK) << c.name;
    EXPECT_EQ(KoyoReadExchangeBytes(device, request), c.bytes) << c.name;
  }
}

TEST(WirePlan, PollTimeIsTheBytesAtTheLineSpeedPlusThePauses) {
  KoyoDeviceParameters device;
  device.KoyoCpuType = 4;
  KoyoRequest request;
  ASSERT_EQ(BuildReadRequest({3, 1024, 10}, device, &request), S_OK);
  SerialPortConfiguration port;
  port.BaudRate = 9600;
  port.ParityScheme = 1;  // 8O1: 11 bits a character
  const WirePollCost cost = CostOfPoll(device, {request, request}, LineSpeedOf(port));
  EXPECT_EQ(cost.exchanges, 2u);
  EXPECT_EQ(cost.bytes, 100u);
  EXPECT_NEAR(cost.wireMs, 100 * 11 * 1000.0 / 9600, 1e-9);
  EXPECT_DOUBLE_EQ(cost.pauseMs, 2.0 * KoyoInterFramePauseMs(9600, request.message.size()));
}

// Runs of 24 words with holes of 9: a word gap of 8 reads every run alone; bridging a hole costs its
// 18 bytes and saves the 30 bytes of an exchange, as long as the block (124 words for CPU type 4)
// holds the bridged runs.
TEST(WirePlan, BestGapsBridgeHolesWhileThatSavesBytes) {
  auto port = MakeCom<CDBExchangePort>("Line1");
  auto device = MakeCom<CDBExchangeDevice>("Plc");
  DevicesRow row;
  row.KoyoCpuType = 4;
  row.WordBlockGap = 8;
  row.BitBlockGap = 16;
  device->ApplyRow(row, nullptr);
  port->AddChildBranch(device.Get());
  KoyoRangeRegistry registry;
  for (WORD run = 0; run < 6; ++run) ASSERT_EQ(registry.Add(3, device.Get(), 1024 + run * 33, 24), S_OK);
  // Two inputs far apart: the 25 words between them cost more than an exchange, so no bit gap is
  // cheaper than the configured one, which stays.
  ASSERT_EQ(registry.Add(0, device.Get(), 0, 1), S_OK);
  ASSERT_EQ(registry.Add(0, device.Get(), 400, 1), S_OK);
  KoyoDeviceSettings settings;
  ASSERT_EQ(GetKoyoDeviceSettings(static_cast<IUnknown*>(device.Get()), &settings), S_OK);
  const WireLineSpeed line{9600, 10};

  KoyoDevicePlan configured;
  ASSERT_EQ(PlanDeviceReads(settings, registry, device.Get(), {8, 16}, configured), S_OK);
  EXPECT_EQ(configured.planned.size(), 8u);

  WireGaps best;
  ASSERT_EQ(FindBestGaps(settings, registry, device.Get(), line, best), S_OK);
  EXPECT_EQ(best.word, 9);
  EXPECT_EQ(best.bit, 16);
  KoyoDevicePlan bridged;
  ASSERT_EQ(PlanDeviceReads(settings, registry, device.Get(), best, bridged), S_OK);
  std::vector<std::pair<WORD, WORD>> words;
  for (const KoyoBlockRange& block : bridged.planned) {
    if (block.MemoryArea == 3) words.emplace_back(block.ElementAddress, block.ElementCount);
  }
  EXPECT_EQ(words, (std::vector<std::pair<WORD, WORD>>{{1024, 123}, {1156, 57}}));
  EXPECT_LT(CostOfPoll(settings.Wire, bridged.requests, line).bytes,
            CostOfPoll(settings.Wire, configured.requests, line).bytes);
}

std::vector<std::string> RunPlan(const std::string& path, int* exitCode) {
  const std::string command = std::string(TESSALY_BIN_DIR) + "/tessaly-check --plan '" + path + "' 2>/dev/null";
  std::vector<std::string> lines;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return lines;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  const int status = ::pclose(out);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return lines;
}

TEST(WirePlan, ThePlantShowsThePlanOfEveryDevice) {
  setenv("TESSALY_REGISTRY", (::testing::TempDir() + "check-plan.db").c_str(), 1);
  int exitCode = -1;
  const std::vector<std::string> lines = RunPlan(std::string(TESSALY_SOURCE_DIR) + "/examples/plant.txt", &exitCode);
  EXPECT_EQ(exitCode, 0);
  std::vector<std::string> devices;
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] != ' ') devices.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(devices, (std::vector<std::string>{"Line1.PumpStation", "Line1.TankFarm", "Line2.Boiler",
                                               "Line2.BoosterStation", "4 devices"}));
  // Every device shows its blocks and its cost per poll; the tank farm's holes are worth bridging.
  std::size_t costs = 0, advice = 0;
  for (const std::string& line : lines) {
    if (line.find(" exchanges, ") != std::string::npos && line.find("per poll at ") != std::string::npos) ++costs;
    if (line.find("  best gaps: WordBlockGap ") == 0) ++advice;
  }
  EXPECT_GE(costs, 4u);
  EXPECT_EQ(advice, 1u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "    area  3 V            start  1024 (octal 2000)  count    7"),
            lines.end());
}

TEST(WirePlan, AFileThatDoesNotLoadIsReportedWithExitStatusOne) {
  int exitCode = -1;
  RunPlan("/nonexistent/plant.txt", &exitCode);
  EXPECT_EQ(exitCode, 1);
}

}  // namespace
