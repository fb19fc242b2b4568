// Read and write operations through the scanner's pools: positions, per-item results, caches.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine_scanner/ScannerTestSupport.h"

using namespace scanner_test;

namespace {

// Sends batches of reads and writes through the scanner, or straight to an operation object, and
// checks three things: the result at each position, what reached the device and what the cache
// holds afterwards. A test gets its tags from TestTagOf and adds them to group_, whose handles
// make up the batch. Fields of the test tag set the device's answer beforehand and show its reads
// and writes afterwards.
class OperationTest : public ScannerFixture {
 protected:
  void SetUp() override {
    ScannerFixture::SetUp();
    // Set before Start and far longer than a test takes, so no dormant tag is collected halfway
    // through.
    settings_.dormantTime = 600000;
    Start();
    group_ = MakeCom<TestGroup>();
  }
  void TearDown() override {
    // As a member, the group would otherwise outlive the base class's TearDown and be released
    // only when the fixture is destroyed.
    group_ = nullptr;
    ScannerFixture::TearDown();
  }

  // The cast gives a null pointer if the tag is of another class, so this works only with a
  // factory that makes TestTag objects.
  ComPtr<TestTag> TestTagOf(const std::string& key) {
    ComPtr<COPCTag> tag = Tag(key);
    return ComPtr<TestTag>(dynamic_cast<TestTag*>(tag.Get()));
  }

