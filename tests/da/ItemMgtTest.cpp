// Item management of a group and its tag registrations, synchronous reads, and the counter items.
#include "DAServerFixture.h"

namespace datest {
namespace {

// Works on the items of one group: adds, changes and removes them, then reads and writes their
// values synchronously. The server handles returned when items are added are what the later
// per-item calls take. Such a call gives one result per item in the errors vector and returns
// S_FALSE once an item fails, while the good items still take effect, so the tests check both
// levels. TagClients and Counter look behind the interfaces to see that tag registrations and call
// counts keep in step with what the client did.
class ItemMgtTest : public DAServerTest {
 protected:
  void SetUp() override {
    DAServerTest::SetUp();
    group_ = AddGroup("g");
    items_ = As<IOPCItemMgt>(group_.Get(), IID_IOPCItemMgt);
    sync_ = As<IOPCSyncIO>(group_.Get(), IID_IOPCSyncIO);
  }
  void TearDown() override {
    // Each of these pointers holds a reference to the group, and all must be dropped before the
    // base TearDown compares the object counts.
    sync_ = nullptr;
    items_ = nullptr;
    group_ = nullptr;
    DAServerTest::TearDown();
  }

  ComPtr<IUnknown> group_;
  ComPtr<IOPCItemMgt> items_;
  ComPtr<IOPCSyncIO> sync_;
};

TEST_F(ItemMgtTest, AddItemsAcceptsGoodItemsAndNamesWhatIsWrongWithTheOthers) {
  struct Case {
    const char* itemId;
    VARTYPE requested;
    HRESULT expected;
  };
  // The checks below use positions: rows 0, 2 and 11 name the same tag. Rows 0, 1, 2 and 11 are
  // good, so of the 12 items 4 are accepted and 8 rejected. A bad type is refused even when the
  // item itself exists.
  const Case cases[] = {
      {kStaticItem, VT_EMPTY, S_OK},
      {kRampItem, VT_BSTR, S_OK},
      {"line1.tankfarm.tankcount", VT_EMPTY, S_OK},  // names compare without case
      {"Line1.TankFarm.NoSuchItem", VT_EMPTY, OPC_E_UNKNOWNITEMID},
      {"Line1.TankFarm", VT_EMPTY, OPC_E_UNKNOWNITEMID},  // a branch, not an item
      {"", VT_EMPTY, OPC_E_INVALIDITEMID},
      {"Line1..TankCount", VT_EMPTY, OPC_E_INVALIDITEMID},
      {".Line1", VT_EMPTY, OPC_E_INVALIDITEMID},
      {"Line1.Tank\nFarm", VT_EMPTY, OPC_E_INVALIDITEMID},
      {kStaticItem, VT_NULL, OPC_E_BADTYPE},
      {kStaticItem, 0x0FFF, OPC_E_BADTYPE},
      {kStaticItem, VT_ARRAY | VT_BSTR, S_OK},
  };
  std::vector<OPCITEMDEF> definitions;
  for (const Case& c : cases) definitions.push_back(Item(c.itemId, c.requested));
  // Earlier calls may already have moved the counters, so their values are taken before the call
  // and only the differences are compared.
  const DWORD total = Counter(counters::kItemAddTotal);
  const DWORD accepted = Counter(counters::kItemAddAccepted);
  const DWORD rejected = Counter(counters::kItemAddRejected);

  std::vector<OPCITEMRESULT> results;
  std::vector<HRESULT> errors;
  // Good and bad items in one call give S_FALSE, and both vectors keep one entry per requested
  // item, so an index means the same item in all of them.
  ASSERT_EQ(items_->AddItems(definitions, &results, &errors), S_FALSE);
  ASSERT_EQ(errors.size(), std::size(cases));
  ASSERT_EQ(results.size(), std::size(cases));
  DWORD good = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(errors[i], cases[i].expected) << i << " " << cases[i].itemId;
    if (SUCCEEDED(errors[i])) {
      ++good;
      EXPECT_NE(results[i].hServer, 0u);
    }
  }
  EXPECT_EQ(results[0].vtCanonicalDataType, VT_I2);
  EXPECT_EQ(results[0].dwAccessRights, OPC_READABLE | OPC_WRITEABLE);
  // Two items on one tag are still separate items with handles of their own.
  EXPECT_NE(results[0].hServer, results[2].hServer);
  EXPECT_EQ(TagClients(kStaticItem), 3u);  // every spelling shares the one tag

