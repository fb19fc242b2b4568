// COPCSubscriptionGroup: item set, active state, update-rate revision and the periodic update of a
// group.
#include "server/da/COPCSubscriptionGroup.h"

#include <new>
#include <utility>

#include "platform/com/TaskAllocator.h"
#include "platform/time/Time.h"

namespace {

// The counter sits in a function-local static, so it is initialised on first use and shared by
// every group in the process. It starts at 1, which keeps 0 out of the first handles.
std::atomic<OPCHANDLE>& NextItemHandle() {
  static std::atomic<OPCHANDLE> next{1};
  return next;
}

}  // namespace

COPCSubscriptionGroup::COPCSubscriptionGroup(DWORD minUpdateRate, DWORD defaultUpdateRate,
                                             SubscriptionSettings settings)
    : minUpdateRate_(minUpdateRate), defaultUpdateRate_(defaultUpdateRate), settings_(settings) {}

void COPCSubscriptionGroup::Connect(ComPtr<COPCScheduler> pool, ComPtr<COPCConnectionPoint> point) {
  CCriticalSectionLock guard(stateLock_);
  pool_ = std::move(pool);
  point_ = std::move(point);
}

// Stop comes before the pool is dropped because it cancels the task through pool_; in the other
// order the task would stay scheduled. With advised_ false, a later UpdateRunState finds no reason
// to start again.
void COPCSubscriptionGroup::Disconnect() {
  CCriticalSectionLock guard(stateLock_);
  Stop();
  advised_ = false;
  pool_ = nullptr;
  point_ = nullptr;
}

HRESULT COPCSubscriptionGroup::ConnectionsChanged() {
  CCriticalSectionLock guard(stateLock_);
  advised_ = point_ && point_->HasConnections();
  return UpdateRunState();
}

bool COPCSubscriptionGroup::IsRunning() {
  CCriticalSectionLock guard(stateLock_);
  return task_ != 0;
}

// Compares the wanted state with task_ and starts or stops the task only on a difference, so
// callers may invoke it after every change. A task that was already running is moved to its next
// due time instead. ItemCount takes the items lock, so callers hold the state lock but not the
// items lock.
HRESULT COPCSubscriptionGroup::UpdateRunState() {
  const bool run = IsActive() && advised_ && ItemCount() > 0;
  if (run && task_ == 0) return Start();
  if (!run && task_ != 0) Stop();
  if (run) RescheduleAt(NextUpdateDue(UpdateRate()));
  return S_OK;
}

// With a last update at 1000 ms and a rate of 250, the due time is 1250: asked at 1100 the result
// is 1250, asked at 1400 it is 1400.
FILETIME COPCSubscriptionGroup::NextUpdateDue(DWORD rate) const {
  // One period after the last update keeps the phase. Before the first update, or after a long
  // pause, that time has passed: the next run is now. A due time far in the past would make the
  // periodic task catch up run after run (from the year 1601 when nothing was sent yet) and hold
  // the data-access pool's workers for good.
  const FILETIME due = lastUpdate_ + FILETIME{rate} * kFileTimeTicksPerMs;
  const FILETIME now = FileTimeNow();
  return lastUpdate_ == 0 || due < now ? now : due;
}

// The caller's state lock makes a first tick on a pool thread wait until task_ and the
// initial-update flags are both set. A nonzero result from ScheduleTask means failure and leaves
// task_ at 0, so the next UpdateRunState tries again.
HRESULT COPCSubscriptionGroup::Start() {
  DWORD task = 0;
  if (!pool_ || !pool_->ScheduleTask(&TickCallback, this, 0, UpdateRate(), &task, static_cast<IUnknown*>(this))) {
    return E_FAIL;
  }
  task_ = task;
  ResetInitialUpdate();
  return S_OK;
}

void COPCSubscriptionGroup::Stop() {
  if (task_ != 0 && pool_) pool_->CancelTask(task_);
  task_ = 0;
}

// A delay setting of 0 leaves nothing pending, so the first update goes out whatever the items'
// quality. A setting of 500 holds it back for at most 500 ms from now.
void COPCSubscriptionGroup::ResetInitialUpdate() {
  initialUpdateDone_ = false;
  delayPending_ = settings_.initialUpdateDelay != 0;
  delayEnd_ = delayPending_ ? FileTimeNow() + FILETIME{settings_.initialUpdateDelay} * kFileTimeTicksPerMs : 0;
}

