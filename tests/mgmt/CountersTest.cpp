// The counter table, the application's counters (counting, reading, clearing) and the counter
// branch of the address space.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/Time.h"
#include "server/app/CKoyoApplication.h"
#include "server/config/BuildCounterTree.h"
#include "server/config/COPCAddressSpace.h"
#include "server/config/COPCCounterLeaf.h"
#include "server/engine/EngineCounters.h"
#include "server/engine/Locks.h"
#include "server/engine/ObjectCounters.h"
#include "server/mgmt/CounterTable.h"

namespace {

using counters::CounterName;

// Two checks complement each other here: the hand-written list pins chosen ids to their exact
// spelling, and the sweep after it shows that the numbering has no gaps and no repeated name. A
// name inserted in the middle of the table would shift the later ids and fail the list, even
// though the sweep would still pass.
TEST(CounterTableTest, IdsAndNamesAreThoseOfTheList) {
  struct Case {
    DWORD id;
    const char* name;
  };
  // The object counts and their totals form two parallel runs, 0xBF to 0xD3 and 0xD4 to 0xE8, so a
  // total sits 0x15 above its count: 0xBF + 0x15 = 0xD4 for "COPCServer", and 0xD3 + 0x15 = 0xE8
  // for "COPCEventSubscription".
  const Case cases[] = {
      {0x00, "OPCEventServer_IOPCEventServer_GetStatus"},
      {0x0F, "OPCEventServer_IOPCEventServer_CreateAreaBrowser"},
      {0x15, "OPCEventServer_IOPCEventServer2_GetEnableStateBySource"},
      {0x1B, "OPCEventServer_IConnectionPointContainer_"},
      {0x1C, "OPCEventServer_IOPCShutdown_"},
      {0x27, "OPCEventSubscription_IOPCEventSink_OnEvent"},
      {0x2F, "OPCServer_IOPCServer_GetStatus"},
      {0x4D, "OPCServer_IOPCShutdown_ShutdownRequest"},
      {0x5A, "OPCGroup_IOPCItemMgt_AddItems"},
      {0x60, "OPCGroup_IOPCItemMgt_CreateEnumerator"},
      {0x75, "OPCGroup_IDataObject_EnumFormatEtc"},
      {0x94, "OPCGroup_IOPCItemSamplingMgt_GetItemBufferEnable"},
      {0x95, "OPCEnumItem_IEnumOPCItemAttributes_Next"},
      {0x9C, "OPCEnumAccessPath_IEnumString_Clone"},
      {0x9D, "Performance_OPCGroup_IOPCDataCallback_OnDataChange_CPCount"},
      {0xA0, "ItemAddRejected"},
      {0xA1, "SchedulerTask"},
      {0xB2, "TagDeviceWrite"},
      {0xBE, "BackgroundTags"},
      {0xBF, "COPCServer"},
      {0xD3, "COPCEventSubscription"},
      {0xD4, "COPCServer(Total)"},
      {0xE8, "COPCEventSubscription(Total)"},
      {0xE9, "_ClearCounters"},
      {0xEA, "_CountersClearedDateTime"},
      {0xEB, "CallbacksLost"},
      {0xEC, "CallbacksFailed"},
  };
  for (const Case& c : cases) EXPECT_EQ(CounterName(c.id), c.name) << std::hex << c.id;
  // Every id up to the last has a name of its own; none after it has one.
  std::set<std::string> names;
  for (DWORD id = 0; id <= counters::kLastCounterId; ++id) {
    const std::string name = CounterName(id);
    EXPECT_FALSE(name.empty()) << std::hex << id;
    // insert() reports false in its second member when the name is already in the set, so a
    // duplicate fails at the later of its two ids.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  // An id without a name gives an empty string, both directly behind the last one and far from it.
  // 999 has no name although ClearCounters2 accepts it below, so the table ends well before the
  // counter array does.
  EXPECT_EQ(CounterName(counters::kLastCounterId + 1), "");
  EXPECT_EQ(CounterName(999), "");
}

// An application whose store opens no file.
class CounterApplication : public CKoyoApplication {
 public:
  // Construct() is a separate step after MakeCom, and its result is checked with EXPECT because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  static ComPtr<CounterApplication> Create() {
    auto application = MakeCom<CounterApplication>();
    EXPECT_EQ(application->Construct(), S_OK);
    return application;
  }
};

// The value starts as a pattern that no test expects, so a ReadCounter that answers S_OK without
// storing anything shows up in the caller's comparison.
DWORD Read(COPCApplication& application, DWORD id) {
  DWORD value = 0xDEADBEEF;
  EXPECT_EQ(application.ReadCounter(id, &value), S_OK) << std::hex << id;
  return value;
}

TEST(ApplicationCountersTest, CallsAreCountedAndClearedByRange) {
  // Taken before the application exists: a new application must already carry a clear time, and
  // one no earlier than this moment.
  const FILETIME before = FileTimeNow();
  auto application = CounterApplication::Create();
  EXPECT_GE(application->CountersClearedTime(), before);
  for (DWORD id = 0; id <= counters::kLastArrayCounter; ++id) EXPECT_EQ(Read(*application, id), 0u);

  // The loop counts eight ids, 0x5A to 0x60 and then 0x61. The later clearing of seven from 0x5A
  // ends at 0x5A + 7 - 1 = 0x60, so 0x61 keeps its 1 and shows that the range does not run one too
  // far.
  for (DWORD id = 0x5A; id <= 0x61; ++id) application->CountCall(id);  // 0x61 is past the seven
  application->CountCall(0x2F);
  application->CountCall(0x2F);
  application->AddToCounter(counters::kItemAddTotal, 5);
  // 998 and 999 are the last two slots of the array and have no name to read them by. These calls
  // matter through what they leave alone: the reads that follow must still find 2 and 5.
  application->CountCall(998);
  application->CountCall(999);
  application->CountCall(1000);  // outside the array: ignored
  EXPECT_EQ(Read(*application, 0x2F), 2u);
  EXPECT_EQ(Read(*application, counters::kItemAddTotal), 5u);

  // The second argument is a number of counters, not the last id.
  EXPECT_EQ(application->ClearCounters2(0x5A, 7), S_OK);
  for (DWORD id = 0x5A; id < 0x61; ++id) EXPECT_EQ(Read(*application, id), 0u);
  EXPECT_EQ(Read(*application, 0x61), 1u);
  EXPECT_EQ(Read(*application, 0x2F), 2u);

  // The limit is 1000 slots, so 999 with a count of 2 is one too many, and an empty range is
  // refused as well. The two large values test the overflow: in 32 bits 0xFFFFFFFF + 2 wraps to 1
  // and 998 + 0xFFFFFFFF wraps to 997, so a plain comparison of first + count with 1000 would let
  // both through.
  EXPECT_EQ(application->ClearCounters2(999, 2), E_INVALIDARG);
  EXPECT_EQ(application->ClearCounters2(0, 0), E_INVALIDARG);
  EXPECT_EQ(application->ClearCounters2(0xFFFFFFFF, 2), E_INVALIDARG);
  EXPECT_EQ(application->ClearCounters2(998, 0xFFFFFFFF), E_INVALIDARG);
  EXPECT_EQ(application->ClearCounters2(999, 1), S_OK);
  // Neither the refused ranges nor the clearing of slot 999 may touch a counter outside them.
  EXPECT_EQ(Read(*application, 0x2F), 2u);

  const FILETIME clearedBefore = application->CountersClearedTime();
  // The next check wants a strictly later time, so the pause keeps the two stamps apart even where
  // the clock moves in coarse steps.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(application->ClearCounters(), S_OK);
  EXPECT_GT(application->CountersClearedTime(), clearedBefore);
  EXPECT_EQ(Read(*application, 0x2F), 0u);
  EXPECT_EQ(Read(*application, 0x61), 0u);
}

TEST(ApplicationCountersTest, GaugesAndObjectCountsAreReadFromTheEngineAndSurviveClearing) {
  auto application = CounterApplication::Create();
  // This application's scanner is alive; the total counts every scanner made in the process.
  EXPECT_GE(Read(*application, 0xC8), 1u);
  // Compared with the object counter itself rather than a fixed number, because scanners of other
  // applications in the process count too.
  EXPECT_EQ(Read(*application, 0xC8), static_cast<DWORD>(ObjectCounter("COPCScanner").Current()));
  EXPECT_EQ(Read(*application, 0xDD), static_cast<DWORD>(ObjectCounter("COPCScanner").Total()));
  EXPECT_EQ(Read(*application, 0xA5), 2u);  // "ComponentNumThreads" default

  // This is the free function that counts by name, not the application's member that counts by id.
  // The name is shared by the process, so an earlier test may already have added to it and the
  // check can ask for no more than "at least 3".
  AddToCounter("TagDeviceReads", 3);
  const DWORD reads = Read(*application, 0xB1);
  EXPECT_GE(reads, 3u);
  // Clearing the event counters must leave this count as it was; ClearTagPerformanceCounts is the
  // call that brings it to zero.
  application->ClearCounters();
  EXPECT_EQ(Read(*application, 0xB1), reads);
  EXPECT_EQ(Read(*application, 0xC8), static_cast<DWORD>(ObjectCounter("COPCScanner").Current()));
  EXPECT_EQ(application->ClearTagPerformanceCounts(), S_OK);
  EXPECT_EQ(Read(*application, 0xB1), 0u);

  // "CWriteLock" counts the guards held now, its total those ever taken.
  CCriticalSection section;
  // Both figures are taken as a baseline, since other guards may have been counted before. The
  // exact "+ 2" further down also needs the reads between to take no CWriteLock of their own, or
  // the total would grow by more.
  const DWORD heldBefore = Read(*application, 0xCF);
  const DWORD takenBefore = Read(*application, 0xE4);
  {
    // Both guards take the same section on one thread, so the test relies on the section letting
    // its owner in again. They are counted as guards, not as sections: one section held twice adds
    // 2.
    CWriteLock outer(section);
    CWriteLock inner(section);
    EXPECT_EQ(Read(*application, 0xCF), heldBefore + 2);
  }
  EXPECT_EQ(Read(*application, 0xCF), heldBefore);
  EXPECT_EQ(Read(*application, 0xE4), takenBefore + 2);

  DWORD value = 7;
  // Reading stops at the last named id, unlike clearing, which accepts slots up to 999. A null
  // result pointer has its own answer, E_POINTER.
  EXPECT_EQ(application->ReadCounter(counters::kLastCounterId + 1, &value), E_INVALIDARG);
  EXPECT_EQ(application->ReadCounter(0xFFFFFFFF, &value), E_INVALIDARG);
  EXPECT_EQ(application->ReadCounter(0x2F, nullptr), E_POINTER);
}

// The sink line counts lost and failed callbacks, the adaptors refused calls, by name; they read and
// clear with the event counters.
TEST(ApplicationCountersTest, CountersKeptByNameAreReadByIdAndClearedWithTheEventCounters) {
  auto application = CounterApplication::Create();
  // Counters kept by name belong to the process and not to this application, so what earlier tests
  // left in them has to go before exact values can be expected.
  application->ClearCounters();
  EXPECT_EQ(Read(*application, counters::kCallbacksLost), 0u);
  EXPECT_EQ(Read(*application, counters::kCallbacksFailed), 0u);
  AddToCounter(counters::kCallbacksLostName, 5);
  AddToCounter(counters::kCallbacksFailedName, 2);
  AddToCounter(counters::kCallsRefusedName, 3);
  EXPECT_EQ(Read(*application, counters::kCallbacksLost), 5u);
  EXPECT_EQ(Read(*application, counters::kCallsRefused), 3u);
  EXPECT_EQ(Read(*application, counters::kCallbacksFailed), 2u);

  // A range clears exactly the ids it covers.
  EXPECT_EQ(application->ClearCounters2(0x9D, counters::kCallbacksLost - 0x9D), S_OK);
  // The range just cleared holds 0xEB - 0x9D = 0x4E counters, so its last id is 0xEA and the lost
  // callbacks at 0xEB stay at 5. The next call clears that one id and must leave its neighbour
  // 0xEC at 2.
  EXPECT_EQ(Read(*application, counters::kCallbacksLost), 5u);
  EXPECT_EQ(application->ClearCounters2(counters::kCallbacksLost, 1), S_OK);
  EXPECT_EQ(Read(*application, counters::kCallbacksLost), 0u);
  EXPECT_EQ(Read(*application, counters::kCallbacksFailed), 2u);
  EXPECT_EQ(application->ClearCounters(), S_OK);
  EXPECT_EQ(Read(*application, counters::kCallbacksFailed), 0u);
  EXPECT_EQ(Read(*application, counters::kCallsRefused), 0u);
}

// Each test chooses through Build whether counters are created, then looks the items up by item ID
// as a client would name them.
class CounterTreeTest : public ::testing::Test {
 protected:
  // The flag and the application are set on the store before the tree is built from it. The items
  // reach the application through the store, which is why detaching it there later makes their
  // reads fail.
  void Build(bool createCounters) {
    application_ = CounterApplication::Create();
    store_ = MakeCom<COPCConfigStore>();
    store_->SetCreateCounters(createCounters);
    store_->SetApplication(application_.Get());
    space_ = MakeCom<COPCAddressSpace>();
    ASSERT_EQ(BuildCounterTree(store_.Get(), space_.Get()), S_OK);
  }
  void TearDown() override {
    // The store is null when a test ended before Build made one.
    if (store_) store_->DetachApplication();
  }

