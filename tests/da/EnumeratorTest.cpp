// The item attribute enumerator of CreateEnumerator: Next, Skip, Reset, Clone and its snapshot.
#include "DAServerFixture.h"

namespace datest {
namespace {

// Walks the items of one group on a live server object and checks what comes back and in which
// order. The fixture makes an empty group after the base has made the server; a test adds items
// first and then takes an enumerator, since the records are fixed when it is created. Client
// handles given to the items serve as the expected sequence. The group and its interface must be
// let go before the base teardown, which compares object counts.
class EnumeratorTest : public DAServerTest {
 protected:
  void SetUp() override {
    DAServerTest::SetUp();
    group_ = AddGroup("g");
    items_ = As<IOPCItemMgt>(group_.Get(), IID_IOPCItemMgt);
  }
  void TearDown() override {
    // Members would otherwise live until the fixture is destroyed, after the base has compared its
    // counts.
    items_ = nullptr;
    group_ = nullptr;
    DAServerTest::TearDown();
  }

  ComPtr<IEnumOPCItemAttributes> Enumerator() {
    IUnknown* raw = nullptr;
    EXPECT_EQ(items_->CreateEnumerator(IID_IEnumOPCItemAttributes, &raw), S_OK);
    // The query takes a reference of its own, so the one returned by CreateEnumerator is released
    // here.
    auto enumerator = As<IEnumOPCItemAttributes>(raw, IID_IEnumOPCItemAttributes);
    if (raw != nullptr) raw->Release();
    return enumerator;
  }

  // The client handles of the next celt records and the call's result.
  static std::pair<HRESULT, std::vector<OPCHANDLE>> Next(IEnumOPCItemAttributes* enumerator, ULONG celt) {
    std::vector<OPCITEMATTRIBUTES> records;
    const HRESULT hr = enumerator->Next(celt, &records);
    std::vector<OPCHANDLE> clients;
    for (const OPCITEMATTRIBUTES& record : records) clients.push_back(record.hClient);
    return {hr, clients};
  }