void COPCSubscriptionGroup::RescheduleAt(FILETIME due) {
  // A run under way refuses the move; its period still follows from its end.
  if (task_ != 0 && pool_) pool_->RescheduleTask(task_, due, UpdateRate());
}

void COPCSubscriptionGroup::TickCallback(void* context) { static_cast<COPCSubscriptionGroup*>(context)->Tick(); }

void COPCSubscriptionGroup::Tick() {
  bool initialDone = false;
  bool delayPending = false;
  {
    CCriticalSectionLock guard(stateLock_);
    const bool connected = IsActive() && advised_ && point_ && point_->HasConnections();
    if (!connected) {
      if (IsActive() && advised_ && task_ != 0 && UpdateRate() > kInitialUpdateRetry) {
        RescheduleAt(FileTimeNow() + FILETIME{kInitialUpdateRetry} * kFileTimeTicksPerMs);
      }
      ResetInitialUpdate();  // a connection made later gets a full initial update again
      return;
    }
    initialDone = initialUpdateDone_;
    // Once the delay has run out, delayPending_ stays false until the next reset, and the initial
    // update is then sent even with bad values.
    if (!initialDone && delayPending_) delayPending_ = FileTimeNow() < delayEnd_;
    delayPending = delayPending_;
  }
  if (initialDone) {
    // Other update methods than 0 and 1 send only the initial update.
    if (settings_.updateMethod <= 1) Update(false, false);
    return;
  }
  HRESULT hr = Update(true, delayPending);
  CCriticalSectionLock guard(stateLock_);
  // S_FALSE also leaves the flag unset, so the next run again forces all items instead of sending
  // only changes.
  if (hr == S_OK) {
    initialUpdateDone_ = true;
  } else if (UpdateRate() > kInitialUpdateRetry) {
    RescheduleAt(FileTimeNow() + FILETIME{kInitialUpdateRetry} * kFileTimeTicksPerMs);
  }
}

