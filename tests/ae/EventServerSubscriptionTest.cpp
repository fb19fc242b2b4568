// Event subscriptions created through the event server: the revised buffer time and size, and a
// limit alarm raised from an item value reaching the client's sink.
#include <gtest/gtest.h>

#include "AeServerFixture.h"
#include "interfaces/ComConnection.h"

namespace aetest {
namespace {

// A client's event sink in process: keeps every record it is given.
class EventSink : public CUnknown, public IOPCEventSink {
 public:
  // Keeps copies of the records under the lock, because the test thread reads while deliveries may
  // still come in. Refresh batches go into a list of their own, so a refreshed alarm is not
  // mistaken for a new one.
  HRESULT OnEvent(OPCHANDLE clientSubscription, BOOL refresh, BOOL lastRefresh,
                  const std::vector<ONEVENTSTRUCT>& events) override {
    std::lock_guard<std::mutex> guard(mutex_);
    handles_.push_back(clientSubscription);
    auto& kept = refresh ? refreshRecords_ : records_;
    kept.insert(kept.end(), events.begin(), events.end());
    if (lastRefresh) refreshEnded_ = true;
    return S_OK;
  }
  // The records of a refresh once its last batch came; empty until then.
  std::optional<std::vector<ONEVENTSTRUCT>> RefreshRecords() {
    // The optional keeps two situations apart: no value while batches are outstanding, and an
    // empty list for a refresh that had nothing to send.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!refreshEnded_) return std::nullopt;
    return refreshRecords_;
  }
  std::vector<ONEVENTSTRUCT> Records() {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
  }
  std::vector<OPCHANDLE> Handles() {
    std::lock_guard<std::mutex> guard(mutex_);
    return handles_;
  }

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCEventSink) return static_cast<IOPCEventSink*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  // Guards the four fields below. The readers return copies, so nothing refers to the lists after
  // the lock is gone.
  std::mutex mutex_;
  std::vector<ONEVENTSTRUCT> records_;
  std::vector<ONEVENTSTRUCT> refreshRecords_;
  bool refreshEnded_ = false;
  // One entry per call of OnEvent, not per record, so its length need not match the record lists.
  std::vector<OPCHANDLE> handles_;
};

class EventServerSubscriptionTest : public AeServerTest {
 protected:
  // The subscription has to go before the base class takes the server down. Left to the
  // destructor, it would be released only after TearDown had finished.
  void TearDown() override {
    subscription_ = nullptr;
    AeServerTest::TearDown();
  }

  // 77 is the client's own handle for the subscription, which the sink later gets back with each
  // delivery.
  HRESULT Create(DWORD bufferTime, DWORD maxSize, DWORD* revisedTime, DWORD* revisedSize) {
    IUnknown* raw = nullptr;
    const HRESULT hr = eventServer_->CreateEventSubscription(
        TRUE, bufferTime, maxSize, 77, IID_IOPCEventSubscriptionMgt, &raw, revisedTime, revisedSize);
    // Takes over the reference that the call returned, without adding another, and releases any
    // subscription held before. If creation failed, raw is still null and the member ends up
    // empty.
    subscription_ = ComPtr<IUnknown>::Adopt(raw);
    return hr;
  }

  ComPtr<IUnknown> subscription_;
};

TEST_F(EventServerSubscriptionTest, TheRevisedBufferTimeAndSizeAreReportedAndTheSizeWins) {
  struct Case {
    const char* name;
    DWORD bufferTime, maxSize;
    HRESULT expected;
    DWORD revisedTime, revisedSize;
  };
  // The buffer time is raised to at least 50; a size of 0 or above 10000 becomes 10000. With 10
  // and 0 both values are revised, but the one return code can only report the size. The revising
  // codes are success codes, so a subscription exists in each case.
  const Case cases[] = {
      {"as asked", 200, 100, S_OK, 200, 100},
      {"buffer time too short", 0, 100, OPC_S_INVALIDBUFFERTIME, 50, 100},
      {"no size", 200, 0, OPC_S_INVALIDMAXSIZE, 200, 10000},
      {"size too large", 200, 20000, OPC_S_INVALIDMAXSIZE, 200, 10000},
      {"both revised", 10, 0, OPC_S_INVALIDMAXSIZE, 50, 10000},
  };
  AttachEventServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD revisedTime = 0, revisedSize = 0;
    EXPECT_EQ(Create(c.bufferTime, c.maxSize, &revisedTime, &revisedSize), c.expected);
    EXPECT_TRUE(subscription_);
    EXPECT_EQ(revisedTime, c.revisedTime);
    EXPECT_EQ(revisedSize, c.revisedSize);
    // Released within the loop, so that the object count after it can drop to 0.
    subscription_ = nullptr;
  }
  EXPECT_EQ(ObjectCounter("COPCEventSubscription").Current(), 0);
}

