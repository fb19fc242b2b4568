// SamplingSubscription: the sampling group of one alarm definition and its data-change callback.
#include "server/ae/SamplingSubscription.h"

#include <cmath>
#include <new>
#include <utility>

#include "interfaces/ComConnection.h"
#include "platform/com/TaskAllocator.h"
#include "server/engine/Locks.h"

// Runs one data-access group for one alarm definition and passes the sampled values to alarm
// conditions. Start creates the group and connects this object as its callback; AddCondition files
// a condition under a client handle and adds its item, at once or when SetHold releases it;
// OnDataChange uses the handle to find the condition again. The state shared by these calls is
// guarded by lock_, which is released before calls to the group or its connection point, and
// before a value is handed to a condition.
SamplingSubscription::SamplingSubscription(ComPtr<AlarmDefinition> definition)
    : definition_(std::move(definition)) {}

void* SamplingSubscription::GetInterface(REFIID iid) {
  if (iid == IID_IOPCDataCallback) return static_cast<IOPCDataCallback*>(this);
  return CUnknown::GetInterface(iid);
}

DWORD SamplingSubscription::RateOf(double seconds) {
  const double ms = seconds * 1000.0;
  // A comparison with NaN is false, so the negated form catches it where ms < 0 would let it
  // through to the cast.
  if (!(ms >= 0)) return 0;  // negative or NaN
  // Casting a double beyond the DWORD range is undefined, hence the cap: 0.25 s gives 250, while
  // 5,000,000 s would be 5,000,000,000 ms and becomes 0xFFFFFFFF.
  if (ms >= 4294967295.0) return 0xFFFFFFFF;
  return static_cast<DWORD>(ms);
}

