// Event subscriptions: state and its revisions, batches from the buffer, activity, the filter and
// attribute choice, refresh, the event-sink connection point, counters and the end of a subscription.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/OpcAe.h"
#include "platform/sync/Sync.h"
#include "platform/time/Time.h"
#include "server/ae/AeIdentifiers.h"
#include "server/ae/COPCEventSubscription.h"
#include "server/ae/EventCondition.h"
#include "server/app/CKoyoApplication.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/ObjectCounters.h"
#include "server/mgmt/CounterTable.h"
#include "tests/scheduler/TestClock.h"

namespace {

// FILETIME is used as a plain tick count here, so the tests can write a span in milliseconds as n
// * kMs when they move the clock.
constexpr FILETIME kMs = kFileTimeTicksPerMs;
constexpr OPCHANDLE kClientHandle = 0x5150;
// Must stay absent from ServerCategories, because the filter and attribute tests rely on
// GetCategory answering E_INVALIDARG for it.
constexpr DWORD kUnknownCategory = 0xEC000999;

// ---- the component, the server and the client's sinks, as the subscription sees them ----

EventCategory Category(DWORD id, DWORD type, const char* description,
                       std::vector<EventAttribute> attributes) {
  // The two empty lists are filled through AddAttribute below, so a refused attribute shows up as
  // a test failure instead of a shorter category.
  EventCategory category{id, type, description, {}, {}};
  // Appended for every category, which is why those listed with {} in ServerCategories still carry
  // one attribute.
  attributes.push_back({kAttributeAckComment, "ACK COMMENT", VT_BSTR});
  for (EventAttribute& attribute : attributes) EXPECT_EQ(category.AddAttribute(std::move(attribute)), S_OK);
  return category;
}

// The same attribute id may have a different type in another category: kAttributeCV is VT_R8 for
// Limit and VT_BOOL for Digital. An attribute is therefore looked up within its category, not by
// id alone.
std::vector<EventCategory> ServerCategories() {
  const std::vector<EventAttribute> change = {{kAttributePreviousValue, "PREV VALUE", VT_R8},
                                              {kAttributeNewValue, "NEW VALUE", VT_R8},
                                              {kAttributeParameterName, "NAME OF PARAMETER", VT_BSTR}};
  std::vector<EventAttribute> operatorChange = change;
  operatorChange.push_back({kAttributeComment, "COMMENT", VT_BSTR});
  return {
      Category(kCategoryAlarmActive, OPC_CONDITION_EVENT, "Alarm Active", {}),
      Category(kCategoryLimit, OPC_CONDITION_EVENT, "Limit",
               {{kAttributeCV, "CV", VT_R8},
                {kAttributeLimitExceeded, "LIMIT VALUE EXCEEDED", VT_R8},
                {kAttributeNextLimit, "NEXT LIM", VT_R8},
                {kAttributePreviousLimit, "PREV LIM", VT_R8},
                {kAttributeDeadband, "DEADBAND", VT_R8},
                {kAttributeLoopDescription, "LOOP DESC", VT_BSTR}}),
      Category(kCategoryDigital, OPC_CONDITION_EVENT, "Digital",
               {{kAttributeNormalState, "NORMAL STATE", VT_BOOL},
                {kAttributeCV, "CV", VT_BOOL},
                {kAttributeLoopDescription, "LOOP DESC", VT_BSTR}}),
      Category(kCategoryOperatorProcessChange, OPC_TRACKING_EVENT, "Operator Process Change", operatorChange),
      Category(kCategorySystemConfiguration, OPC_TRACKING_EVENT, "System Configuration", change),
      Category(kCategoryAdvancedControl, OPC_TRACKING_EVENT, "Advanced Control", change),
      Category(kCategorySystemMessage, OPC_SIMPLE_EVENT, "System Message", {}),
      Category(kCategoryBatchStatus, OPC_SIMPLE_EVENT, "Batch Status",
               {{kAttributeBatchId, "BATCHID", VT_R8}}),
      Category(kCategoryDeviceFailure, OPC_SIMPLE_EVENT, "Device Failure",
               {{kAttributeDeviceName, "DEVICE NAME", VT_BSTR},
                {kAttributeErrorCode, "ERROR CODE/STRING", VT_BSTR}}),
  };
}

// The alarms-and-events component: the nine categories and a few conditions.
class FakeHost : public IEventSubscriptionHost {
 public:
  HRESULT GetCategory(DWORD id, EventCategory& category) override {
    for (const EventCategory& known : categories_) {
      if (known.id == id) {
        category = known;
        return S_OK;
      }
    }
    // The caller's category is left as it was when the id is unknown.
    return E_INVALIDARG;
  }
  // The mask is a set of event type bits and a category is chosen when they overlap. A mask of 0
  // gives an empty list.
  std::vector<EventCategory> GetCategories(DWORD eventTypeMask) override {
    std::vector<EventCategory> chosen;
    for (const EventCategory& known : categories_)
      if ((known.eventType & eventTypeMask) != 0) chosen.push_back(known);
    return chosen;
  }
  HRESULT ForEachCondition(const std::function<HRESULT(EventCondition&)>& visit) override {
    // Runs before the mutex is taken. A test can block a walk in this hook while
    // RemoveSubscription, which needs the same mutex, still gets through.
    if (onWalk) onWalk();
    std::lock_guard<std::mutex> guard(mutex_);
    for (const ComPtr<EventCondition>& condition : conditions) {
      HRESULT hr = visit(*condition);
      // The first failing visit ends the walk, and its code goes back to the caller.
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT AddSubscription(IEventSubscriptionInternal*) override { return S_OK; }
  HRESULT RemoveSubscription(IEventSubscriptionInternal* subscription) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // The pointer is noted without a reference, since the subscription is on its way out. It is
      // good for comparing but not for calling.
      removed.push_back(subscription);
    }
    // Set after the lock is released and the entry is in place, so a thread woken by it finds the
    // subscription in removed.
    removedEvent.Set();
    return S_OK;
  }

  std::vector<ComPtr<EventCondition>> conditions;  // set before any refresh
  std::function<void()> onWalk;                    // runs as a walk begins
  std::vector<IEventSubscriptionInternal*> removed;
  CEvent removedEvent{true};

 private:
  // Const after construction, so both category lookups read it without the mutex.
  const std::vector<EventCategory> categories_ = ServerCategories();
  std::mutex mutex_;
};

// The owning event server: it has no area browser and notes the last delivery.
class FakeServer : public CUnknown, public IEventServerInternal, public IOPCEventServer {
 public:
  void SetLastUpdateTime(FILETIME time) override { lastUpdate = time; }
  IOPCEventServer* EventServer() override { return this; }

