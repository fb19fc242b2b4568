// Static and simulated items: provider tags, and the factory that picks a tag class from the leaf.
#include <gtest/gtest.h>

#include "TagFakes.h"
#include "server/config/COPCAddressSpace.h"
#include "server/config/COPCConversion.h"
#include "server/config/COPCSimulationSignal.h"
#include "server/engine/COPCDeviceTag.h"
#include "server/engine/COPCProviderTag.h"
#include "server/engine/COPCStaticTag.h"
#include "server/engine/COPCTagFactory.h"
#include "server/engine/IOPCItemValueSource.h"

namespace {

// Covers tags whose value is fixed or supplied by a provider, and the factory that chooses the tag
// class by asking the leaf for its value source. Provider tags are first built by hand; the
// factory tests then put configurable leaves under a "Plant" branch and create tags by item path.
// Most checks read through one helper that gathers the outputs of a device read. The last test
// carries such a read through client conversion into the cache and back out.
struct DeviceRead {
  HRESULT result;
  FILETIME valueTime = 0;
  WORD quality = 0xFFFF;
  VARIANT value;
};

// Quality starts at 0xFFFF, which no test expects, so a read that leaves it unset fails the
// quality checks. The result is returned, not asserted, so that each caller can decide how to
// treat a failure.
DeviceRead ReadDevice(COPCTag* tag, DWORD propertyId) {
  DeviceRead read{};
  read.result = tag->ReadDevice(nullptr, propertyId, &read.valueTime, &read.quality, &read.value);
  return read;
}

// Each call makes a new signal, so reads in one test do not advance the counter of another. EXPECT
// is used because a fatal assertion cannot return from a function that has a result.
ComPtr<COPCSimulationSignal> CounterSignal() {
  ComPtr<COPCSimulationSignal> signal;
  EXPECT_EQ(CreateSimulationSignal(kSignalCounter, signal), S_OK);
  return signal;
}

TEST(TagProviderTest, TheValueComesFromTheProviderAndWritesGoToIt) {
  ComPtr<COPCSimulationSignal> signal = CounterSignal();
  auto leaf = MakeCom<COPCMemoryLeaf>("Count");
  leaf->SetCanonicalType(VT_I4);
  auto tag = MakeCom<COPCProviderTag>(signal.Get());
  tag->Initialize(leaf.Get(), 0, nullptr, 0);

  DeviceRead first = ReadDevice(tag.Get(), 0);
  // Each read advances the counter by one. Getting the first value plus one shows that ids 0 and 2
  // reach the same signal, without relying on where it starts.
  DeviceRead second = ReadDevice(tag.Get(), 2);  // the value property folds onto the value
  ASSERT_EQ(first.result, S_OK);
  ASSERT_EQ(second.result, S_OK);
  EXPECT_EQ(first.quality, 0xC0);
  EXPECT_EQ(first.value.vt, VT_I4);
  EXPECT_EQ(second.value.lVal, first.value.lVal + 1);

  const VARIANT written = MakeVariantI4(100);
  ASSERT_EQ(tag->WriteDevice(nullptr, 0, &written), S_OK);
  // The write sets the counter to 100 and the next read steps it before returning, hence 101.
  EXPECT_EQ(ReadDevice(tag.Get(), 0).value.lVal, 101);

  // Properties the provider does not know are answered by the tag.
  tag->AdjustRequestCount(+2, nullptr);
  DeviceRead count = ReadDevice(tag.Get(), kTagPropertyRequestCount);
  ASSERT_EQ(count.result, S_OK);
  EXPECT_TRUE(VariantEqual(count.value, MakeVariantI4(2)));
}

// The read itself succeeds; the missing provider shows only in quality 0x04 and an empty value. A
// caller that checks just the HRESULT would miss it.
TEST(TagProviderTest, WithoutAProviderTheItemReadsConfigurationErrorAndRefusesWrites) {
  auto leaf = MakeCom<COPCMemoryLeaf>("Count");
  auto tag = MakeCom<COPCProviderTag>(nullptr);
  tag->Initialize(leaf.Get(), 0, nullptr, 0);
  DeviceRead read = ReadDevice(tag.Get(), 0);
  ASSERT_EQ(read.result, S_OK);
  EXPECT_EQ(read.quality, 0x04);
  EXPECT_EQ(read.value.vt, VT_EMPTY);
  const VARIANT written = MakeVariantI4(1);
  EXPECT_EQ(tag->WriteDevice(nullptr, 0, &written), E_FAIL);
  ComPtr<IOPCValueProvider> provider;
  EXPECT_EQ(tag->GetProvider(provider), S_FALSE);
}

// A data item as the configuration builds it: a leaf that tells where its value comes from.
class ItemLeaf : public COPCMemoryLeaf, public IOPCItemValueSource {
 public:
  explicit ItemLeaf(std::string name) : COPCMemoryLeaf(std::move(name)) {}

