// Subscriptions in process: change detection of one update, the connection point and its fan-out,
// and a group of the demo plant reporting to an advised sink.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "interfaces/ComConnection.h"
#include "server/da/COPCConnectionPoint.h"
#include "server/da/COPCGroup.h"
#include "server/da/ItemChange.h"
#include "tests/da/DAServerFixture.h"

namespace {

using namespace std::chrono_literals;
using datest::As;

// ---- change detection ----

struct ChangeCase {
  // Printed with a failed expectation, so that the row of the table can be found without counting.
  const char* what;
  ChangeRule rule;
  // The three last* fields become the ItemState the item was left in; error, quality and value
  // below are the new reading compared with it.
  HRESULT lastError;
  WORD lastQuality;
  VARIANT lastValue;
  HRESULT error;
  WORD quality;
  VARIANT value;
  // The answer IsChange must give for the pair under rule.
  bool change;
};

TEST(ItemChangeTest, ErrorQualityThenValueWithTheDeadbandOfAnalogItems) {
  // Under a plain rule a difference in error, quality, value or value type counts, so I2 5
  // followed by I4 5 is a change although the number is the same.
  const ChangeRule plain;
  // The threshold must be exceeded, not just reached: from 50.0 the readings 59.9 and 60.0 are no
  // change, 60.1 is one, and so is 39.9 on the way down.
  const ChangeRule analog{false, true, 100.0, 10.0f};  // range 0..100, deadband 10 %: threshold 10
  // The forced rule reports even a reading that equals the last one in error, quality and value.
  const ChangeRule forced{true, false, 0.0, 0.0f};
  const WORD good = OPC_QUALITY_GOOD;
  const WORD uncertain = 0x40;
  // The rows also fix the limits of the value comparison. With E_FAIL on both sides, or bad
  // quality on both sides, a new value is not reported. An analog item that had no value yet
  // reports its first number, 10.5, while a string after a number is no change. With a deadband of
  // 0 the threshold is 0, so a step of 0.001 is enough.
  const ChangeCase cases[] = {
      {"same value", plain, S_OK, good, MakeVariantI2(5), S_OK, good, MakeVariantI2(5), false},
      {"other value", plain, S_OK, good, MakeVariantI2(5), S_OK, good, MakeVariantI2(6), true},
      {"other type, same number", plain, S_OK, good, MakeVariantI2(5), S_OK, good, MakeVariantI4(5), true},
      {"only the quality", plain, S_OK, good, MakeVariantI2(5), S_OK, uncertain, MakeVariantI2(5), true},
      {"only the error", plain, S_OK, good, MakeVariantI2(5), E_FAIL, good, MakeVariantI2(5), true},
      {"forced, unchanged", forced, S_OK, good, MakeVariantI2(5), S_OK, good, MakeVariantI2(5), true},
      {"still failing, other value", plain, E_FAIL, good, MakeVariantI2(5), E_FAIL, good, MakeVariantI2(6),
       false},
      {"still bad, other value", plain, S_OK, OPC_QUALITY_BAD, MakeVariantI2(5), S_OK, OPC_QUALITY_BAD,
       MakeVariantI2(6), false},
      {"analog inside the deadband", analog, S_OK, good, MakeVariantR8(50.0), S_OK, good, MakeVariantR8(59.9),
       false},
      {"analog at the deadband", analog, S_OK, good, MakeVariantR8(50.0), S_OK, good, MakeVariantR8(60.0),
       false},
      {"analog beyond the deadband", analog, S_OK, good, MakeVariantR8(50.0), S_OK, good, MakeVariantR8(60.1),
       true},
      {"analog downwards", analog, S_OK, good, MakeVariantR8(50.0), S_OK, good, MakeVariantR8(39.9), true},
      {"analog from nothing", analog, S_OK, good, VARIANT(), S_OK, good, MakeVariantR4(10.5f), true},
      {"analog without a number", analog, S_OK, good, MakeVariantR8(1.0), S_OK, good, MakeVariantBstr("x"),
       false},
      {"analog, zero deadband", ChangeRule{false, true, 100.0, 0.0f}, S_OK, good, MakeVariantR8(1.0), S_OK,
       good, MakeVariantR8(1.001), true},
  };
  for (const ChangeCase& c : cases) {
    // Built anew for each case, so no state carries over from the row before.
    ItemState last;
    last.error = c.lastError;
    last.quality = c.lastQuality;
    last.value = c.lastValue;
    EXPECT_EQ(IsChange(c.rule, last, c.error, c.quality, c.value), c.change) << c.what;
  }
}

// ---- connection point ----

// A sink that records what it is told and answers result.
class RecordingSink : public CUnknown, public IOPCDataCallback {
 public:
  // With a failing result the sink still records what it is told, which lets a test tell "was
  // called" from "answered S_OK".
  explicit RecordingSink(HRESULT result = S_OK) : result_(result) {}

