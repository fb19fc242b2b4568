// The traffic records of lines and devices (the byte-rate window, clearing) and their items under
// "__Counters.Lines", kept in step with the ports and devices of the tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interfaces/OpcDa.h"
#include "server/app/CKoyoApplication.h"
#include "server/config/BuildCounterTree.h"
#include "server/config/BuildLineHealthTree.h"
#include "server/config/CLineHealthLeaf.h"
#include "server/config/COPCAddressSpace.h"
#include "server/config/COPCCounterLeaf.h"
#include "server/config/DBExchangeBranches.h"

namespace {

using Clock = LineHealthCounters::Clock;

// Times are passed in rather than taken from the clock, so each case places its traffic in exact
// seconds without waiting. Bytes sent and received both count towards the rate.
TEST(LineHealthCountersTest, ByteRateAveragesTheWholeSecondsOfItsWindow) {
  // The start is a whole second, so the fractions in the cases show directly which second an
  // exchange belongs to: 0.2 and 0.7 share one, 1.1 is in the next.
  const Clock::time_point start{std::chrono::seconds(1000)};
  auto at = [&](double seconds) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  struct Case {
    const char* what;
    std::vector<std::pair<double, DWORD>> exchanges;  // time, bytes sent (as many received)
    double now;
    double rate;
  };
  // The divisor is ten seconds even when fewer have passed: two exchanges of 50 bytes each way
  // make 200 bytes, or 20.0 over the window. With ten full seconds, three exchanges of 5 each way
  // give 30 / 10 = 3.0, and the 500 at 10.5 are left out because second 10 is still running at
  // 10.6. In the lap case the result is 20 / 10 = 2.0; it would be 22.0 if the 200 bytes of second
  // 0 were still in the bucket.
  const Case cases[] = {
      {"nothing yet", {}, 0.5, 0.0},
      {"the current second is not counted yet", {{0.2, 50}}, 0.9, 0.0},
      {"one second over the window of ten", {{0.2, 50}, {0.7, 50}}, 1.1, 20.0},
      {"ten full seconds", {{0.5, 5}, {3.5, 5}, {9.5, 5}, {10.5, 500}}, 10.6, 3.0},
      {"seconds older than the window drop out", {{0.5, 100}, {5.5, 10}}, 11.2, 2.0},
      {"a bucket reused after a lap holds only its new second", {{0.5, 100}, {11.5, 10}}, 12.0, 2.0},
      {"traffic long ago", {{0.5, 100}}, 100.0, 0.0},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so no traffic carries over from the one before.
    LineHealthCounters record;
    for (const auto& [time, bytes] : c.exchanges) record.CountExchange(false, false, bytes, bytes, at(time));
    EXPECT_DOUBLE_EQ(record.BytesPerSecond(at(c.now)), c.rate) << c.what;
  }
}

TEST(LineHealthCountersTest, ClearingZeroesEveryRecordButKeepsTheRate) {
  // One moment serves the whole test. The exchanges lie two seconds before it, in a second that is
  // complete and still inside the window, so the rate is the same before and after the clearing.
  const Clock::time_point now = Clock::now();
  LineHealthCounters first;
  LineHealthCounters second;
  for (LineHealthCounters* record : {&first, &second}) {
    // The two flags mark a failed exchange and a retry; the numbers are the bytes sent and
    // received.
    record->CountExchange(false, false, 10, 20, now - std::chrono::seconds(2));
    record->CountExchange(true, true, 3, 0, now - std::chrono::seconds(2));
    record->CountSuspension();
    // The shorter poll comes second, so the last time (25) and the longest (40) differ and cannot
    // be mixed up.
    record->CountPoll(40);
    record->CountPoll(25);
  }
  EXPECT_EQ(first.Value(LineHealthCounter::LastPollTime), 25u);
  EXPECT_EQ(first.Value(LineHealthCounter::LongestPollTime), 40u);
  // 10 + 3: the bytes of the failed exchange were sent as well and are counted.
  EXPECT_EQ(first.Value(LineHealthCounter::BytesSent), 13u);
  const double rate = first.BytesPerSecond(now);
  // 10 + 20 + 3 + 0 = 33 bytes over the ten seconds of the window.
  EXPECT_DOUBLE_EQ(rate, 3.3);

  // The call is given no record, so it has to find both of these by itself; that is why the test
  // keeps two.
  ClearAllLineHealthCounters();
  for (LineHealthCounters* record : {&first, &second}) {
    for (const LineHealthCounterItem& item : LineHealthCounterItems()) {
      EXPECT_EQ(record->Value(item.counter), 0u) << item.name;
    }
    EXPECT_DOUBLE_EQ(record->BytesPerSecond(now), rate) << "the rate is a measurement, not a count";
    EXPECT_TRUE(record->LastExchangeFailed()) << "the next exchange is still a retry";
  }
}

// An application whose store opens no file.
class LineHealthApplication : public CKoyoApplication {
 public:
  static ComPtr<LineHealthApplication> Create() {
    auto application = MakeCom<LineHealthApplication>();
    EXPECT_EQ(application->Construct(), S_OK);
    return application;
  }
};

class LineHealthTreeTest : public ::testing::Test {
 protected:
  // The counter tree has to come first, because BuildLineHealthTree adds its items to the
  // "__Counters" branch and does nothing without it. Each test then adds its ports and devices and
  // builds the line health tree itself.
  void SetUp() override {
    application_ = LineHealthApplication::Create();
    store_ = MakeCom<COPCConfigStore>();
    store_->SetCreateCounters(true);
    store_->SetApplication(application_.Get());
    space_ = MakeCom<COPCAddressSpace>();
    ASSERT_EQ(BuildCounterTree(store_.Get(), space_.Get()), S_OK);
  }
  void TearDown() override { store_->DetachApplication(); }