  EXPECT_EQ(Counter(counters::kItemAddTotal), total + std::size(cases));
  EXPECT_EQ(Counter(counters::kItemAddAccepted), accepted + good);
  EXPECT_EQ(Counter(counters::kItemAddRejected), rejected + std::size(cases) - good);
}

TEST_F(ItemMgtTest, CallsWithoutItemsOrWithArraysOfUnequalLengthAreRefused) {
  std::vector<OPCITEMRESULT> results;
  std::vector<HRESULT> errors;
  EXPECT_EQ(items_->AddItems({}, &results, &errors), E_INVALIDARG);
  EXPECT_EQ(items_->AddItems({Item(kStaticItem)}, nullptr, &errors), E_INVALIDARG);
  EXPECT_EQ(items_->RemoveItems({}, &errors), E_INVALIDARG);
  EXPECT_EQ(items_->SetActiveState({}, TRUE, &errors), E_INVALIDARG);
  // The handle is valid, so in the calls that follow only the unequal lengths, the null pointer,
  // the unknown data source or the empty list can be the reason for the refusal.
  auto handles = AddItems(group_.Get(), {Item(kStaticItem)});
  EXPECT_EQ(items_->SetClientHandles(handles, {1, 2}, &errors), E_INVALIDARG);
  EXPECT_EQ(items_->SetDatatypes(handles, {}, &errors), E_INVALIDARG);
  EXPECT_EQ(items_->SetDatatypes(handles, {VT_I4}, nullptr), E_INVALIDARG);
  EXPECT_EQ(items_->ValidateItems({Item(kStaticItem)}, FALSE, &results, &errors), E_NOTIMPL);
  std::vector<OPCITEMSTATE> states;
  EXPECT_EQ(sync_->Read(OPC_DS_CACHE, {}, &states, &errors), E_INVALIDARG);
  // A source that is neither cache nor device is refused as a whole, before any result per item is
  // given.
  EXPECT_EQ(sync_->Read(static_cast<OPCDATASOURCE>(3), handles, &states, &errors), E_INVALIDARG);
  EXPECT_EQ(sync_->Write(handles, {}, &errors), E_INVALIDARG);
  // Each of the calls above that got this vector was refused as a whole and must have left no
  // per-item results in it.
  EXPECT_TRUE(errors.empty());
}

TEST_F(ItemMgtTest, RemoveItemsKeepsTheTagRegistrationsInStep) {
  // Two items share the static tag, so each of them must count as a registration and removing one
  // must leave the other's in place.
  const auto handles = AddItems(group_.Get(), {Item(kStaticItem), Item(kStaticItem), Item(kRampItem)});
  EXPECT_EQ(TagClients(kStaticItem), 2u);
  EXPECT_EQ(TagClients(kRampItem), 1u);

  std::vector<HRESULT> errors;
  // Well past the last handle returned, so it stands for no item of this group.
  const OPCHANDLE unknown = handles.back() + 1000;
  // The unknown handle does not hold back the good one: the first item is removed and its
  // registration goes from 2 to 1.
  EXPECT_EQ(items_->RemoveItems({handles[0], unknown}, &errors), S_FALSE);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
  EXPECT_EQ(TagClients(kStaticItem), 1u);

  EXPECT_EQ(items_->RemoveItems({handles[0]}, &errors), S_FALSE);  // already gone
  EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
  EXPECT_EQ(items_->RemoveItems({handles[1], handles[2]}, &errors), S_OK);
  EXPECT_EQ(TagClients(kStaticItem), 0u);
  EXPECT_EQ(TagClients(kRampItem), 0u);
  // The item objects themselves must be gone as well, not just their registrations; start_[3] is
  // the number of COPCItem objects at the start.
  EXPECT_EQ(ObjectCounter("COPCItem").Current(), start_[3]);

  // A handle of another group is not this group's.
  auto other = AddGroup("other");
  auto otherHandles = AddItems(other.Get(), {Item(kRampItem)});
  // The handle is valid in the other group, so the refusal must also leave that group's item and
  // its registration alone.
  EXPECT_EQ(items_->RemoveItems(otherHandles, &errors), S_FALSE);
  EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
  EXPECT_EQ(TagClients(kRampItem), 1u);
}

TEST_F(ItemMgtTest, ClientHandlesActiveStatesAndDatatypesChangePerItem) {
  const auto handles = AddItems(group_.Get(), {Item(kStaticItem, VT_EMPTY, 1), Item(kRampItem, VT_EMPTY, 2)});
  const OPCHANDLE unknown = handles.back() + 1000;
  std::vector<HRESULT> errors;
  EXPECT_EQ(items_->SetClientHandles({handles[0], unknown}, {101, 102}, &errors), S_FALSE);
  EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
  // Three outcomes in one call: a type that is taken, a type that is refused and a handle that is
  // not known. Each entry is judged by itself.
  EXPECT_EQ(items_->SetDatatypes({handles[0], handles[1], unknown}, {VT_R8, 0x0FFF, VT_I4}, &errors), S_FALSE);
  EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_BADTYPE, OPC_E_INVALIDHANDLE}));
  EXPECT_EQ(items_->SetActiveState({handles[1], unknown}, FALSE, &errors), S_FALSE);
  EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));

  IUnknown* raw = nullptr;
  ASSERT_EQ(items_->CreateEnumerator(IID_IEnumOPCItemAttributes, &raw), S_OK);
  auto enumerator = As<IEnumOPCItemAttributes>(raw, IID_IEnumOPCItemAttributes);
  raw->Release();
  std::vector<OPCITEMATTRIBUTES> attributes;
  // The enumerator lists the items in the order they were added, so index 0 is the static item and
  // index 1 the ramp item.
  ASSERT_EQ(enumerator->Next(2, &attributes), S_OK);
  EXPECT_EQ(attributes[0].hClient, 101u);
  EXPECT_EQ(attributes[0].vtRequestedDataType, VT_R8);
  EXPECT_EQ(attributes[0].vtCanonicalDataType, VT_I2);
  // The value 102 was paired with the unknown handle, so the second item keeps the 2 it was added
  // with.
  EXPECT_EQ(attributes[1].hClient, 2u);
  EXPECT_EQ(attributes[1].vtRequestedDataType, VT_EMPTY);  // the bad type was not taken
  EXPECT_EQ(attributes[1].bActive, FALSE);
}

