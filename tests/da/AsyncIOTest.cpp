// Asynchronous reads, writes and refreshes of a group, answered through an advised sink.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "interfaces/ComConnection.h"
#include "tests/da/DAServerFixture.h"

using namespace std::chrono_literals;

namespace datest {
namespace {

// Records every callback with its transaction id.
class CompletionSink : public CUnknown, public IOPCDataCallback {
 public:
  // One form for all four callbacks. What a callback does not carry stays empty or S_OK, so a test
  // should look at kind before it relies on the other fields.
  struct Completion {
    std::string kind;
    DWORD transactionId;
    OPCHANDLE clientGroup;
    HRESULT masterQuality, masterError;
    std::vector<OPCHANDLE> items;
    std::vector<VARIANT> values;
    std::vector<HRESULT> errors;
  };

  // The item qualities and timestamps are not recorded; tests that need them must extend
  // Completion.
  HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality, HRESULT masterError,
                       const std::vector<OPCHANDLE>& items, const std::vector<VARIANT>& values,
                       const std::vector<WORD>&, const std::vector<FILETIME>&,
                       const std::vector<HRESULT>& errors) override {
    return Record(
        {"DataChange", transactionId, clientGroup, masterQuality, masterError, items, values, errors});
  }
  HRESULT OnReadComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality,
                         HRESULT masterError, const std::vector<OPCHANDLE>& items,
                         const std::vector<VARIANT>& values, const std::vector<WORD>&,
                         const std::vector<FILETIME>&, const std::vector<HRESULT>& errors) override {
    return Record({"Read", transactionId, clientGroup, masterQuality, masterError, items, values, errors});
  }
  HRESULT OnWriteComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterError,
                          const std::vector<OPCHANDLE>& items, const std::vector<HRESULT>& errors) override {
    return Record({"Write", transactionId, clientGroup, S_OK, masterError, items, {}, errors});
  }
  HRESULT OnCancelComplete(DWORD transactionId, OPCHANDLE clientGroup) override {
    return Record({"Cancel", transactionId, clientGroup, S_OK, S_OK, {}, {}, {}});
  }

  // Waits (generously) for the callback with this transaction id; every callback seen before it
  // goes to earlier.
  bool WaitFor(DWORD transactionId, Completion& found, std::vector<Completion>* earlier = nullptr) {
    std::unique_lock lock(mutex_);
    // The condition is checked before the first wait, so a callback that arrived earlier is found
    // at once. After 60 seconds without a match the result is false and found is unchanged.
    return arrived_.wait_for(lock, 60s, [&] {
      for (std::size_t i = 0; i < completions_.size(); ++i) {
        // The list is never emptied and the first match wins, so each request in a test needs its
        // own transaction id.
        if (completions_[i].transactionId != transactionId) continue;
        // Copied while the lock is held, because a later callback may grow the vector and move its
        // elements.
        found = completions_[i];
        if (earlier != nullptr) earlier->assign(completions_.begin(), completions_.begin() + i);
        return true;
      }
      return false;
    });
  }

 protected:
  // Makes the callback interface reachable through QueryInterface; other ids go to the base class.
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCDataCallback) return static_cast<IOPCDataCallback*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  // The callbacks all end here. The entry is added under the lock that WaitFor holds while it
  // searches, and the notification makes a waiting test search again.
  HRESULT Record(Completion completion) {
    std::lock_guard lock(mutex_);
    completions_.push_back(std::move(completion));
    arrived_.notify_all();
    return S_OK;
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Completion> completions_;
};

// Each test gets a new group and a new sink. The sink is not connected until the test calls
// Advise, so the behaviour without a connection can be tested too.
class AsyncIOTest : public DAServerTest {
 protected:
  // An inactive group, so no data change mixes with the completions unless a test asks for one.
  void SetUp() override {
    DAServerTest::SetUp();
    group_ = AddGroup("Async", nullptr, FALSE);
    async_ = As<IOPCAsyncIO2>(group_.Get(), IID_IOPCAsyncIO2);
    ASSERT_TRUE(async_);
  }
  // The order matters: the sink is disconnected while the group still exists, then the references
  // are dropped, and the base class shuts down last. Tests that never called Advise have no
  // connection point to disconnect.
  void TearDown() override {
    if (point_) point_->Unadvise(cookie_);
    point_ = nullptr;
    async_ = nullptr;
    group_ = nullptr;
    DAServerTest::TearDown();
  }
  void Advise() {
    auto container = As<IConnectionPointContainer>(group_.Get(), IID_IConnectionPointContainer);
    // FindConnectionPoint hands over a reference in raw. As obtains a separate one for point_, so
    // raw must be released here or the connection point would leak.
    IUnknown* raw = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, &raw), S_OK);
    point_ = As<IConnectionPoint>(raw, IID_IConnectionPoint);
    raw->Release();
    // The cookie identifies this connection and is needed by Unadvise in TearDown. A failed ASSERT
    // leaves only this method, not the test that called it.
    ASSERT_EQ(point_->Advise(static_cast<IOPCDataCallback*>(sink_.Get()), &cookie_), S_OK);
  }

  ComPtr<IUnknown> group_;
  ComPtr<IOPCAsyncIO2> async_;
  ComPtr<IConnectionPoint> point_;
  ComPtr<CompletionSink> sink_ = MakeCom<CompletionSink>();
  DWORD cookie_ = 0;
};

