// The tag cache: updates and their sinks, cache reads, static items, expiry, requests, retirement.
#include <gtest/gtest.h>

#include "TagFakes.h"
#include "platform/time/Time.h"
#include "server/engine/COPCStaticTag.h"
#include "server/engine/EngineCounters.h"

namespace {

// Drives a tag's cache through updates, reads, expiry, request counting and retirement, and
// compares each result with fixed expectations. Most tests store a value with UpdateCache, read it
// back through the ReadCache helper into a CacheRead, and then check result, times, quality, value
// and error separately. Tests about sinks must register a client before the update, since a sink
// hears updates through that registration. The fields start with values that a read is expected to
// replace, such as time 1 where 0 is expected, so an output left unwritten shows up as a mismatch.
struct CacheRead {
  HRESULT result = E_FAIL;
  FILETIME updateTime = 1;
  FILETIME valueTime = 1;
  WORD quality = 0xFFFF;
  VARIANT value;
  HRESULT error = S_OK;
};

// The initial value goes into the output before the call, which lets a test tell a cleared value
// from an untouched one: the never-cached read turns an I4 of 9 into VT_EMPTY, while the
// unreadable item leaves 77 in place.
CacheRead ReadCache(COPCTag* tag, DWORD propertyId, VARIANT initial = VARIANT()) {
  CacheRead read;
  read.value = initial;
  read.result =
      tag->ReadCache(propertyId, &read.updateTime, &read.valueTime, &read.quality, &read.value, &read.error);
  return read;
}

// Times are plain integers counted in ticks, so a past moment is a subtraction after scaling
// milliseconds to ticks. MsAgo(2001) lies just beyond a maximum age of 2000 ms.
FILETIME MsAgo(FILETIME ms) { return FileTimeNow() - ms * kFileTimeTicksPerMs; }

class TagCacheTest : public ::testing::Test {
 protected:
  TagFixtureParts parts = MakeDeviceTag();
  // A borrowed pointer: parts holds the reference and is declared first, so it is already filled
  // when this initializer runs and outlives every use in a test.
  COPCTag* tag = parts.tag.Get();
};

// What is stored for each combination of error and quality that a device result can carry.
TEST_F(TagCacheTest, UpdateCacheStoresWhatReadCacheReturns) {
  struct Case {
    HRESULT error;
    WORD quality;
    WORD storedQuality;
    HRESULT storedError;
    // False means that the read returns an empty variant, not that the previous case's value
    // survives.
    bool keepsValue;
    bool keepsValueTime;
  };
  // The rows follow one pattern. A failure paired with a good quality (top two bits set, as in
  // 0xC0 or 0xFF) contradicts itself and is stored as bad with E_UNEXPECTED and value time 0. A
  // failure with bad or uncertain quality keeps its quality, error and value time but loses the
  // value. S_FALSE is a success code, so its value stays.
  const Case cases[] = {
      {S_OK, 0xC0, 0xC0, S_OK, true, true},
      {S_FALSE, 0xD8, 0xD8, S_FALSE, true, true},
      {S_OK, 0x14, 0x14, S_OK, true, true},  // bad, last known value: the value stays
      {E_FAIL, 0xC0, 0x00, E_UNEXPECTED, false, false},
      {E_FAIL, 0xFF, 0x00, E_UNEXPECTED, false, false},
      {OPC_E_BADRIGHTS, 0x00, 0x00, OPC_E_BADRIGHTS, false, true},
      {E_FAIL, 0x40, 0x40, E_FAIL, false, true},
  };
  // All cases update the same tag in turn, so the first failing row also proves that the 42 stored
  // by the row before it is dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "error " << c.error << " quality " << c.quality);
    const VARIANT value = MakeVariantI2(42);
    ASSERT_EQ(tag->UpdateCache(0, 1000, 2000, c.quality, &value, c.error), S_OK);
    // The read starts from an I4 of -7, which matches neither the stored I2 nor an empty variant,
    // so a value that ReadCache failed to write is caught.
    CacheRead read = ReadCache(tag, 0, MakeVariantI4(-7));
    EXPECT_EQ(read.result, S_OK);
    EXPECT_EQ(read.quality, c.storedQuality);
    EXPECT_EQ(read.error, c.storedError);
    EXPECT_EQ(read.updateTime, 1000u);
    EXPECT_EQ(read.valueTime, c.keepsValueTime ? 2000u : 0u);
    EXPECT_TRUE(VariantEqual(read.value, c.keepsValue ? value : VARIANT()));
  }
}