  HRESULT CreateAreaBrowser(REFIID, IUnknown** browser) override {
    // Counted before the refusal. The SetFilter test reads this number to tell whether a call got
    // past the argument checks.
    ++areaBrowserRequests;
    if (browser != nullptr) *browser = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetStatus(OPCEVENTSERVERSTATUS*) override { return E_NOTIMPL; }
  HRESULT CreateEventSubscription(BOOL, DWORD, DWORD, OPCHANDLE, REFIID, IUnknown**, DWORD*,
                                  DWORD*) override {
    return E_NOTIMPL;
  }
  HRESULT QueryAvailableFilters(DWORD*) override { return E_NOTIMPL; }
  HRESULT QueryEventCategories(DWORD, std::vector<DWORD>*, std::vector<std::string>*) override {
    return E_NOTIMPL;
  }
  HRESULT QueryConditionNames(DWORD, std::vector<std::string>*) override { return E_NOTIMPL; }
  HRESULT QuerySubConditionNames(const std::string&, std::vector<std::string>*) override { return E_NOTIMPL; }
  HRESULT QuerySourceConditions(const std::string&, std::vector<std::string>*) override { return E_NOTIMPL; }
  HRESULT QueryEventAttributes(DWORD, std::vector<DWORD>*, std::vector<std::string>*,
                               std::vector<VARTYPE>*) override {
    return E_NOTIMPL;
  }
  HRESULT TranslateToItemIDs(const std::string&, DWORD, const std::string&, const std::string&,
                             const std::vector<DWORD>&, std::vector<std::string>*, std::vector<std::string>*,
                             std::vector<CLSID>*) override {
    return E_NOTIMPL;
  }
  HRESULT GetConditionState(const std::string&, const std::string&, const std::vector<DWORD>&,
                            OPCCONDITIONSTATE*) override {
    return E_NOTIMPL;
  }
  HRESULT EnableConditionByArea(const std::vector<std::string>&) override { return E_NOTIMPL; }
  HRESULT EnableConditionBySource(const std::vector<std::string>&) override { return E_NOTIMPL; }
  HRESULT DisableConditionByArea(const std::vector<std::string>&) override { return E_NOTIMPL; }
  HRESULT DisableConditionBySource(const std::vector<std::string>&) override { return E_NOTIMPL; }
  HRESULT AckCondition(const std::string&, const std::string&, const std::vector<std::string>&,
                       const std::vector<std::string>&, const std::vector<FILETIME>&,
                       const std::vector<DWORD>&, std::vector<HRESULT>*) override {
    return E_NOTIMPL;
  }

  // Deliveries run on the scheduler's worker as well as on posting threads while the test reads
  // from its own thread, hence the atomics.
  std::atomic<FILETIME> lastUpdate{0};
  std::atomic<int> areaBrowserRequests{0};

 protected:
  void* GetInterface(REFIID iid) override {
    // The cast to the exact base matters because the result becomes a void*: with several bases
    // each interface sits at its own address, and a plain this would hand out the wrong one.
    if (iid == IID_IEventServerInternal) return static_cast<IEventServerInternal*>(this);
    if (iid == IID_IOPCEventServer) return static_cast<IOPCEventServer*>(this);
    return CUnknown::GetInterface(iid);
  }
};

// One OnEvent call as the sink saw it. The events are copied, so they can be checked long after
// the call has returned.
struct SinkCall {
  OPCHANDLE clientHandle;
  BOOL refresh;
  BOOL lastRefresh;
  std::vector<ONEVENTSTRUCT> events;

  // Reduces a batch to its source names in delivery order, which lets a test compare content and
  // order in a single expectation.
  std::vector<std::string> Sources() const {
    std::vector<std::string> sources;
    for (const ONEVENTSTRUCT& event : events) sources.push_back(event.szSource);
    return sources;
  }
};

// A client's sink: notes every call and answers result. onEvent, when set, runs first.
class RecordingSink : public CUnknown, public IOPCEventSink {
 public:
  HRESULT OnEvent(OPCHANDLE clientSubscription, BOOL refresh, BOOL lastRefresh,
                  const std::vector<ONEVENTSTRUCT>& events) override {
    // The hook runs outside the mutex, so a hook that blocks does not stop the test from reading
    // Calls or CallCount. The call is recorded after the hook returns, so a delivery still inside
    // the hook is not yet counted.
    if (onEvent) onEvent(events);
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(SinkCall{clientSubscription, refresh, lastRefresh, events});
    // Given back after the call has been recorded, so a sink set to fail still shows which batches
    // it was offered.
    return result;
  }
  // Returns a copy, which stays stable while a worker thread adds further calls.
  std::vector<SinkCall> Calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  std::size_t CallCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_.size();
  }
  // The count is a lower bound. A test that needs an exact number has to check it again once
  // nothing more can arrive.
  bool WaitForCalls(std::size_t count) {
    return WaitFor([&] { return CallCount() >= count; });
  }

  // This and onEvent are read without the mutex, so set them while no delivery can be under way.
  HRESULT result = S_OK;
  std::function<void(const std::vector<ONEVENTSTRUCT>&)> onEvent;

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCEventSink) return static_cast<IOPCEventSink*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  std::mutex mutex_;
  std::vector<SinkCall> calls_;
};

// An object that is no event sink.
class PlainObject : public CUnknown {};

class TestApplication : public CKoyoApplication {};

CAeEvent SimpleEvent(const std::string& source, DWORD severity = 500,
                     DWORD category = kCategorySystemMessage) {
  CAeEvent event;
  event.fields.szSource = source;
  event.fields.szMessage = "message of " + source;
  // The type stays simple whatever category is passed. A caller wanting a tracking event must set
  // dwEventType afterwards, as the filter test does.
  event.fields.dwEventType = OPC_SIMPLE_EVENT;
  event.fields.dwEventCategory = category;
  event.fields.dwSeverity = severity;
  return event;
}

// A limit event with every attribute of its category but DEADBAND.
CAeEvent LimitEvent(const std::string& source) {
  CAeEvent event;
  event.fields.szSource = source;
  event.fields.dwEventType = OPC_CONDITION_EVENT;
  event.fields.dwEventCategory = kCategoryLimit;
  event.fields.dwSeverity = 700;
  event.fields.szConditionName = kConditionLimitExceeded;
  event.fields.szSubconditionName = "HI_HI";
  // This value and the loop description below are what the attribute tests expect to find in the
  // delivered records.
  event.attributes[kAttributeCV] = MakeVariantR8(93.5);
  event.attributes[kAttributeLimitExceeded] = MakeVariantR8(90);
  event.attributes[kAttributeNextLimit] = MakeVariantR8(90);
  event.attributes[kAttributePreviousLimit] = MakeVariantR8(80);
  event.attributes[kAttributeLoopDescription] = MakeVariantBstr("Tank 1 level");
  event.attributes[kAttributeAckComment] = MakeVariantBstr("");
  return event;
}

// The states a condition can be in for a refresh.
enum class ConditionState { ActiveAcked, ActiveUnacked, InactiveUnacked, InactiveAcked };

// Takes a condition through the same calls an alarm source would make, so its state results from
// real transitions and is not set directly. The source name is what a refresh test later finds in
// the batches.
ComPtr<EventCondition> MakeCondition(const std::string& source, ConditionState state) {
  auto condition = MakeCom<EventCondition>(kConditionLimitExceeded, source, nullptr);
  const FILETIME now = FileTimeNow();
  EXPECT_EQ(condition->BeginUpdate(), S_OK);
  condition->SetCategory(kCategoryLimit);
  condition->SetAttribute(kAttributeCV, MakeVariantR8(85));
  // ActiveAcked counts as acknowledged because it needs no acknowledgement. The other three states
  // start out unacknowledged.
  condition->SetAckRequired(state != ConditionState::ActiveAcked);
  // All four states pass through active first; the two inactive ones are then taken back within
  // the same update.
  condition->SetActive("HI", now);
  if (state == ConditionState::InactiveUnacked || state == ConditionState::InactiveAcked)
    condition->SetInactive(now);
  EXPECT_EQ(condition->EndUpdate(), S_OK);
  if (state == ConditionState::InactiveAcked) {
    // InactiveAcked is the one state that gets there by a real Acknowledge call. Without it the
    // condition would still be unacknowledged, and a refresh would report it.
    EXPECT_EQ(condition->Acknowledge("operator", ""), S_OK);
  }
  return condition;
}

// The id of a counter by its name.
DWORD CounterId(const std::string& name) {
  for (DWORD id = 0; id <= counters::kLastArrayCounter; ++id)
    if (counters::CounterName(id) == name) return id;
  // An unknown name marks the test as failed but does not stop it. The caller goes on with id 0,
  // so a value compared afterwards belongs to another counter.
  ADD_FAILURE() << "no counter " << name;
  return 0;
}

// The defaults are relied on elsewhere: 1000 is also the default step of NextPeriodicFlush, and
// both values appear as the untouched state in the SetState tests.
struct Settings {
  BOOL active = TRUE;
  DWORD bufferTime = 1000;
  DWORD maxSize = 100;
};

