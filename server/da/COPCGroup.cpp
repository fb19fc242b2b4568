// COPCGroup: identity, group state and item management.
#include "server/da/COPCGroup.h"

#include <algorithm>
#include <new>
#include <utility>

#include "server/da/COPCEnumItem.h"
#include "server/da/COPCServer.h"
#include "server/da/HandOut.h"
#include "server/mgmt/CounterTable.h"

namespace {

// Item IDs a client may give: not empty, no empty part between separators, no control characters.
bool IsWellFormedItemId(const std::string& itemId) {
  // "Area.Tank" passes; ".Tank", "Area." and, by the next test, "Area..Tank" do not.
  if (itemId.empty() || itemId.front() == '.' || itemId.back() == '.') return false;
  if (itemId.find("..") != std::string::npos) return false;
  // The cast matters where char is signed: byte 0xC3 would be -61 and count as a control
  // character, while as unsigned it is 195 and passes.
  return std::none_of(itemId.begin(), itemId.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

COPCGroup::COPCGroup() = default;

COPCGroup::~COPCGroup() = default;

// IID_COPCGroup yields the class pointer itself, not an interface, so whoever asks for it must
// read the result back as COPCGroup*.
void* COPCGroup::GetInterface(REFIID iid) {
  if (iid == IID_IOPCItemMgt) return static_cast<IOPCItemMgt*>(this);
  if (iid == IID_IOPCGroupStateMgt) return static_cast<IOPCGroupStateMgt*>(this);
  if (iid == IID_IOPCSyncIO) return static_cast<IOPCSyncIO*>(this);
  if (iid == IID_IOPCAsyncIO2) return static_cast<IOPCAsyncIO2*>(this);
  if (iid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
  if (iid == IID_COPCGroup) return this;
  return CUnknown::GetInterface(iid);
}

// A group released without having been removed still gives up its items and its scanner reference
// here. After an earlier Detach, startRef_ is already false and that reference is not released
// twice.
void COPCGroup::OnFinalRelease() { Detach(); }

void COPCGroup::Count(DWORD counterId) {
  if (application_) application_->CountCall(counterId);
}

HRESULT COPCGroup::Initialize(COPCServer* server, OPCHANDLE serverHandle, const GroupCreation& creation) {
  if (server == nullptr) return E_INVALIDARG;
  DWORD minRate = kDefaultMinUpdateRate;
  DWORD defaultRate = kDefaultDefaultUpdateRate;
  SubscriptionSettings settings;
  ComPtr<COPCScheduler> pool;
  // The rates are the component's, read once when it was initialised; a server without the
  // component (a plain kind-1 manager) gives its groups the defaults.
  if (IOPCDAComponentService* service = server->Service()) {
    service->GetMinUpdateRate(minRate);
    service->GetDefaultUpdateRate(defaultRate);
  }
  // Without an application the settings keep their own defaults and the pool stays null.
  if (COPCApplication* application = server->Application()) {
    application->GetAlwaysForceUpdate(settings.alwaysForceUpdate);
    application->GetAlwaysUpdateTimestamp(settings.alwaysUpdateTimestamp);
    application->GetSubscriptionUpdateMethod(settings.updateMethod);
    application->GetInitialUpdateDelay(settings.initialUpdateDelay);
    application->GetWorkerPool(WorkerPool::DataAccess, pool);
  }
  try {
    // The subscription and the connection point are built before any member is assigned, so
    // running out of memory on these two lines leaves the group as it was.
    ComPtr<COPCSubscriptionGroup> subscription = MakeCom<COPCSubscriptionGroup>(minRate, defaultRate, settings);
    ComPtr<COPCConnectionPoint> point = MakeCom<COPCConnectionPoint>(ComPtr<COPCApplication>(server->Application()));
    // Not under stateLock: the group is not shared yet, and the server calls this under its own
    // lock, which the group's state methods take after stateLock.
    server_ = server;
    application_ = server->Application();
    scanner_ = server->Scanner();
    space_ = server->AddressSpace();
    serverHandle_ = serverHandle;
    state_ = creation;
    // Client handle and deadband live both in state_, for GetState, and in the subscription.
    // SetState has to keep the two copies in step in the same way.
    subscription->SetClientGroup(creation.clientGroup);
    subscription->SetPercentDeadband(creation.percentDeadband);
    pool_ = pool;
    subscription->Connect(std::move(pool), point);
    // The listener holds its own reference to the subscription, captured before the local pointer
    // is moved into subscription_ on the next line.
    point->SetListener([subscription] { subscription->ConnectionsChanged(); });
    subscription_ = std::move(subscription);
    point_ = std::move(point);
    // Taken last, so no later step of this method can fail while the reference is held. A missing
    // scanner or a refused reference does not fail the set-up; startRef_ records whether Detach
    // has one to give back.
    startRef_ = scanner_ && SUCCEEDED(scanner_->AddStartRef());
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// Ends the group's work in two stages. Under stateLock_ it marks the group removed and takes out
// what it needs; the calls into connection point, subscription and scanner then run without that
// lock. Methods that test removed_ return E_FAIL from the first stage on, even while the second is
// still running.
void COPCGroup::Detach() {
  ComPtr<COPCSubscriptionGroup> subscription;
  ComPtr<COPCScanner> scanner;
  bool startRef = false;
  {
    CCriticalSectionLock guard(stateLock_);
    removed_ = true;
    server_ = nullptr;
    subscription = subscription_;
    scanner = scanner_;
    // Reading and clearing in one step under the lock lets just one Detach call release the
    // reference.
    startRef = std::exchange(startRef_, false);
    pending_.clear();  // requests not yet run are dropped without a callback
  }
  // The sinks go first, so no callback follows the group's removal.
  if (point_) point_->Close();
  if (subscription) subscription->Disconnect();
  if (subscription) {
    // Items are unregistered from the scanner before the start reference is returned below, so
    // this group's reference lasts as long as its items do.
    for (const ComPtr<COPCItem>& item : subscription->TakeAllItems()) item->Unregister(scanner.Get());
  }
  // No null test is needed: startRef_ becomes true in Initialize only when there is a scanner.
  if (startRef) scanner->ReleaseStartRef();
}

bool COPCGroup::IsRemoved() {
  CCriticalSectionLock guard(stateLock_);
  return removed_;
}

// Returns a copy made under the lock, since SetName may replace the string at any time.
std::string COPCGroup::Name() {
  CCriticalSectionLock guard(stateLock_);
  return state_.name;
}

OPCHANDLE COPCGroup::ServerHandle() {
  CCriticalSectionLock guard(stateLock_);
  return serverHandle_;
}

HRESULT COPCGroup::FindConnectionPoint(REFIID iid, IUnknown** point) {
  Count(counters::kConnectionPointContainerFindConnectionPoint);
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  // The data callback is the one connection point on offer. This test precedes the removed_ test,
  // so another iid gets CONNECT_E_NOCONNECTION on a removed group as well.
  if (iid != IID_IOPCDataCallback) return CONNECT_E_NOCONNECTION;
  CCriticalSectionLock guard(stateLock_);
  if (removed_ || !point_) return E_FAIL;
  return HandOut(static_cast<IUnknown*>(point_.Get()), IID_IConnectionPoint, point);
}

// ---- IOPCGroupStateMgt ----

HRESULT COPCGroup::GetState(DWORD* updateRate, BOOL* active, std::string* name, LONG* timeBias,
                            FLOAT* percentDeadband, LCID* locale, OPCHANDLE* clientGroup, OPCHANDLE* serverGroup) {
  Count(counters::kGroupStateGetState);
  // Every output is optional, and those given are zeroed before the removed_ test, so a caller
  // that gets E_FAIL does not read leftovers.
  if (updateRate) *updateRate = 0;
  if (active) *active = FALSE;
  if (name) name->clear();
  if (timeBias) *timeBias = 0;
  if (percentDeadband) *percentDeadband = 0.0f;
  if (locale) *locale = 0;
  if (clientGroup) *clientGroup = 0;
  if (serverGroup) *serverGroup = 0;
  CCriticalSectionLock guard(stateLock_);
  if (removed_) return E_FAIL;
  try {
    // Rate and active state come from the subscription, which owns them; the other values come
    // from state_ and serverHandle_.
    if (updateRate) *updateRate = subscription_->GetUpdateRate();
    if (active) *active = subscription_->IsActive() ? TRUE : FALSE;
    if (name) *name = state_.name;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  if (timeBias) *timeBias = state_.timeBias;
  if (percentDeadband) *percentDeadband = state_.percentDeadband;
  if (locale) *locale = state_.locale;
  if (clientGroup) *clientGroup = state_.clientGroup;
  if (serverGroup) *serverGroup = serverHandle_;
  return S_OK;
}

HRESULT COPCGroup::SetState(const DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, const BOOL* active,
                            const LONG* timeBias, const FLOAT* percentDeadband, const LCID* locale,
                            const OPCHANDLE* clientGroup) {
  Count(counters::kGroupStateSetState);
  CCriticalSectionLock guard(stateLock_);
  if (removed_) return E_FAIL;
  if (revisedUpdateRate == nullptr) return E_INVALIDARG;
  // Checked before anything is changed, so a bad deadband leaves rate, handles and locale
  // untouched.
  if (percentDeadband != nullptr && !IsValidDeadband(*percentDeadband)) return E_INVALIDARG;
  if (requestedUpdateRate != nullptr) {
    // The rate goes first because it can be refused; returning here leaves the other settings as
    // they were.
    HRESULT hr = subscription_->SetUpdateRate(*requestedUpdateRate, nullptr);
    if (FAILED(hr)) return hr;
  }
  if (timeBias != nullptr) state_.timeBias = *timeBias;
  if (percentDeadband != nullptr) {
    state_.percentDeadband = *percentDeadband;
    subscription_->SetPercentDeadband(*percentDeadband);
  }
  if (locale != nullptr) state_.locale = *locale;
  if (clientGroup != nullptr) {
    state_.clientGroup = *clientGroup;
    subscription_->SetClientGroup(*clientGroup);
  }
  // Read back even when no rate was requested, so the caller then learns the current one.
  const DWORD revised = subscription_->GetUpdateRate();
  if (active != nullptr) {
    // Activation comes last, so that the group starts with its new rate, deadband and client
    // handle. If it fails, those settings remain in force and the revised rate is not written.
    HRESULT hr = subscription_->SetActive(*active != FALSE);
    if (FAILED(hr)) return hr;
  }
  *revisedUpdateRate = revised;
  // A request for 30 that the subscription turned into 50 succeeds with OPC_S_UNSUPPORTEDRATE; a
  // request for 50, or none at all, gives S_OK.
  return requestedUpdateRate == nullptr || *requestedUpdateRate == revised ? S_OK : OPC_S_UNSUPPORTEDRATE;
}

HRESULT COPCGroup::SetName(const std::string& name) {
  Count(counters::kGroupStateSetName);
  if (name.empty()) return E_INVALIDARG;
  CCriticalSectionLock guard(stateLock_);
  if (removed_ || server_ == nullptr) return E_FAIL;
  // The group's present name is accepted without asking the server.
  if (name == state_.name) return S_OK;
  std::string newName;
  try {
    newName = name;  // copied first, so that a refiled group always gets its new name
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // The server is asked while stateLock_ is held, which fixes the lock order as group first,
  // server second. state_.name changes only after the server agreed, and moving the prepared
  // string cannot fail, so the two stay in agreement.
  HRESULT hr = server_->RenameGroup(this, newName);
  if (FAILED(hr)) return hr;
  state_.name = std::move(newName);
  return S_OK;
}

HRESULT COPCGroup::CloneGroup(const std::string& name, REFIID iid, IUnknown** group) {
  Count(counters::kGroupStateCloneGroup);
  if (group == nullptr) return E_INVALIDARG;
  *group = nullptr;
  CCriticalSectionLock guard(stateLock_);
  if (removed_ || server_ == nullptr) return E_FAIL;
  // The clone starts inactive, with this group's rate and state and copies of its items.
  ComPtr<COPCGroup> clone;
  HRESULT hr = server_->CreateGroup(name, 1, FALSE,
                                    subscription_->GetUpdateRate(), state_.clientGroup, state_.timeBias,
                                    state_.percentDeadband, state_.locale, clone, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  // CreateGroup has already made the clone a group of the server at this point. A failure in
  // copying the items or in getting the requested interface therefore has to discard it, or a
  // half-filled group would remain there without a client.
  hr = CopyItemsTo(clone.Get());
  if (SUCCEEDED(hr)) hr = HandOut(static_cast<IUnknown*>(clone.Get()), iid, group);
  if (FAILED(hr)) server_->DiscardGroup(clone.Get());
  return hr;
}

// Runs under the source group's stateLock_, held by CloneGroup. It stops at the first item that
// cannot be copied and leaves the clone partly filled; CloneGroup then discards it.
HRESULT COPCGroup::CopyItemsTo(COPCGroup* clone) {
  try {
    for (const ComPtr<COPCItem>& item : subscription_->Items()) {
      ComPtr<COPCTag> tag;
      // An item without a tag is left out and does not fail the clone.
      if (FAILED(item->GetTag(tag))) continue;  // removed meanwhile
      OPCITEMATTRIBUTES attributes;
      HRESULT hr = item->GetAttributes(attributes);
      if (FAILED(hr)) return hr;
      // The definition is rebuilt from the item's present attributes, so changes made since it was
      // added, such as another client handle or requested type, carry over to the copy.
      OPCITEMDEF definition;
      definition.szAccessPath = attributes.szAccessPath;
      definition.szItemID = attributes.szItemID;
      definition.bActive = attributes.bActive;
      definition.hClient = attributes.hClient;
      definition.vtRequestedDataType = attributes.vtRequestedDataType;
      std::string key;
      tag->GetSecondName(key);
      // The copy makes its own request of the tag, as a new item of the same ID would.
      ComPtr<COPCTag> own;
      hr = scanner_->GetTag(key, key, own);
      if (FAILED(hr)) return hr;
      ComPtr<COPCItem> copy;
      hr = clone->Enlist(definition, own.Get(), copy);
      if (FAILED(hr)) return hr;
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// ---- IOPCItemMgt ----

HRESULT COPCGroup::Enlist(const OPCITEMDEF& definition, COPCTag* tag, ComPtr<COPCItem>& item) {
  // Shared by AddItem and CopyItemsTo. The item is registered before the subscription gets it, so
  // the subscription does not hold an unregistered item. If either step fails, Unregister undoes
  // the registration and item is set to null, so the caller never receives a half-enlisted one.
  HRESULT hr = COPCItem::Create(subscription_.Get(), definition, tag, scanner_.Get(), item);
  if (FAILED(hr)) return hr;
  hr = item->Register();
  if (SUCCEEDED(hr)) hr = subscription_->AddItem(item);
  if (FAILED(hr)) {
    item->Unregister(scanner_.Get());
    item = nullptr;
  }
  return hr;
}

// Expects stateLock_ to be held, as AddItems does. A malformed ID gives OPC_E_INVALIDITEMID, a
// well-formed one the address space cannot resolve gives OPC_E_UNKNOWNITEMID, and both are settled
// before the scanner is asked for a tag.
HRESULT COPCGroup::AddItem(const OPCITEMDEF& definition, OPCITEMRESULT& result) {
  if (!IsWellFormedItemId(definition.szItemID)) return OPC_E_INVALIDITEMID;
  if (!space_) return OPC_E_UNKNOWNITEMID;
  // The leaf's own item ID names the tag, so that every spelling of an item shares one tag.
  std::string key;
  if (FAILED(space_->NormalizeItemID(definition.szItemID, &key))) return OPC_E_UNKNOWNITEMID;
  ComPtr<COPCTag> tag;
  HRESULT hr = scanner_->GetTag(key, key, tag);
  if (FAILED(hr)) return hr;
  hr = COPCItem::CheckRequestedType(tag.Get(), definition.vtRequestedDataType);
  if (FAILED(hr)) {
    // GetTag made a request on the tag that no item has taken over yet, so it is given back here.
    scanner_->ReleaseTag(tag.Get());
    return hr;
  }
  ComPtr<COPCItem> item;
  hr = Enlist(definition, tag.Get(), item);
  if (FAILED(hr)) return hr;
  // Written only once the item is in the group. A refused entry keeps handle 0, which the clean-up
  // in AddItems uses to tell it from an added one.
  result.hServer = item->ServerHandle();
  result.vtCanonicalDataType = item->CanonicalType();
  result.dwAccessRights = item->AccessRights();
  result.blob.clear();
  return S_OK;
}

HRESULT COPCGroup::AddItems(const std::vector<OPCITEMDEF>& items, std::vector<OPCITEMRESULT>* results,
                            std::vector<HRESULT>* errors) {
  Count(counters::kItemMgtAddItems);
  if (results != nullptr) results->clear();
  if (errors != nullptr) errors->clear();
  // Counted before the arguments are checked, so the total also includes items of calls that are
  // turned down as a whole.
  if (application_) application_->AddToCounter(counters::kItemAddTotal, static_cast<DWORD>(items.size()));
  CCriticalSectionLock guard(stateLock_);
  if (removed_) return E_FAIL;
  if (items.empty() || results == nullptr || errors == nullptr) return E_INVALIDARG;
  DWORD accepted = 0;
  try {
    results->resize(items.size());
    errors->resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Preset for the case that AddItem throws: the assignment is then skipped, this entry
      // reports E_OUTOFMEMORY and the loop goes on with the next item.
      HRESULT hr = E_OUTOFMEMORY;
      try {
        hr = AddItem(items[i], (*results)[i]);
      } catch (const std::bad_alloc&) {
        CountOutOfMemory();
      }
      (*errors)[i] = hr;
      if (SUCCEEDED(hr)) ++accepted;
    }
  } catch (const std::bad_alloc&) {
    // Items added before stay in the group; the client has no handles for them, so take them out.
    for (const OPCITEMRESULT& result : *results) {
      ComPtr<COPCItem> removed;
      if (result.hServer != 0 && SUCCEEDED(subscription_->RemoveItem(result.hServer, removed))) {
        removed->Unregister(scanner_.Get());
      }
    }
    results->clear();
    errors->clear();
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  if (application_) {
    application_->AddToCounter(counters::kItemAddAccepted, accepted);
    // Of 5 items with 2 refused, 3 are counted as accepted and 5 - 3 = 2 as rejected, and the call
    // returns S_FALSE.
    application_->AddToCounter(counters::kItemAddRejected, static_cast<DWORD>(items.size()) - accepted);
  }
  return accepted == items.size() ? S_OK : S_FALSE;
}

HRESULT COPCGroup::ValidateItems(const std::vector<OPCITEMDEF>& /*items*/, BOOL /*blobUpdate*/,
                                 std::vector<OPCITEMRESULT>* results, std::vector<HRESULT>* errors) {
  Count(counters::kItemMgtValidateItems);
  if (results != nullptr) results->clear();
  if (errors != nullptr) errors->clear();
  return E_NOTIMPL;
}

// Common frame of the calls that take a list of server handles. It holds stateLock_ for the whole
// list, so Detach cannot mark the group removed halfway through. A failing handle does not stop
// the rest: for three handles with the second unknown, errors holds success, failure, success and
// the result is S_FALSE.
template <class Action>
HRESULT COPCGroup::ForEachHandle(const std::vector<OPCHANDLE>& serverHandles, std::vector<HRESULT>* errors,
                                 Action action) {
  if (errors != nullptr) errors->clear();
  CCriticalSectionLock guard(stateLock_);
  if (removed_) return E_FAIL;
  if (serverHandles.empty() || errors == nullptr) return E_INVALIDARG;
  try {
    errors->resize(serverHandles.size());
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  bool anyFailed = false;
  for (std::size_t i = 0; i < serverHandles.size(); ++i) {
    HRESULT hr = action(i, serverHandles[i]);
    (*errors)[i] = hr;
    anyFailed = anyFailed || FAILED(hr);
  }
  return anyFailed ? S_FALSE : S_OK;
}

// Adds the handle lookup to ForEachHandle: an unknown handle puts the lookup's error in its slot
// and the action is not called for it. The local reference keeps the item alive while the action
// runs, and the index lets the action pick the matching entry of a parallel list.
template <class Action>
HRESULT COPCGroup::ForEachItem(const std::vector<OPCHANDLE>& serverHandles, std::vector<HRESULT>* errors,
                               Action action) {
  return ForEachHandle(serverHandles, errors, [&](std::size_t i, OPCHANDLE handle) {
    ComPtr<COPCItem> item;
    HRESULT hr = subscription_->FindItem(handle, item);
    if (FAILED(hr)) return hr;
    return action(i, *item);
  });
}

HRESULT COPCGroup::RemoveItems(const std::vector<OPCHANDLE>& serverHandles, std::vector<HRESULT>* errors) {
  Count(counters::kItemMgtRemoveItems);
  // Uses ForEachHandle directly, because RemoveItem finds the item and takes it out in one step.
  // The reference it returns keeps the item alive for Unregister.
  return ForEachHandle(serverHandles, errors, [this](std::size_t, OPCHANDLE handle) {
    ComPtr<COPCItem> removed;
    HRESULT hr = subscription_->RemoveItem(handle, removed);
    if (FAILED(hr)) return hr;
    removed->Unregister(scanner_.Get());
    return S_OK;
  });
}

HRESULT COPCGroup::SetActiveState(const std::vector<OPCHANDLE>& serverHandles, BOOL active,
                                  std::vector<HRESULT>* errors) {
  Count(counters::kItemMgtSetActiveState);
  return ForEachItem(serverHandles, errors, [&](std::size_t, COPCItem& item) {
    // Any nonzero BOOL counts as active, not just TRUE.
    item.SetActive(active != FALSE);
    return S_OK;
  });
}

HRESULT COPCGroup::SetClientHandles(const std::vector<OPCHANDLE>& serverHandles,
                                    const std::vector<OPCHANDLE>& clientHandles, std::vector<HRESULT>* errors) {
  Count(counters::kItemMgtSetClientHandles);
  // The lists are paired by index, so their lengths must match before clientHandles[i] may be
  // read. errors is emptied here because ForEachHandle, which normally does it, is not reached.
  if (clientHandles.size() != serverHandles.size()) {
    if (errors != nullptr) errors->clear();
    return E_INVALIDARG;
  }
  return ForEachItem(serverHandles, errors, [&](std::size_t i, COPCItem& item) {
    item.SetClientHandle(clientHandles[i]);
    return S_OK;
  });
}

HRESULT COPCGroup::SetDatatypes(const std::vector<OPCHANDLE>& serverHandles,
                                const std::vector<VARTYPE>& requestedDatatypes, std::vector<HRESULT>* errors) {
  Count(counters::kItemMgtSetDatatypes);
  if (requestedDatatypes.size() != serverHandles.size()) {
    if (errors != nullptr) errors->clear();
    return E_INVALIDARG;
  }
  return ForEachItem(serverHandles, errors, [&](std::size_t i, COPCItem& item) {
    // A type the item refuses is reported in that item's slot; the other items still get theirs.
    return item.SetRequestedType(requestedDatatypes[i]);
  });
}

HRESULT COPCGroup::CreateEnumerator(REFIID iid, IUnknown** enumerator) {
  Count(counters::kItemMgtCreateEnumerator);
  if (enumerator == nullptr) return E_INVALIDARG;
  CCriticalSectionLock guard(stateLock_);
  *enumerator = nullptr;
  if (removed_) return E_FAIL;
  std::vector<ComPtr<COPCItem>> items;
  try {
    // Copies the list of references under stateLock_, which makes the enumerator a snapshot.
    items = subscription_->Items();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // A group without items gives S_FALSE and a null enumerator, so success alone does not mean
  // there is an object to use.
  if (items.empty()) return S_FALSE;
  ComPtr<COPCEnumItem> created(new (std::nothrow) COPCEnumItem());
  if (!created) return CountIfOutOfMemory(E_OUTOFMEMORY);
  created->SetApplication(application_.Get());
  // The enumerator keeps a reference to this group, so the group is not finally released while a
  // client still holds the enumerator.
  created->SetGroup(this);
  HRESULT hr = created->Init(std::move(items));
  if (FAILED(hr)) return hr;
  // The interface is checked only here; if the enumerator does not support iid, the local
  // reference frees it on return.
  return HandOut(static_cast<IUnknown*>(created.Get()), iid, enumerator);
}