TEST_F(TagCacheTest, SinksAreToldFirstAndMayChangeWhatIsStored) {
  auto client = MakeCom<FakeClient>(1000);
  // The same object is passed twice, once as the client that states a rate and once as the sink
  // that gets the notifications.
  ASSERT_EQ(tag->AddClient(client.Get(), 0, client.Get()), S_OK);
  const VARIANT first = MakeVariantI2(1);
  ASSERT_EQ(tag->UpdateCache(0, 10, 10, 0xC0, &first, S_OK), S_OK);

  // The sink reads the cache from its notification: it still sees the previous value.
  VARIANT seenDuringNotification;
  // Runs inside UpdateCache, before the new entry is stored. It calls back into ReadCache on the
  // same tag, so the update must not hold a lock at this point that the read would wait for.
  // Quality and error are in-out: what is written through them is what gets cached.
  client->onUpdate = [&](DWORD, HRESULT* error, WORD* quality) {
    CacheRead read = ReadCache(tag, 0);
    seenDuringNotification = read.value;
    *quality = 0x54;  // uncertain, last usable value
    *error = S_FALSE;
  };
  const VARIANT second = MakeVariantI2(2);
  ASSERT_EQ(tag->UpdateCache(0, 20, 20, 0xC0, &second, S_OK), S_OK);
  EXPECT_TRUE(VariantEqual(seenDuringNotification, first));
  CacheRead read = ReadCache(tag, 0);
  // The caller passed 0xC0 and S_OK; the cache holds the sink's 0x54 and S_FALSE instead, while
  // the value is still the caller's.
  EXPECT_EQ(read.quality, 0x54);
  EXPECT_EQ(read.error, S_FALSE);
  EXPECT_TRUE(VariantEqual(read.value, second));
  EXPECT_EQ(tag->IsUncertain(0), S_OK);

  auto notifications = client->Notifications();
  ASSERT_EQ(notifications.size(), 2u);
  // The record carries the quality after the callback changed it, not the 0xC0 given to
  // UpdateCache.
  EXPECT_EQ(notifications[1].quality, 0x54);
}

TEST_F(TagCacheTest, EverySinkHearsEveryPropertyAndUpdatesAreCounted) {
  auto valueClient = MakeCom<FakeClient>(1000);
  auto propertyClient = MakeCom<FakeClient>(1000);
  ASSERT_EQ(tag->AddClient(valueClient.Get(), 0, valueClient.Get()), S_OK);
  ASSERT_EQ(tag->AddClient(propertyClient.Get(), kTagPropertyRequestCount, propertyClient.Get()), S_OK);
  // The counter is shared by the whole process and other tests move it too, so only the difference
  // is compared.
  const long before = CounterValue("TagCacheUpdates");
  const VARIANT value = MakeVariantI4(3);
  ASSERT_EQ(tag->UpdateCache(kTagPropertyRequestCount, 1, 1, 0xC0, &value, S_OK), S_OK);
  // One update counts once, although two sinks are told about it.
  EXPECT_EQ(CounterValue("TagCacheUpdates") - before, 1);
  ASSERT_EQ(valueClient->Notifications().size(), 1u);
  // The value client registered for property 0 yet hears of the request count, so a sink has to
  // look at the property ID to know what changed.
  EXPECT_EQ(valueClient->Notifications()[0].propertyId, kTagPropertyRequestCount);
  EXPECT_EQ(propertyClient->Notifications().size(), 1u);
}