// One subscription set up as the event server sets it up, on a scheduler whose clock the test
// moves, with one sink advised. The initial flush (due at once on activation) has run when a test
// starts, so records stay in the buffer until the test flushes or moves the clock.
class EventSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the first subscription exists, so TearDown can tell whether a test has leaked
    // one.
    startCount_ = ObjectCount(COPCEventSubscription::kObjectCounterName);
    application_ = MakeCom<TestApplication>();
    ASSERT_EQ(application_->Construct(), S_OK);
    // A single worker makes the flush and refresh tasks run one after the other. WorkerGate and
    // the refresh tests depend on that: while one task blocks, the next cannot start.
    ASSERT_EQ(COPCScheduler::CreateScheduler(1, scheduler_, clock_.Function()), S_OK);
    server_ = MakeCom<FakeServer>();
    Create(Settings{});
  }

  void TearDown() override {
    // The subscription goes before its scheduler, so that its tasks are ended while the scheduler
    // can still do so. The object count is compared last, when nothing should be left.
    ReleaseSubscription();
    COPCScheduler::DestroyScheduler(scheduler_);
    EXPECT_EQ(ObjectCount(COPCEventSubscription::kObjectCounterName), startCount_);
  }

  // Tests call this again to swap the fixture's subscription for one with other settings; sink_
  // and cookie_ are replaced along with it.
  void Create(const Settings& settings) {
    // The old subscription goes first, so its flush task cannot add a run between the count read
    // next and the wait further down.
    ReleaseSubscription();
    const DWORD runsBefore = scheduler_->GetCompletedCount();
    subscription_ = MakeCom<COPCEventSubscription>(&host_);
    subscription_->UseScheduler(scheduler_);
    ASSERT_EQ(subscription_->SetApplication(application_.Get()), S_OK);
    ASSERT_EQ(subscription_->SetServer(server_.Get()), S_OK);
    ASSERT_EQ(subscription_->SetBufferTime(settings.bufferTime), S_OK);
    ASSERT_EQ(subscription_->SetMaxSize(settings.maxSize), S_OK);
    ASSERT_EQ(subscription_->SetClientHandle(kClientHandle), S_OK);
    // Activation comes after the other settings because it starts the flush task, which needs the
    // scheduler and the buffer time in place.
    ASSERT_EQ(subscription_->SetActive(settings.active), S_OK);
    // An inactive subscription has no flush task, so waiting for its first run would end in a
    // timeout.
    if (settings.active) {
      ASSERT_TRUE(WaitForRuns(runsBefore + 1));
    }
    sink_ = MakeCom<RecordingSink>();
    cookie_ = Advise(sink_.Get());
  }

  // Harmless on empty pointers, as in the first Create. Letting the subscription go can block,
  // since its last release waits for a flush under way.
  void ReleaseSubscription() {
    sink_ = nullptr;
    subscription_ = nullptr;
  }

  // Adds no reference, so the pointer is good only while subscription_ holds the object.
  IOPCEventSubscriptionMgt* Mgt() { return static_cast<IOPCEventSubscriptionMgt*>(subscription_.Get()); }

  ComPtr<IConnectionPoint> Point() {
    IUnknown* raw = nullptr;
    EXPECT_EQ(subscription_->FindConnectionPoint(IID_IOPCEventSink, &raw), S_OK);
    // FindConnectionPoint hands over a reference with the raw pointer. Adopt takes that one over
    // without adding another, which would leak the point.
    ComPtr<IUnknown> point = ComPtr<IUnknown>::Adopt(raw);
    ComPtr<IConnectionPoint> typed;
    QueryInterfaceAs(point.Get(), IID_IConnectionPoint, typed);
    return typed;
  }

  DWORD Advise(IUnknown* sink) {
    // Real cookies begin at 1, so a 0 returned from here means that no connection was made.
    DWORD cookie = 0;
    EXPECT_EQ(Point()->Advise(sink, &cookie), S_OK);
    return cookie;
  }

  // The count covers every task of the scheduler, not just the flush. Tests that use it must know
  // that no other task is due.
  bool WaitForRuns(DWORD completed) {
    return WaitFor([&] { return scheduler_->GetCompletedCount() >= completed; });
  }

  // Moves the clock one buffer time on and waits for the flush task's run.
  bool NextPeriodicFlush(DWORD bufferTime = 1000) {
    // Read before the clock moves. Read afterwards, it could already include the run being waited
    // for, and the wait would then ask for one more than will come.
    const DWORD runsBefore = scheduler_->GetCompletedCount();
    clock_.Advance(bufferTime * kMs);
    return WaitForRuns(runsBefore + 1);
  }

  DWORD Counter(const std::string& name) {
    DWORD value = 0;
    EXPECT_EQ(application_->ReadCounter(CounterId(name), &value), S_OK);
    return value;
  }

  // Waits for the refresh under way to end: a new request is refused until then.
  void WaitForRefreshToEnd(DWORD cookie) {
    // The request that is finally accepted is itself a new refresh. Pass a connected cookie to
    // have it delivered, or one of no connection to keep the sink's calls unchanged. The polling
    // also raises the Refresh counter by an unpredictable amount.
    ASSERT_TRUE(WaitFor([&] { return Mgt()->Refresh(cookie) != OPC_E_BUSY; }));
  }

  long startCount_ = 0;
  // Members are destroyed in reverse order: the clock outlives the scheduler that reads it, and
  // host_ outlives the subscription that was given its address.
  ManualClock clock_;
  ComPtr<TestApplication> application_;
  ComPtr<COPCScheduler> scheduler_;
  FakeHost host_;
  ComPtr<FakeServer> server_;
  ComPtr<COPCEventSubscription> subscription_;
  ComPtr<RecordingSink> sink_;
  DWORD cookie_ = 0;
};

// Holds the scheduler's only worker until opened, so that a refresh cannot start meanwhile. The
// held task owns the gate's events, so they outlive its run whenever the gate itself goes.
class WorkerGate {
 public:
  explicit WorkerGate(COPCScheduler& scheduler) : state_(MakeCom<State>()) {
    DWORD handle = 0;
    // The state is passed twice, once as the context for Hold and once as the object the scheduler
    // keeps alive for the task.
    EXPECT_TRUE(scheduler.ScheduleTask(&WorkerGate::Hold, state_.Get(), 0, 0, &handle, state_.Get()));
    // Returns once the worker is inside Hold. From then on, whatever is scheduled waits behind it
    // until the gate opens.
    EXPECT_TRUE(state_->entered.Wait(30000));
  }
  // Opens the gate without waiting for Hold to return. The worker may still be using the events at
  // that moment, which is why they live in State and not in the gate.
  ~WorkerGate() { state_->open.Set(); }

 private:
  struct State : CUnknown {
    CEvent entered{true};
    CEvent open{true};
  };
  static void Hold(void* context) {
    auto* state = static_cast<State*>(context);
    state->entered.Set();
    state->open.Wait();
  }
  ComPtr<State> state_;
};

}  // namespace

// ---- state and its revisions ----

