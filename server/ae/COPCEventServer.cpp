// COPCEventServer: creation and attachment, status, subscriptions, condition state and
// acknowledgement.
#include "server/ae/COPCEventServer.h"

#include <new>

#include "platform/com/TaskAllocator.h"
#include "platform/time/Time.h"
#include "server/app/ProcessApplication.h"
#include "server/da/HandOut.h"
#include "server/engine/Locks.h"

namespace {

// The call counters of IOPCEventServer: the methods in this order from id 0.
enum EventServerCounter : DWORD {
  // The values follow from the order, ending with kCreateAreaBrowser at 0x0F. A name inserted in
  // the middle would move the counts of all later methods to other ids.
  kGetStatus = 0x00,
  kCreateEventSubscription,
  kQueryAvailableFilters,
  kQueryEventCategories,
  kQueryConditionNames,
  kQuerySubConditionNames,
  kQuerySourceConditions,
  kQueryEventAttributes,
  kTranslateToItemIDs,
  kGetConditionState,
  kEnableConditionByArea,
  kEnableConditionBySource,
  kDisableConditionByArea,
  kDisableConditionBySource,
  kAckCondition,
  kCreateAreaBrowser,
};

}  // namespace

// The local pointer owns the new object throughout. When FinalConstruct or the final
// QueryInterface fails, returning drops that reference and the object goes with it; on success the
// caller has the reference QueryInterface added.
HRESULT COPCEventServer::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  ComPtr<COPCEventServer> server(new (std::nothrow) COPCEventServer());
  if (!server) return CountIfOutOfMemory(E_OUTOFMEMORY);
  if (HRESULT hr = server->FinalConstruct(); FAILED(hr)) return hr;
  return server->QueryInterface(iid, object);
}

// The application comes first because attaching goes through it. manager_ is set only once the
// attach has succeeded, and OnFinalRelease tests it, so a failed attach is never followed by a
// detach.
HRESULT COPCEventServer::FinalConstruct() {
  HRESULT hr = GetApplication(application_);
  if (FAILED(hr)) return hr;
  ComPtr<COPCComponentManager> manager;
  hr = application_->AttachComponent(ComponentKind::AlarmsAndEvents, manager);
  if (FAILED(hr)) return hr;
  manager_ = manager;
  manager_->ServerObjectAttached();
  // The result is deliberately not a condition for success: without the interface component_ stays
  // null, the subscription and condition methods answer E_FAIL, and GetStatus falls back to the
  // application's state.
  QueryInterfaceAs(static_cast<IUnknown*>(manager.Get()), IID_AEComponent, component_);
  return S_OK;
}

void* COPCEventServer::GetInterface(REFIID iid) {
  // The cast selects the base subobject that belongs to the interface. With several bases their
  // addresses differ, and a plain this returned as void* would give the caller the wrong one.
  if (iid == IID_IOPCEventServer) return static_cast<IOPCEventServer*>(this);
  if (iid == IID_IEventServerInternal) return static_cast<IEventServerInternal*>(this);
  return CUnknown::GetInterface(iid);
}

// Undoes FinalConstruct in reverse: the component reference goes first, then the manager is told,
// then the application detaches it. manager_ is cleared last because DetachComponent still needs
// the pointer.
void COPCEventServer::OnFinalRelease() {
  component_ = nullptr;
  if (manager_) manager_->ServerObjectDetached();
  if (manager_ && application_) {
    application_->DetachComponent(ComponentKind::AlarmsAndEvents, manager_.Get());
  }
  manager_ = nullptr;
}

// Runs before the lock is taken, so a call is counted even while it waits for another one or is
// later refused for its arguments.
void COPCEventServer::Count(DWORD counterId) {
  if (application_) application_->CountCall(counterId);
}

// Stored atomically instead of under lock_, so the caller never waits for a client call in
// progress. The release store pairs with the acquire load in GetStatus.
void COPCEventServer::SetLastUpdateTime(FILETIME time) {
  lastUpdateTime_.store(time, std::memory_order_release);
}