TEST_F(TagCacheTest, APropertyNeverCachedReadsBadWithEFail) {
  FILETIME before = FileTimeNow();
  CacheRead read = ReadCache(tag, 0, MakeVariantI4(9));
  // The call itself succeeds; the missing entry is reported through the separate error output.
  EXPECT_EQ(read.result, S_OK);
  EXPECT_EQ(read.error, E_FAIL);
  EXPECT_EQ(read.quality, 0x00);
  EXPECT_EQ(read.updateTime, 0u);
  // With no entry there is no stored value time, so the read reports the current time, while the
  // update time stays 0 to show that no update took place.
  EXPECT_GE(read.valueTime, before);
  EXPECT_EQ(read.value.vt, VT_EMPTY);
  EXPECT_EQ(tag->IsBad(0), S_FALSE);  // no entry: neither bad nor good
  EXPECT_EQ(tag->IsGood(0), S_FALSE);
}

TEST(TagCacheRightsTest, AnUnreadableItemReadsBadRightsAndTheCallSucceeds) {
  TagFixtureParts parts = MakeDeviceTag(VT_I2, OPC_WRITEABLE);
  const VARIANT stored = MakeVariantI2(5);
  // The entry is offered with good quality first, so the bad-rights answer below comes from the
  // item's rights and not from an empty cache.
  parts.tag->UpdateCache(0, 100, 100, 0xC0, &stored, S_OK);
  CacheRead read = ReadCache(parts.tag.Get(), 0, MakeVariantI4(77));
  EXPECT_EQ(read.result, S_OK);
  EXPECT_EQ(read.error, OPC_E_BADRIGHTS);
  EXPECT_EQ(read.quality, 0x00);
  EXPECT_EQ(read.updateTime, 0u);
  EXPECT_EQ(read.valueTime, 0u);
  EXPECT_TRUE(VariantEqual(read.value, MakeVariantI4(77)));  // untouched

  // UpdateCacheIfReadable stores nothing for it.
  auto other = MakeDeviceTag(VT_I2, OPC_WRITEABLE);
  // A fresh tag is used because the first one has already been given a value. Skipping the store
  // still returns S_OK, so only the absence of a good entry reveals it.
  ASSERT_EQ(other.tag->UpdateCacheIfReadable(0, 1, 1, 0xC0, &stored, S_OK), S_OK);
  EXPECT_EQ(other.tag->IsGood(0), S_FALSE);
}

TEST(TagStaticTest, AStaticItemReadsItsFixedValueOnTheValueProperties) {
  auto leaf = MakeCom<COPCMemoryLeaf>("Setpoint");
  leaf->SetCanonicalType(VT_R8);
  leaf->SetAccessRights(OPC_READABLE | OPC_WRITEABLE);
  auto tag = MakeCom<COPCStaticTag>(MakeVariantR8(12.5));
  tag->Initialize(leaf.Get(), 0, nullptr, 0);
  const VARIANT stale = MakeVariantR8(-1);
  // Puts a bad, failed entry in the cache on purpose; the reads below must return 12.5 with good
  // quality and ignore it.
  tag->UpdateCache(0, 5, 5, 0x00, &stale, E_FAIL);

  for (DWORD propertyId : {0u, 2u, 3u, 4u}) {
    SCOPED_TRACE(propertyId);
    const FILETIME before = FileTimeNow();
    CacheRead read = ReadCache(tag.Get(), propertyId);
    EXPECT_EQ(read.result, S_OK);
    EXPECT_EQ(read.error, S_OK);
    EXPECT_EQ(read.quality, 0xC0);
    // The update time is taken at the moment of each read, not at creation or at the stale
    // update's time of 5.
    EXPECT_GE(read.updateTime, before);
    EXPECT_EQ(read.valueTime, read.updateTime);
    EXPECT_TRUE(VariantEqual(read.value, MakeVariantR8(12.5)));
  }
  // Through the device entry too, and a write of the value replaces it.
  FILETIME valueTime = 0;
  WORD quality = 0;
  VARIANT value;
  ASSERT_EQ(tag->ReadDevice(nullptr, 0, &valueTime, &quality, &value), S_OK);
  EXPECT_EQ(quality, 0xC0);
  EXPECT_TRUE(VariantEqual(value, MakeVariantR8(12.5)));
  const VARIANT written = MakeVariantR8(3.0);
  ASSERT_EQ(tag->WriteDevice(nullptr, 0, &written), S_OK);
  EXPECT_TRUE(VariantEqual(ReadCache(tag.Get(), 0).value, written));
}