  // The flag decides, not the content of staticValue. On S_FALSE the caller's value is left
  // untouched.
  HRESULT GetStaticValue(VARIANT* value) override {
    if (!useStatic) return S_FALSE;
    *value = staticValue;
    return S_OK;
  }
  // The output is assigned in both cases, so S_FALSE comes with a null pointer and not with
  // whatever the caller held before.
  HRESULT GetValueProvider(ComPtr<IOPCValueProvider>& out) override {
    out = provider;
    return provider ? S_OK : S_FALSE;
  }
  HRESULT GetScaling(ComPtr<IOPCConversion>& out) override {
    out = scaling;
    return scaling ? S_OK : S_FALSE;
  }

  bool useStatic = false;
  VARIANT staticValue;
  ComPtr<IOPCValueProvider> provider;
  ComPtr<IOPCConversion> scaling;

 protected:
  // A lookup by IID finds the value source through this override. Other ids must go on to the
  // base, or the item would stop answering for the leaf's own interfaces.
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCItemValueSource) return static_cast<IOPCItemValueSource*>(this);
    return COPCMemoryLeaf::GetInterface(iid);
  }
};

class TagFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    space = MakeCom<COPCAddressSpace>();
    folder = space->NewBranch("Plant");
    ASSERT_EQ(space->Root()->AddChildBranch(folder.Get()), S_OK);
    // The 3 is the conversion strictness that the factory gives to its tags.
    factory = MakeCom<COPCTagFactory>(space.Get(), 3);
  }
  // The returned leaf is the same object that sits in the tree, so a test can still set its value
  // source afterwards, as long as it does so before creating the tag.
  ComPtr<ItemLeaf> AddItem(const std::string& name, VARTYPE canonical) {
    auto leaf = MakeCom<ItemLeaf>(name);
    leaf->SetOwner(space.Get());
    leaf->SetCanonicalType(canonical);
    EXPECT_EQ(folder->AddChildLeaf(leaf.Get()), S_OK);
    return leaf;
  }

  ComPtr<COPCAddressSpace> space;
  ComPtr<COPCMemoryBranch> folder;
  ComPtr<COPCTagFactory> factory;
  ComPtr<FakeScanner> scanner = MakeCom<FakeScanner>();
};

TEST_F(TagFactoryTest, PicksTheTagClassFromTheLeaf) {
  auto fixed = AddItem("Fixed", VT_R8);
  fixed->useStatic = true;
  fixed->staticValue = MakeVariantR8(4.5);
  auto simulated = AddItem("Simulated", VT_I4);
  // The temporary signal is released at the end of this statement, so the provider pointer must
  // hold its own reference by then.
  simulated->provider = ComPtr<IOPCValueProvider>(CounterSignal().Get());
  auto device = AddItem("Device", VT_I2);

  ComPtr<COPCTag> tag;
  ASSERT_EQ(factory->CreateTagFor(scanner.Get(), "key-fixed", "Plant.Fixed", tag), S_OK);
  EXPECT_NE(dynamic_cast<COPCStaticTag*>(tag.Get()), nullptr);
  EXPECT_TRUE(tag->IsStatic());
  std::string name, key;
  tag->GetName(name);
  tag->GetSecondName(key);
  EXPECT_EQ(name, "Plant.Fixed");
  EXPECT_EQ(key, "key-fixed");
  EXPECT_EQ(tag->GetConversionStrictness(), 3u);
  EXPECT_EQ(tag->GetDefinitionNode().Get(), static_cast<COPCMemoryLeaf*>(fixed.Get()));
  EXPECT_TRUE(VariantEqual(ReadDevice(tag.Get(), 0).value, MakeVariantR8(4.5)));

  ASSERT_EQ(factory->CreateTagFor(scanner.Get(), "key-sim", "Plant.Simulated", tag), S_OK);
  EXPECT_NE(dynamic_cast<COPCProviderTag*>(tag.Get()), nullptr);
  EXPECT_TRUE(tag->HasProvider());
  EXPECT_EQ(ReadDevice(tag.Get(), 0).quality, 0xC0);

  // This leaf offers neither a static value nor a provider, which leaves the device tag as the
  // choice.
  ASSERT_EQ(factory->CreateTagFor(scanner.Get(), "key-dev", "Plant.Device", tag), S_OK);
  EXPECT_NE(dynamic_cast<COPCDeviceTag*>(tag.Get()), nullptr);
  EXPECT_FALSE(tag->IsStatic());
  EXPECT_FALSE(tag->HasProvider());

  // The tag's scanner is the one it was made for: a client puts it on a channel there.
  auto client = MakeCom<FakeClient>(750);
  ASSERT_EQ(tag->AddClient(client.Get(), 0, client.Get()), S_OK);
  // The fake scanner creates a channel on first request, so a channel for 750 proves that the tag
  // asked this scanner.
  EXPECT_NE(scanner->Channel(ChannelName(750)), nullptr);
}