TEST_F(EventSubscriptionTest, SetStateRevisesBufferTimeAndMaxSizeAndSaysSo) {
  struct Case {
    const char* what;
    const DWORD* bufferTime;
    const DWORD* maxSize;
    DWORD revisedBufferTime;
    DWORD revisedMaxSize;
    HRESULT expected;
  };
  const DWORD zero = 0, fortyNine = 49, fifty = 50, tenMinutes = 600000, one = 1, limit = 10000,
              twenty = 20000;
  // The rows build on each other, and a null pointer keeps what the row before left. The 600000
  // set by the long buffer time is still reported by the four max size rows. A buffer time under
  // 50 becomes 50, while a max size of 0 or above 10000 becomes 10000.
  const Case cases[] = {
      {"buffer time 0", &zero, nullptr, 50, 100, OPC_S_INVALIDBUFFERTIME},
      {"buffer time below the least", &fortyNine, nullptr, 50, 100, OPC_S_INVALIDBUFFERTIME},
      {"the least buffer time", &fifty, nullptr, 50, 100, S_OK},
      {"a long buffer time", &tenMinutes, nullptr, 600000, 100, S_OK},
      {"max size 0", nullptr, &zero, 600000, 10000, OPC_S_INVALIDMAXSIZE},
      {"max size above the limit", nullptr, &twenty, 600000, 10000, OPC_S_INVALIDMAXSIZE},
      {"max size 1", nullptr, &one, 600000, 1, S_OK},
      {"max size at the limit", nullptr, &limit, 600000, 10000, S_OK},
      {"both revised: the max size wins", &zero, &zero, 50, 10000, OPC_S_INVALIDMAXSIZE},
      {"buffer time revised, max size kept", &fortyNine, &one, 50, 1, OPC_S_INVALIDBUFFERTIME},
      {"neither given", nullptr, nullptr, 50, 1, S_OK},
  };
  const DWORD startBufferTime = 1000;
  ASSERT_EQ(subscription_->SetBufferTime(startBufferTime), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No row expects 0, so an output that SetState failed to write cannot pass by chance.
    DWORD revisedBufferTime = 0, revisedMaxSize = 0;
    EXPECT_EQ(
        Mgt()->SetState(nullptr, c.bufferTime, c.maxSize, kClientHandle, &revisedBufferTime, &revisedMaxSize),
        c.expected);
    EXPECT_EQ(revisedBufferTime, c.revisedBufferTime);
    EXPECT_EQ(revisedMaxSize, c.revisedMaxSize);
    DWORD stored = 0;
    // Reads the setting back through the private interface, to show that the value reported is
    // also the value kept.
    subscription_->GetMaxSize(&stored);
    EXPECT_EQ(stored, c.revisedMaxSize);
    subscription_->GetBufferTime(&stored);
    EXPECT_EQ(stored, c.revisedBufferTime);
  }
}

TEST_F(EventSubscriptionTest, SetStateWithoutRevisedPointersChangesNothing) {
  const BOOL inactive = FALSE;
  const DWORD bufferTime = 500, maxSize = 7;
  DWORD revised = 0;
  // Either missing pointer must be refused before anything is applied. Every other argument here
  // differs from the current state, so a partial change would show in the checks below.
  EXPECT_EQ(Mgt()->SetState(&inactive, &bufferTime, &maxSize, 99, nullptr, &revised), E_INVALIDARG);
  EXPECT_EQ(Mgt()->SetState(&inactive, &bufferTime, &maxSize, 99, &revised, nullptr), E_INVALIDARG);
  BOOL active = FALSE;
  DWORD value = 0;
  OPCHANDLE handle = 0;
  subscription_->GetActive(&active);
  EXPECT_TRUE(active);
  subscription_->GetBufferTime(&value);
  EXPECT_EQ(value, 1000u);
  subscription_->GetMaxSize(&value);
  EXPECT_EQ(value, 100u);
  subscription_->GetClientHandle(&handle);
  EXPECT_EQ(handle, kClientHandle);
}

TEST_F(EventSubscriptionTest, ANewClientHandleComesBackInTheNextBatch) {
  DWORD revisedBufferTime = 0, revisedMaxSize = 0;
  // The client handle is passed by value and has no form for leaving it alone, so each SetState
  // call sets it. That is why the other tests pass kClientHandle again.
  ASSERT_EQ(Mgt()->SetState(nullptr, nullptr, nullptr, 77, &revisedBufferTime, &revisedMaxSize), S_OK);
  ASSERT_EQ(subscription_->PostEvent(SimpleEvent("a")), S_OK);
  // Flush delivers on the calling thread, so the sink can be checked straight away without a wait.
  ASSERT_EQ(subscription_->Flush(), S_OK);
  ASSERT_EQ(sink_->CallCount(), 1u);
  EXPECT_EQ(sink_->Calls()[0].clientHandle, 77u);
}

// ---- the buffer and its batches ----

TEST_F(EventSubscriptionTest, AFullBufferGoesOutAtOnceAndTheRestAtTheNextFlush) {
  // With a max size of 3, the fourth event is the one that finds no room.
  Create(Settings{TRUE, 1000, 3});
  for (const char* source : {"e1", "e2", "e3", "e4"})
    ASSERT_EQ(subscription_->PostEvent(SimpleEvent(source)), S_OK);
  // The fourth event found the buffer full: the first three went out on the posting thread.
  std::vector<SinkCall> calls = sink_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Sources(), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(calls[0].clientHandle, kClientHandle);
  EXPECT_FALSE(calls[0].refresh);
  EXPECT_FALSE(calls[0].lastRefresh);
  EXPECT_NE(server_->lastUpdate.load(), 0u);

  // The clock stands still until moved, so the remaining e4 has been sitting in the buffer up to
  // here.
  ASSERT_TRUE(NextPeriodicFlush());
  calls = sink_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Sources(), (std::vector<std::string>{"e4"}));
  // Two batches to one sink make two calls. The counter counts calls, not events.
  EXPECT_EQ(Counter("OPCEventSubscription_IOPCEventSink_OnEvent"), 2u);

  // An empty buffer sends nothing: no empty batch, no keep-alive.
  ASSERT_TRUE(NextPeriodicFlush());
  EXPECT_EQ(sink_->CallCount(), 2u);
}

TEST_F(EventSubscriptionTest, ShrinkingTheMaxSizeBelowTheBufferedCountDeliversTheBufferFirst) {
  // Three events are far below the fixture's limit of 100, so nothing has gone out yet.
  for (const char* source : {"e1", "e2", "e3"})
    ASSERT_EQ(subscription_->PostEvent(SimpleEvent(source)), S_OK);
  const DWORD two = 2;
  DWORD revisedBufferTime = 0, revisedMaxSize = 0;
  ASSERT_EQ(Mgt()->SetState(nullptr, nullptr, &two, kClientHandle, &revisedBufferTime, &revisedMaxSize),
            S_OK);
  // The batch went out within SetState, on this thread. It holds three records although the new
  // limit is 2, because it was filled under the old one.
  ASSERT_EQ(sink_->CallCount(), 1u);
  EXPECT_EQ(sink_->Calls()[0].Sources(), (std::vector<std::string>{"e1", "e2", "e3"}));
  // From now on two records make a full buffer.
  for (const char* source : {"e4", "e5", "e6"})
    ASSERT_EQ(subscription_->PostEvent(SimpleEvent(source)), S_OK);
  // e4 and e5 fill the buffer; e6 finds it full, sends them off and stays behind itself.
  ASSERT_EQ(sink_->CallCount(), 2u);
  EXPECT_EQ(sink_->Calls()[1].Sources(), (std::vector<std::string>{"e4", "e5"}));
}

TEST_F(EventSubscriptionTest, AnInactiveSubscriptionIgnoresEventsAndKeepsItsBufferForReactivation) {
  ASSERT_EQ(subscription_->PostEvent(SimpleEvent("before 1")), S_OK);
  ASSERT_EQ(subscription_->PostEvent(SimpleEvent("before 2")), S_OK);
  const BOOL inactive = FALSE, active = TRUE;
  DWORD revisedBufferTime = 0, revisedMaxSize = 0;
  ASSERT_EQ(Mgt()->SetState(&inactive, nullptr, nullptr, kClientHandle, &revisedBufferTime, &revisedMaxSize),
            S_OK);
  EXPECT_EQ(scheduler_->GetScheduledCount(), 0u);  // no flush task while inactive
  // S_FALSE is a success code: the event is dropped by design, so a poster that tests for failure
  // does not see an error.
  EXPECT_EQ(subscription_->PostEvent(SimpleEvent("while inactive")), S_FALSE);
  // Five buffer times go by. With nothing scheduled there is no run to wait for, and the sink can
  // be checked at once.
  clock_.Advance(5000 * kMs);
  EXPECT_EQ(sink_->CallCount(), 0u);

  // Reactivation starts the flush task with a run at once, which sends what was kept.
  ASSERT_EQ(Mgt()->SetState(&active, nullptr, nullptr, kClientHandle, &revisedBufferTime, &revisedMaxSize),
            S_OK);
  // The clock is not moved here. The first run is due immediately but happens on the worker, so
  // the test has to wait for it.
  ASSERT_TRUE(sink_->WaitForCalls(1));
  EXPECT_EQ(sink_->Calls()[0].Sources(), (std::vector<std::string>{"before 1", "before 2"}));
}