  // One OnDataChange call. The vectors run in parallel: index i in each of them belongs to the
  // item whose client handle is items[i].
  struct Change {
    OPCHANDLE clientGroup;
    HRESULT masterQuality, masterError;
    std::vector<OPCHANDLE> items;
    std::vector<VARIANT> values;
    std::vector<WORD> qualities;
    std::vector<FILETIME> times;
    std::vector<HRESULT> errors;
  };

  // Locks because a subscription may deliver on another thread than the one the test waits on. The
  // change is stored before result_ is returned, so a sink made to fail has its calls counted too.
  HRESULT OnDataChange(DWORD, OPCHANDLE clientGroup, HRESULT masterQuality, HRESULT masterError,
                       const std::vector<OPCHANDLE>& items, const std::vector<VARIANT>& values,
                       const std::vector<WORD>& qualities, const std::vector<FILETIME>& times,
                       const std::vector<HRESULT>& errors) override {
    std::lock_guard lock(mutex_);
    changes_.push_back({clientGroup, masterQuality, masterError, items, values, qualities, times, errors});
    arrived_.notify_all();
    return result_;
  }
  // The interface requires the three completion callbacks, but these tests look at data changes
  // alone, so they answer S_OK and record nothing.
  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, const std::vector<OPCHANDLE>&,
                         const std::vector<VARIANT>&, const std::vector<WORD>&, const std::vector<FILETIME>&,
                         const std::vector<HRESULT>&) override {
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, const std::vector<OPCHANDLE>&,
                          const std::vector<HRESULT>&) override {
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

  // Hands out a copy made under the lock; the caller can walk through it while further changes
  // arrive.
  std::vector<Change> Changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  // Waits (generously) until a change satisfies wanted; the first such change.
  template <class Wanted>
  bool WaitFor(Wanted wanted, Change& found) {
    // A unique_lock, since wait_for has to release the mutex while it sleeps; otherwise
    // OnDataChange could not add the change waited for.
    std::unique_lock lock(mutex_);
    // Kept across wake-ups, so wanted sees each change once and may count its calls. It starts at
    // 0 for every WaitFor, so changes recorded before the call are looked at as well.
    std::size_t seen = 0;
    // The predicate is also checked before the first sleep, so a change already recorded returns
    // at once. When the time runs out the result is false and found is left as it was.
    return arrived_.wait_for(lock, 60s, [&] {
      for (; seen < changes_.size(); ++seen) {
        if (wanted(changes_[seen])) {
          found = changes_[seen];
          return true;
        }
      }
      return false;
    });
  }

 protected:
  void* GetInterface(REFIID iid) override {
    // The cast matters because the pointer leaves as void*: the caller takes it for an
    // IOPCDataCallback*, so it must point to that base and not to the start of the object.
    if (iid == IID_IOPCDataCallback) return static_cast<IOPCDataCallback*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  // Fixed at construction, so it needs no lock; mutex_ guards changes_.
  const HRESULT result_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Change> changes_;
};

// An object that is no sink.
class NoSink : public CUnknown {};

TEST(ConnectionPointTest, AdviseTakesSinksOnlyAndUnadviseItsOwnCookies) {
  auto point = MakeCom<COPCConnectionPoint>(nullptr);
  int notified = 0;
  // Counts how often the point reports a change in its connections; the total is checked after the
  // refused calls as well as the accepted ones.
  point->SetListener([&] { ++notified; });
  auto sink = MakeCom<RecordingSink>();
  auto other = MakeCom<NoSink>();
  DWORD cookie = 0;
  // The object is a valid COM object but does not answer for IOPCDataCallback, which is what the
  // refusal rests on.
  EXPECT_EQ(point->Advise(static_cast<IUnknown*>(other.Get()), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_FALSE(point->HasConnections());
  ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_TRUE(point->HasConnections());
  // One connection exists, so the next number belongs to nobody; the miss must leave the real
  // connection in place for the next line.
  EXPECT_EQ(point->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  // A cookie is good for one Unadvise; the second finds nothing.
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  EXPECT_FALSE(point->HasConnections());
  // One call for the accepted Advise and one for the Unadvise that succeeded. The refused sink and
  // the two unknown cookies do not notify.
  EXPECT_EQ(notified, 2);
  // A closed point (its group is gone) takes no sink any more.
  point->Close();
  // The same sink was accepted above, so the refusal comes from the point being closed; the code
  // also differs from the one for an object that is no sink.
  EXPECT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), E_FAIL);
}

TEST(ConnectionPointTest, TheFanOutReachesEverySinkWithMasterQualityAndError) {
  auto point = MakeCom<COPCConnectionPoint>(nullptr);
  // Advised before the good sink, so that a fan-out which gave up at the first failure would show
  // as changes missing from the second.
  auto failing = MakeCom<RecordingSink>(E_FAIL);
  auto sink = MakeCom<RecordingSink>();
  // Overwritten by the second Advise; this test takes neither sink off again, so neither cookie is
  // needed later.
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(failing.Get()), &cookie), S_OK);
  ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);