TEST_F(AsyncIOTest, WithoutASinkOrValidArgumentsNothingStarts) {
  // The counters are the process's: earlier tests of this process may have counted too.
  const DWORD cancelsBefore = Counter(0x79);
  const auto handles = AddItems(group_.Get(), {Item(kStaticItem, VT_EMPTY, 11)});
  // 99 and the one S_OK are markers: the refused call must reset the id to 0 and clear the errors.
  DWORD cancelId = 99;
  std::vector<HRESULT> errors{S_OK};
  EXPECT_EQ(async_->Read(handles, 1, &cancelId, &errors), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cancelId, 0u);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(async_->Write(handles, {MakeVariantI4(1)}, 1, &cancelId, &errors), CONNECT_E_NOCONNECTION);
  Advise();
  // With a sink connected, the arguments themselves are tested: no handles, one handle with no
  // value, and no place for the cancel id.
  EXPECT_EQ(async_->Read({}, 1, &cancelId, &errors), E_INVALIDARG);
  EXPECT_EQ(async_->Write(handles, {}, 1, &cancelId, &errors), E_INVALIDARG);
  EXPECT_EQ(async_->Read(handles, 1, nullptr, &errors), E_INVALIDARG);
  // The group is inactive: no refresh.
  EXPECT_EQ(async_->Refresh2(OPC_DS_CACHE, 1, &cancelId), E_FAIL);
  // Requests run at once and cannot be held back or cancelled.
  EXPECT_EQ(async_->Cancel2(12345), E_NOTIMPL);
  EXPECT_EQ(async_->SetEnable(FALSE), E_NOTIMPL);
  BOOL enabled = FALSE;
  EXPECT_EQ(async_->GetEnable(&enabled), E_NOTIMPL);
  // The call is counted although it returns E_NOTIMPL. Only the difference is compared, as the
  // counter may not start at 0.
  EXPECT_EQ(Counter(0x79) - cancelsBefore, 1u);  // "OPCGroup_IOPCAsyncIO2_Cancel2"
}