TEST_F(EventSubscriptionTest, AFailingSinkDoesNotStopTheOthersAndIsOfferedTheNextBatch) {
  auto failing = MakeCom<RecordingSink>();
  failing->result = E_FAIL;
  auto third = MakeCom<RecordingSink>();
  // Slots: the fixture's sink 1, the failing one 2, the third 3.
  EXPECT_EQ(Advise(failing.Get()), 2u);
  EXPECT_EQ(Advise(third.Get()), 3u);
  ASSERT_EQ(subscription_->PostEvent(SimpleEvent("a")), S_OK);
  // S_FALSE reports that at least one sink failed. The batch is not sent again: below, the failing
  // sink has seen "a" once and then "b", like the others.
  EXPECT_EQ(subscription_->Flush(), S_FALSE);
  ASSERT_EQ(subscription_->PostEvent(SimpleEvent("b")), S_OK);
  EXPECT_EQ(subscription_->Flush(), S_FALSE);
  for (RecordingSink* sink : {sink_.Get(), failing.Get(), third.Get()}) {
    std::vector<SinkCall> calls = sink->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Sources(), std::vector<std::string>{"a"});
    EXPECT_EQ(calls[1].Sources(), std::vector<std::string>{"b"});
  }
  // Two batches offered to three sinks make six calls; the failed ones count too.
  EXPECT_EQ(Counter("OPCEventSubscription_IOPCEventSink_OnEvent"), 6u);
}

// Full-buffer flushes on posting threads race the periodic flush; every sink must still see each
// poster's events in the order they were posted, none lost, none twice.
TEST(EventSubscriptionOrderTest, BatchesReachTheSinkInTheOrderTheyWereTaken) {
  constexpr int kPosters = 2;
  constexpr int kEventsPerPoster = 3000;
  // A small buffer makes the posters fill it constantly. 6000 events in batches of at most 7 take
  // at least 858 deliveries, which gives a possible race many chances to show.
  constexpr DWORD kMaxSize = 7;
  ComPtr<COPCScheduler> scheduler;
  // No clock function is passed, so this scheduler is not driven by the test. Two workers let the
  // flush run beside the posters.
  ASSERT_EQ(COPCScheduler::CreateScheduler(2, scheduler), S_OK);
  FakeHost host;
  auto application = MakeCom<TestApplication>();
  ASSERT_EQ(application->Construct(), S_OK);
  {
    // The inner block ends the subscription and its tasks before the scheduler is destroyed.
    auto subscription = MakeCom<COPCEventSubscription>(&host);
    subscription->UseScheduler(scheduler);
    ASSERT_EQ(subscription->SetApplication(application.Get()), S_OK);
    ASSERT_EQ(subscription->SetBufferTime(50), S_OK);
    ASSERT_EQ(subscription->SetMaxSize(kMaxSize), S_OK);
    auto sink = MakeCom<RecordingSink>();
    std::mutex seenMutex;
    std::map<std::string, int> next;  // per poster, the number expected next
    std::atomic<int> received{0};
    std::atomic<int> disorders{0};
    std::atomic<int> oversized{0};
    sink->onEvent = [&](const std::vector<ONEVENTSTRUCT>& events) {
      // A sink that takes a moment widens the window in which two deliveries could overtake.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // A batch larger than the limit would mean that events were added to a buffer that was
      // already full.
      if (events.size() > kMaxSize) ++oversized;
      // If two deliveries did overlap, they would reach this map from two threads. The lock keeps
      // the bookkeeping correct so that the fault is counted instead of corrupting it.
      std::lock_guard<std::mutex> guard(seenMutex);
      for (const ONEVENTSTRUCT& event : events) {
        // A poster not seen before starts at 0, so its first event must carry 1.
        int& expected = next[event.szSource];
        // After 5 the sink must see 6. A 7 means one was lost or overtaken, and a second 5 means a
        // duplicate; both count here. Continuing from the number actually seen keeps one gap from
        // marking everything after it.
        if (static_cast<int>(event.dwCookie) != expected + 1) ++disorders;
        expected = static_cast<int>(event.dwCookie);
        ++received;
      }
    };
    IUnknown* rawPoint = nullptr;
    ASSERT_EQ(subscription->FindConnectionPoint(IID_IOPCEventSink, &rawPoint), S_OK);
    ComPtr<IUnknown> point = ComPtr<IUnknown>::Adopt(rawPoint);
    ComPtr<IConnectionPoint> connectionPoint;
    ASSERT_EQ(QueryInterfaceAs(point.Get(), IID_IConnectionPoint, connectionPoint), S_OK);
    DWORD cookie = 0;
    // Connected before activation, so no batch can go out while there is no sink.
    ASSERT_EQ(connectionPoint->Advise(sink.Get(), &cookie), S_OK);
    ASSERT_EQ(subscription->SetActive(TRUE), S_OK);

    std::vector<std::thread> posters;
    for (int poster = 0; poster < kPosters; ++poster) {
      posters.emplace_back([&, poster] {
        const std::string source = "poster " + std::to_string(poster);
        for (int i = 1; i <= kEventsPerPoster; ++i) {
          CAeEvent event = SimpleEvent(source);
          event.fields.dwCookie = static_cast<DWORD>(i);  // the sequence number
          EXPECT_EQ(subscription->PostEvent(event), S_OK);
        }
      });
    }
    // Once the posters are done, the last events may still sit in a buffer that is not full. The
    // periodic flush has to bring them, hence the wait for the total.
    for (std::thread& poster : posters) poster.join();
    EXPECT_TRUE(
        WaitFor([&] { return received.load() == kPosters * kEventsPerPoster; }, std::chrono::seconds(60)))
        << received.load();
    EXPECT_EQ(disorders.load(), 0);
    EXPECT_EQ(oversized.load(), 0);
  }
  COPCScheduler::DestroyScheduler(scheduler);
}

// ---- filter and returned attributes ----