HRESULT COPCEventServer::GetStatus(OPCEVENTSERVERSTATUS* status) {
  Count(kGetStatus);
  CReadLock lock(lock_);
  if (status == nullptr) return E_INVALIDARG;
  try {
    OPCEVENTSERVERSTATUS filled;
    // application_ is used without a test here: CreateInstance hands out an object only after
    // FinalConstruct has obtained it.
    filled.ftStartTime = application_->StartTime();
    filled.ftCurrentTime = FileTimeNow();
    filled.ftLastUpdateTime = lastUpdateTime_.load(std::memory_order_acquire);
    filled.dwServerState = static_cast<OPCEVENTSERVERSTATE>(component_ ? component_->GetServerState()
                                                                       : application_->ServerState());
    application_->GetVersion(filled.wMajorVersion, filled.wMinorVersion, filled.wBuildNumber);
    filled.szVendorInfo = application_->VendorInfo();
    *status = std::move(filled);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// A chain in which each step runs only if all earlier ones succeeded. Joining the component's set
// comes last, so the set never holds a subscription that is only partly set up, and a failure
// before that needs no removal.
HRESULT COPCEventServer::NewSubscription(BOOL active, DWORD bufferTime, DWORD maxSize,
                                         OPCHANDLE clientSubscription,
                                         ComPtr<IEventSubscriptionInternal>& subscription) {
  if (!component_) return E_FAIL;
  HRESULT hr = component_->CreateSubscription(subscription);
  // A success without an object is turned into a failure, because the next step dereferences the
  // pointer.
  if (SUCCEEDED(hr) && !subscription) hr = E_UNEXPECTED;
  if (SUCCEEDED(hr)) hr = subscription->SetApplication(application_.Get());
  if (SUCCEEDED(hr)) hr = subscription->SetServer(this);
  if (SUCCEEDED(hr)) hr = subscription->SetBufferTime(bufferTime);
  if (SUCCEEDED(hr)) hr = subscription->SetMaxSize(maxSize);
  if (SUCCEEDED(hr)) hr = subscription->SetClientHandle(clientSubscription);
  if (SUCCEEDED(hr)) hr = subscription->SetActive(active);
  if (SUCCEEDED(hr)) hr = component_->AddSubscription(subscription.Get());
  if (FAILED(hr)) subscription = nullptr;
  return hr;
}

HRESULT COPCEventServer::CreateEventSubscription(BOOL active, DWORD bufferTime, DWORD maxSize,
                                                 OPCHANDLE clientSubscription, REFIID iid,
                                                 IUnknown** subscription, DWORD* revisedBufferTime,
                                                 DWORD* revisedMaxSize) {
  Count(kCreateEventSubscription);
  CReadLock lock(lock_);
  if (subscription != nullptr) *subscription = nullptr;
  if (subscription == nullptr || revisedBufferTime == nullptr || revisedMaxSize == nullptr)
    return E_INVALIDARG;
  ComPtr<IEventSubscriptionInternal> created;
  HRESULT hr = NewSubscription(active, bufferTime, maxSize, clientSubscription, created);
  if (FAILED(hr)) return hr;
  DWORD revisedBuffer = 0;
  DWORD revisedSize = 0;
  // The values are read back because the subscription may have stored others than those requested.
  hr = created->GetBufferTime(&revisedBuffer);
  if (SUCCEEDED(hr)) hr = created->GetMaxSize(&revisedSize);
  if (SUCCEEDED(hr)) hr = HandOut(static_cast<IUnknown*>(created.Get()), iid, subscription);
  if (FAILED(hr)) {
    // By now the subscription is in the component's set, so dropping the local pointer is not
    // enough; left there, it would stay without a client that could release it.
    component_->RemoveSubscription(created.Get());
    return hr;
  }
  *revisedBufferTime = revisedBuffer;
  *revisedMaxSize = revisedSize;
  // Both codes are successes, so the client owns the subscription in either case. A bufferTime of
  // 50 stored as 100 with maxSize kept gives OPC_S_INVALIDBUFFERTIME.
  if (revisedSize != maxSize) return OPC_S_INVALIDMAXSIZE;
  if (revisedBuffer != bufferTime) return OPC_S_INVALIDBUFFERTIME;
  return S_OK;
}

HRESULT COPCEventServer::GetConditionState(const std::string& source, const std::string& conditionName,
                                           const std::vector<DWORD>& attributeIds, OPCCONDITIONSTATE* state) {
  Count(kGetConditionState);
  CReadLock lock(lock_);
  if (source.empty() || conditionName.empty() || state == nullptr) return E_INVALIDARG;
  if (!component_) return E_FAIL;
  ComPtr<EventCondition> condition;
  HRESULT hr = component_->FindCondition(source, conditionName, condition);
  // The component's own code is passed on unchanged, and state is not touched in that case.
  if (FAILED(hr)) return hr;
  return condition->GetConditionState(attributeIds, *state);
}

HRESULT COPCEventServer::AckCondition(const std::string& acknowledgerId, const std::string& comment,
                                      const std::vector<std::string>& sources,
                                      const std::vector<std::string>& conditionNames,
                                      const std::vector<FILETIME>& activeTimes,
                                      const std::vector<DWORD>& cookies, std::vector<HRESULT>* errors) {
  Count(kAckCondition);
  CReadLock lock(lock_);
  if (errors == nullptr) return E_INVALIDARG;
  // Emptied before the remaining checks, so a call refused as a whole leaves no results of an
  // earlier call behind.
  errors->clear();
  const std::size_t count = sources.size();
  if (count == 0) return E_INVALIDARG;
  // The loop indexes all four arrays with one i, which is valid only when their lengths are equal.
  if (conditionNames.size() != count || activeTimes.size() != count || cookies.size() != count)
    return E_INVALIDARG;
  if (acknowledgerId.empty()) return E_INVALIDARG;
  if (!component_) return E_FAIL;
  std::vector<HRESULT> results;
  try {
    // Room for the results is made before the first acknowledgement, so running out of memory here
    // cannot hide acknowledgements already carried out.
    results.assign(count, S_OK);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  bool allAcknowledged = true;
  for (std::size_t i = 0; i < count; ++i) {
    ComPtr<EventCondition> condition;
    // A failure stays with its entry and the loop goes on: with three entries and the second not
    // found, the first and third are still acknowledged and the call returns S_FALSE.
    results[i] = component_->FindCondition(sources[i], conditionNames[i], condition);
    if (SUCCEEDED(results[i]))
      results[i] = condition->AckCondition(acknowledgerId, comment, activeTimes[i], cookies[i]);
    // Compares with S_OK instead of using FAILED, so a success code with a reservation also turns
    // the overall result into S_FALSE.
    if (results[i] != S_OK) allAcknowledged = false;
  }
  *errors = std::move(results);
  return allAcknowledged ? S_OK : S_FALSE;
}

// ---- not offered ----

HRESULT COPCEventServer::QueryAvailableFilters(DWORD*) {
  // Like the other methods not offered, it is still counted and still waits its turn on the lock;
  // the output arguments are not written.
  Count(kQueryAvailableFilters);
  CReadLock lock(lock_);
  return E_NOTIMPL;
}

HRESULT COPCEventServer::QueryEventCategories(DWORD, std::vector<DWORD>*, std::vector<std::string>*) {
  Count(kQueryEventCategories);
  CReadLock lock(lock_);
  return E_NOTIMPL;
}

HRESULT COPCEventServer::QueryConditionNames(DWORD, std::vector<std::string>*) {
  Count(kQueryConditionNames);
  CReadLock lock(lock_);
  return E_NOTIMPL;
}

HRESULT COPCEventServer::QuerySubConditionNames(const std::string&, std::vector<std::string>*) {
  Count(kQuerySubConditionNames);
  CReadLock lock(lock_);
  return E_NOTIMPL;
}

HRESULT COPCEventServer::QuerySourceConditions(const std::string&, std::vector<std::string>*) {
  Count(kQuerySourceConditions);
  CReadLock lock(lock_);
  return E_NOTIMPL;
}

HRESULT COPCEventServer::QueryEventAttributes(DWORD, std::vector<DWORD>*, std::vector<std::string>*,
                                              std::vector<VARTYPE>*) {
  Count(kQueryEventAttributes);
  CReadLock lock(lock_);
  return E_NOTIMPL;
}

HRESULT COPCEventServer::TranslateToItemIDs(const std::string&, DWORD, const std::string&, const std::string&,
                                            const std::vector<DWORD>&, std::vector<std::string>*,
                                            std::vector<std::string>*, std::vector<CLSID>*) {
  Count(kTranslateToItemIDs);
  CReadLock lock(lock_);
  return E_NOTIMPL;
}

HRESULT COPCEventServer::EnableConditionByArea(const std::vector<std::string>&) {
  Count(kEnableConditionByArea);
  CReadLock lock(lock_);
  return E_NOTIMPL;
}

HRESULT COPCEventServer::EnableConditionBySource(const std::vector<std::string>&) {
  Count(kEnableConditionBySource);
  CReadLock lock(lock_);
  return E_NOTIMPL;
}

HRESULT COPCEventServer::DisableConditionByArea(const std::vector<std::string>&) {
  Count(kDisableConditionByArea);
  CReadLock lock(lock_);
  return E_NOTIMPL;
}

HRESULT COPCEventServer::DisableConditionBySource(const std::vector<std::string>&) {
  Count(kDisableConditionBySource);
  CReadLock lock(lock_);
  return E_NOTIMPL;
}

HRESULT COPCEventServer::CreateAreaBrowser(REFIID, IUnknown** browser) {
  Count(kCreateAreaBrowser);
  CReadLock lock(lock_);
  // An interface pointer is cleared even though nothing is offered, so a client that releases it
  // without checking the result does not release a stray value.
  if (browser != nullptr) *browser = nullptr;
  return E_NOTIMPL;
}
