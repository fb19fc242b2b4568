// The traffic counted on a line's and its devices' records while read plans run: exchanges and bytes
// against what crossed the line, failures, retries and suspensions of a station that stays silent,
// and the poll times.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "server/config/ConfigTableRows.h"
#include "server/config/DBExchangeBranches.h"
#include "server/engine/COPCScheduler.h"
#include "server/koyo/CKoyoDeviceGate.h"
#include "server/koyo/CKoyoLineTurnaround.h"
#include "server/koyo/CKoyoScanner.h"
#include "server/koyo/KoyoBlockPlanner.h"
#include "server/serial/CSerialPort.h"
#include "tests/koyo_cycle/OneLinePortService.h"

namespace {

// A DirectNET line on which every station but the silenced ones answers word reads with zeros. It
// tallies the bytes written and the bytes handed to the reader; every enquiry takes kEnquiryMs, so
// that a poll lasts at least that long per exchange.
constexpr DWORD kEnquiryMs = 3;

class CTallyingLine : public CSerialPort {
 public:
  HRESULT Purge(DWORD /*flags*/) override {
    pending_.clear();
    return S_OK;
  }
  HRESULT Write(const void* buffer, DWORD length, DWORD* count) override {
    const auto* bytes = static_cast<const BYTE*>(buffer);
    written += length;
    if (length == 3 && bytes[2] == 0x05) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kEnquiryMs));
      station_ = bytes[1] - 0x20;
      if (silent.count(station_) == 0) pending_.insert(pending_.end(), {bytes[0], bytes[1], 0x06});
    } else if (length == 17 && bytes[0] == 0x01 && silent.count(station_) == 0) {
      // The read header carries the byte count in hex at 9..12.
      const unsigned dataBytes = std::stoul(std::string(bytes + 9, bytes + 13), nullptr, 16);
      pending_.insert(pending_.end(), {0x06, 0x02});
      pending_.insert(pending_.end(), dataBytes, 0x00);
      pending_.insert(pending_.end(), {0x03, 0x00, 0x04});  // ETX, check byte of zeros, EOT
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
    read += *count;
    return S_OK;
  }
  HRESULT GetInputCount(DWORD* count) override {
    *count = static_cast<DWORD>(pending_.size());
    return S_OK;
  }
  HRESULT BeginTimeoutsChange() override { return S_OK; }
  HRESULT EndTimeoutsChange() override { return S_OK; }

  std::set<int> silent;
  DWORD written = 0;
  DWORD read = 0;

 private:
  std::deque<BYTE> pending_;
  int station_ = 0;
};

using CTallyService = COneLinePortService<CTallyingLine>;

// Line1 with PumpStation (station 1: two blocks a poll) and TankFarm (station 2: one block).
class LineHealthCountingTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // Fresh nodes, records and plan.
  void Reset() {
    port_ = MakeCom<CDBExchangePort>("Line1");
    registry_.Clear();
    pump_ = AddDevice("PumpStation", 1);
    tank_ = AddDevice("TankFarm", 2);
    ASSERT_EQ(registry_.Add(3, pump_.Get(), 1024, 4), S_OK);
    ASSERT_EQ(registry_.Add(3, pump_.Get(), 1200, 2), S_OK);
    ASSERT_EQ(registry_.Add(3, tank_.Get(), 1024, 1), S_OK);
    ASSERT_EQ(plan_.Build(registry_, false), S_OK);
    ASSERT_EQ(plan_.CountBlocks(), 3u);
  }

  ComPtr<CDBExchangeDevice> AddDevice(const char* name, BYTE station) {
    auto device = MakeCom<CDBExchangeDevice>(name);
    DevicesRow row;
    row.KoyoCpuType = 4;
    row.ReadTimeout = 1;
    row.StationAddress = station;
    row.WordBlockGap = 8;
    device->ApplyRow(row, nullptr);
    port_->AddChildBranch(device.Get());
    return device;
  }

  void Poll(CTallyService& service, int times) {
    for (int poll = 0; poll < times; ++poll) {
      std::vector<KoyoDeviceResults> results;
      ASSERT_EQ(plan_.Execute(service, nullptr, nullptr, results), S_OK);
    }
  }

  struct Figures {
    DWORD exchanges, failures, retries, suspensions;
  };
  static Figures Of(LineHealthCounters& record) {
    return {record.Value(LineHealthCounter::Exchanges), record.Value(LineHealthCounter::Failures),
            record.Value(LineHealthCounter::Retries), record.Value(LineHealthCounter::Suspensions)};
  }
  static void ExpectFigures(LineHealthCounters& record, Figures expected, const char* what) {
    const Figures actual = Of(record);
    EXPECT_EQ(actual.exchanges, expected.exchanges) << what << " exchanges";
    EXPECT_EQ(actual.failures, expected.failures) << what << " failures";
    EXPECT_EQ(actual.retries, expected.retries) << what << " retries";
    EXPECT_EQ(actual.suspensions, expected.suspensions) << what << " suspensions";
  }

  ComPtr<CDBExchangePort> port_ = MakeCom<CDBExchangePort>("Line1");
  ComPtr<CDBExchangeDevice> pump_;
  ComPtr<CDBExchangeDevice> tank_;
  KoyoRangeRegistry registry_;
  KoyoBlockPlan plan_;
};