  ComPtr<IUnknown> group_;
  ComPtr<IOPCItemMgt> items_;
};

using Clients = std::vector<OPCHANDLE>;

TEST_F(EnumeratorTest, AnEmptyGroupHasNoEnumerator) {
  // A non-null start value, never dereferenced, shows that the call itself clears the pointer.
  IUnknown* raw = reinterpret_cast<IUnknown*>(this);
  EXPECT_EQ(items_->CreateEnumerator(IID_IEnumOPCItemAttributes, &raw), S_FALSE);
  EXPECT_EQ(raw, nullptr);
  // With an item present, the refusal below comes from the interface ID and not from the group
  // being empty.
  AddItems(group_.Get(), {Item(kStaticItem)});
  EXPECT_EQ(items_->CreateEnumerator(IID_IEnumString, &raw), E_NOINTERFACE);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(items_->CreateEnumerator(IID_IEnumOPCItemAttributes, nullptr), E_INVALIDARG);
}

TEST_F(EnumeratorTest, NextSkipAndResetWalkTheSnapshot) {
  // The first and third items share an item ID, so only the client handle tells their records
  // apart.
  AddItems(group_.Get(), {Item(kStaticItem, VT_EMPTY, 1), Item(kRampItem, VT_EMPTY, 2), Item(kStaticItem, VT_EMPTY, 3)});
  auto enumerator = Enumerator();
  EXPECT_EQ(Next(enumerator.Get(), 2), std::make_pair(S_OK, Clients{1, 2}));
  // Two are asked for and one is left: a short answer still delivers its record, with S_FALSE.
  EXPECT_EQ(Next(enumerator.Get(), 2), std::make_pair(S_FALSE, Clients{3}));
  EXPECT_EQ(Next(enumerator.Get(), 2), std::make_pair(S_FALSE, Clients{}));
  EXPECT_EQ(enumerator->Reset(), S_OK);
  EXPECT_EQ(Next(enumerator.Get(), 3), std::make_pair(S_OK, Clients{1, 2, 3}));

  EXPECT_EQ(enumerator->Reset(), S_OK);
  EXPECT_EQ(enumerator->Skip(1), S_OK);
  // From position 1 only two records remain, so the skip stops at the end and the next read is
  // empty.
  EXPECT_EQ(enumerator->Skip(10), S_FALSE);
  EXPECT_EQ(Next(enumerator.Get(), 1), std::make_pair(S_FALSE, Clients{}));
  EXPECT_EQ(enumerator->Reset(), S_OK);
  EXPECT_EQ(enumerator->Skip(0xFFFFFFFF), S_FALSE);  // never past the end
  // At position 3, adding 0xFFFFFFFF in 32 bits would wrap to 2 and hand out the last record
  // again.
  EXPECT_EQ(Next(enumerator.Get(), 0xFFFFFFFF), std::make_pair(S_FALSE, Clients{}));
  EXPECT_EQ(enumerator->Reset(), S_OK);
  EXPECT_EQ(Next(enumerator.Get(), 0xFFFFFFFF), std::make_pair(S_FALSE, Clients{1, 2, 3}));
  EXPECT_EQ(enumerator->Next(1, nullptr), E_INVALIDARG);
}

TEST_F(EnumeratorTest, ARecordCarriesTheItemsAttributes) {
  // Type, handle and active state differ from the helper's defaults, so a record filled with
  // defaults would fail.
  OPCITEMDEF definition = Item(kRampItem, VT_R8, 9, FALSE);
  definition.szAccessPath = "path";
  const auto handles = AddItems(group_.Get(), {definition});
  std::vector<OPCITEMATTRIBUTES> records;
  ASSERT_EQ(Enumerator()->Next(1, &records), S_OK);
  const OPCITEMATTRIBUTES& record = records[0];
  EXPECT_EQ(record.szItemID, kRampItem);
  EXPECT_EQ(record.szAccessPath, "path");
  EXPECT_EQ(record.bActive, FALSE);
  EXPECT_EQ(record.hClient, 9u);
  EXPECT_EQ(record.hServer, handles[0]);
  EXPECT_EQ(record.vtRequestedDataType, VT_R8);
  EXPECT_EQ(record.vtCanonicalDataType, VT_R4);
  EXPECT_EQ(record.dwAccessRights & OPC_READABLE, OPC_READABLE);
  EXPECT_TRUE(record.blob.empty());
}

TEST_F(EnumeratorTest, ClonesContinueFromTheirOriginsPositionOnTheirOwn) {
  AddItems(group_.Get(), {Item(kStaticItem, VT_EMPTY, 1), Item(kRampItem, VT_EMPTY, 2), Item(kStaticItem, VT_EMPTY, 3)});
  auto enumerator = Enumerator();
  ASSERT_EQ(enumerator->Skip(1), S_OK);
  // Taken before the first Next, so the difference below counts the two calls on clones and the
  // one on the origin.
  const DWORD nextCalls = Counter(counters::kEnumItemNext);
  IEnumOPCItemAttributes* raw = nullptr;
  ASSERT_EQ(enumerator->Clone(&raw), S_OK);
  auto clone = ComPtr<IEnumOPCItemAttributes>::Adopt(raw);
  EXPECT_EQ(Next(clone.Get(), 1), std::make_pair(S_OK, Clients{2}));
  // The clone has already read 2, so its own clone starts at 3.
  ASSERT_EQ(clone->Clone(&raw), S_OK);
  auto cloneOfClone = ComPtr<IEnumOPCItemAttributes>::Adopt(raw);
  EXPECT_EQ(Next(cloneOfClone.Get(), 5), std::make_pair(S_FALSE, Clients{3}));
  EXPECT_EQ(Next(enumerator.Get(), 1), std::make_pair(S_OK, Clients{2}));  // unmoved by its clones
  EXPECT_EQ(Counter(counters::kEnumItemNext), nextCalls + 3);
  EXPECT_EQ(enumerator->Clone(nullptr), E_INVALIDARG);
}

TEST_F(EnumeratorTest, ItemsRemovedAfterCreationAreStillEnumerated) {
  const auto handles = AddItems(group_.Get(), {Item(kStaticItem, VT_EMPTY, 1), Item(kRampItem, VT_EMPTY, 2)});
  auto enumerator = Enumerator();
  std::vector<HRESULT> errors;
  ASSERT_EQ(items_->RemoveItems(handles, &errors), S_OK);
  AddItems(group_.Get(), {Item(kStaticItem, VT_EMPTY, 3)});
  // The enumerator keeps no registration on the tag of a removed item.
  EXPECT_EQ(TagClients(kRampItem), 0u);
  EXPECT_EQ(Next(enumerator.Get(), 5), std::make_pair(S_FALSE, Clients{1, 2}));
  enumerator = nullptr;
  // Index 3 is COPCItem in kCountedClasses; the one extra is the item added after the removal.
  EXPECT_EQ(ObjectCounter("COPCItem").Current(), start_[3] + 1);
}

}  // namespace
}  // namespace datest