TEST_F(EventSubscriptionTest, SetFilterChecksItsArgumentsAndThenAnswersNotImplemented) {
  struct Case {
    const char* what;
    DWORD eventType;
    std::vector<DWORD> categories;
    DWORD low;
    DWORD high;
    std::vector<std::string> areas;
    HRESULT expected;
  };
  const Case cases[] = {
      {"no event type", 0, {}, 1, 1000, {}, E_INVALIDARG},
      {"an unknown event type bit", OPC_SIMPLE_EVENT | 0x8, {}, 1, 1000, {}, E_INVALIDARG},
      {"high severity above 1000", OPC_ALL_EVENTS, {}, 1, 1001, {}, E_INVALIDARG},
      {"low severity 0", OPC_ALL_EVENTS, {}, 0, 1000, {}, E_INVALIDARG},
      {"low above high", OPC_ALL_EVENTS, {}, 600, 500, {}, E_INVALIDARG},
      {"an unknown category", OPC_ALL_EVENTS, {kCategoryLimit, kUnknownCategory}, 1, 1000, {}, E_INVALIDARG},
      {"everything", OPC_ALL_EVENTS, {}, 1, 1000, {}, E_NOTIMPL},
      {"simple events of one category", OPC_SIMPLE_EVENT, {kCategorySystemMessage}, 1, 1, {}, E_NOTIMPL},
      {"with an area", OPC_CONDITION_EVENT, {}, 500, 1000, {"Line1"}, E_NOTIMPL},
  };
  // Expected to rise by one for each row that ends in E_NOTIMPL and to stand still for the others.
  int browserRequests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Mgt()->SetFilter(c.eventType, c.categories, c.low, c.high, c.areas, {}), c.expected);
    // Only arguments that pass every check reach the question for an area browser.
    if (c.expected == E_NOTIMPL) ++browserRequests;
    EXPECT_EQ(server_->areaBrowserRequests.load(), browserRequests);
  }
  // Refused calls are counted as well, so the number equals that of all the rows.
  EXPECT_EQ(Counter("OPCEventSubscription_IOPCEventSubscriptionMgt_SetFilter"), std::size(cases));

  // None of those filters was kept: events of every type, category and severity still arrive.
  CAeEvent tracking = SimpleEvent("tracking", 1000, kCategoryOperatorProcessChange);
  tracking.fields.dwEventType = OPC_TRACKING_EVENT;
  for (const CAeEvent& event : {SimpleEvent("simple", 1), tracking, LimitEvent("condition")})
    ASSERT_EQ(subscription_->PostEvent(event), S_OK);
  // Only a severity beyond the range of the standard is refused.
  EXPECT_EQ(subscription_->PostEvent(SimpleEvent("too severe", 1001)), S_FALSE);
  ASSERT_EQ(subscription_->Flush(), S_OK);
  ASSERT_EQ(sink_->CallCount(), 1u);
  EXPECT_EQ(sink_->Calls()[0].Sources(), (std::vector<std::string>{"simple", "tracking", "condition"}));
}

TEST_F(EventSubscriptionTest, ReturnedAttributesAreTheChosenOnesInTheChosenOrder) {
  struct Step {
    const char* what;
    DWORD category;  // 0: no selection, only the check of what a limit event carries
    std::vector<DWORD> ids;
    HRESULT expected;
    std::vector<VARIANT> limitAttributes;  // what a limit event carries afterwards
  };
  // A VARIANT left at its default stands for an attribute that was chosen but that the event does
  // not carry. It keeps its place in the list, so positions still match the selection.
  const VARIANT cv = MakeVariantR8(93.5), loop = MakeVariantBstr("Tank 1 level"), none;
  const Step steps[] = {
      {"by default none", 0, {}, S_OK, {}},
      {"CV and LOOP DESC", kCategoryLimit, {kAttributeCV, kAttributeLoopDescription}, S_OK, {cv, loop}},
      {"an unknown category", kUnknownCategory, {kAttributeCV}, E_INVALIDARG, {cv, loop}},
      {"an attribute of another category", kCategoryLimit, {kAttributeNormalState}, E_INVALIDARG, {cv, loop}},
      {"one unknown id among good ones",
       kCategoryLimit,
       {kAttributeCV, 0xEA0000FF},
       E_INVALIDARG,
       {cv, loop}},
      {"the other order, with one the event lacks",
       kCategoryLimit,
       {kAttributeLoopDescription, kAttributeDeadband, kAttributeCV},
       S_OK,
       {loop, none, cv}},
      {"an empty list selects none", kCategoryLimit, {}, S_OK, {}},
  };
  // Each step starts from the choice the last successful one left. The three refused steps
  // therefore still expect CV and LOOP DESC, which shows that a refused list changes nothing, not
  // even for its valid ids.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.category != 0) {
      EXPECT_EQ(Mgt()->SelectReturnedAttributes(step.category, step.ids), step.expected);
    }
    // One sink collects the calls of all steps, so each step is checked against the count before
    // it.
    const std::size_t callsBefore = sink_->CallCount();
    ASSERT_EQ(subscription_->PostEvent(LimitEvent("limit")), S_OK);
    ASSERT_EQ(subscription_->Flush(), S_OK);
    ASSERT_EQ(sink_->CallCount(), callsBefore + 1);
    const std::vector<VARIANT> carried = sink_->Calls().back().events.at(0).eventAttributes;
    // Stops the test on a different length, since the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(carried.size(), step.limitAttributes.size());
    for (std::size_t i = 0; i < carried.size(); ++i)
      EXPECT_TRUE(VariantEqual(carried[i], step.limitAttributes[i])) << i;
  }

  // The choice is per category: a simple event carries none.
  ASSERT_EQ(Mgt()->SelectReturnedAttributes(kCategoryLimit, {kAttributeCV}), S_OK);
  CAeEvent message = SimpleEvent("message");
  // The event does carry an attribute of its own category, so the empty result comes from the
  // missing choice and not from a lack of data.
  message.attributes[kAttributeAckComment] = MakeVariantBstr("x");
  ASSERT_EQ(subscription_->PostEvent(message), S_OK);
  ASSERT_EQ(subscription_->Flush(), S_OK);
  EXPECT_TRUE(sink_->Calls().back().events.at(0).eventAttributes.empty());
}

// The choice is changed on client threads while events are turned into records on others.
TEST_F(EventSubscriptionTest, ChoosingAttributesWhileEventsArriveGivesEveryRecordOneWholeChoice) {
  // The two choices have lengths 1 and 3 and both begin with CV. A record made from one whole
  // choice thus has one or three values with 93.5 first; a length of 0 or 2 gives a torn one away.
  const std::vector<DWORD> shortChoice = {kAttributeCV};
  const std::vector<DWORD> longChoice = {kAttributeCV, kAttributeLoopDescription, kAttributeNextLimit};
  std::atomic<int> records{0}, torn{0};
  sink_->onEvent = [&](const std::vector<ONEVENTSTRUCT>& events) {
    for (const ONEVENTSTRUCT& event : events) {
      ++records;
      const std::size_t n = event.eventAttributes.size();
      // The length is tested first, so an empty list is counted as torn without its first element
      // being read.
      if ((n != shortChoice.size() && n != longChoice.size()) ||
          !VariantEqual(event.eventAttributes[0], MakeVariantR8(93.5))) {
        ++torn;
      }
    }
  };
  // Made before the first event. With no choice in place, an early record would carry no
  // attributes and be counted as torn.
  ASSERT_EQ(Mgt()->SelectReturnedAttributes(kCategoryLimit, shortChoice), S_OK);
  constexpr int kEvents = 2000;
  std::thread chooser([&] {
    for (int i = 0; i < kEvents; ++i)
      EXPECT_EQ(Mgt()->SelectReturnedAttributes(kCategoryLimit, i % 2 == 0 ? longChoice : shortChoice), S_OK);
  });
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(subscription_->PostEvent(LimitEvent("limit")), S_OK);
  chooser.join();
  // The clock stands still, so only full buffers have gone out: 2000 events at 100 per batch leave
  // the last 100 here, after 19 batches sent from PostEvent.
  ASSERT_EQ(subscription_->Flush(), S_OK);
  EXPECT_EQ(records.load(), kEvents);
  EXPECT_EQ(torn.load(), 0);
}

// ---- refresh ----