  // The inputs of one update and the two master values expected from them. Quality is S_OK when
  // each item is good: 0xC0 and 0xD8 both have 0xC0 in their top two bits, 0x40 and 0x00 do not.
  // Error is S_OK when each item's error is exactly S_OK, so an S_FALSE is enough to turn it into
  // S_FALSE.
  struct MasterCase {
    std::vector<WORD> qualities;
    std::vector<HRESULT> errors;
    HRESULT quality, error;
  } cases[] = {
      {{0xC0, 0xD8}, {S_OK, S_OK}, S_OK, S_OK},
      {{0xC0, 0x40}, {S_OK, S_OK}, S_FALSE, S_OK},  // one uncertain
      {{0xC0, 0x00}, {S_OK, E_FAIL}, S_FALSE, S_FALSE},
      {{0xC0, 0xC0}, {S_OK, S_FALSE}, S_OK, S_FALSE},
  };
  for (const MasterCase& c : cases) {
    // Each vector has two entries, one for each client item, as the fan-out passes them on in
    // parallel.
    DataChange change;
    change.clientGroup = 9;
    change.clientItems = {1, 2};
    change.values = {MakeVariantI2(1), MakeVariantI2(2)};
    change.qualities = c.qualities;
    change.timeStamps = {1, 2};
    change.errors = c.errors;
    EXPECT_EQ(point->SendDataChange(change), E_FAIL);  // the failing sink's answer
  }
  const auto changes = sink->Changes();
  // One call for each update sent, in the order sent, which is what lets the loop below match
  // changes[i] with cases[i]. ASSERT stops the test here if the counts differ, before an index
  // could run past cases.
  ASSERT_EQ(changes.size(), std::size(cases));
  EXPECT_EQ(failing->Changes().size(), std::size(cases));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].masterQuality, cases[i].quality) << i;
    EXPECT_EQ(changes[i].masterError, cases[i].error) << i;
    EXPECT_EQ(changes[i].clientGroup, 9u);
    EXPECT_EQ(changes[i].items, (std::vector<OPCHANDLE>{1, 2}));
  }
}