TEST_F(TagCacheTest, ExpiryFollowsTwiceTheValueKeysRate) {
  BOOL expired = FALSE;
  ASSERT_EQ(tag->IsExpired(&expired), S_OK);
  EXPECT_TRUE(expired);  // never updated

  auto client = MakeCom<FakeClient>(1000);
  ASSERT_EQ(tag->AddClient(client.Get(), 0, client.Get()), S_OK);
  DWORD maxAge = 0;
  tag->GetMaxAge(0, &maxAge);
  // Twice the client's rate: 2 * 1000 ms.
  EXPECT_EQ(maxAge, 2000u);
  tag->GetMaxAge(7, &maxAge);
  // No client is registered for property 7, so there is no rate to double and the marker for no
  // rate comes back.
  EXPECT_EQ(maxAge, kTagNoRate);

  const VARIANT value = MakeVariantI2(1);
  // One millisecond past the 2000 ms limit, so the value counts as expired however fast the test
  // runs.
  tag->UpdateCache(0, MsAgo(2001), MsAgo(2001), 0xC0, &value, S_OK);
  tag->IsExpired(&expired);
  EXPECT_TRUE(expired);
  // Starts at 1 so that the expected 0 must have been written: an expired value has no time left,
  // never a negative span.
  FILETIME span = 1;
  tag->GetTimeToExpiry(0, &span);
  EXPECT_EQ(span, 0u);

  client->SetRate(60000);
  // Changing the client's own rate is followed by telling the tag; the maximum age then grows to 2
  // * 60000 = 120000 ms.
  tag->SetClientRate(client.Get(), 60000);
  tag->UpdateCache(0, MsAgo(1000), MsAgo(1000), 0xC0, &value, S_OK);
  tag->IsExpired(&expired);
  EXPECT_FALSE(expired);
  tag->GetTimeToExpiry(0, &span);
  EXPECT_GT(span, 0u);
  // The update is about 1000 ms old, so roughly 119000 ms remain. The test checks only the bounds
  // because the clock keeps running.
  EXPECT_LE(span, 120000u * kFileTimeTicksPerMs);
}

// A key whose clients ask for no rate never expires its value before its time.
TEST_F(TagCacheTest, MaxAgeNeverWrapsForHugeRates) {
  // Doubling 0x80000001 gives 0x100000002, which would wrap to 2 in a 32-bit DWORD. The maximum
  // age is held at kTagNoRate instead.
  auto client = MakeCom<FakeClient>(0x80000001u);
  ASSERT_EQ(tag->AddClient(client.Get(), 0, client.Get()), S_OK);
  DWORD maxAge = 0;
  tag->GetMaxAge(0, &maxAge);
  EXPECT_EQ(maxAge, kTagNoRate);
  const VARIANT value = MakeVariantI2(1);
  // An age of 10 ms is what makes a wrap visible: with a maximum age of 2 ms this value would
  // already be expired.
  tag->UpdateCache(0, MsAgo(10), MsAgo(10), 0xC0, &value, S_OK);
  BOOL expired = TRUE;
  tag->IsExpired(&expired);
  EXPECT_FALSE(expired);
}