HRESULT SamplingSubscription::Start(IOPCServer* server, const std::string& messageFormat) {
  if (server == nullptr) return E_INVALIDARG;
  double seconds = 0;
  double deadband = 0;
  HRESULT hr = definition_->GetUpdateRate(seconds);
  if (SUCCEEDED(hr)) hr = definition_->GetDeadband(deadband);
  if (FAILED(hr)) return hr;
  const LONG timeBias = 0;
  const FLOAT percentDeadband = static_cast<FLOAT>(deadband);
  IUnknown* rawGroup = nullptr;
  OPCHANDLE serverGroup = 0;
  DWORD revisedRate = 0;
  hr = server->AddGroup(std::string(), TRUE, RateOf(seconds), 0, &timeBias, &percentDeadband, kLocale,
                        &serverGroup, &revisedRate, IID_IOPCItemMgt, &rawGroup);
  if (FAILED(hr)) return hr;
  // Takes over the reference that AddGroup handed out, so the early returns below release it too.
  ComPtr<IUnknown> group = ComPtr<IUnknown>::Adopt(rawGroup);

  ComPtr<IConnectionPointContainer> container;
  ComPtr<IConnectionPoint> point;
  IUnknown* rawPoint = nullptr;
  DWORD cookie = 0;
  hr = QueryInterfaceAs(group.Get(), IID_IConnectionPointContainer, container);
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(IID_IOPCDataCallback, &rawPoint);
  if (SUCCEEDED(hr)) {
    hr = QueryInterfaceAs(rawPoint, IID_IConnectionPoint, point);
    // The raw pointer's own reference is given back whether or not the query worked; on success
    // point holds another one.
    rawPoint->Release();
  }
  // Data changes may come in from here on, before the members below are set. They find no
  // condition under their handle and are skipped.
  if (SUCCEEDED(hr)) hr = point->Advise(static_cast<IOPCDataCallback*>(this), &cookie);
  if (FAILED(hr)) {
    server->RemoveGroup(serverGroup, TRUE);
    return hr;
  }
  try {
    CWriteLock lock(lock_);
    // The string copy is the step that can run out of memory, so it comes first: if it throws, no
    // group, server or cookie has been stored and the handler only has to undo the local ones.
    messageFormat_ = messageFormat;
    server_ = server;
    group_ = group;
    serverGroup_ = serverGroup;
    point_ = point;
    cookie_ = cookie;
  } catch (const std::bad_alloc&) {
    point->Unadvise(cookie);
    server->RemoveGroup(serverGroup, TRUE);
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

void SamplingSubscription::Stop() {
  ComPtr<IOPCServer> server;
  ComPtr<IUnknown> group;
  ComPtr<IConnectionPoint> point;
  std::map<OPCHANDLE, ComPtr<AlarmCondition>> conditions;
  OPCHANDLE serverGroup = 0;
  DWORD cookie = 0;
  {
    // The members are moved to locals under the lock and used after it is released, so a callback
    // that is waiting for the lock cannot block Unadvise or RemoveGroup. The conditions are
    // likewise dropped outside the lock, at the end of the method. A second Stop finds empty
    // pointers and does nothing.
    CWriteLock lock(lock_);
    server = std::move(server_);
    group = std::move(group_);
    point = std::move(point_);
    serverGroup = std::exchange(serverGroup_, 0);
    cookie = std::exchange(cookie_, 0);
    conditions.swap(conditions_);
    pending_.clear();
    accepted_ = 0;
  }
  // The callback is disconnected first, while the group that owns the connection point still
  // exists.
  if (point) point->Unadvise(cookie);
  if (server && group) server->RemoveGroup(serverGroup, TRUE);
}

HRESULT SamplingSubscription::AddCondition(const std::string& itemId, AlarmCondition* condition) {
  if (condition == nullptr) return E_INVALIDARG;
  ComPtr<IUnknown> group;
  OPCITEMDEF item;
  std::string format;
  try {
    CWriteLock lock(lock_);
    if (!group_) return E_UNEXPECTED;
    // The counter starts at 1 and is not reset by Stop, so a late value for an earlier handle does
    // not reach a condition added afterwards.
    const OPCHANDLE handle = nextHandle_++;
    item.szItemID = itemId;
    item.bActive = TRUE;
    item.hClient = handle;
    conditions_.emplace(handle, condition);
    condition->SetKey(handle);
    format = messageFormat_;
    if (hold_) {
      // group stays empty in this branch, which is what makes the end of the method skip AddItems.
      pending_.push_back(std::move(item));
    } else {
      group = group_;
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // Set before the AddItems below, since the item's first value may arrive during that call and
  // raise an event that needs the format.
  HRESULT hr = condition->SetMessageFormat(format);
  if (FAILED(hr)) return hr;
  if (group) AddItems(group.Get(), {item});
  return S_OK;
}

HRESULT SamplingSubscription::SetHold(bool hold) {
  ComPtr<IUnknown> group;
  std::vector<OPCITEMDEF> items;
  {
    CWriteLock lock(lock_);
    hold_ = hold;
    if (hold || pending_.empty()) return S_OK;
    // Swapping with an empty vector clears the collected items in the same locked step, so two
    // releases cannot add the same item twice.
    items.swap(pending_);
    group = group_;
  }
  if (!group) return E_UNEXPECTED;
  return AddItems(group.Get(), items);
}

HRESULT SamplingSubscription::AddItems(IUnknown* group, const std::vector<OPCITEMDEF>& items) {
  ComPtr<IOPCItemMgt> itemMgt;
  HRESULT hr = QueryInterfaceAs(group, IID_IOPCItemMgt, itemMgt);
  if (FAILED(hr)) return hr;
  std::vector<OPCITEMRESULT> results;
  std::vector<HRESULT> errors;
  hr = itemMgt->AddItems(items, &results, &errors);
  if (FAILED(hr)) return hr;
  DWORD accepted = 0;
  // The call as a whole can succeed while single items are rejected, so the items are counted by
  // their own results: S_OK, a failure and S_OK add 2.
  for (HRESULT error : errors) accepted += SUCCEEDED(error) ? 1 : 0;
  CWriteLock lock(lock_);
  accepted_ += accepted;
  return hr;
}

DWORD SamplingSubscription::AcceptedItemCount() {
  CReadLock lock(lock_);
  return accepted_;
}

HRESULT SamplingSubscription::OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT,
                                           const std::vector<OPCHANDLE>& clientItems,
                                           const std::vector<VARIANT>& values,
                                           const std::vector<WORD>& qualities,
                                           const std::vector<FILETIME>& timeStamps,
                                           const std::vector<HRESULT>& errors) {
  const std::size_t count = clientItems.size();
  // The arrays are parallel and are read with one index below, so a difference in length is
  // refused before any value is delivered.
  if (values.size() != count || qualities.size() != count || timeStamps.size() != count ||
      errors.size() != count) {
    return E_INVALIDARG;
  }
  for (std::size_t i = 0; i < count; ++i) {
    ComPtr<AlarmCondition> condition;
    {
      CReadLock lock(lock_);
      auto found = conditions_.find(clientItems[i]);
      if (found == conditions_.end()) continue;
      // The copied reference keeps the condition alive after the lock is released, even if Stop
      // empties the map meanwhile.
      condition = found->second;
    }
    // Each condition raises its own events; one that fails does not hold up the others.
    condition->OnSourceValue(values[i], qualities[i], timeStamps[i], errors[i]);
  }
  return S_OK;
}

HRESULT SamplingSubscription::OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT,
                                             const std::vector<OPCHANDLE>&, const std::vector<VARIANT>&,
                                             const std::vector<WORD>&, const std::vector<FILETIME>&,
                                             const std::vector<HRESULT>&) {
  return E_NOTIMPL;
}

HRESULT SamplingSubscription::OnWriteComplete(DWORD, OPCHANDLE, HRESULT, const std::vector<OPCHANDLE>&,
                                              const std::vector<HRESULT>&) {
  return E_NOTIMPL;
}

HRESULT SamplingSubscription::OnCancelComplete(DWORD, OPCHANDLE) { return E_NOTIMPL; }