TEST_F(ItemMgtTest, ReadFromCacheGivesTheTagsEntryInTheRequestedType) {
  const auto handles = AddItems(group_.Get(), {Item(kStaticItem, VT_BSTR, 5), Item(kStaticItem, VT_EMPTY, 6)});
  // Starts as a failure, so the S_OK expected below must have been written by the read.
  HRESULT error = E_FAIL;
  OPCITEMSTATE state = ReadGoodFromCache(group_.Get(), handles[0], &error);
  EXPECT_EQ(error, S_OK);
  EXPECT_EQ(state.hClient, 5u);
  EXPECT_EQ(state.wQuality, OPC_QUALITY_GOOD);
  ASSERT_EQ(state.vDataValue.vt, VT_BSTR);
  // The tag's 16-bit value 2 is converted to text for this item. The second item asked for
  // VT_EMPTY and gets the tag's own type, VT_I2, further down.
  EXPECT_EQ(state.vDataValue.bstrVal, "2");
  EXPECT_NE(state.ftTimeStamp, 0u);

  std::vector<OPCITEMSTATE> states;
  std::vector<HRESULT> errors;
  const OPCHANDLE unknown = handles.back() + 1000;
  ASSERT_EQ(sync_->Read(OPC_DS_CACHE, {handles[1], unknown}, &states, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  // A failed handle still has its place in the states, with an empty value, so states and errors
  // stay aligned.
  EXPECT_EQ(states[1].vDataValue.vt, VT_EMPTY);
  EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
  ASSERT_EQ(states[0].vDataValue.vt, VT_I2);
  EXPECT_EQ(states[0].vDataValue.iVal, 2);

  // An inactive item or group reads as out of service, without a value.
  ASSERT_EQ(items_->SetActiveState({handles[1]}, FALSE, &errors), S_OK);
  // Reading an inactive item is not an error: the call and the item both succeed, and only the
  // quality tells the client that there is no current value.
  ASSERT_EQ(sync_->Read(OPC_DS_CACHE, {handles[1]}, &states, &errors), S_OK);
  EXPECT_EQ(states[0].wQuality, OPC_QUALITY_OUT_OF_SERVICE);
  EXPECT_EQ(states[0].vDataValue.vt, VT_EMPTY);
}

TEST_F(ItemMgtTest, ADeviceItemWithoutItsPlcReadsBadWithoutAValue) {
  const auto handles = AddItems(group_.Get(), {Item(kDeviceItem)});
  std::vector<OPCITEMSTATE> states;
  std::vector<HRESULT> errors;
  const HRESULT hr = sync_->Read(OPC_DS_CACHE, handles, &states, &errors);
  // S_OK and S_FALSE are both accepted here, since the test is about the quality and the absent
  // value.
  ASSERT_TRUE(SUCCEEDED(hr));
  // The mask keeps only the main quality bits, so any substatus of a bad quality passes.
  EXPECT_EQ(states[0].wQuality & OPC_QUALITY_MASK, OPC_QUALITY_BAD);
  EXPECT_EQ(states[0].vDataValue.vt, VT_EMPTY);
}

TEST_F(ItemMgtTest, CounterItemsCountCallsAndAreClearedByWritingClearCounters) {
  // The order gives handles[0] for the status call counter, handles[1] for the clearing item and
  // handles[2] for the time of clearing.
  const auto handles = AddItems(group_.Get(), {Item(kGetStatusCounterItem), Item("__Counters._ClearCounters"),
                                                Item("__Counters._CountersClearedDateTime")});
  std::vector<OPCITEMSTATE> states;
  std::vector<HRESULT> errors;
  ASSERT_EQ(sync_->Read(OPC_DS_DEVICE, {handles[0]}, &states, &errors), S_OK);
  ASSERT_EQ(states[0].vDataValue.vt, VT_UI4);
  const DWORD before = states[0].vDataValue.ulVal;
  OPCSERVERSTATUS status;
  server_->GetStatus(&status);
  server_->GetStatus(&status);
  ASSERT_EQ(sync_->Read(OPC_DS_DEVICE, {handles[0]}, &states, &errors), S_OK);
  // Exactly the two GetStatus calls are counted; the reads in between do not touch this counter.
  EXPECT_EQ(states[0].vDataValue.ulVal, before + 2);

  // The counter items are read-only, "_ClearCounters" is write-only.
  EXPECT_EQ(sync_->Write({handles[0]}, {MakeVariantUI4(7)}, &errors), S_FALSE);
  EXPECT_EQ(errors[0], OPC_E_BADRIGHTS);
  EXPECT_EQ(sync_->Read(OPC_DS_DEVICE, {handles[1]}, &states, &errors), S_FALSE);
  EXPECT_EQ(errors[0], OPC_E_BADRIGHTS);

  const FILETIME clearedBefore = application_->CountersClearedTime();
  ASSERT_EQ(sync_->Write({handles[1]}, {MakeVariantI4(0)}, &errors), S_OK);
  EXPECT_GT(application_->CountersClearedTime(), clearedBefore);
  EXPECT_EQ(Counter(counters::kServerGetStatus), 0u);
  // The write that clears is itself a synchronous write. It must not be counted after the reset,
  // or this would be 1.
  EXPECT_EQ(Counter(counters::kSyncIOWrite), 0u);
  // The read skips handles[1], so states[1] below belongs to handles[2], the time of clearing.
  ASSERT_EQ(sync_->Read(OPC_DS_DEVICE, {handles[0], handles[2]}, &states, &errors), S_OK);
  EXPECT_EQ(states[0].vDataValue.ulVal, 0u);
  EXPECT_EQ(states[1].vDataValue.vt, VT_DATE);
  // The object counters are gauges: clearing leaves them.
  EXPECT_EQ(Counter(counters::kFirstObjectCounter), 1u);  // "COPCServer"
  EXPECT_GE(Counter(counters::kFirstObjectTotalCounter), 1u);

  // The subscribed counter reaches the tag cache by the group's polling, like any item.
  OPCITEMSTATE cached = ReadGoodFromCache(group_.Get(), handles[0]);
  EXPECT_EQ(cached.vDataValue.vt, VT_UI4);
}

}  // namespace
}  // namespace datest