// ---- a group of the demo plant ----

class SubscriptionTest : public datest::DAServerTest {};

TEST_F(SubscriptionTest, AnAdvisedActiveGroupReportsEveryItemFirstThenOnlyWhatChanges) {
  // Both counters are read before the group exists; the checks at the end use the differences, so
  // counts from earlier work do not matter.
  const DWORD callsBefore = Counter(0x82);
  const DWORD itemsBefore = Counter(counters::kOnDataChangeItemCount);
  ComPtr<IUnknown> group = AddGroup("Subscribed", nullptr, TRUE, 100);
  // The static item as a double, and a ramp that moves all the time.
  datest::DAServerTest::AddItems(group.Get(),
                                 {Item(datest::kStaticItem, VT_R8, 1), Item(datest::kRampItem, VT_EMPTY, 2)});
  auto container = As<IConnectionPointContainer>(group.Get(), IID_IConnectionPointContainer);
  ASSERT_TRUE(container);
  IUnknown* raw = nullptr;
  // IOPCServer is an interface but not one the group calls back on, so there is no connection
  // point for it.
  EXPECT_EQ(container->FindConnectionPoint(IID_IOPCServer, &raw), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, &raw), S_OK);
  auto point = As<IConnectionPoint>(raw, IID_IConnectionPoint);
  // FindConnectionPoint returned a reference of its own. It is given back only after As has taken
  // another, so the point stays alive in between.
  raw->Release();
  ASSERT_TRUE(point);
  auto sink = MakeCom<RecordingSink>();
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);

  RecordingSink::Change first;
  // Any change will do: the search starts at the beginning of the record, so this is the very
  // first one sent.
  ASSERT_TRUE(sink->WaitFor([](const auto&) { return true; }, first));
  // The first update names both items, in the order they were added, under the client handles
  // given to Item.
  EXPECT_EQ(first.items, (std::vector<OPCHANDLE>{1, 2}));
  EXPECT_EQ(first.clientGroup, 7u);
  // The static value, converted to the requested type, good once its cache was written.
  RecordingSink::Change staticGood;
  // The first update may come before the static item has a good value, so this waits for one that
  // has. It may also be the first update itself, as the search starts over.
  ASSERT_TRUE(sink->WaitFor(
      [](const auto& c) {
        // The mask drops the substatus and limit bits, so a good quality with extra detail, such
        // as 0xD8, counts as good too. The emptiness check comes first because items[0] is read
        // next.
        return !c.items.empty() && c.items[0] == 1 && (c.qualities[0] & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD;
      },
      staticGood));
  EXPECT_EQ(staticGood.values[0].vt, VT_R8);
  EXPECT_EQ(staticGood.values[0].dblVal, 2.0);
  // Later updates carry the ramp alone: the static value never changes again.
  RecordingSink::Change later;
  // Taken after the good static value has arrived; what is recorded from this index on should hold
  // the ramp alone.
  const std::size_t seen = sink->Changes().size();
  std::size_t counted = 0;  // WaitFor visits each change once, in order
  // The wait runs through the old changes again before it reaches new ones. With seen at 4, calls
  // 1 to 4 are old, 5 and 6 are new, and the seventh satisfies 7 > 6, so at least three new
  // changes are there to check.
  ASSERT_TRUE(sink->WaitFor([&](const auto&) { return ++counted > seen + 2; }, later));
  const auto changes = sink->Changes();
  for (std::size_t i = seen; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].items, (std::vector<OPCHANDLE>{2})) << i;
  }
  // At least, not equal: the group goes on reporting after the copy was taken, so the counters may
  // be ahead of it.
  EXPECT_GE(Counter(0x82) - callsBefore, changes.size());
  // Each change carries at least one item and the first carried two, which makes one more item
  // than there are changes.
  EXPECT_GE(Counter(counters::kOnDataChangeItemCount) - itemsBefore, changes.size() + 1);

  // Without a connection, and for an inactive group, nothing more is sent.
  COPCGroup* real = nullptr;
  // The group's own class is reached through its IID to look at the subscription behind it. The
  // raw pointer holds a reference, released at the end of the test.
  ASSERT_EQ(group->QueryInterface(IID_COPCGroup, reinterpret_cast<void**>(&real)), S_OK);
  EXPECT_TRUE(real->Subscription()->IsRunning());
  // The subscription runs only while there is someone to tell: dropping the last sink stops it,
  // and advising again starts it.
  ASSERT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_FALSE(real->Subscription()->IsRunning());
  ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);
  EXPECT_TRUE(real->Subscription()->IsRunning());
  DWORD revised = 0;
  const BOOL inactive = FALSE;
  // A null argument leaves that setting alone, so only the active flag changes. The sink is still
  // advised here, which shows that an inactive group stops by itself.
  ASSERT_EQ(As<IOPCGroupStateMgt>(group.Get(), IID_IOPCGroupStateMgt)
                ->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_FALSE(real->Subscription()->IsRunning());
  real->Release();
  point = nullptr;
}