TEST_F(TagCacheTest, RequestCountsStampTheirTimes) {
  EXPECT_EQ(tag->GetFirstRequestTime(), 0u);
  const FILETIME before = FileTimeNow();
  LONG count = 0;
  ASSERT_EQ(tag->AdjustRequestCount(+1, &count), S_OK);
  EXPECT_EQ(count, 1);
  const FILETIME first = tag->GetFirstRequestTime();
  EXPECT_GE(first, before);
  tag->AdjustRequestCount(+1, &count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(tag->GetFirstRequestTime(), first);  // only the rise from 0 stamps
  tag->AdjustRequestCount(-1, &count);
  EXPECT_EQ(count, 1);
  // Falling from 2 to 1 stamps nothing; the release time is set only when the count reaches 0.
  EXPECT_EQ(tag->GetLastReleaseTime(), 0u);
  // The new count is optional, so a null pointer is accepted by callers that don't need it.
  tag->AdjustRequestCount(-1, nullptr);
  EXPECT_EQ(tag->GetRequestCount(), 0);
  EXPECT_GE(tag->GetLastReleaseTime(), first);

  // The request count is also the tag's property 5002.
  tag->AdjustRequestCount(+3, nullptr);
  FILETIME valueTime = 0;
  WORD quality = 0;
  VARIANT value;
  ASSERT_EQ(tag->ReadDevice(nullptr, kTagPropertyRequestCount, &valueTime, &quality, &value), S_OK);
  EXPECT_TRUE(VariantEqual(value, MakeVariantI4(3)));
  EXPECT_EQ(quality, 0xC0);
  ASSERT_EQ(tag->ReadDevice(nullptr, kTagPropertyExpired, &valueTime, &quality, &value), S_OK);
  // Expired is true because no value was ever cached on this tag; request counting alone does not
  // refresh it.
  EXPECT_TRUE(VariantEqual(value, MakeVariantBool(true)));
}

TEST_F(TagCacheTest, RequestAndReleaseHooksCount) {
  const long requested = CounterValue("RequestedTag(Total)");
  const long released = CounterValue("ReleasedTag(Total)");
  tag->OnRequested();
  tag->OnReleased();
  // The second release has no matching request and is still counted: the hooks keep independent
  // totals and don't balance each other.
  tag->OnReleased();
  EXPECT_EQ(CounterValue("RequestedTag(Total)") - requested, 1);
  EXPECT_EQ(CounterValue("ReleasedTag(Total)") - released, 2);
}

TEST_F(TagCacheTest, ARetiredTagServesOnlyConfigurationErrorAndRefusesWrites) {
  auto client = MakeCom<FakeClient>(1000);
  ASSERT_EQ(tag->AddClient(client.Get(), 0, client.Get()), S_OK);
  const VARIANT value = MakeVariantI2(8);
  tag->UpdateCache(0, 1, 1, 0xC0, &value, S_OK);

  // Retiring works like one last cache update: it replaces the stored value and tells the sinks,
  // which is why the client ends with two notifications, one from the update above and one from
  // here.
  ASSERT_EQ(tag->Retire(), S_OK);
  BOOL retired = FALSE;
  tag->IsRetired(&retired);
  EXPECT_TRUE(retired);
  CacheRead read = ReadCache(tag, 0);
  EXPECT_EQ(read.quality, 0x04);
  // The configuration error is carried by quality 0x04 alone; the error output remains S_OK.
  EXPECT_EQ(read.error, S_OK);
  EXPECT_EQ(read.value.vt, VT_EMPTY);
  ASSERT_EQ(client->Notifications().size(), 2u);
  EXPECT_EQ(client->Notifications()[1].quality, 0x04);

  // A live tag of this kind answers the same write with OPC_E_INVALID_PID, so E_ABORT shows that
  // retirement is checked first.
  EXPECT_EQ(tag->WriteDevice(nullptr, 0, &value), E_ABORT);
  FILETIME valueTime = 0;
  WORD quality = 0xC0;
  // Value and quality start out filled so that the read must actively replace them with an empty
  // variant and 0x04, even for the request count, which a live tag would answer.
  VARIANT device = MakeVariantI2(1);
  ASSERT_EQ(tag->ReadDevice(nullptr, kTagPropertyRequestCount, &valueTime, &quality, &device), S_OK);
  EXPECT_EQ(quality, 0x04);
  EXPECT_EQ(device.vt, VT_EMPTY);
}

TEST_F(TagCacheTest, ADeviceValueIsLeftToTheDriver) {
  FILETIME valueTime = 0;
  WORD quality = 0;
  VARIANT value;
  // The base tag has no device behind it, so reading or writing property 0 fails until a derived
  // class overrides the access.
  EXPECT_EQ(tag->ReadDevice(nullptr, 0, &valueTime, &quality, &value), OPC_E_INVALID_PID);
  const VARIANT written = MakeVariantI2(1);
  EXPECT_EQ(tag->WriteDevice(nullptr, 0, &written), OPC_E_INVALID_PID);
  // Other properties come from the definition node.
  ASSERT_EQ(tag->ReadDevice(nullptr, OPC_PROPERTY_DATATYPE, &valueTime, &quality, &value), S_OK);
  // The property's value is the type code VT_I2 itself, carried in a variant that is also of type
  // I2.
  EXPECT_TRUE(VariantEqual(value, MakeVariantI2(VT_I2)));
}

TEST_F(TagCacheTest, AccessRightsOfTheValuePropertiesAreLimitedByTheItem) {
  TagFixtureParts writeOnly = MakeDeviceTag(VT_I2, OPC_WRITEABLE);
  DWORD rights = 0;
  ASSERT_EQ(writeOnly.tag->GetAccessRights(0, &rights), S_OK);
  EXPECT_EQ(rights, OPC_WRITEABLE);
  ASSERT_EQ(writeOnly.tag->GetAccessRights(2, &rights), S_OK);
  EXPECT_EQ(rights, 0u);  // the node's readable property right, cut by the item's rights
  ASSERT_EQ(writeOnly.tag->GetAccessRights(OPC_PROPERTY_DATATYPE, &rights), S_OK);
  EXPECT_EQ(rights, OPC_READABLE);  // other properties: their own rights alone
}

}  // namespace