TEST_F(AsyncIOTest, ReadAndWriteCompleteWithTheirTransactionIdAndOnlyTheValidItems) {
  const DWORD readCompletionsBefore = Counter(0x83);
  const DWORD writeCompletionsBefore = Counter(0x84);
  const auto handles =
      AddItems(group_.Get(), {Item(kStaticItem, VT_I4, 11), Item(kGetStatusCounterItem, VT_EMPTY, 12)});
  Advise();
  // Larger than either valid handle, so it cannot match one of them.
  const OPCHANDLE invalid = handles[0] + handles[1] + 1000;

  // The counter item is read-only: its write fails alone.
  DWORD cancelId = 0;
  std::vector<HRESULT> errors;
  // S_FALSE because one of the three handles is invalid; the other two are still written.
  ASSERT_EQ(async_->Write({handles[0], invalid, handles[1]},
                          {MakeVariantI4(42), MakeVariantI4(1), MakeVariantI4(2)}, 501, &cancelId, &errors),
            S_FALSE);
  EXPECT_NE(cancelId, 0u);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
  // The call itself checks only the handle here. That the item cannot be written shows up later,
  // as OPC_E_BADRIGHTS in the completion.
  EXPECT_EQ(errors[2], S_OK);
  CompletionSink::Completion written;
  ASSERT_TRUE(sink_->WaitFor(501, written));
  EXPECT_EQ(written.kind, "Write");
  EXPECT_EQ(written.clientGroup, 7u);
  // The completion names items by the client handles 11 and 12 and leaves out the invalid one, so
  // its errors match these two entries and not the three of the call. One failure among them makes
  // the master error S_FALSE.
  EXPECT_EQ(written.items, (std::vector<OPCHANDLE>{11, 12}));
  EXPECT_EQ(written.errors, (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS}));
  EXPECT_EQ(written.masterError, S_FALSE);

  // Only invalid handles: S_FALSE and no request; the next read's completion is the first read one.
  ASSERT_EQ(async_->Read({invalid}, 502, &cancelId, &errors), S_FALSE);
  EXPECT_EQ(cancelId, 0u);
  EXPECT_EQ(errors, (std::vector<HRESULT>{OPC_E_INVALIDHANDLE}));
  // That no callback comes for 502 cannot be shown by waiting for it. A later read is made
  // instead, and once 503 has arrived, nothing recorded before it may carry 502.
  ASSERT_EQ(async_->Read({invalid, handles[0]}, 503, &cancelId, &errors), S_FALSE);
  EXPECT_NE(cancelId, 0u);
  CompletionSink::Completion read;
  std::vector<CompletionSink::Completion> earlier;
  ASSERT_TRUE(sink_->WaitFor(503, read, &earlier));
  for (const auto& completion : earlier) EXPECT_NE(completion.transactionId, 502u);
  EXPECT_EQ(read.kind, "Read");
  EXPECT_EQ(read.items, (std::vector<OPCHANDLE>{11}));
  ASSERT_EQ(read.values.size(), 1u);
  EXPECT_EQ(read.values[0].vt, VT_I4);
  // The 42 written by request 501 is read back, in the type requested for the item.
  EXPECT_EQ(read.values[0].lVal, 42);
  EXPECT_EQ(read.errors, (std::vector<HRESULT>{S_OK}));
  EXPECT_EQ(read.masterError, S_OK);
  EXPECT_EQ(Counter(0x83) - readCompletionsBefore, 1u);  // "OPCGroup_IOPCDataCallback_OnReadComplete"
  EXPECT_EQ(Counter(0x84) - writeCompletionsBefore, 1u);  // "OPCGroup_IOPCDataCallback_OnWriteComplete"
}

TEST_F(AsyncIOTest, Refresh2SendsTheActiveItemsAsOneDataChangeWithTheTransactionId) {
  const auto handles =
      AddItems(group_.Get(), {Item(kStaticItem, VT_I4, 11), Item(kRampItem, VT_EMPTY, 12, FALSE)});
  Advise();
  auto state = As<IOPCGroupStateMgt>(group_.Get(), IID_IOPCGroupStateMgt);
  const BOOL active = TRUE;
  DWORD revised = 0;
  // The group was created inactive, and a refresh needs both an active group and at least one
  // active item.
  ASSERT_EQ(state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr), S_OK);
  DWORD cancelId = 0;
  // An active group without an active item has nothing to refresh.
  auto itemMgt = As<IOPCItemMgt>(group_.Get(), IID_IOPCItemMgt);
  std::vector<HRESULT> errors;
  // The ramp was added inactive, so switching off the static item leaves no active item in the
  // group.
  ASSERT_EQ(itemMgt->SetActiveState({handles[0]}, FALSE, &errors), S_OK);
  EXPECT_EQ(async_->Refresh2(OPC_DS_CACHE, 600, &cancelId), E_FAIL);
  ASSERT_EQ(itemMgt->SetActiveState({handles[0]}, TRUE, &errors), S_OK);
  // 3 is neither the cache nor the device, and it is refused although the group could now be
  // refreshed.
  EXPECT_EQ(async_->Refresh2(static_cast<OPCDATASOURCE>(3), 601, &cancelId), E_INVALIDARG);
  ASSERT_EQ(async_->Refresh2(OPC_DS_DEVICE, 602, &cancelId), S_OK);
  EXPECT_NE(cancelId, 0u);
  CompletionSink::Completion refreshed;
  // An active group may also send data changes of its own. Waiting for id 602 picks out the one
  // that answers the refresh.
  ASSERT_TRUE(sink_->WaitFor(602, refreshed));
  EXPECT_EQ(refreshed.kind, "DataChange");
  EXPECT_EQ(refreshed.items, (std::vector<OPCHANDLE>{11}));  // the inactive ramp is left out
  ASSERT_EQ(refreshed.values.size(), 1u);
  EXPECT_EQ(refreshed.values[0].vt, VT_I4);
}

}  // namespace
}  // namespace datest