TEST_F(EventSubscriptionTest, RefreshSendsActiveOrUnacknowledgedConditionsInBatchesToTheAskingSinkOnly) {
  struct Case {
    const char* what;
    std::vector<ConditionState> states;
    DWORD maxSize;
    std::vector<std::vector<std::string>> batches;  // sources per batch; the last one has lastRefresh
  };
  using S = ConditionState;
  // A full batch goes out before it is known whether more will follow. Two conditions with a max
  // size of 2 therefore give {c0, c1} and then an empty batch that carries lastRefresh. With
  // nothing to report, that empty closing batch is the only one.
  const Case cases[] = {
      {"nothing active or unacknowledged", {S::InactiveAcked}, 10, {{}}},
      {"no conditions at all", {}, 10, {{}}},
      {"three of four, two at a time",
       {S::ActiveAcked, S::InactiveAcked, S::ActiveUnacked, S::InactiveUnacked},
       2,
       {{"c0", "c2"}, {"c3"}}},
      {"exactly one batch full", {S::ActiveUnacked, S::InactiveUnacked}, 2, {{"c0", "c1"}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new subscription per row sets the batch size and starts with a sink that has no calls.
    Create(Settings{TRUE, 1000, c.maxSize});
    auto other = MakeCom<RecordingSink>();
    Advise(other.Get());
    host_.conditions.clear();
    for (std::size_t i = 0; i < c.states.size(); ++i)
      host_.conditions.push_back(MakeCondition("c" + std::to_string(i), c.states[i]));
    ASSERT_EQ(Mgt()->SelectReturnedAttributes(kCategoryLimit, {kAttributeCV}), S_OK);

    ASSERT_EQ(Mgt()->Refresh(cookie_), S_OK);
    // Waiting for the expected number is not enough, as a surplus batch could still follow. The
    // exact count is checked after the refresh has ended.
    ASSERT_TRUE(sink_->WaitForCalls(c.batches.size()));
    WaitForRefreshToEnd(cookie_ + 1000);  // a cookie of no connection: nothing more arrives
    const std::vector<SinkCall> calls = sink_->Calls();
    ASSERT_EQ(calls.size(), c.batches.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_TRUE(calls[i].refresh);
      // The mark must be on the closing batch alone, because it is how the client learns that the
      // refresh is complete.
      EXPECT_EQ(calls[i].lastRefresh, i + 1 == calls.size() ? TRUE : FALSE);
      EXPECT_EQ(calls[i].clientHandle, kClientHandle);
      EXPECT_EQ(calls[i].Sources(), c.batches[i]);
      for (const ONEVENTSTRUCT& event : calls[i].events) {
        ASSERT_EQ(event.eventAttributes.size(), 1u);
        // 85 is the CV that MakeCondition sets. Refreshed records follow the same attribute choice
        // as ordinary events.
        EXPECT_TRUE(VariantEqual(event.eventAttributes[0], MakeVariantR8(85)));
      }
    }
    EXPECT_EQ(other->CallCount(), 0u);
  }
}

TEST_F(EventSubscriptionTest, ARefreshForACookieOfNoConnectionDeliversNothing) {
  ASSERT_EQ(Mgt()->Refresh(cookie_ + 41), S_OK);
  // The next refresh is accepted once the first has ended; only it reaches the sink.
  WaitForRefreshToEnd(cookie_);
  ASSERT_TRUE(sink_->WaitForCalls(1));
  // A third refresh, for no connection, is accepted once the second has ended. After that the
  // number of calls is final.
  WaitForRefreshToEnd(cookie_ + 41);
  const std::vector<SinkCall> calls = sink_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].refresh);
  EXPECT_TRUE(calls[0].lastRefresh);
}

TEST_F(EventSubscriptionTest, ARefreshThatHasNotRunMakesRefreshAndSetFilterBusy) {
  {
    WorkerGate gate(*scheduler_);
    // Accepted although the worker is held: Refresh just schedules the work, and the busy state
    // begins with the request, not with its run.
    ASSERT_EQ(Mgt()->Refresh(cookie_), S_OK);
    EXPECT_EQ(Mgt()->Refresh(cookie_), OPC_E_BUSY);
    EXPECT_EQ(Mgt()->SetFilter(OPC_ALL_EVENTS, {}, 1, 1000, {}, {}), OPC_E_BUSY);
    // Buffered events keep flowing meanwhile.
    ASSERT_EQ(subscription_->PostEvent(SimpleEvent("meanwhile")), S_OK);
    // Runs on the test's thread, so the held worker does not matter.
    ASSERT_EQ(subscription_->Flush(), S_OK);
    ASSERT_EQ(sink_->CallCount(), 1u);
    EXPECT_FALSE(sink_->Calls()[0].refresh);
  }
  // Leaving the block has opened the gate, so the waiting refresh can now run.
  ASSERT_TRUE(sink_->WaitForCalls(2));
  EXPECT_TRUE(sink_->Calls()[1].lastRefresh);
  // SetFilter is polled here and not Refresh, because more Refresh calls would spoil the counter
  // checked next. That counter is 2: one request accepted and one refused.
  ASSERT_TRUE(WaitFor([&] { return Mgt()->SetFilter(OPC_ALL_EVENTS, {}, 1, 1000, {}, {}) == E_NOTIMPL; }));
  EXPECT_EQ(Counter("OPCEventSubscription_IOPCEventSubscriptionMgt_Refresh"), 2u);
}

TEST_F(EventSubscriptionTest, DeactivationFreesARefreshThatHasNotStarted) {
  // Held until the test ends, so neither refresh runs before then. The gate goes out of scope
  // ahead of TearDown, which frees the worker before the scheduler is destroyed.
  WorkerGate gate(*scheduler_);
  ASSERT_EQ(Mgt()->Refresh(cookie_), S_OK);
  ASSERT_EQ(subscription_->SetActive(FALSE), S_OK);
  // The worker has not moved, so this can succeed only because deactivation withdrew the first
  // request. The call after it shows that the new request is tracked as usual.
  EXPECT_EQ(Mgt()->Refresh(cookie_), S_OK);
  EXPECT_EQ(Mgt()->Refresh(cookie_), OPC_E_BUSY);
}

// A refresh cancelled by deactivation while it ran still completes; when it ends it must not free
// the refresh requested after it, which has yet to run.
TEST_F(EventSubscriptionTest, ARefreshEndingAfterItsCancellationLeavesTheNextOneBusy) {
  CEvent firstWalking{true}, firstGo{true}, secondWalking{true}, secondGo{true};
  std::atomic<int> walks{0};
  host_.onWalk = [&] {
    // The first refresh and the later one block on separate events, so the test can let the first
    // finish while it holds the second.
    if (++walks == 1) {
      firstWalking.Set();
      firstGo.Wait();
    } else {
      secondWalking.Set();
      secondGo.Wait();
    }
  };
  ASSERT_EQ(Mgt()->Refresh(cookie_), S_OK);
  // Makes sure the refresh is already running and not just queued. Cancelling a queued one is the
  // case of the test before.
  ASSERT_TRUE(firstWalking.Wait(30000));
  ASSERT_EQ(subscription_->SetActive(FALSE), S_OK);  // the running refresh is let go
  ASSERT_EQ(Mgt()->Refresh(cookie_), S_OK);          // waits for the only worker
  firstGo.Set();
  ASSERT_TRUE(secondWalking.Wait(30000));  // the first has ended, the second is under way
  // If the end of the first refresh had cleared the busy mark, this request would have been
  // accepted.
  EXPECT_EQ(Mgt()->Refresh(cookie_), OPC_E_BUSY);
  secondGo.Set();
  // The host has no conditions, so each refresh sends exactly one empty closing batch, the
  // cancelled one included.
  ASSERT_TRUE(sink_->WaitForCalls(2));
  // Inactive, the subscription has no flush task: an idle scheduler means the refresh has ended.
  ASSERT_TRUE(
      WaitFor([&] { return scheduler_->GetRunningCount() == 0 && scheduler_->GetScheduledCount() == 0; }));
  const std::vector<SinkCall> calls = sink_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].lastRefresh);
  EXPECT_TRUE(calls[1].lastRefresh);
  // The hook refers to local variables of this test, so it is taken away before they are gone.
  host_.onWalk = nullptr;
}

// ---- the connection point ----

