// COPCServer: creation and attachment, groups (AddGroup, GetGroupByName, RemoveGroup, the group
// enumerators), status and error texts, and browsing on the object's own position.
#include "server/da/COPCServer.h"

#include <cstdio>
#include <new>
#include <vector>

#include "platform/time/Time.h"
#include "server/app/ProcessApplication.h"
#include "server/da/COPCDAComponent.h"
#include "server/da/COPCEnumGroup.h"
#include "server/da/COPCGroup.h"
#include "server/da/HandOut.h"
#include "server/da/OPCErrorText.h"
#include "server/mgmt/CounterTable.h"

// Serves one client connection: it attaches to the application and the data-access component, owns
// the client's groups and passes browse calls to a browser of its own. FinalConstruct has to
// succeed before the object is used, and OnFinalRelease undoes whatever part of it was done.
// Groups are filed twice under groupLock_, by name in groupMap_, which holds the reference, and by
// handle in groupHandles_, which holds a bare pointer; both change together. A group is taken out
// of both maps first and detached after the lock is released.
HRESULT COPCServer::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  ComPtr<COPCServer> server(new (std::nothrow) COPCServer());
  if (!server) return CountIfOutOfMemory(E_OUTOFMEMORY);
  if (HRESULT hr = server->FinalConstruct(); FAILED(hr)) return hr;
  return server->QueryInterface(iid, object);
}

// Makes a server for callers inside the process, which receive the object itself instead of an
// interface. On failure server stays null.
HRESULT COPCServer::CreateInternal(COPCApplication* application, ComPtr<COPCServer>& server,
                                   IOPCDAComponentService* within) {
  server = nullptr;
  ComPtr<COPCServer> created(new (std::nothrow) COPCServer());
  if (!created) return CountIfOutOfMemory(E_OUTOFMEMORY);
  // A failed construction is undone by the release of created (OnFinalRelease).
  if (HRESULT hr = created->FinalConstruct(application, within); FAILED(hr)) return hr;
  server = std::move(created);
  return S_OK;
}