  // The node returned is the one placed in the tree, so what a test counts on its Health() is what
  // the items must show.
  ComPtr<CDBExchangePort> AddPort(const char* name) {
    auto port = MakeCom<CDBExchangePort>(name);
    EXPECT_EQ(space_->Root()->AddChildBranch(port.Get()), S_OK);
    return port;
  }
  static ComPtr<CDBExchangeDevice> AddDevice(CDBExchangePort* port, const char* name) {
    auto device = MakeCom<CDBExchangeDevice>(name);
    EXPECT_EQ(port->AddChildBranch(device.Get()), S_OK);
    return device;
  }

  ComPtr<CLineHealthLeaf> Leaf(const std::string& itemId) {
    std::vector<ComPtr<COPCBranchPos>> path;
    ComPtr<COPCLeafPos> leaf;
    // Null stands for an item that does not exist as well as for a leaf of another class, which
    // lets the tests check that an entry is gone.
    if (FAILED(space_->ResolveLeafPathPositions(itemId, path, leaf))) return nullptr;
    return ComPtr<CLineHealthLeaf>(dynamic_cast<CLineHealthLeaf*>(leaf->Node()));
  }

  // Any read through this helper must succeed with quality 0xC0, OPC's "good", so the callers look
  // at the value alone.
  static VARIANT Read(CLineHealthLeaf& leaf) {
    FILETIME time = 0;
    WORD quality = 0;
    VARIANT value;
    EXPECT_EQ(leaf.Read(0, &time, &quality, &value), S_OK);
    EXPECT_EQ(quality, 0xC0);
    return value;
  }

