// COPCEventSubscription: set-up, state, filter and attribute choice, the buffer and its deliveries,
// refresh, and the end of an event subscription.
#include "server/ae/COPCEventSubscription.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "platform/com/TaskAllocator.h"
#include "platform/time/Time.h"
#include "server/ae/EventCondition.h"
#include "server/da/HandOut.h"
#include "server/engine/Locks.h"

namespace {

// Call counters of IOPCEventSubscriptionMgt, in the order of its methods.
enum SubscriptionCounter : DWORD {
  kCountSetFilter = 0x1D,
  kCountGetFilter,
  kCountSelectReturnedAttributes,
  kCountGetReturnedAttributes,
  kCountRefresh,
  kCountCancelRefresh,
  kCountGetState,
  kCountSetState,
};

}  // namespace

// The tasks of one subscription that still exist in its scheduler. Shared with the tasks, so the
// last one can report its end after the subscription has stopped waiting.
class CEventSubscriptionTasks {
 public:
  void Added() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++count_;
  }
  void Removed() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--count_ == 0) noneLeft_.notify_all();
  }
  void WaitUntilNone() {
    std::unique_lock<std::mutex> guard(mutex_);
    noneLeft_.wait(guard, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable noneLeft_;
  long count_ = 0;
};

// One scheduled task of a subscription, the owner that the scheduler holds while the task exists.
// It does not hold the subscription: the subscription waits for every task to be gone before it
// is deleted, so the pointer stays good for as long as the task can run.
class CEventSubscriptionTask : public CUnknown {
 public:
  enum class Kind { Flush, Refresh };

  CEventSubscriptionTask(COPCEventSubscription* subscription, std::shared_ptr<CEventSubscriptionTasks> tasks,
                         Kind kind, DWORD generation, DWORD cookie)
      : subscription_(subscription),
        tasks_(std::move(tasks)),
        kind_(kind),
        generation_(generation),
        cookie_(cookie) {
    tasks_->Added();
  }

  static void Run(void* context) {
    auto* task = static_cast<CEventSubscriptionTask*>(context);
    if (task->kind_ == Kind::Flush) {
      task->subscription_->Flush();
    } else {
      task->subscription_->RunRefresh(task->generation_, task->cookie_);
    }
  }

 protected:
  ~CEventSubscriptionTask() override { tasks_->Removed(); }

 private:
  COPCEventSubscription* const subscription_;
  const std::shared_ptr<CEventSubscriptionTasks> tasks_;
  const Kind kind_;
  const DWORD generation_;  // refresh: which request it serves
  const DWORD cookie_;      // refresh: the connection it answers
};

namespace {

// Queues a task of the subscription on scheduler, first run at once; false when it cannot be.
bool ScheduleSubscriptionTask(COPCScheduler* scheduler, ComPtr<CEventSubscriptionTask> task, DWORD period,
                              DWORD& handle) {
  handle = 0;
  if (scheduler == nullptr || !task) return false;
  return scheduler->ScheduleTask(&CEventSubscriptionTask::Run, task.Get(), 0, period, &handle, task.Get());
}

}  // namespace

HRESULT CreateEventSubscriptionObject(IEventSubscriptionHost* host,
                                      ComPtr<IEventSubscriptionInternal>& subscription) {
  subscription = nullptr;
  if (host == nullptr) return E_INVALIDARG;
  try {
    subscription = ComPtr<IEventSubscriptionInternal>(new COPCEventSubscription(host));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

COPCEventSubscription::COPCEventSubscription(IEventSubscriptionHost* host)
    : host_(host),
      point_(MakeCom<COPCEventConnectionPoint>()),
      tasks_(std::make_shared<CEventSubscriptionTasks>()) {}

COPCEventSubscription::~COPCEventSubscription() = default;

void* COPCEventSubscription::GetInterface(REFIID iid) {
  if (iid == IID_IEventSubscriptionInternal) return static_cast<IEventSubscriptionInternal*>(this);
  if (iid == IID_IOPCEventSubscriptionMgt) return static_cast<IOPCEventSubscriptionMgt*>(this);
  if (iid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
  return CUnknown::GetInterface(iid);
}

// The component is told first, so no event arrives once the tasks are being stopped; then both
// tasks are cancelled and a run under way is waited for, however long its sinks take.
void COPCEventSubscription::OnFinalRelease() {
  host_->RemoveSubscription(this);
  {
    CWriteLock activity(activityLock_);
    active_ = false;
    flushScheduled_ = false;
    refreshBusy_ = false;
    ++refreshGeneration_;
    if (scheduler_) {
      if (flushTask_ != 0) scheduler_->CancelTask(flushTask_);
      if (refreshTask_ != 0) scheduler_->CancelTask(refreshTask_);
    }
    flushTask_ = 0;
    refreshTask_ = 0;
  }
  tasks_->WaitUntilNone();
  point_->Close();
}

void COPCEventSubscription::UseScheduler(ComPtr<COPCScheduler> scheduler) {
  scheduler_ = std::move(scheduler);
}

void COPCEventSubscription::Count(DWORD counterId) {
  if (application_) application_->CountCall(counterId);
}

// ---- set-up and internal state ----

HRESULT COPCEventSubscription::SetApplication(COPCApplication* application) {
  if (application == nullptr) return E_INVALIDARG;
  if (application_) return E_UNEXPECTED;
  application_ = application;
  if (!scheduler_) {
    HRESULT hr = application->GetWorkerPool(WorkerPool::AlarmsAndEvents, scheduler_);
    if (FAILED(hr)) return hr;
  }
  // Every category starts with an empty choice, so events carry no attributes until one is made.
  try {
    std::map<DWORD, std::vector<DWORD>> choice;
    for (const EventCategory& category : host_->GetCategories(OPC_ALL_EVENTS)) choice[category.id];
    CWriteLock attributes(attributesLock_);
    returnedAttributes_.swap(choice);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCEventSubscription::SetServer(IEventServerInternal* server) {
  if (server == nullptr) return E_INVALIDARG;
  if (server_) return E_UNEXPECTED;
  server_ = server;
  return S_OK;
}

HRESULT COPCEventSubscription::GetServer(ComPtr<IEventServerInternal>& server) {
  server = server_;
  return server ? S_OK : E_FAIL;
}

HRESULT COPCEventSubscription::SetBufferTime(DWORD ms) {
  CWriteLock activity(activityLock_);
  bufferTime_ = ms < kMinBufferTime ? kMinBufferTime : ms;
  // A run under way keeps its place; the new period applies from its end on.
  if (flushScheduled_ && flushTask_ != 0) scheduler_->RescheduleTask(flushTask_, 0, bufferTime_);
  return S_OK;
}

// Records beyond the new capacity are delivered first; when no room can be made, the old buffer
// and its records stay.
HRESULT COPCEventSubscription::SetMaxSize(DWORD size) {
  CWriteLock state(stateLock_);
  const DWORD revised = size == 0 || size > kMaxSize ? kMaxSize : size;
  maxSize_.store(revised);
  bool taken = false;
  {
    CWriteLock buffer(bufferLock_);
    if (revised == capacity_) return S_OK;
    std::vector<ONEVENTSTRUCT> resized;
    try {
      resized.reserve(revised);
    } catch (const std::bad_alloc&) {
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
    if (buffer_.size() > revised) {
      HRESULT hr = TakeBatch();
      if (FAILED(hr)) return hr;
      taken = true;
    }
    resized.insert(resized.end(), std::make_move_iterator(buffer_.begin()),
                   std::make_move_iterator(buffer_.end()));
    buffer_.swap(resized);
    capacity_ = revised;
  }
  if (taken) {
    HRESULT hr = DeliverQueued();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT COPCEventSubscription::SetClientHandle(OPCHANDLE handle) {
  clientHandle_.store(handle);
  return S_OK;
}

HRESULT COPCEventSubscription::SetActive(BOOL active) { return ApplyActive(active); }

HRESULT COPCEventSubscription::GetActive(BOOL* active) {
  if (active == nullptr) return E_INVALIDARG;
  CWriteLock activity(activityLock_);
  *active = active_ ? TRUE : FALSE;
  return S_OK;
}

HRESULT COPCEventSubscription::GetBufferTime(DWORD* ms) {
  if (ms == nullptr) return E_INVALIDARG;
  CWriteLock activity(activityLock_);
  *ms = bufferTime_;
  return S_OK;
}

HRESULT COPCEventSubscription::GetMaxSize(DWORD* size) {
  if (size == nullptr) return E_INVALIDARG;
  *size = maxSize_.load();
  return S_OK;
}

HRESULT COPCEventSubscription::GetClientHandle(OPCHANDLE* handle) {
  if (handle == nullptr) return E_INVALIDARG;
  *handle = clientHandle_.load();
  return S_OK;
}

// ---- activity: the flush task ----

HRESULT COPCEventSubscription::ApplyActive(BOOL active) {
  CWriteLock activity(activityLock_);
  const bool wanted = active != FALSE;
  if (wanted == active_) return S_OK;
  active_ = wanted;
  if (active_ == flushScheduled_) return S_OK;
  HRESULT hr = active_ ? StartFlushTask() : StopFlushTask();
  // An activation without its flush task would take events and never deliver them.
  if (FAILED(hr) && active_) active_ = false;
  return hr;
}

HRESULT COPCEventSubscription::StartFlushTask() {
  flushScheduled_ = true;
  ComPtr<CEventSubscriptionTask> task;
  try {
    task = MakeCom<CEventSubscriptionTask>(this, tasks_, CEventSubscriptionTask::Kind::Flush, 0, 0);
  } catch (const std::bad_alloc&) {
    CountOutOfMemory();
  }
  if (!ScheduleSubscriptionTask(scheduler_.Get(), std::move(task), bufferTime_, flushTask_)) {
    flushTask_ = 0;
    flushScheduled_ = false;
    return E_FAIL;
  }
  return S_OK;
}

// Also cancels a refresh that has not started; one under way completes. The buffer stays.
HRESULT COPCEventSubscription::StopFlushTask() {
  flushScheduled_ = false;
  if (flushTask_ != 0) scheduler_->CancelTask(flushTask_);
  flushTask_ = 0;
  if (refreshBusy_ && refreshTask_ != 0 && scheduler_->CancelTask(refreshTask_)) {
    refreshBusy_ = false;
    refreshTask_ = 0;
  }
  return S_OK;
}

// ---- events: record, filter, buffer, delivery ----

HRESULT COPCEventSubscription::PostEvent(const CAeEvent& event) {
  bool deliver = false;
  HRESULT hr = S_OK;
  {
    CWriteLock activity(activityLock_);
    if (!active_) return S_FALSE;
    ONEVENTSTRUCT record;
    hr = BuildRecord(event, record);
    if (FAILED(hr)) return hr;
    if (!Accepts(record)) return S_FALSE;
    hr = Enqueue(std::move(record), deliver);
  }
  // A full buffer was taken: it goes out now, on this thread, with no lock of the subscription held.
  if (deliver) {
    HRESULT delivered = DeliverQueued();
    if (FAILED(delivered)) return delivered;
  }
  return hr;
}

HRESULT COPCEventSubscription::BuildRecord(const CAeEvent& event, ONEVENTSTRUCT& record) {
  static const std::vector<DWORD> kNone;
  CWriteLock attributes(attributesLock_);
  auto found = returnedAttributes_.find(event.Category());
  return event.FillRecord(found != returnedAttributes_.end() ? found->second : kNone, record);
}

bool COPCEventSubscription::Accepts(const ONEVENTSTRUCT& record) {
  CWriteLock filter(filterLock_);
  if ((record.dwEventType & filter_.eventTypes) == 0) return false;
  if (!filter_.categories.empty() && std::find(filter_.categories.begin(), filter_.categories.end(),
                                               record.dwEventCategory) == filter_.categories.end()) {
    return false;
  }
  if (filter_.lowSeverity != 0 && record.dwSeverity < filter_.lowSeverity) return false;
  return record.dwSeverity <= filter_.highSeverity;
}

HRESULT COPCEventSubscription::Enqueue(ONEVENTSTRUCT&& record, bool& deliver) {
  CWriteLock buffer(bufferLock_);
  if (buffer_.size() >= capacity_ && !buffer_.empty()) {
    HRESULT hr = TakeBatch();
    if (FAILED(hr)) return hr;
    deliver = true;
  }
  if (buffer_.size() >= capacity_) return E_FAIL;
  try {
    buffer_.push_back(std::move(record));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCEventSubscription::Flush() {
  {
    CWriteLock buffer(bufferLock_);
    if (buffer_.empty()) return S_OK;
    HRESULT hr = TakeBatch();
    if (FAILED(hr)) return hr;
  }
  return DeliverQueued();
}

// The records leave the buffer and join the delivery queue in one hold of bufferLock, so batches
// reach every sink in the order they were taken, whichever thread sends them.
HRESULT COPCEventSubscription::TakeBatch() {
  std::vector<ONEVENTSTRUCT> batch;
  std::lock_guard<std::mutex> queue(outboxLock_);
  try {
    batch.reserve(buffer_.size());
    outbox_.emplace_back();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);  // the buffer keeps its records
  }
  batch.insert(batch.end(), std::make_move_iterator(buffer_.begin()), std::make_move_iterator(buffer_.end()));
  outbox_.back().swap(batch);
  buffer_.clear();
  return S_OK;
}

// One thread at a time sends the queue, with no lock of the subscription held; a thread that finds
// another sending leaves its batch to it and does not wait.
HRESULT COPCEventSubscription::DeliverQueued() {
  {
    std::lock_guard<std::mutex> queue(outboxLock_);
    if (delivering_) return S_OK;
    delivering_ = true;
  }
  HRESULT result = S_OK;
  for (;;) {
    std::vector<ONEVENTSTRUCT> batch;
    {
      std::lock_guard<std::mutex> queue(outboxLock_);
      if (outbox_.empty()) {
        delivering_ = false;
        return result;
      }
      batch.swap(outbox_.front());
      outbox_.pop_front();
    }
    HRESULT hr = point_->SendToAll(application_.Get(), clientHandle_.load(), batch);
    if (FAILED(hr)) {
      result = hr;  // the sinks could not be listed: this batch is lost
      continue;
    }
    StampLastUpdate();
    if (hr == S_FALSE && result == S_OK) result = S_FALSE;
  }
}

void COPCEventSubscription::StampLastUpdate() {
  if (server_) server_->SetLastUpdateTime(FileTimeNow());
}

// ---- IOPCEventSubscriptionMgt ----

HRESULT COPCEventSubscription::SetFilter(DWORD eventType, const std::vector<DWORD>& categories,
                                         DWORD lowSeverity, DWORD highSeverity,
                                         const std::vector<std::string>& /*areas*/,
                                         const std::vector<std::string>& /*sources*/) {
  Count(kCountSetFilter);
  if (eventType == 0 || (eventType & ~OPC_ALL_EVENTS) != 0) return E_INVALIDARG;
  if (highSeverity > OPC_MAX_SEVERITY || lowSeverity == 0 || lowSeverity > highSeverity) return E_INVALIDARG;
  {
    CWriteLock activity(activityLock_);
    if (refreshBusy_) return OPC_E_BUSY;
  }
  for (DWORD id : categories) {
    EventCategory category;
    if (FAILED(host_->GetCategory(id, category))) return E_INVALIDARG;
  }
  // Area and source names would be checked with the server's area browser, which this server does
  // not offer; the filter keeps its defaults whatever the answer.
  HRESULT hr = E_NOTIMPL;
  if (server_ && server_->EventServer() != nullptr) {
    IUnknown* browser = nullptr;
    hr = server_->EventServer()->CreateAreaBrowser(IID_IOPCEventAreaBrowser, &browser);
    if (browser != nullptr) browser->Release();
  }
  return FAILED(hr) ? hr : E_NOTIMPL;
}

HRESULT COPCEventSubscription::GetFilter(DWORD*, std::vector<DWORD>*, DWORD*, DWORD*,
                                         std::vector<std::string>*, std::vector<std::string>*) {
  Count(kCountGetFilter);
  return E_NOTIMPL;
}

HRESULT COPCEventSubscription::SelectReturnedAttributes(DWORD category,
                                                        const std::vector<DWORD>& attributeIds) {
  Count(kCountSelectReturnedAttributes);
  CWriteLock state(stateLock_);
  EventCategory known;
  if (FAILED(host_->GetCategory(category, known))) return E_INVALIDARG;
  for (DWORD id : attributeIds) {
    if (!known.HasAttribute(id)) return E_INVALIDARG;
  }
  try {
    CWriteLock attributes(attributesLock_);
    returnedAttributes_[category] = attributeIds;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCEventSubscription::GetReturnedAttributes(DWORD, std::vector<DWORD>*) {
  Count(kCountGetReturnedAttributes);
  return E_NOTIMPL;
}

// The cookie is not checked here: a refresh for a connection that is gone delivers nothing.
HRESULT COPCEventSubscription::Refresh(DWORD connection) {
  Count(kCountRefresh);
  CWriteLock state(stateLock_);
  CWriteLock activity(activityLock_);
  if (refreshBusy_) return OPC_E_BUSY;
  const DWORD generation = ++refreshGeneration_;
  ComPtr<CEventSubscriptionTask> task;
  try {
    task = MakeCom<CEventSubscriptionTask>(this, tasks_, CEventSubscriptionTask::Kind::Refresh, generation,
                                           connection);
  } catch (const std::bad_alloc&) {
    CountOutOfMemory();
  }
  refreshBusy_ = true;
  if (!ScheduleSubscriptionTask(scheduler_.Get(), std::move(task), 0, refreshTask_)) {
    refreshBusy_ = false;
    refreshTask_ = 0;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT COPCEventSubscription::CancelRefresh(DWORD) {
  Count(kCountCancelRefresh);
  return E_NOTIMPL;
}

HRESULT COPCEventSubscription::GetState(BOOL*, DWORD*, DWORD*, OPCHANDLE*) {
  Count(kCountGetState);
  return E_NOTIMPL;
}

HRESULT COPCEventSubscription::SetState(const BOOL* active, const DWORD* bufferTime, const DWORD* maxSize,
                                        OPCHANDLE clientSubscription, DWORD* revisedBufferTime,
                                        DWORD* revisedMaxSize) {
  Count(kCountSetState);
  if (revisedBufferTime == nullptr || revisedMaxSize == nullptr) return E_INVALIDARG;
  CWriteLock state(stateLock_);
  if (clientSubscription != clientHandle_.load()) SetClientHandle(clientSubscription);
  HRESULT hr = S_OK;
  if (active != nullptr && FAILED(hr = SetActive(*active))) return hr;
  if (bufferTime != nullptr && FAILED(hr = SetBufferTime(*bufferTime))) return hr;
  if (maxSize != nullptr && FAILED(hr = SetMaxSize(*maxSize))) return hr;
  GetBufferTime(revisedBufferTime);
  GetMaxSize(revisedMaxSize);
  if (maxSize != nullptr && *revisedMaxSize != *maxSize) return OPC_S_INVALIDMAXSIZE;
  if (bufferTime != nullptr && *revisedBufferTime != *bufferTime) return OPC_S_INVALIDBUFFERTIME;
  return S_OK;
}

// ---- refresh ----

void COPCEventSubscription::RunRefresh(DWORD generation, DWORD cookie) {
  const std::size_t capacity = maxSize_.load();
  std::vector<ONEVENTSTRUCT> batch;
  bool ready = true;
  try {
    batch.reserve(capacity);
  } catch (const std::bad_alloc&) {
    CountOutOfMemory();
    ready = false;
  }
  if (ready) {
    // A condition that cannot describe itself ends the walk; what was gathered still goes out.
    host_->ForEachCondition([&](EventCondition& condition) -> HRESULT {
      if (!condition.GetActive() && condition.GetAcknowledged()) return S_OK;
      CAeEvent event;
      HRESULT hr = condition.BuildEvent(event);
      if (FAILED(hr)) return hr;
      ONEVENTSTRUCT record;
      hr = BuildRecord(event, record);
      if (FAILED(hr)) return hr;
      if (!Accepts(record)) return S_OK;
      batch.push_back(std::move(record));  // within the reserved capacity
      if (batch.size() >= capacity) {
        SendRefreshBatch(cookie, FALSE, batch);
        batch.clear();
      }
      return S_OK;
    });
    SendRefreshBatch(cookie, TRUE, batch);
  }
  CWriteLock activity(activityLock_);
  // A refresh cancelled while it ran may have been followed by a new request, which stays busy.
  if (generation == refreshGeneration_) {
    refreshBusy_ = false;
    refreshTask_ = 0;
  }
}

HRESULT COPCEventSubscription::SendRefreshBatch(DWORD cookie, BOOL lastRefresh,
                                                const std::vector<ONEVENTSTRUCT>& records) {
  ComPtr<IOPCEventSink> sink = point_->Find(cookie);
  if (!sink) return CONNECT_E_NOCONNECTION;
  HRESULT hr = COPCEventConnectionPoint::Send(application_.Get(), sink.Get(), clientHandle_.load(), TRUE,
                                              lastRefresh, records);
  StampLastUpdate();
  return hr;
}

// ---- IConnectionPointContainer ----

HRESULT COPCEventSubscription::FindConnectionPoint(REFIID iid, IUnknown** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  if (iid != IID_IOPCEventSink) return CONNECT_E_NOCONNECTION;
  return HandOut(static_cast<IUnknown*>(point_.Get()), IID_IConnectionPoint, point);
}