TEST_F(LineHealthCountingTest, ExchangesAndBytesAgreeWithWhatCrossedTheLine) {
  auto service = MakeCom<CTallyService>(3, 600000);
  Poll(*service, 4);
  ExpectFigures(pump_->Health(), {8, 0, 0, 0}, "PumpStation");
  ExpectFigures(tank_->Health(), {4, 0, 0, 0}, "TankFarm");
  ExpectFigures(port_->Health(), {12, 0, 0, 0}, "Line1");

  LineHealthCounters* records[] = {&pump_->Health(), &tank_->Health()};
  for (LineHealthCounter counter : {LineHealthCounter::BytesSent, LineHealthCounter::BytesReceived}) {
    const DWORD line = port_->Health().Value(counter);
    const DWORD onLine =
        counter == LineHealthCounter::BytesSent ? service->line->written : service->line->read;
    EXPECT_EQ(line, onLine) << "the line's bytes are those that crossed it";
    EXPECT_EQ(records[0]->Value(counter) + records[1]->Value(counter), line) << "the devices share them out";
  }
  // Every poll asks the same: a fifth poll adds a quarter of the four polls' bytes.
  const DWORD sent = port_->Health().Value(LineHealthCounter::BytesSent);
  const DWORD received = port_->Health().Value(LineHealthCounter::BytesReceived);
  EXPECT_GT(received, 0u);
  Poll(*service, 1);
  EXPECT_EQ(port_->Health().Value(LineHealthCounter::BytesSent) - sent, sent / 4);
  EXPECT_EQ(port_->Health().Value(LineHealthCounter::BytesReceived) - received, received / 4);
  // A poll of a device lasts at least its exchanges; the line's poll holds both devices' polls.
  const struct {
    const char* what;
    LineHealthCounters& record;
    DWORD exchanges;
  } polls[] = {
      {"PumpStation", pump_->Health(), 2}, {"TankFarm", tank_->Health(), 1}, {"Line1", port_->Health(), 3}};
  for (const auto& poll : polls) {
    EXPECT_GE(poll.record.Value(LineHealthCounter::LastPollTime), poll.exchanges * kEnquiryMs) << poll.what;
    EXPECT_GE(poll.record.Value(LineHealthCounter::LongestPollTime),
              poll.record.Value(LineHealthCounter::LastPollTime))
        << poll.what;
  }
  EXPECT_GE(port_->Health().Value(LineHealthCounter::LastPollTime),
            pump_->Health().Value(LineHealthCounter::LastPollTime));
}