  ComPtr<LineHealthApplication> application_;
  ComPtr<COPCConfigStore> store_;
  ComPtr<COPCAddressSpace> space_;
};

TEST_F(LineHealthTreeTest, EveryPortAndDeviceHasItsReadOnlyCounterItems) {
  auto line1 = AddPort("Line1");
  auto pump = AddDevice(line1.Get(), "PumpStation");
  auto tank = AddDevice(line1.Get(), "TankFarm");
  auto line2 = AddPort("Line2");
  auto boiler = AddDevice(line2.Get(), "Boiler");
  space_->Root()->AddChildBranch(MakeCom<COPCMemoryBranch>("Folder").Get());  // no port: no entry
  // Built before anything is counted: the values expected below can reach the items only if they
  // read the records at the time of the read.
  ASSERT_EQ(BuildLineHealthTree(space_.Get()), S_OK);

  // A failed exchange and its failed retry, 3 bytes each: 2 failures, 1 retry and 6 bytes sent in
  // the table below.
  tank->Health().CountExchange(true, false, 3, 0);
  tank->Health().CountExchange(true, true, 3, 0);
  // A line has a record of its own and is not the sum of its devices. Line1 must show 1 exchange,
  // although TankFarm below it has already had two.
  line1->Health().CountExchange(false, false, 20, 30);
  boiler->Health().CountPoll(120);
  // The devices lie under a "Devices" branch, which keeps their names apart from the line's own
  // counter items. Each prefix ends in a dot so that the item name can follow directly.
  const struct {
    const char* prefix;
    CDBExchangeBranch* node;
  } entries[] = {{"__Counters.Lines.Line1.", line1.Get()},
                 {"__Counters.Lines.Line1.Devices.PumpStation.", pump.Get()},
                 {"__Counters.Lines.Line1.Devices.TankFarm.", tank.Get()},
                 {"__Counters.Lines.Line2.", line2.Get()},
                 {"__Counters.Lines.Line2.Devices.Boiler.", boiler.Get()}};
  for (const auto& entry : entries) {
    for (const LineHealthCounterItem& item : LineHealthCounterItems()) {
      const std::string itemId = entry.prefix + std::string(item.name);
      ComPtr<CLineHealthLeaf> leaf = Leaf(itemId);
      ASSERT_TRUE(leaf) << itemId;
      // The leaf must belong to this very node, as devices of different lines could otherwise show
      // each other's figures.
      EXPECT_EQ(leaf->Node(), entry.node) << itemId;
      DWORD rights = 0;
      leaf->GetAccessRights(rights);
      EXPECT_EQ(rights, static_cast<DWORD>(OPC_READABLE)) << itemId;
      VARTYPE type = VT_EMPTY;
      leaf->GetDataType(0, type);
      // The rate is a fraction and so a VT_R8; the counts are VT_UI4.
      EXPECT_EQ(type, item.counter == LineHealthCounter::BytesPerSecond ? VT_R8 : VT_UI4) << itemId;
      const VARIANT zero = MakeVariantUI4(0);
      // The refusal is about the rights: clearing goes through "_ClearCounters" and not through
      // the single items.
      EXPECT_EQ(leaf->Write(0, &zero), OPC_E_BADRIGHTS) << itemId;
    }
  }
  const struct {
    const char* itemId;
    DWORD value;
  } values[] = {{"__Counters.Lines.Line1.Devices.TankFarm.Failures", 2},
                {"__Counters.Lines.Line1.Devices.TankFarm.Retries", 1},
                {"__Counters.Lines.Line1.Devices.TankFarm.BytesSent", 6},
                {"__Counters.Lines.Line1.Devices.PumpStation.Failures", 0},
                {"__Counters.Lines.Line1.Exchanges", 1},
                {"__Counters.Lines.Line1.BytesReceived", 30},
                {"__Counters.Lines.Line2.Devices.Boiler.LongestPollTime", 120}};
  for (const auto& expected : values) {
    ComPtr<CLineHealthLeaf> leaf = Leaf(expected.itemId);
    ASSERT_TRUE(leaf) << expected.itemId;
    const VARIANT value = Read(*leaf);
    EXPECT_EQ(value.vt, VT_UI4) << expected.itemId;
    EXPECT_EQ(value.ulVal, expected.value) << expected.itemId;
  }
  EXPECT_EQ(Read(*Leaf("__Counters.Lines.Line1.BytesPerSecond")).vt, VT_R8);
  EXPECT_FALSE(Leaf("__Counters.Lines.Folder.Exchanges"));

  // Writing "_ClearCounters" clears them with the application's counters.
  std::vector<ComPtr<COPCBranchPos>> path;
  ComPtr<COPCLeafPos> clear;
  ASSERT_EQ(space_->ResolveLeafPathPositions("__Counters._ClearCounters", path, clear), S_OK);
  const VARIANT any = MakeVariantI4(1);
  ASSERT_EQ(dynamic_cast<COPCCounterLeaf*>(clear->Node())->Write(0, &any), S_OK);
  // The items are looked up again by name, and each one listed above has to read zero, on lines
  // and devices alike.
  for (const auto& expected : values) EXPECT_EQ(Read(*Leaf(expected.itemId)).ulVal, 0u) << expected.itemId;
}

TEST_F(LineHealthTreeTest, AReloadKeepsUnchangedEntriesAndFollowsTheTree) {
  auto line1 = AddPort("Line1");
  auto pump = AddDevice(line1.Get(), "PumpStation");
  auto line2 = AddPort("Line2");
  auto boiler = AddDevice(line2.Get(), "Boiler");
  auto line4 = AddPort("Line4");
  ASSERT_EQ(BuildLineHealthTree(space_.Get()), S_OK);
  // Holding the leaf for the whole test also keeps its address from being used again, so an equal
  // pointer later really means the same object.
  ComPtr<CLineHealthLeaf> kept = Leaf("__Counters.Lines.Line1.Devices.PumpStation.Exchanges");
  ASSERT_TRUE(kept);

  // A device added, a port gone, a port added, a port replaced by a node of the same name (a
  // renamed row hands its children to a new node).
  auto tank = AddDevice(line1.Get(), "TankFarm");
  // The changes so far touch the ports and devices alone; the items under "__Counters.Lines"
  // follow at the next BuildLineHealthTree.
  space_->Root()->RemoveChildBranch(line4.Get());
  AddPort("Line3");
  space_->Root()->RemoveChildBranch(line2.Get());
  auto newLine2 = AddPort("Line2");
  // Boiler keeps its node and changes its parent. Its item must therefore lead to the same device
  // as before, while the line above it is a new node.
  line2->MoveChildrenTo(newLine2.Get());
  ASSERT_EQ(BuildLineHealthTree(space_.Get()), S_OK);

  EXPECT_EQ(Leaf("__Counters.Lines.Line1.Devices.PumpStation.Exchanges").Get(), kept.Get())
      << "kept as it was";
  EXPECT_EQ(Leaf("__Counters.Lines.Line1.Devices.TankFarm.Exchanges")->Node(), tank.Get());
  // Matching entries by name alone would not do here: "Line2" is still called that, but its old
  // item would go on showing the record of the removed node.
  EXPECT_EQ(Leaf("__Counters.Lines.Line2.Exchanges")->Node(), newLine2.Get());
  EXPECT_EQ(Leaf("__Counters.Lines.Line2.Devices.Boiler.Exchanges")->Node(), boiler.Get());
  EXPECT_TRUE(Leaf("__Counters.Lines.Line3.Exchanges"));
  EXPECT_FALSE(Leaf("__Counters.Lines.Line4.Exchanges"));
  std::size_t branches = 0;
  std::size_t leaves = 0;
  std::vector<ComPtr<COPCBranchPos>> path;
  ASSERT_EQ(space_->ResolvePathPositions("__Counters.Lines", path), S_OK);
  ComPtr<COPCMemoryBranch>(path.back()->Node())->GetChildCounts(branches, leaves);
  // Line1, Line2 and Line3: the entry of the removed Line4 is gone, and the replaced Line2 is not
  // there twice.
  EXPECT_EQ(branches, 3u);

  // A second run with nothing changed changes nothing.
  ASSERT_EQ(BuildLineHealthTree(space_.Get()), S_OK);
  EXPECT_EQ(Leaf("__Counters.Lines.Line1.Devices.PumpStation.Exchanges").Get(), kept.Get());
}

// No counter tree is built here, so "__Counters" is missing. The call must not create it for the
// lines' sake, and it still counts as a success.
TEST(LineHealthTreeWithoutCounters, NothingIsAddedWhenTheCountersAreOff) {
  auto space = MakeCom<COPCAddressSpace>();
  space->Root()->AddChildBranch(MakeCom<CDBExchangePort>("Line1").Get());
  ASSERT_EQ(BuildLineHealthTree(space.Get()), S_OK);
  std::vector<ComPtr<COPCBranchPos>> path;
  EXPECT_TRUE(FAILED(space->ResolvePathPositions("__Counters", path)));
  // Without an address space there is nothing to do, which is a success too.
  EXPECT_EQ(BuildLineHealthTree(nullptr), S_OK);
}

}  // namespace