namespace datest {
namespace {

TEST_F(ItemMgtTest, WritesOfValuesOfAnyTypeGiveAResultPerItem) {
  const auto handles = AddItems(group_.Get(), {Item(kStaticItem)});
  VARIANT garbage;
  garbage.vt = 0x0FFF;
  VARIANT byRef;
  byRef.vt = VT_I4 | 0x4000;  // a reference, which no client can pass by value
  struct Case {
    const char* name;
    VARIANT value;
    bool succeeds;
  };
  // The tag holds a 16-bit integer, so the text "7" converts but "seven" does not, and 100000 is
  // above the largest value, 32767. The good rows come first: the refused writes after them must
  // leave the 7 in place.
  const Case cases[] = {
      {"I4", MakeVariantI4(5), true},
      {"text number", MakeVariantBstr("7"), true},
      {"text", MakeVariantBstr("seven"), false},
      {"overflow", MakeVariantI4(100000), false},
      {"empty", VARIANT(), false},
      {"unknown type", garbage, false},
      {"by reference", byRef, false},
  };
  for (const Case& c : cases) {
    std::vector<HRESULT> errors;
    const HRESULT hr = sync_->Write(handles, {c.value}, &errors);
    // Must hold before errors[0] is used below.
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(SUCCEEDED(errors[0]), c.succeeds) << c.name << " " << FormatHResult(errors[0]);
    // With a single item the result of the call follows that item: S_OK if it was written, S_FALSE
    // if not, and never a failure code for a bad value.
    EXPECT_EQ(hr, c.succeeds ? S_OK : S_FALSE) << c.name;
  }
  std::vector<OPCITEMSTATE> states;
  std::vector<HRESULT> errors;
  ASSERT_EQ(sync_->Read(OPC_DS_DEVICE, handles, &states, &errors), S_OK);
  ASSERT_EQ(states[0].vDataValue.vt, VT_I2);
  EXPECT_EQ(states[0].vDataValue.iVal, 7);  // the last value written
}

}  // namespace
}  // namespace datest