  // The counter leaf of an item ID, or null.
  ComPtr<COPCCounterLeaf> Leaf(const std::string& itemId) {
    std::vector<ComPtr<COPCBranchPos>> path;
    ComPtr<COPCLeafPos> leaf;
    // An item ID that does not resolve and a leaf of another class both come back as null, the
    // second through dynamic_cast. The failure is tested first because there is no leaf to ask
    // after it.
    if (FAILED(space_->ResolveLeafPathPositions(itemId, path, leaf))) return nullptr;
    return ComPtr<COPCCounterLeaf>(dynamic_cast<COPCCounterLeaf*>(leaf->Node()));
  }

  std::size_t Leaves(const std::string& branchItemId) {
    std::vector<ComPtr<COPCBranchPos>> path;
    EXPECT_EQ(space_->ResolvePathPositions(branchItemId, path), S_OK);
    std::size_t branches = 0;
    std::size_t leaves = 0;
    // This counts the direct children of the last branch on the path, so "__Counters" itself has
    // two leaves however many lie in the branches below it.
    ComPtr<COPCMemoryBranch>(path.back()->Node())->GetChildCounts(branches, leaves);
    return leaves;
  }

  ComPtr<CounterApplication> application_;
  ComPtr<COPCConfigStore> store_;
  ComPtr<COPCAddressSpace> space_;
};

TEST_F(CounterTreeTest, WithCreateCountersEveryCounterIsAnItemOfItsBranch) {
  Build(true);
  // The six figures add up to 2 + 44 + 113 + 4 + 33 + 42 = 238 leaves, which is exactly the ids 0
  // to 0xED. A new counter has to raise one of these figures, or it has no item.
  EXPECT_EQ(Leaves("__Counters"), 2u);
  EXPECT_EQ(Leaves("__Counters.OPC_AE_calls"), 0x2Cu);
  EXPECT_EQ(Leaves("__Counters.OPC_DA_calls"), 0x9Du - 0x2Cu);
  EXPECT_EQ(Leaves("__Counters.Performance_counters"), 4u);  // the call count and the bus-side counters
  EXPECT_EQ(Leaves("__Counters.Internal_counters"), 0xBFu - 0x9Eu);
  // These 42 leaves are 21 object counts followed by their 21 totals.
  EXPECT_EQ(Leaves("__Counters.CPP_object_counters"), 0xE9u - 0xBFu);

  struct Case {
    const char* itemId;
    DWORD id;
    VARTYPE type;
    DWORD rights;
  };
  const Case cases[] = {
      {"__Counters._ClearCounters", 0xE9, VT_UI4, OPC_WRITEABLE},
      {"__Counters._CountersClearedDateTime", 0xEA, VT_DATE, OPC_READABLE},
      {"__Counters.OPC_DA_calls.OPCEnumGroup_IEnumUnknown_Next", 0x4E, VT_UI4, OPC_READABLE},
      {"__Counters.OPC_DA_calls.OPCServer_IOPCServer_GetStatus", 0x2F, VT_UI4, OPC_READABLE},
      {"__Counters.OPC_AE_calls.OPCEventAreaBrowser_IOPCEventAreaBrowser_GetQualifiedSourceName", 0x2B, VT_UI4,
       OPC_READABLE},
      {"__Counters.Internal_counters.ItemAdd(Total)", 0x9E, VT_UI4, OPC_READABLE},
      {"__Counters.Performance_counters.CallbacksLost", 0xEB, VT_UI4, OPC_READABLE},
      {"__Counters.Performance_counters.CallbacksFailed", 0xEC, VT_UI4, OPC_READABLE},
      {"__Counters.Performance_counters.CallsRefused", 0xED, VT_UI4, OPC_READABLE},
      {"__Counters.CPP_object_counters.COPCTag(Total)", 0xDE, VT_UI4, OPC_READABLE},
  };
  for (const Case& c : cases) {
    ComPtr<COPCCounterLeaf> leaf = Leaf(c.itemId);
    // ASSERT ends the test here, because the checks below use the leaf.
    ASSERT_TRUE(leaf) << c.itemId;
    EXPECT_EQ(leaf->CounterId(), c.id) << c.itemId;
    VARTYPE type = VT_EMPTY;
    leaf->GetDataType(0, type);
    EXPECT_EQ(type, c.type) << c.itemId;
    DWORD rights = 0;
    leaf->GetAccessRights(rights);
    EXPECT_EQ(rights, c.rights) << c.itemId;
  }
  // The name exists, but in the branch of the object counters: a counter is found under its own
  // branch and nowhere else.
  EXPECT_FALSE(Leaf("__Counters.Internal_counters.COPCServer"));
}

TEST_F(CounterTreeTest, CounterItemsReadTheApplicationAndClearIt) {
  Build(true);
  // Counted after the tree was built, so the 1 read below shows that an item asks the application
  // at each read instead of keeping a value from the build.
  application_->CountCall(0x2F);
  ComPtr<COPCCounterLeaf> leaf = Leaf("__Counters.OPC_DA_calls.OPCServer_IOPCServer_GetStatus");
  ASSERT_TRUE(leaf);
  FILETIME time = 0;
  WORD quality = 0;
  VARIANT value;
  ASSERT_EQ(leaf->Read(0, &time, &quality, &value), S_OK);
  EXPECT_EQ(value.vt, VT_UI4);
  EXPECT_EQ(value.ulVal, 1u);
  EXPECT_EQ(quality, 0xC0);
  EXPECT_NE(time, 0u);

  ComPtr<COPCCounterLeaf> cleared = Leaf("__Counters._CountersClearedDateTime");
  ASSERT_EQ(cleared->Read(0, &time, &quality, &value), S_OK);
  DATE expected = 0;
  // The item shows the clear time as a local DATE while the application keeps it in UTC, so the
  // expected value needs the same conversion.
  ASSERT_TRUE(FileTimeToDate(UtcToLocal(application_->CountersClearedTime()), expected));
  EXPECT_EQ(value.vt, VT_DATE);
  EXPECT_DOUBLE_EQ(value.date, expected);

  // The write itself is the trigger, not its value: zero clears here, and so does one in the line
  // health test. A VT_I4 is accepted although the item's own type is VT_UI4.
  const VARIANT zero = MakeVariantI4(0);
  ASSERT_EQ(Leaf("__Counters._ClearCounters")->Write(0, &zero), S_OK);
  EXPECT_EQ(Read(*application_, 0x2F), 0u);

  // Without an application (the configuration was let go of) the items read a failure.
  store_->DetachApplication();
  // The same leaf that read successfully above is used again, so the failure comes from the
  // detached application and not from the lookup.
  EXPECT_EQ(leaf->Read(0, &time, &quality, &value), E_FAIL);
}

TEST_F(CounterTreeTest, WithoutCreateCountersThereIsNoCounterBranch) {
  // The build still answers S_OK when counters are off; it just leaves the address space without
  // the branch.
  Build(false);
  std::vector<ComPtr<COPCBranchPos>> path;
  EXPECT_TRUE(FAILED(space_->ResolvePathPositions("__Counters", path)));
  EXPECT_FALSE(Leaf("__Counters._ClearCounters"));
  // The application still reads every counter.
  EXPECT_EQ(Read(*application_, 0x2F), 0u);
}

}  // namespace