HRESULT COPCServer::FinalConstruct(COPCApplication* application, IOPCDAComponentService* within) {
  if (application != nullptr) {
    application_ = application;
  } else if (HRESULT hr = GetApplication(application_); FAILED(hr)) {
    return hr;
  }
  // A service passed in is used without attaching a component. manager_ then stays empty, and
  // OnFinalRelease detaches nothing.
  if (within != nullptr) {
    service_ = within;
  } else {
    ComPtr<COPCComponentManager> manager;
    HRESULT hr = application_->AttachComponent(ComponentKind::DataAccess, manager);
    if (FAILED(hr)) return hr;
    // Stored before the steps that can still fail, so that OnFinalRelease detaches the component
    // if, for example, AddServer refuses.
    manager_ = manager;
    // The result is not tested: without the service the server still starts, but it is not listed
    // and has no address space, so no browser is made.
    QueryInterfaceAs(static_cast<IUnknown*>(manager.Get()), IID_IOPCDAComponentService, service_);
  }
  if (service_) {
    HRESULT hr = service_->AddServer(this);
    if (FAILED(hr)) return hr;
    // Set only after AddServer succeeded, so that OnFinalRelease removes the server only from a
    // list it is in.
    listed_ = true;
    service_->GetAddressSpace(space_);
  }
  application_->GetScanner(scanner_);
  if (space_) {
    try {
      browser_ = MakeCom<CAddressSpaceBrowser>(space_.Get());
    } catch (const std::bad_alloc&) {
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
    COPCApplication* application = application_.Get();
    // The callback holds a bare pointer to the application. OnFinalRelease drops browser_ while
    // application_ is still held.
    browser_->SetCallCounter([application](DWORD id) { application->CountCall(id); });
    bool showPropertyNodes = false;
    application_->GetShowPropertyNodes(showPropertyNodes);
    browser_->SetShowPropertyNodes(showPropertyNodes);
  }
  return S_OK;
}

void* COPCServer::GetInterface(REFIID iid) {
  if (iid == IID_IOPCServer) return static_cast<IOPCServer*>(this);
  if (iid == IID_IOPCBrowseServerAddressSpace) return static_cast<IOPCBrowseServerAddressSpace*>(this);
  if (iid == IID_COPCServer) return this;
  return CUnknown::GetInterface(iid);
}

void COPCServer::OnFinalRelease() {
  // Out of the component's servers first, so that no request of the component reaches an object
  // that is taking itself apart.
  if (listed_) service_->RemoveServer(this);
  // The groups that clients still hold stay as removed objects; none keeps a tag or the server.
  std::map<std::string, ComPtr<COPCGroup>> groups;
  {
    CCriticalSectionLock guard(groupLock_);
    closed_ = true;  // a clone being made on another thread must not outlive the server unseen
    // The swap empties the map under the lock, and the groups are detached from the local copy
    // afterwards. This keeps the rule in CreateGroup that a group's own lock is not taken under
    // groupLock_.
    groups.swap(groupMap_);
    groupHandles_.clear();
  }
  for (auto& [name, group] : groups) group->Detach();
  groups.clear();
  browser_ = nullptr;
  if (manager_ && application_) application_->DetachComponent(ComponentKind::DataAccess, manager_.Get());
  manager_ = nullptr;
}

HRESULT COPCServer::SetConfiguration(COPCConfigStore* configuration) {
  CCriticalSectionLock guard(configurationLock_);
  configuration_ = configuration;
  return S_OK;
}

HRESULT COPCServer::NotifyShutdown(const std::string& /*reason*/) { return E_NOTIMPL; }

void COPCServer::Count(DWORD counterId) {
  if (application_) application_->CountCall(counterId);
}

// ---- groups ----

std::string COPCServer::GenerateGroupName(int flag) {
  // CreateGroup calls this with groupLock_ already held, so the same thread enters the lock a
  // second time. The name is free only as long as the caller keeps the lock.
  CCriticalSectionLock guard(groupLock_);
  DWORD number = nameCounter_;
  // The longest name is "$Group_" with a ten-digit number: 7 + 10 characters and the terminating
  // zero make 18, which fits.
  char buffer[25];
  for (;;) {
    std::snprintf(buffer, sizeof buffer, flag == 0 ? "$Group_%u" : "$$%u", static_cast<unsigned>(number));
    if (groupMap_.count(buffer) == 0) break;
    ++number;
  }
  // The counter moves by one for each name given, not to the number found. With the counter at 5
  // and $Group_5 and $Group_6 taken, the result is $Group_7 and the counter becomes 6; the next
  // call skips the taken numbers again.
  ++nameCounter_;
  return buffer;
}

HRESULT COPCServer::CreateGroup(const std::string& name, int nameFlag, BOOL active, DWORD requestedUpdateRate,
                                OPCHANDLE clientGroup, LONG timeBias, FLOAT percentDeadband, LCID locale,
                                ComPtr<COPCGroup>& group, OPCHANDLE* serverGroup, DWORD* revisedUpdateRate) {
  // Declared outside the locked block, so on an early return the guard goes first and the group is
  // released without groupLock_.
  ComPtr<COPCGroup> created(new (std::nothrow) COPCGroup());
  if (!created) return CountIfOutOfMemory(E_OUTOFMEMORY);
  HRESULT hr = S_OK;
  OPCHANDLE handle = 0;
  DWORD revised = 0;
  {
    // A group's own lock is never taken under groupLock (SetName and CloneGroup take them the other
    // way round); the new group is not shared yet, so it is set up without it.
    CCriticalSectionLock guard(groupLock_);
    // OnFinalRelease has already emptied the maps; a group filed now would never be detached by
    // it.
    if (closed_) return E_FAIL;
    try {
      GroupCreation creation;
      creation.name = name.empty() ? GenerateGroupName(nameFlag) : name;
      // The name test, the set-up and the filing share one lock, so two threads cannot both file
      // the same name.
      if (groupMap_.count(creation.name) != 0) return OPC_E_DUPLICATENAME;
      creation.clientGroup = clientGroup;
      creation.timeBias = timeBias;
      creation.percentDeadband = percentDeadband;
      creation.locale = locale;
      // Handle 0 is skipped because AddGroup uses it for "no group". After handle 0xFFFFFFFF the
      // next start wraps to 0, so the search goes on at 1 and passes over handles still in use.
      handle = nextHandle_;
      while (handle == 0 || groupHandles_.count(handle) != 0) ++handle;
      hr = created->Initialize(this, handle, creation);
      if (SUCCEEDED(hr)) hr = created->Subscription()->SetActive(active != FALSE);
      if (SUCCEEDED(hr)) hr = created->Subscription()->SetUpdateRate(requestedUpdateRate, &revised);
      if (SUCCEEDED(hr)) {
        groupMap_.emplace(creation.name, created);
        try {
          groupHandles_.emplace(handle, created.Get());
        } catch (const std::bad_alloc&) {
          // Both maps or neither: without a handle entry the group could be found by name, but
          // RemoveGroup could not reach it. The rethrow leads to the common failure path.
          groupMap_.erase(creation.name);
          throw;
        }
        nextHandle_ = handle + 1;
      }
    } catch (const std::bad_alloc&) {
      hr = CountIfOutOfMemory(E_OUTOFMEMORY);
    }
  }
  // Reached with groupLock_ released, so Detach runs outside it as in the other removal paths.
  if (FAILED(hr)) {
    created->Detach();  // leaves no registration and no start reference behind
    return hr;
  }
  if (serverGroup != nullptr) *serverGroup = handle;
  if (revisedUpdateRate != nullptr) *revisedUpdateRate = revised;
  group = std::move(created);
  return S_OK;
}

// The caller holds groupLock_. Both maps are searched by pointer, so the result does not depend on
// the group's current name. The map's reference is handed to the caller, which keeps the group
// alive until Detach; null means it was not filed.
ComPtr<COPCGroup> COPCServer::UnfileGroupLocked(COPCGroup* group) {
  for (auto entry = groupHandles_.begin(); entry != groupHandles_.end(); ++entry) {
    if (entry->second == group) {
      groupHandles_.erase(entry);
      break;
    }
  }
  for (auto entry = groupMap_.begin(); entry != groupMap_.end(); ++entry) {
    if (entry->second.Get() == group) {
      ComPtr<COPCGroup> held = std::move(entry->second);
      groupMap_.erase(entry);
      return held;
    }
  }
  return nullptr;
}

// If another thread has removed the group already, held is empty and Detach is not called a second
// time from here.
void COPCServer::DiscardGroup(COPCGroup* group) {
  ComPtr<COPCGroup> held;
  {
    CCriticalSectionLock guard(groupLock_);
    held = UnfileGroupLocked(group);
  }
  if (held) held->Detach();
}

// The handle stays valid, because groupHandles_ refers to the group and not to its name. Renaming
// a group to the name it already has also gives OPC_E_DUPLICATENAME, since its own entry is found.
HRESULT COPCServer::RenameGroup(COPCGroup* group, const std::string& newName) {
  CCriticalSectionLock guard(groupLock_);
  if (groupMap_.count(newName) != 0) return OPC_E_DUPLICATENAME;
  for (auto entry = groupMap_.begin(); entry != groupMap_.end(); ++entry) {
    if (entry->second.Get() != group) continue;
    try {
      // The new entry is made before the old one is erased, so running out of memory leaves the
      // group under its old name. Inserting into a map does not invalidate entry.
      groupMap_.emplace(newName, entry->second);
    } catch (const std::bad_alloc&) {
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
    groupMap_.erase(entry);
    return S_OK;
  }
  return E_FAIL;
}

DWORD COPCServer::GroupCount() {
  CCriticalSectionLock guard(groupLock_);
  return static_cast<DWORD>(groupMap_.size());
}

// ---- IOPCServer ----

HRESULT COPCServer::AddGroup(const std::string& name, BOOL active, DWORD requestedUpdateRate,
                             OPCHANDLE clientGroup, const LONG* timeBias, const FLOAT* percentDeadband,
                             LCID locale, OPCHANDLE* serverGroup, DWORD* revisedUpdateRate, REFIID iid,
                             IUnknown** group) {
  Count(counters::kServerAddGroup);
  // The results are cleared before the checks, so a failed call leaves no stale handle, rate or
  // pointer with the client.
  if (serverGroup != nullptr) *serverGroup = 0;
  if (revisedUpdateRate != nullptr) *revisedUpdateRate = 0;
  if (group != nullptr) *group = nullptr;
  if (group == nullptr) return E_INVALIDARG;
  if (percentDeadband != nullptr && !COPCGroup::IsValidDeadband(*percentDeadband)) return E_INVALIDARG;
  // Without a bias from the client the group gets the local time bias of this moment, in minutes.
  const LONG bias = timeBias != nullptr ? *timeBias : static_cast<LONG>(LocalTimeBiasMinutes(FileTimeNow()));
  ComPtr<COPCGroup> created;
  OPCHANDLE handle = 0;
  DWORD revised = 0;
  HRESULT hr = CreateGroup(name, 0, active, requestedUpdateRate, clientGroup, bias,
                           percentDeadband != nullptr ? *percentDeadband : 0.0f, locale, created, &handle, &revised);
  if (FAILED(hr)) return hr;
  // This fails, for instance, when the group does not offer the interface asked for. The handle
  // and rate are handed out only after it succeeds.
  hr = HandOut(static_cast<IUnknown*>(created.Get()), iid, group);
  if (FAILED(hr)) {
    // A group the client cannot reach would stay filed until the server ends.
    DiscardGroup(created.Get());
    return hr;
  }
  if (serverGroup != nullptr) *serverGroup = handle;
  if (revisedUpdateRate != nullptr) *revisedUpdateRate = revised;
  // A changed rate is still a success. If 130 is requested and the group settles on 200, the
  // client gets the group, 200 and OPC_S_UNSUPPORTEDRATE.
  return revised != requestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : hr;
}

HRESULT COPCServer::GetErrorString(HRESULT error, LCID /*locale*/, std::string* text) {
  Count(counters::kServerGetErrorString);
  if (text == nullptr) return E_INVALIDARG;
  text->clear();
  const std::string_view found = OPCErrorText(error);
  // An empty text marks a code that is not in the table. The locale has no influence on the text.
  if (found.empty()) return E_INVALIDARG;
  try {
    text->assign(found);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCServer::GetGroupByName(const std::string& name, REFIID iid, IUnknown** group) {
  Count(counters::kServerGetGroupByName);
  if (group == nullptr) return E_INVALIDARG;
  *group = nullptr;
  if (name.empty()) return E_INVALIDARG;
  // The lock is held through HandOut, so the group cannot be unfiled and released before the
  // client has its own reference.
  CCriticalSectionLock guard(groupLock_);
  auto found = groupMap_.find(name);
  if (found == groupMap_.end()) return E_INVALIDARG;
  return HandOut(static_cast<IUnknown*>(found->second.Get()), iid, group);
}

HRESULT COPCServer::GetStatus(OPCSERVERSTATUS* status) {
  Count(counters::kServerGetStatus);
  if (status == nullptr) return E_INVALIDARG;
  // Filled in a local structure first, so a failed copy of the vendor text leaves the client's
  // status unchanged.
  OPCSERVERSTATUS filled;
  filled.ftStartTime = application_->StartTime();
  filled.ftCurrentTime = FileTimeNow();
  filled.ftLastUpdateTime = 0;  // no subscription update has been sent to this client
  filled.dwServerState = static_cast<OPCSERVERSTATE>(application_->ServerState());
  filled.dwGroupCount = GroupCount();
  filled.dwBandWidth = 0xFFFFFFFF;  // not measured
  application_->GetVersion(filled.wMajorVersion, filled.wMinorVersion, filled.wBuildNumber);
  try {
    filled.szVendorInfo = application_->VendorInfo();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  *status = std::move(filled);
  return S_OK;
}

// The force argument makes no difference: a group is removed even while clients hold references to
// it. An unknown handle, or one already removed, gives E_INVALIDARG.
HRESULT COPCServer::RemoveGroup(OPCHANDLE serverGroup, BOOL /*force*/) {
  Count(counters::kServerRemoveGroup);
  ComPtr<COPCGroup> removed;
  {
    CCriticalSectionLock guard(groupLock_);
    auto found = groupHandles_.find(serverGroup);
    if (found == groupHandles_.end()) return E_INVALIDARG;
    // The pointer is passed by value, so it stays usable when UnfileGroupLocked erases the entry
    // that found refers to.
    removed = UnfileGroupLocked(found->second);
  }
  // Clients that still hold the group keep a removed object; its items leave their tags now.
  if (removed) removed->Detach();
  return S_OK;
}

HRESULT COPCServer::CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID iid, IUnknown** enumerator) {
  Count(counters::kServerCreateGroupEnumerator);
  if (enumerator == nullptr) return E_INVALIDARG;
  *enumerator = nullptr;
  if (scope < OPC_ENUM_PRIVATE_CONNECTIONS || scope > OPC_ENUM_ALL) return E_INVALIDARG;
  if (iid != IID_IEnumUnknown && iid != IID_IEnumString) return E_NOINTERFACE;
  // Every group of this server is private; the public scopes list none.
  const bool privateGroups = scope != OPC_ENUM_PUBLIC_CONNECTIONS && scope != OPC_ENUM_PUBLIC;
  ComPtr<COPCEnumGroup> created;
  try {
    std::vector<COPCEnumGroup::Entry> entries;
    if (privateGroups) {
      // The list is a snapshot taken under the lock; groups added, renamed or removed later do not
      // change the entries of this enumerator.
      CCriticalSectionLock guard(groupLock_);
      for (const auto& [name, group] : groupMap_) entries.push_back({name, static_cast<IUnknown*>(group.Get())});
    }
    created = ComPtr<COPCEnumGroup>(new COPCEnumGroup(iid, application_.Get(), std::move(entries)));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  const bool empty = created->IsEmpty();
  HRESULT hr = HandOut(static_cast<IUnknown*>(static_cast<IEnumUnknown*>(created.Get())), iid, enumerator);
  if (FAILED(hr)) return hr;
  // S_FALSE still comes with a usable enumerator. It is the answer for a public scope and for a
  // server without groups.
  return empty ? S_FALSE : S_OK;
}

// ---- IOPCBrowseServerAddressSpace ----
// The browser counts each call itself; without an address space the calls are counted here.

HRESULT COPCServer::QueryOrganization(OPCNAMESPACETYPE* nameSpaceType) {
  // There is no browser when FinalConstruct found no address space. The same test opens each
  // browse method, and the call is counted in either case.
  if (!browser_) {
    Count(CAddressSpaceBrowser::kCounterQueryOrganization);
    return E_FAIL;
  }
  return browser_->QueryOrganization(nameSpaceType);
}

HRESULT COPCServer::ChangeBrowsePosition(OPCBROWSEDIRECTION direction, const std::string* name) {
  if (!browser_) {
    Count(CAddressSpaceBrowser::kCounterChangeBrowsePosition);
    return E_FAIL;
  }
  return browser_->ChangeBrowsePosition(direction, name);
}

HRESULT COPCServer::BrowseOPCItemIDs(OPCBROWSETYPE browseFilterType, const std::string* filterCriteria,
                                     VARTYPE dataTypeFilter, DWORD accessRightsFilter, IEnumString** enumerator) {
  if (!browser_) {
    Count(CAddressSpaceBrowser::kCounterBrowseOPCItemIDs);
    if (enumerator != nullptr) *enumerator = nullptr;
    return E_FAIL;
  }
  return browser_->BrowseOPCItemIDs(browseFilterType, filterCriteria, dataTypeFilter, accessRightsFilter,
                                    enumerator);
}

HRESULT COPCServer::GetItemID(const std::string* itemDataId, std::string* itemId) {
  if (!browser_) {
    Count(CAddressSpaceBrowser::kCounterGetItemID);
    return E_FAIL;
  }
  return browser_->GetItemID(itemDataId, itemId);
}

HRESULT COPCServer::BrowseAccessPaths(const std::string* itemId, IEnumString** enumerator) {
  if (!browser_) {
    Count(CAddressSpaceBrowser::kCounterBrowseAccessPaths);
    if (enumerator != nullptr) *enumerator = nullptr;
    // This method answers E_NOTIMPL where the other browse methods answer E_FAIL without a
    // browser.
    return E_NOTIMPL;
  }
  return browser_->BrowseAccessPaths(itemId, enumerator);
}