// A running subscription whose initial update still waits (a bad item, a long InitialUpdateDelay)
// has sent nothing yet: items added then, and a new rate, must not move its task to a due time long
// past, from which the task would run back to back and hold the data-access pool.
class DeferredInitialUpdateTest : public datest::DAServerTest {
 protected:
  void SetUp() override {
    // Written before the base SetUp, so the delay is already in the store when the fixture brings
    // up what reads it.
    datest::WriteDword("InitialUpdateDelay", 60000);
    datest::DAServerTest::SetUp();
  }
  void TearDown() override {
    datest::DAServerTest::TearDown();
    // The store outlives the test, so the delay is put back to 0 for tests that run after this one
    // in the same process.
    datest::WriteDword("InitialUpdateDelay", 0);
  }
};

TEST_F(DeferredInitialUpdateTest, ChangesBeforeTheFirstUpdateLeaveThePeriodicTaskAtItsPace) {
  ComPtr<IUnknown> group = AddGroup("Waiting", nullptr, TRUE, 1000);
  // Only the device item at first: it is the bad item that makes the initial update wait.
  datest::DAServerTest::AddItems(group.Get(), {Item(datest::kDeviceItem, VT_EMPTY, 1)});
  auto container = As<IConnectionPointContainer>(group.Get(), IID_IConnectionPointContainer);
  ASSERT_TRUE(container);
  IUnknown* raw = nullptr;
  ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, &raw), S_OK);
  auto point = As<IConnectionPoint>(raw, IID_IConnectionPoint);
  raw->Release();
  auto sink = MakeCom<RecordingSink>();
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);

  // Both reschedule the running task before any update was sent.
  datest::DAServerTest::AddItems(group.Get(), {Item(datest::kStaticItem, VT_EMPTY, 2)});
  DWORD revised = 0;
  // Different from the 1000 the group was made with, so that SetState has a new rate to apply.
  const DWORD rate = 500;
  ASSERT_EQ(As<IOPCGroupStateMgt>(group.Get(), IID_IOPCGroupStateMgt)
                ->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
            S_OK);

  ComPtr<COPCScheduler> pool;
  // The count covers the whole data-access pool and not just this group's task, which is why the
  // limit below leaves room.
  ASSERT_EQ(application_->GetWorkerPool(WorkerPool::DataAccess, pool), S_OK);
  const DWORD before = pool->GetCompletedCount();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Retried every 100 ms while it waits: about ten runs. A task catching up from long ago runs
  // millions of times in that second.
  EXPECT_LT(pool->GetCompletedCount() - before, 200u);
  // Confirms the condition the test depends on: the initial update was still waiting during the
  // whole measurement.
  EXPECT_TRUE(sink->Changes().empty());
  ASSERT_EQ(point->Unadvise(cookie), S_OK);
}

}  // namespace
