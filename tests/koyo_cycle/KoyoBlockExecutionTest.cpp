// One block exchange behind the device gate, on a line where nobody answers: what is sent, the
// block statuses, and the pause before each exchange; a suspended device on a shared line.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include "platform/time/Time.h"
#include "server/config/ConfigTableRows.h"
#include "server/config/DBExchangeBranches.h"
#include "server/engine/COPCScheduler.h"
#include "server/koyo/CKoyoDeviceGate.h"
#include "server/koyo/CKoyoLineTurnaround.h"
#include "server/koyo/CKoyoScanner.h"
#include "server/koyo/KoyoBlockPlanner.h"
#include "server/koyo/KoyoProtocol.h"
#include "server/serial/CSerialPort.h"
#include "tests/koyo_cycle/OneLinePortService.h"

namespace {

// A line that takes every byte and never answers.
class CSilentLine : public CSerialPort {
 public:
  HRESULT Read(void* /*buffer*/, DWORD /*length*/, DWORD* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT Write(const void* /*buffer*/, DWORD length, DWORD* count) override {
    written += length;
    *count = length;
    return S_OK;
  }
  HRESULT Purge(DWORD /*flags*/) override { return S_OK; }
  HRESULT BeginTimeoutsChange() override { return S_OK; }
  HRESULT EndTimeoutsChange() override { return S_OK; }
  DWORD written = 0;
};

TEST(BlockExecution, SuspendedDeviceIsNotAskedAgain) {
  KoyoValueDevice device;
  device.Parameters.KoyoCpuType = 4;
  device.Parameters.ReadTimeout = 1;
  KoyoRequest request;
  ASSERT_EQ(BuildReadRequest({3, 1024, 4}, device.Parameters, &request), S_OK);
  auto line = MakeCom<CSilentLine>();
  auto gate = MakeCom<CKoyoDeviceGate>(3, 10000);
  for (int exchange = 0; exchange < 3; ++exchange) {
    const DWORD before = line->written;
    const KoyoBlockResult result = ExecuteKoyoBlock(request, device, *line, gate.Get(), 38400);
    EXPECT_EQ(result.status, kBlockStatusNoReply);
    EXPECT_TRUE(result.reply.empty());
    EXPECT_GT(line->written, before);  // the enquiry went out
    EXPECT_EQ(result.range.ElementAddress, 1024);
  }
  // The fourth exchange within the suspend time is not sent.
  const DWORD before = line->written;
  const KoyoBlockResult skipped = ExecuteKoyoBlock(request, device, *line, gate.Get(), 38400);
  EXPECT_EQ(skipped.status, kBlockStatusSuspended);
  EXPECT_EQ(line->written, before);
  EXPECT_EQ(KoyoBlockQuality(skipped.status), 24);
}

TEST(BlockExecution, PauseDependsOnSpeedAndMessageLength) {
  struct Case {
    DWORD baud;
    std::size_t length;
    DWORD pause;
  };
  const Case cases[] = {{9600, 9, 10},   {9600, 10, 15}, {4800, 17, 15},  {14400, 9, 10},
                        {14400, 17, 10}, {19200, 9, 5},  {19200, 17, 10}, {115200, 8, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(KoyoInterFramePauseMs(c.baud, c.length), c.pause)
        << c.baud << " baud, " << c.length << " bytes";
  }
}

// A line on which station 1 answers every DirectNET word read with zeros: each exchange starts with
// a purge, which queues the station's whole part of the exchange (the enquiry's answer, the header's
// acknowledgement with the data block, the closing EOT).
class CAnsweringLine : public CSerialPort {
 public:
  HRESULT Purge(DWORD /*flags*/) override {
    pending_.clear();
    expectReply_ = true;
    return S_OK;
  }
  HRESULT Write(const void* buffer, DWORD length, DWORD* count) override {
    const auto* bytes = static_cast<const BYTE*>(buffer);
    // The 17-byte read header carries the byte count in hex at 9..12.
    if (expectReply_ && length == 17 && bytes[0] == 0x01) {
      const unsigned dataBytes = std::stoul(std::string(bytes + 9, bytes + 13), nullptr, 16);
      pending_.insert(pending_.end(), {0x06, 0x02});
      pending_.insert(pending_.end(), dataBytes, 0x00);
      pending_.insert(pending_.end(), {0x03, 0x00, 0x04});  // ETX, check byte of zeros, EOT
      expectReply_ = false;
    } else if (length == 3 && bytes[2] == 0x05) {
      pending_.insert(pending_.end(), {bytes[0], bytes[1], 0x06});  // the enquiry's answer
    }
    *count = length;
    return S_OK;
  }
  HRESULT Read(void* buffer, DWORD length, DWORD* count) override {
    auto* bytes = static_cast<BYTE*>(buffer);
    *count = 0;
    while (*count < length && !pending_.empty()) {
      bytes[(*count)++] = pending_.front();
      pending_.pop_front();
    }
    return S_OK;
  }
  HRESULT GetInputCount(DWORD* count) override {
    *count = static_cast<DWORD>(pending_.size());
    return S_OK;
  }
  HRESULT BeginTimeoutsChange() override { return S_OK; }
  HRESULT EndTimeoutsChange() override { return S_OK; }

 private:
  std::deque<BYTE> pending_;
  bool expectReply_ = false;
};

using COneLineService = COneLinePortService<CAnsweringLine>;

TEST(BlockExecution, SuspendedDeviceCostsItsLineNothing) {
  auto port = MakeCom<CDBExchangePort>("Line1");
  auto healthy = MakeCom<CDBExchangeDevice>("Healthy");
  auto suspended = MakeCom<CDBExchangeDevice>("Suspended");
  DevicesRow row;
  row.KoyoCpuType = 4;
  row.ReadTimeout = 1;
  row.StationAddress = 2;
  suspended->ApplyRow(row, nullptr);
  row.StationAddress = 1;
  healthy->ApplyRow(row, nullptr);
  port->AddChildBranch(suspended.Get());
  port->AddChildBranch(healthy.Get());
  // Word gap 0: every other word is a block of its own; 200 blocks for the dead PLC, 2 for the
  // one that answers.
  KoyoRangeRegistry registry;
  for (WORD word = 0; word < 400; word += 2) ASSERT_EQ(registry.Add(3, suspended.Get(), 1024 + word, 1), S_OK);
  ASSERT_EQ(registry.Add(3, healthy.Get(), 1024, 4), S_OK);
  ASSERT_EQ(registry.Add(3, healthy.Get(), 1100, 4), S_OK);
  KoyoBlockPlan plan;
  ASSERT_EQ(plan.Build(registry, false), S_OK);
  ASSERT_EQ(plan.CountBlocks(), 202u);

  auto service = MakeCom<COneLineService>();
  ComPtr<CKoyoDeviceGate> gate;
  service->GetDeviceGate(suspended.Get(), gate);
  for (int failure = 0; failure < 3; ++failure) gate->ReportResult(true, FileTimeNow());
  ASSERT_TRUE(gate->IsSuspended());

  std::vector<KoyoDeviceResults> results;
  ASSERT_EQ(plan.Execute(*service, nullptr, nullptr, results), S_OK);
  ASSERT_EQ(results.size(), 2u);
  for (const KoyoDeviceResults& device : results) {
    const bool dead = device.device == suspended;
    for (const KoyoBlockResult& block : device.results) {
      EXPECT_EQ(block.status, dead ? kBlockStatusSuspended : kBlockStatusDone) << (dead ? "dead" : "healthy");
    }
    EXPECT_EQ(device.results.size(), dead ? 200u : 2u);
  }
  // Only the two exchanges of the answering PLC reached the line, and only they could pause: the
  // suspended device's 200 blocks neither went out nor waited.
  EXPECT_EQ(service->turnaround->CountExchanges(), 2u);
  EXPECT_LE(service->turnaround->CountPauses(), 2u);
  DWORD baudRate = 0;
  service->line->GetBaudRate(&baudRate);
  EXPECT_LE(service->turnaround->PausedMs(), 2.0 * KoyoInterFramePauseMs(baudRate, 17) + 1);
}

TEST(BlockExecution, PauseCountsFromTheEndOfTheLastExchangeOnTheLine) {
  auto turnaround = MakeCom<CKoyoLineTurnaround>();
  // The first exchange of a line waits its whole pause; so does one that follows at once.
  turnaround->WaitBeforeExchange(5);
  turnaround->NoteExchangeEnd();
  turnaround->WaitBeforeExchange(5);
  turnaround->NoteExchangeEnd();
  EXPECT_EQ(turnaround->CountPauses(), 2u);
  // A line that sat idle longer than the pause is not made to wait again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  turnaround->WaitBeforeExchange(5);
  EXPECT_EQ(turnaround->CountPauses(), 2u);
  EXPECT_EQ(turnaround->CountExchanges(), 2u);
}

}  // namespace