// Entries made in any order each keep their own value, and updating one leaves the others alone.
TEST_F(TagCacheTest, EveryPropertyKeepsItsOwnEntry) {
  // Deliberately unsorted, with 0 in the middle, so that inserting before and after existing
  // entries is exercised.
  const DWORD ids[] = {5002, 0, 101, 3, 5008};
  for (DWORD id : ids) {
    const VARIANT value = MakeVariantI4(static_cast<std::int32_t>(id) + 1);
    // Each entry's times and value derive from its ID, so a mix-up is visible: property 101 gets
    // update time 1101, value time 2101 and value 102.
    ASSERT_EQ(tag->UpdateCache(id, 1000 + id, 2000 + id, 0xC0, &value, S_OK), S_OK);
  }
  const VARIANT changed = MakeVariantI4(-1);
  ASSERT_EQ(tag->UpdateCache(0, 9000, 9001, 0xC0, &changed, S_OK), S_OK);
  for (DWORD id : ids) {
    SCOPED_TRACE(id);
    FILETIME updateTime = 0, valueTime = 0;
    ASSERT_EQ(tag->GetUpdateTime(id, &updateTime), S_OK);
    ASSERT_EQ(tag->GetValueTime(id, &valueTime), S_OK);
    EXPECT_EQ(updateTime, id == 0 ? 9000u : 1000u + id);
    EXPECT_EQ(valueTime, id == 0 ? 9001u : 2000u + id);
    EXPECT_EQ(tag->IsGood(id), S_OK);
  }
  EXPECT_TRUE(VariantEqual(ReadCache(tag, 0).value, changed));
  // Property 4 was never updated, and a lookup must not fall back to a neighbouring entry such as
  // 3 or 101.
  EXPECT_EQ(tag->IsGood(4), S_FALSE);
}

// The registry key is told apart from the item ID even when the two start out equal.
TEST_F(TagCacheTest, TheRegistryKeyOutlivesARenameOfTheItem) {
  std::string name, key;
  tag->SetName("Plant.Plc1.V1024");
  tag->SetSecondName("Plant.Plc1.V1024");
  // Changes only the item ID. The key keeps V1024, so whoever registered the tag under that key
  // can still find it after the rename.
  tag->SetName("Plant.Plc1.V1025");
  tag->GetName(name);
  tag->GetSecondName(key);
  EXPECT_EQ(name, "Plant.Plc1.V1025");
  EXPECT_EQ(key, "Plant.Plc1.V1024");
  tag->SetSecondName("other key");
  tag->GetSecondName(key);
  EXPECT_EQ(key, "other key");
  tag->SetSecondName("");
  tag->GetSecondName(key);
  EXPECT_EQ(key, "");
}