TEST_F(EventServerSubscriptionTest, AnInterfaceTheSubscriptionLacksLeavesNoSubscriptionBehind) {
  AttachEventServer();
  IUnknown* raw = nullptr;
  DWORD revisedTime = 0, revisedSize = 0;
  // The subscription does not implement the server's interface, so the request fails after valid
  // arguments. The object count shows that nothing created on the way stays alive.
  EXPECT_EQ(eventServer_->CreateEventSubscription(TRUE, 100, 10, 1, IID_IOPCEventServer, &raw, &revisedTime,
                                                  &revisedSize),
            E_NOINTERFACE);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(ObjectCounter("COPCEventSubscription").Current(), 0);
}

TEST_F(EventServerSubscriptionTest, ALimitAlarmReachesTheSinkOfASubscriptionMadeThroughTheServer) {
  AttachEventServer();
  AttachDataAccessClient();
  DWORD revisedTime = 0, revisedSize = 0;
  ASSERT_EQ(Create(100, 100, &revisedTime, &revisedSize), S_OK);
  ComPtr<IConnectionPointContainer> container =
      As<IConnectionPointContainer>(subscription_.Get(), IID_IConnectionPointContainer);
  ASSERT_TRUE(container);
  IUnknown* rawPoint = nullptr;
  ASSERT_EQ(container->FindConnectionPoint(IID_IOPCEventSink, &rawPoint), S_OK);
  ComPtr<IConnectionPoint> point = As<IConnectionPoint>(rawPoint, IID_IConnectionPoint);
  // point holds its own reference, so the one returned by FindConnectionPoint is given back here.
  rawPoint->Release();
  auto sink = MakeCom<EventSink>();
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(static_cast<IOPCEventSink*>(sink.Get()), &cookie), S_OK);

  ASSERT_EQ(Write(kLevel, MakeVariantR8(15)), S_OK);
  std::optional<ONEVENTSTRUCT> low;
  // Delivery is asynchronous, so the sink is polled: 200 tries of 50 ms allow about ten seconds
  // before the test gives up.
  for (int attempt = 0; attempt < 200 && !low; ++attempt) {
    for (const ONEVENTSTRUCT& record : sink->Records()) {
      if (ConditionEvent(kLevel, "LO", true)(record)) low = record;
    }
    if (!low) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(low);
  EXPECT_EQ(low->dwEventCategory, kCategoryLimit);
  EXPECT_EQ(low->dwSeverity, 500u);
  EXPECT_EQ(low->szMessage, "Level text Level low");
  // front() needs at least one delivery, which the record found above guarantees.
  EXPECT_EQ(sink->Handles().front(), 77u);
  // The delivery stamped the server's last update.
  OPCEVENTSERVERSTATUS status;
  ASSERT_EQ(eventServer_->GetStatus(&status), S_OK);
  EXPECT_NE(status.ftLastUpdateTime, 0u);

  // A refresh walks the component's conditions: the active one is sent, the inactive and
  // acknowledged digital one is not.
  ASSERT_EQ(As<IOPCEventSubscriptionMgt>(subscription_.Get(), IID_IOPCEventSubscriptionMgt)->Refresh(cookie),
            S_OK);
  std::optional<std::vector<ONEVENTSTRUCT>> refreshed;
  for (int attempt = 0; attempt < 200 && !refreshed; ++attempt) {
    refreshed = sink->RefreshRecords();
    if (!refreshed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(refreshed->size(), 1u);
  EXPECT_EQ((*refreshed)[0].szSource, kLevel);
  EXPECT_EQ((*refreshed)[0].szSubconditionName, "LO");
  // The subscription lives on until TearDown, so the connection to this test's sink is ended here.
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

}  // namespace
}  // namespace aetest