  ComPtr<TestGroup> group_;
};

// One batch with every kind of position: each gets its own result and none stops the others.
TEST_F(OperationTest, GroupReadGivesEachPositionItsOwnResult) {
  ComPtr<TestTag> plain = TestTagOf("plain");
  ComPtr<TestTag> unreadable = TestTagOf("wo-unreadable");
  ComPtr<TestTag> big = TestTagOf("big");
  // 70000 fits the tag's own VT_I4 but not the VT_I2 asked for below, which ends at 32767. The
  // device read succeeds and only the conversion for the client overflows.
  big->deviceValue = 70000;
  ComPtr<TestTag> faulty = TestTagOf("faulty");
  faulty->deviceResult = E_FAIL;

  struct Case {
    const char* what;
    OPCHANDLE handle;
    HRESULT error;
    VARTYPE vt;
    WORD quality;
  };
  // Add is called while the table is filled, so the rows that use the same tag each make their own
  // item in the group, differing in property or requested type.
  const Case cases[] = {
      {"canonical value", group_->Add(plain.Get(), 0, VT_EMPTY), S_OK, VT_I4, 0xC0},
      {"as double", group_->Add(plain.Get(), 0, VT_R8), S_OK, VT_R8, 0xC0},
      {"as text", group_->Add(plain.Get(), 0, VT_BSTR), S_OK, VT_BSTR, 0xC0},
      {"invalid handle", 999, OPC_E_INVALIDHANDLE, VT_EMPTY, 0},
      {"no read right", group_->Add(unreadable.Get()), OPC_E_BADRIGHTS, VT_EMPTY, 0},
      {"overflow", group_->Add(big.Get(), 0, VT_I2), DISP_E_OVERFLOW, VT_EMPTY, 0},
      {"quality property", group_->Add(plain.Get(), 3), S_OK, VT_I2, 0xC0},
      {"time stamp property", group_->Add(plain.Get(), 4), S_OK, VT_DATE, 0xC0},
      {"device failure", group_->Add(faulty.Get()), E_FAIL, VT_EMPTY, 0},
  };
  constexpr DWORD kCount = std::size(cases);
  OPCHANDLE handles[kCount], clientHandles[kCount];
  FILETIME times[kCount];
  WORD qualities[kCount];
  VARIANT values[kCount];
  HRESULT errors[kCount];
  for (DWORD i = 0; i < kCount; ++i) handles[i] = cases[i].handle;
  const FILETIME before = FileTimeNow();

  // S_FALSE comes from the rights, overflow and device errors. An invalid handle alone does not
  // cause it, as ReadOfValidItemsSucceedsDespiteAnInvalidHandle shows.
  EXPECT_EQ(
      scanner_->ExecuteRead(group_.Get(), kCount, handles, clientHandles, times, qualities, values, errors),
      S_FALSE);
  for (DWORD i = 0; i < kCount; ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(errors[i], cases[i].error);
    EXPECT_EQ(values[i].vt, cases[i].vt);
    EXPECT_EQ(qualities[i], cases[i].quality);
    // An invalid handle has no item behind it, so there is no client handle or time to check. The
    // other failed positions still get both; the test group's client handle is the handle plus
    // 1000.
    if (cases[i].error != OPC_E_INVALIDHANDLE) {
      EXPECT_EQ(clientHandles[i], cases[i].handle + 1000);
      EXPECT_GE(times[i], before);
    }
  }
  EXPECT_EQ(values[0].lVal, 7);
  EXPECT_EQ(values[1].dblVal, 7.0);
  // For the quality property the quality is itself the value, so 0xC0 appears here as well as in
  // qualities[6].
  EXPECT_EQ(values[6].iVal, 0xC0);
  // The three value positions share one device read; the quality and time stamp properties are
  // read through the value once each.
  EXPECT_EQ(plain->deviceReads.load(), 3);
  // The caches: the value is stored, the missing right is stored as its error, a device failure
  // is stored as bad, and an overflow for one client is no failure of the tag.
  EXPECT_EQ(plain->IsGood(0), S_OK);
  EXPECT_EQ(unreadable->IsBad(0), S_OK);
  EXPECT_EQ(faulty->IsBad(0), S_OK);
  EXPECT_EQ(big->IsGood(0), S_OK);
}

// A read that fails after a good one: the cache no longer shows the old value as good and fresh;
// it keeps the old value time and carries the failure.
TEST_F(OperationTest, FailedReadLeavesTheLastValueBad) {
  ComPtr<TestTag> tag = TestTagOf("plain");
  const OPCHANDLE handle = group_->Add(tag.Get());
  OPCHANDLE clientHandle;
  FILETIME time;
  WORD quality;
  VARIANT value;
  HRESULT error;
  ASSERT_EQ(scanner_->ExecuteRead(group_.Get(), 1, &handle, &clientHandle, &time, &quality, &value, &error),
            S_OK);
  // goodTime keeps the value time of the successful read, to be compared after the failed one.
  FILETIME updateTime = 0, goodTime = 0;
  VARIANT cached;
  HRESULT cachedError = E_UNEXPECTED;
  tag->ReadCache(0, &updateTime, &goodTime, &quality, &cached, &cachedError);
  ASSERT_EQ(quality, 0xC0);

  tag->deviceResult = E_FAIL;
  EXPECT_EQ(scanner_->ExecuteRead(group_.Get(), 1, &handle, &clientHandle, &time, &quality, &value, &error),
            S_FALSE);
  EXPECT_EQ(error, E_FAIL);
  FILETIME valueTime = 0;
  tag->ReadCache(0, &updateTime, &valueTime, &quality, &cached, &cachedError);
  EXPECT_EQ(quality, 0x00);
  EXPECT_EQ(cachedError, E_FAIL);
  EXPECT_EQ(cached.vt, VT_EMPTY);
  // Only the time of the good read survives: the cache now answers with an empty value, bad
  // quality and the device's error.
  EXPECT_EQ(valueTime, goodTime);
  // S_FALSE means "no" here and is still a success code, so callers must compare with S_OK rather
  // than use SUCCEEDED.
  EXPECT_EQ(tag->IsGood(0), S_FALSE);
}

// The overall result stays S_OK although one position failed, so a caller has to look at errors to
// notice a bad handle.
TEST_F(OperationTest, ReadOfValidItemsSucceedsDespiteAnInvalidHandle) {
  ComPtr<TestTag> plain = TestTagOf("plain");
  // The handle that was never added stands in the middle, so a result filed one place too early
  // would show up at position 2, which must come back as VT_R4.
  OPCHANDLE handles[3] = {group_->Add(plain.Get()), 4711, group_->Add(plain.Get(), 0, VT_R4)};
  OPCHANDLE clientHandles[3];
  FILETIME times[3];
  WORD qualities[3];
  VARIANT values[3];
  HRESULT errors[3];
  EXPECT_EQ(scanner_->ExecuteRead(group_.Get(), 3, handles, clientHandles, times, qualities, values, errors),
            S_OK);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
  EXPECT_EQ(values[1].vt, VT_EMPTY);
  EXPECT_EQ(values[2].vt, VT_R4);
}

// Uses the operations directly, because SetItems and Execute each take a count and only here can
// the two differ. The read asks for fewer positions than were set, the write for more.
TEST_F(OperationTest, CountThatDoesNotMatchTheBatchReadsAndWritesNothing) {
  ComPtr<TestTag> plain = TestTagOf("plain");
  const OPCHANDLE handles[2] = {group_->Add(plain.Get()), group_->Add(plain.Get())};
  auto read = MakeCom<COPCReadOperation>();
  ASSERT_EQ(read->SetItems(group_.Get(), 2, handles), S_OK);
  OPCHANDLE clientHandle;
  FILETIME time;
  WORD quality;
  VARIANT value;
  HRESULT error;
  // There is room for one result only, so the count must be refused before any position is filled:
  // two results would run past these variables.
  EXPECT_EQ(read->Execute(1, &clientHandle, &time, &quality, &value, &error), E_FAIL);
  EXPECT_EQ(plain->deviceReads.load(), 0);
  auto write = MakeCom<COPCWriteOperation>();
  ASSERT_EQ(write->SetItems(group_.Get(), 2, handles), S_OK);
  const VARIANT values[3] = {MakeVariantI4(1), MakeVariantI4(2), MakeVariantI4(3)};
  HRESULT errors[3];
  EXPECT_EQ(write->Execute(3, values, nullptr, errors), E_FAIL);
  EXPECT_TRUE(plain->written.empty());
}

TEST_F(OperationTest, GroupWriteGivesEachPositionItsOwnResultAndMessage) {
  ComPtr<TestTag> plain = TestTagOf("plain");
  ComPtr<TestTag> readOnly = TestTagOf("ro-protected");
  // The list is static and would otherwise still hold messages from earlier writes.
  RecordingWriteOperation::messages.clear();
  struct Case {
    const char* what;
    OPCHANDLE handle;
    VARIANT value;
    HRESULT error;
  };
  const Case cases[] = {
      {"number", group_->Add(plain.Get()), MakeVariantI4(5), S_OK},
      {"text of a number", group_->Add(plain.Get()), MakeVariantBstr("12"), S_OK},
      {"not writeable", group_->Add(readOnly.Get()), MakeVariantI4(1), OPC_E_BADRIGHTS},
      {"empty value", group_->Add(plain.Get()), VARIANT(), OPC_E_BADTYPE},
      {"not a number", group_->Add(plain.Get()), MakeVariantBstr("abc"), DISP_E_TYPEMISMATCH},
      {"invalid handle", 77, MakeVariantI4(3), OPC_E_INVALIDHANDLE},
  };
  constexpr DWORD kCount = std::size(cases);
  OPCHANDLE handles[kCount];
  VARIANT values[kCount];
  HRESULT errors[kCount];
  for (DWORD i = 0; i < kCount; ++i) {
    handles[i] = cases[i].handle;
    values[i] = cases[i].value;
  }
  // The same rule as for reads: each position is handled by itself, and the failures among them
  // turn the overall result into S_FALSE.
  EXPECT_EQ(scanner_->ExecuteWriteValues(group_.Get(), kCount, handles, values, errors), S_FALSE);
  for (DWORD i = 0; i < kCount; ++i) EXPECT_EQ(errors[i], cases[i].error) << cases[i].what;

  {
    std::lock_guard<std::mutex> guard(plain->writtenLock);
    // Four rows aim at this tag, but the empty value and "abc" are refused before the device is
    // reached. That leaves 5 and 12, in batch order.
    ASSERT_EQ(plain->written.size(), 2u);
    EXPECT_EQ(plain->written[0].vt, VT_I4);
    EXPECT_EQ(plain->written[0].lVal, 5);
    // The text "12" reaches the device as a number, converted to the tag's canonical type first.
    EXPECT_EQ(plain->written[1].lVal, 12);
  }
  EXPECT_TRUE(readOnly->written.empty());
  // WriteAutoUpdateCache (on by default) puts the last written value into the cache.
  FILETIME updateTime, valueTime;
  WORD quality;
  VARIANT cached;
  HRESULT error;
  plain->ReadCache(0, &updateTime, &valueTime, &quality, &cached, &error);
  EXPECT_EQ(cached.vt, VT_I4);
  EXPECT_EQ(cached.lVal, 12);

  using Message = std::pair<std::string, HRESULT>;
  std::vector<Message> messages = RecordingWriteOperation::messages;
  // Six positions give five messages: the invalid handle has no tag to report on and leaves none.
  std::vector<Message> expected = {
      {kWriteMessageSucceeded, S_OK},
      {kWriteMessageSucceeded, S_OK},
      {kWriteMessageNotWriteable, OPC_E_BADRIGHTS},
      {kWriteMessageEmptyValue, OPC_E_BADTYPE},
      {kWriteMessageCanonicalConversion, DISP_E_TYPEMISMATCH},
  };
  // Both lists are sorted, so the comparison checks which messages came and how often, not their
  // order.
  std::sort(messages.begin(), messages.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(messages, expected);
}

// A quality or time supplied by the client turns the write into a cache update: the device is left
// out and the call still succeeds.
TEST_F(OperationTest, WriteWithAClientQualityGoesToTheCacheOnly) {
  ComPtr<TestTag> plain = TestTagOf("plain");
  const OPCHANDLE handle = group_->Add(plain.Get());
  const VARIANT value = MakeVariantI4(9);
  OPCWriteQualityTime qualityTime;
  qualityTime.hasQuality = true;
  // Differs from the 0xC0 of a good device read, so finding it in the cache proves that the
  // client's quality was stored.
  qualityTime.quality = 0x40;
  qualityTime.hasTimestamp = true;
  // Nowhere near the current time, so the check on valueTime below fails if the write stamps the
  // value itself.
  qualityTime.timestamp = 123456789;
  // Starts as a failure, so a result that was never filled in cannot pass for success.
  HRESULT error = E_FAIL;
  EXPECT_EQ(scanner_->ExecuteWrite(group_.Get(), 1, &handle, &value, &qualityTime, &error), S_OK);
  EXPECT_EQ(error, S_OK);
  EXPECT_TRUE(plain->written.empty());
  FILETIME updateTime, valueTime;
  WORD quality;
  VARIANT cached;
  HRESULT cachedError;
  plain->ReadCache(0, &updateTime, &valueTime, &quality, &cached, &cachedError);
  EXPECT_EQ(quality, 0x40);
  EXPECT_EQ(valueTime, 123456789u);
  EXPECT_EQ(cached.lVal, 9);
}

}  // namespace