TEST_F(EventSubscriptionTest, ConnectionCookiesAreSlotNumbersAndSinksAreCalledInSlotOrder) {
  ComPtr<IConnectionPoint> point = Point();
  IID iid{};
  ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IOPCEventSink);

  std::vector<std::string> order;
  std::mutex orderMutex;
  // Makes a sink that adds its name to order on each call. The name is captured by value because
  // the sink outlives the parameter.
  auto named = [&](const std::string& name) {
    auto sink = MakeCom<RecordingSink>();
    sink->onEvent = [&, name](const std::vector<ONEVENTSTRUCT>&) {
      std::lock_guard<std::mutex> guard(orderMutex);
      order.push_back(name);
    };
    return sink;
  };
  auto b = named("b"), c = named("c"), d = named("d");
  EXPECT_EQ(cookie_, 1u);
  EXPECT_EQ(Advise(b.Get()), 2u);
  EXPECT_EQ(Advise(c.Get()), 3u);
  EXPECT_EQ(point->Unadvise(2), S_OK);
  // A second Unadvise of the same cookie finds the slot empty. Cookie 0 is refused too, as slots
  // are numbered from 1.
  EXPECT_EQ(point->Unadvise(2), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(0), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(Advise(d.Get()), 2u);  // the free slot is given again

  auto plain = MakeCom<PlainObject>();
  // Starts at a value other than 0, so the check below proves that a refused Advise clears the
  // cookie.
  DWORD cookie = 99;
  EXPECT_EQ(point->Advise(plain.Get(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  std::vector<ComPtr<IUnknown>> connections;
  ASSERT_EQ(point->EnumConnections(&connections), S_OK);
  // The fixture's sink in slot 1, d in slot 2 and c in slot 3.
  EXPECT_EQ(connections.size(), 3u);

  // The function is copied out of a temporary sink, so it stays valid after that sink is released.
  sink_->onEvent = named("a")->onEvent;
  ASSERT_EQ(subscription_->PostEvent(SimpleEvent("x")), S_OK);
  ASSERT_EQ(subscription_->Flush(), S_OK);
  // c was connected before d but is called after it, because the slot decides and d took over slot
  // 2.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_EQ(b->CallCount(), 0u);

  // A pointer that is not null and is not followed; it shows that the failed lookup sets the
  // output to null.
  IUnknown* other = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(subscription_->FindConnectionPoint(IID_IOPCEventSubscriptionMgt, &other), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(other, nullptr);
}

// ---- identity, unimplemented methods and counters ----

TEST_F(EventSubscriptionTest, AnswersItsFourInterfacesAndNoKeepAlive) {
  struct Case {
    const char* what;
    IID iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {"IUnknown", IID_IUnknown, S_OK},
      {"private", IID_IEventSubscriptionInternal, S_OK},
      {"IOPCEventSubscriptionMgt", IID_IOPCEventSubscriptionMgt, S_OK},
      {"IConnectionPointContainer", IID_IConnectionPointContainer, S_OK},
      {"IOPCEventSubscriptionMgt2", IID_IOPCEventSubscriptionMgt2, E_NOINTERFACE},
      {"IConnectionPoint", IID_IConnectionPoint, E_NOINTERFACE},
  };
  // IConnectionPoint is refused because the connection point is an object of its own, reached
  // through FindConnectionPoint.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* raw = nullptr;
    EXPECT_EQ(subscription_->QueryInterface(c.iid, &raw), c.expected);
    // Gives back the reference a successful query added. Without it the subscription would outlive
    // the test and the object count in TearDown would be off.
    if (raw != nullptr) subscription_->Release();
  }
}

TEST_F(EventSubscriptionTest, UnimplementedMethodsAnswerNotImplementedAndAreCounted) {
  struct Case {
    const char* method;
    // Wrapped in a function so that the counter can be read right before and right after the call.
    std::function<HRESULT()> call;
  };
  DWORD value = 0;
  BOOL flag = FALSE;
  OPCHANDLE handle = 0;
  std::vector<DWORD> ids;
  std::vector<std::string> names;
  const Case cases[] = {
      {"GetFilter", [&] { return Mgt()->GetFilter(&value, &ids, &value, &value, &names, &names); }},
      {"GetReturnedAttributes", [&] { return Mgt()->GetReturnedAttributes(kCategoryLimit, &ids); }},
      {"CancelRefresh", [&] { return Mgt()->CancelRefresh(cookie_); }},
      {"GetState", [&] { return Mgt()->GetState(&flag, &value, &value, &handle); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The counter's name ends in the method's name, so a row whose method has no such counter
    // fails in CounterId.
    const std::string counter = std::string("OPCEventSubscription_IOPCEventSubscriptionMgt_") + c.method;
    const DWORD before = Counter(counter);
    EXPECT_EQ(c.call(), E_NOTIMPL);
    EXPECT_EQ(Counter(counter), before + 1);
  }
  DWORD revisedBufferTime = 0, revisedMaxSize = 0;
  const DWORD before = Counter("OPCEventSubscription_IOPCEventSubscriptionMgt_SetState");
  Mgt()->SetState(nullptr, nullptr, nullptr, kClientHandle, &revisedBufferTime, &revisedMaxSize);
  Mgt()->SelectReturnedAttributes(kCategoryLimit, {});
  EXPECT_EQ(Counter("OPCEventSubscription_IOPCEventSubscriptionMgt_SetState"), before + 1);
  // The application is new for each test and this is its only selection, so the absolute value can
  // be checked.
  EXPECT_EQ(Counter("OPCEventSubscription_IOPCEventSubscriptionMgt_SelectReturnedAttributes"), 1u);
}

// ---- the end of a subscription ----

TEST_F(EventSubscriptionTest, TheLastReleaseLeavesTheComponentAndEndsItsTasks) {
  EXPECT_EQ(ObjectCount(COPCEventSubscription::kObjectCounterName), startCount_ + 1);
  EXPECT_EQ(scheduler_->GetScheduledCount(), 1u);  // the flush task
  // Kept for the comparison below. After the release it points to an object that no longer exists.
  IEventSubscriptionInternal* internal = subscription_.Get();
  ReleaseSubscription();
  ASSERT_EQ(host_.removed.size(), 1u);
  EXPECT_EQ(host_.removed[0], internal);
  // Checked without waiting: the flush task must already be gone when the last release returns.
  EXPECT_EQ(scheduler_->GetScheduledCount(), 0u);
  EXPECT_EQ(ObjectCount(COPCEventSubscription::kObjectCounterName), startCount_);
}

// A flush under way holds the subscription, however long its sink takes, and nothing reaches the
// subscription from the component once its end has begun.
TEST_F(EventSubscriptionTest, TheLastReleaseWaitsForAFlushUnderWay) {
  CEvent inSink{true}, letGo{true};
  // No object count can be -1, so the final check also fails if the hook did not run to its end.
  std::atomic<long> countInSink{-1};
  sink_->onEvent = [&](const std::vector<ONEVENTSTRUCT>&) {
    inSink.Set();
    letGo.Wait();
    // Taken after the gate opens, when the end has already begun. It must still include the
    // subscription, which proves that the object lives until the sink returns.
    countInSink = ObjectCount(COPCEventSubscription::kObjectCounterName);
  };
  ASSERT_EQ(subscription_->PostEvent(SimpleEvent("slow")), S_OK);
  // The flush has to run on the worker. A direct Flush would block this thread in the hook, with
  // nobody left to open it.
  clock_.Advance(1000 * kMs);
  ASSERT_TRUE(inSink.Wait(30000));

  ComPtr<COPCEventSubscription> last = std::move(subscription_);
  // The release blocks until the flush is over, so it needs a thread of its own while this one
  // lets the sink go on.
  std::thread releaser([&] { last = nullptr; });
  ASSERT_TRUE(host_.removedEvent.Wait(30000));  // the end has begun
  letGo.Set();
  releaser.join();
  EXPECT_EQ(countInSink.load(), startCount_ + 1);
  EXPECT_EQ(ObjectCount(COPCEventSubscription::kObjectCounterName), startCount_);
  EXPECT_EQ(sink_->CallCount(), 1u);
}