HRESULT COPCSubscriptionGroup::Update(bool force, bool delayPending) {
  ComPtr<COPCConnectionPoint> point;
  {
    // The local reference keeps the connection point alive while sending without the lock, even if
    // Disconnect clears point_ meanwhile.
    CCriticalSectionLock guard(stateLock_);
    point = point_;
  }
  if (!point) return S_FALSE;
  DataChange change;
  try {
    {
      CCriticalSectionLock guard(itemsLock_);
      // The five vectors grow together, so one index describes the same item in each.
      for (const auto& [handle, item] : items_) {
        ItemEntry entry;
        if (!item->TakeEntry(force, entry)) continue;
        change.clientItems.push_back(entry.clientHandle);
        change.values.push_back(std::move(entry.value));
        change.qualities.push_back(entry.quality);
        change.timeStamps.push_back(entry.timeStamp);
        change.errors.push_back(entry.error);
      }
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // One failed or not-good item holds back the whole batch: with three items and one of uncertain
  // quality, nothing is sent.
  if (delayPending) {
    for (std::size_t i = 0; i < change.errors.size(); ++i) {
      if (FAILED(change.errors[i]) || (change.qualities[i] & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD) return S_FALSE;
    }
  }
  if (change.clientItems.empty()) return S_FALSE;
  change.transactionId = 0;
  change.clientGroup = clientGroup_.load(std::memory_order_acquire);
  HRESULT hr = point->SendDataChange(change);
  // Success codes other than S_OK become E_FAIL, because S_FALSE is reserved for nothing sent.
  // lastUpdate_ then keeps its old time.
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  CCriticalSectionLock guard(stateLock_);
  lastUpdate_ = FileTimeNow();
  return S_OK;
}

COPCSubscriptionGroup::~COPCSubscriptionGroup() = default;

// When the counter wraps around, the drawn 0 is discarded and the next number taken. Relaxed order
// suffices, since only the uniqueness of the number matters.
OPCHANDLE COPCSubscriptionGroup::NewItemHandle() {
  OPCHANDLE handle = 0;
  while (handle == 0) handle = NextItemHandle().fetch_add(1, std::memory_order_relaxed);
  return handle;
}

// With a minimum of 2 and a default of 50, a request of 0 gives 50, 1 gives 2 and 7 stays 7. The
// revised rate is reported even when nothing changes.
HRESULT COPCSubscriptionGroup::SetUpdateRate(DWORD requested, DWORD* revised) {
  DWORD rate = requested;
  if (requested == 0) {
    rate = defaultUpdateRate_;
  } else if (requested < minUpdateRate_) {
    rate = minUpdateRate_;
  }
  CCriticalSectionLock guard(stateLock_);
  if (revised != nullptr) *revised = rate;
  if (rate_.exchange(rate, std::memory_order_acq_rel) == rate) return S_OK;
  // Items of an inactive group are not told here; SetActive notifies them when the group is
  // activated.
  if (IsActive()) {
    for (const ComPtr<COPCItem>& item : Items()) item->RateChanged();
  }
  // A running update keeps the phase of its last update.
  RescheduleAt(NextUpdateDue(rate));
  return S_OK;
}

HRESULT COPCSubscriptionGroup::SetActive(bool active) {
  CCriticalSectionLock guard(stateLock_);
  // The new state is stored before the items are told, so an item that asks its owner already sees
  // it.
  if (active_.exchange(active, std::memory_order_acq_rel) == active) return S_OK;
  for (const ComPtr<COPCItem>& item : Items()) item->RateChanged();
  return UpdateRunState();
}

HRESULT COPCSubscriptionGroup::AddItem(ComPtr<COPCItem> item) {
  item->TakeFirstState();
  CCriticalSectionLock state(stateLock_);
  {
    CCriticalSectionLock guard(itemsLock_);
    // Read before the move, which leaves item empty.
    const OPCHANDLE handle = item->ServerHandle();
    try {
      items_.emplace(handle, std::move(item));
    } catch (const std::bad_alloc&) {
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
  }
  UpdateRunState();  // a failed start leaves the item in the group; the next change retries it
  return S_OK;
}

HRESULT COPCSubscriptionGroup::FindItem(OPCHANDLE serverHandle, ComPtr<COPCItem>& item) {
  CCriticalSectionLock guard(itemsLock_);
  auto found = items_.find(serverHandle);
  item = found == items_.end() ? nullptr : found->second;
  return item ? S_OK : OPC_E_INVALIDHANDLE;
}

// The map's reference moves to the caller, so erasing the entry does not release the item under
// the locks. Removing the last item stops the update task.
HRESULT COPCSubscriptionGroup::RemoveItem(OPCHANDLE serverHandle, ComPtr<COPCItem>& removed) {
  CCriticalSectionLock state(stateLock_);
  {
    CCriticalSectionLock guard(itemsLock_);
    auto found = items_.find(serverHandle);
    if (found == items_.end()) return OPC_E_INVALIDHANDLE;
    removed = std::move(found->second);
    items_.erase(found);
  }
  UpdateRunState();
  return S_OK;
}

std::vector<ComPtr<COPCItem>> COPCSubscriptionGroup::Items() {
  CCriticalSectionLock guard(itemsLock_);
  std::vector<ComPtr<COPCItem>> items;
  items.reserve(items_.size());
  for (const auto& [handle, item] : items_) items.push_back(item);
  return items;
}

std::vector<ComPtr<COPCItem>> COPCSubscriptionGroup::TakeAllItems() {
  std::map<OPCHANDLE, ComPtr<COPCItem>> taken;
  {
    // The swap empties the set in one step, and UpdateRunState then counts no items and stops the
    // task. The result is built from the private map after both locks are released.
    CCriticalSectionLock state(stateLock_);
    {
      CCriticalSectionLock guard(itemsLock_);
      taken.swap(items_);
    }
    UpdateRunState();
  }
  std::vector<ComPtr<COPCItem>> items;
  items.reserve(taken.size());
  for (auto& [handle, item] : taken) items.push_back(std::move(item));
  return items;
}

DWORD COPCSubscriptionGroup::ItemCount() {
  CCriticalSectionLock guard(itemsLock_);
  return static_cast<DWORD>(items_.size());
}