TEST_F(TagFactoryTest, ScalingComesFromTheLeaf) {
  auto item = AddItem("Scaled", VT_R8);
  auto conversion = MakeCom<COPCConversion>();
  conversion->SetScalingMode(kScalingLinear);
  conversion->SetRawRange(0, 10);
  conversion->SetEngineeringRange(0, 100);
  item->scaling = ComPtr<IOPCConversion>(conversion.Get());
  ComPtr<COPCTag> tag;
  ASSERT_EQ(factory->CreateTagFor(scanner.Get(), "k", "Plant.Scaled", tag), S_OK);
  // The test sets scaling only on the leaf, so the factory must both pass on the conversion and
  // switch it on. Raw 5 of 0 to 10 then gives 50 of 0 to 100.
  EXPECT_TRUE(tag->HasScaling());
  const VARIANT raw = MakeVariantI2(5);
  VARIANT engineering;
  ASSERT_EQ(tag->DeviceToClient(0, &raw, &engineering), S_OK);
  EXPECT_TRUE(VariantEqual(engineering, MakeVariantR8(50.0)));
}

TEST_F(TagFactoryTest, AnUnknownItemIsRefusedWithoutLeakingHandles) {
  ComPtr<COPCTag> tag;
  // The two refusals differ: here the branch exists and the leaf is missing, while in the second
  // the branch itself is unknown.
  EXPECT_EQ(factory->CreateTagFor(scanner.Get(), "k", "Plant.Missing", tag), OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(tag, nullptr);
  EXPECT_EQ(factory->CreateTagFor(scanner.Get(), "k", "Nowhere.Item", tag), OPC_E_UNKNOWNITEMID);
  // The count is compared with this earlier figure instead of zero, so handles that are alive for
  // other reasons do not matter.
  const long positions = ObjectCount("COPCLeafPos");
  AddItem("Known", VT_I2);
  ASSERT_EQ(factory->CreateTagFor(scanner.Get(), "k", "Plant.Known", tag), S_OK);
  tag = nullptr;
  EXPECT_EQ(ObjectCount("COPCLeafPos"), positions);  // the leaf handle was given back
}

// A configuration without PLCs: every item static or simulated, all of them served from the cache
// once the channel's read has stored them.
TEST_F(TagFactoryTest, StaticAndSimulatedItemsAreServedThroughTheCache) {
  auto fixed = AddItem("Fixed", VT_I2);
  fixed->useStatic = true;
  fixed->staticValue = MakeVariantI2(12);
  auto simulated = AddItem("Simulated", VT_I4);
  simulated->provider = ComPtr<IOPCValueProvider>(CounterSignal().Get());

  for (const char* itemId : {"Plant.Fixed", "Plant.Simulated"}) {
    SCOPED_TRACE(itemId);
    ComPtr<COPCTag> tag;
    ASSERT_EQ(factory->CreateTagFor(scanner.Get(), itemId, itemId, tag), S_OK);
    DeviceRead read = ReadDevice(tag.Get(), 0);
    ASSERT_EQ(read.result, S_OK);
    VARIANT client;
    ASSERT_EQ(tag->DeviceToClient(0, &read.value, &client), S_OK);
    // The value time and quality come from the read, while the update time is the moment of
    // storing.
    ASSERT_EQ(tag->UpdateCache(0, FileTimeNow(), read.valueTime, read.quality, &client, S_OK), S_OK);
    FILETIME updateTime = 0, valueTime = 0;
    WORD quality = 0;
    VARIANT value;
    // ReadCache returns its own result and hands out the stored error separately. Starting from
    // E_FAIL shows that the error was really written.
    HRESULT error = E_FAIL;
    ASSERT_EQ(tag->ReadCache(0, &updateTime, &valueTime, &quality, &value, &error), S_OK);
    EXPECT_EQ(error, S_OK);
    EXPECT_EQ(quality, 0xC0);
    // Only presence is checked, because the loop covers both items and the simulated value depends
    // on its counter.
    EXPECT_NE(value.vt, VT_EMPTY);
  }
}

}  // namespace