TEST_F(LineHealthCountingTest, SilentStationFailsRetriesAndIsSuspendedAlone) {
  struct Case {
    const char* what;
    DWORD maxFailures;
    DWORD suspendMs;
    int silentPolls;
    Figures tankSilent;  // after the silent polls
    int answeringPolls;
    Figures tankAfter;  // after the station answers again for answeringPolls
  };
  const Case cases[] = {
      // Three failures in a row suspend the device; while suspended it is not asked at all.
      {"suspending gate", 3, 600000, 6, {0, 3, 2, 1}, 2, {0, 3, 2, 1}},
      // Without a suspend time the device is asked at every poll; its first answer ends the retries.
      {"gate that never suspends", 3, 0, 4, {0, 4, 3, 0}, 2, {2, 4, 4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    auto service = MakeCom<CTallyService>(c.maxFailures, c.suspendMs);
    service->line->silent = {2};
    Poll(*service, c.silentPolls);
    ExpectFigures(tank_->Health(), c.tankSilent, "TankFarm");
    ExpectFigures(pump_->Health(), {static_cast<DWORD>(2 * c.silentPolls), 0, 0, 0}, "PumpStation");
    const Figures line = Of(port_->Health());
    EXPECT_EQ(line.failures, c.tankSilent.failures);
    EXPECT_EQ(line.retries, c.tankSilent.retries);
    EXPECT_EQ(line.suspensions, c.tankSilent.suspensions);

    service->line->silent.clear();
    Poll(*service, c.answeringPolls);
    ExpectFigures(tank_->Health(), c.tankAfter, "TankFarm");
    EXPECT_EQ(Of(pump_->Health()).failures, 0u);
  }
}

TEST_F(LineHealthCountingTest, SuspendedPollsAreNoPolls) {
  // A poll in which the device is only answered from its suspension took no time on the line: it
  // leaves the device's poll times as the last real poll set them.
  auto service = MakeCom<CTallyService>(1, 600000);
  service->line->silent = {2};
  Poll(*service, 1);
  ASSERT_EQ(Of(tank_->Health()).suspensions, 1u);
  tank_->Health().Clear();
  Poll(*service, 3);
  EXPECT_EQ(Of(tank_->Health()).failures, 0u);
  EXPECT_EQ(tank_->Health().Value(LineHealthCounter::LongestPollTime), 0u);
  EXPECT_EQ(tank_->Health().Value(LineHealthCounter::LastPollTime), 0u);
  EXPECT_EQ(Of(pump_->Health()).exchanges, 8u);
  EXPECT_GE(pump_->Health().Value(LineHealthCounter::LastPollTime), 2 * kEnquiryMs);
}

TEST(LineHealthWrites, WritePlansCountExchangesButNoPolls) {
  auto port = MakeCom<CDBExchangePort>("Line1");
  auto device = MakeCom<CDBExchangeDevice>("PumpStation");
  DevicesRow row;
  row.KoyoCpuType = 4;
  row.ReadTimeout = 1;
  row.StationAddress = 1;
  device->ApplyRow(row, nullptr);
  port->AddChildBranch(device.Get());
  KoyoRangeRegistry registry;
  ASSERT_EQ(registry.Add(3, device.Get(), 1024, 1), S_OK);
  KoyoBlockPlan plan;
  ASSERT_EQ(plan.Build(registry, true), S_OK);
  auto service = MakeCom<CTallyService>(3, 600000);
  service->line->silent = {1};  // a write nobody answers fails; it is counted all the same
  std::vector<KoyoDeviceResults> results;
  ASSERT_EQ(plan.Execute(*service, nullptr, nullptr, results), S_OK);
  EXPECT_EQ(device->Health().Value(LineHealthCounter::Failures), 1u);  // after kEnquiryMs on the line
  EXPECT_EQ(port->Health().Value(LineHealthCounter::BytesSent), service->line->written);
  EXPECT_EQ(device->Health().Value(LineHealthCounter::LongestPollTime), 0u);
  EXPECT_EQ(port->Health().Value(LineHealthCounter::LongestPollTime), 0u);
}

}  // namespace