namespace datest {
namespace {

TEST_F(ItemMgtTest, ABadCachedQualityHidesTheValueUnlessItIsTheLastKnownValue) {
  // A rate so slow that the channel does not poll during the test.
  auto slow = AddGroup("slow", nullptr, TRUE, 0x7FFFFFFF);
  const auto handles = AddItems(slow.Get(), {Item(kRampItem)});
  ComPtr<COPCScanner> scanner;
  application_->GetScanner(scanner);
  ComPtr<COPCTag> tag;
  // Finds the tag behind the group's item, so the test can put a chosen quality straight into the
  // cache the group reads from.
  ASSERT_EQ(scanner->FindTag(kRampItem, tag), S_OK);
  auto sync = As<IOPCSyncIO>(slow.Get(), IID_IOPCSyncIO);
  struct Case {
    WORD quality;
    VARTYPE expected;
  };
  // The top two of the eight quality bits are 0 in 0x00, 0x18 and 0x14, which makes all three bad,
  // but only 0x14, the last known value, may still show its value. 0x54 has 0x40 there, which is
  // uncertain and not bad, so its value is shown as well.
  for (const Case& c : {Case{0x00, VT_EMPTY}, Case{0x18, VT_EMPTY}, Case{0x14, VT_R4}, Case{0x54, VT_R4}}) {
    const VARIANT value = MakeVariantR4(12.5f);
    // A poll between this update and the read would replace the entry, which is why the group's
    // rate is so slow. The same value is stored each time, so only the quality can make the
    // difference.
    ASSERT_EQ(tag->UpdateCache(0, 1, 1, c.quality, &value, S_OK), S_OK);
    std::vector<OPCITEMSTATE> states;
    std::vector<HRESULT> errors;
    // A hidden value is no error: the read succeeds and passes the stored quality on unchanged.
    ASSERT_EQ(sync->Read(OPC_DS_CACHE, handles, &states, &errors), S_OK);
    EXPECT_EQ(states[0].wQuality, c.quality);
    EXPECT_EQ(states[0].vDataValue.vt, c.expected) << std::hex << c.quality;
  }
}

}  // namespace
}  // namespace datest
