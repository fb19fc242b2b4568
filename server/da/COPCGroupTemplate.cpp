// COPCGroupTemplate: the stored values of a named group and their creation on a server object.
#include "server/da/COPCGroupTemplate.h"

#include <new>
#include <utility>

#include "platform/com/TaskAllocator.h"

// Holds the settings and item definitions of one group until CreateOnServer replays them on a
// server object as one AddGroup and, if there are items, one AddItems. Threads may set and read
// values at the same time, since each access takes lock_ for itself. CreateOnServer copies the
// whole state under that lock, releases it and works from the copies, so later changes to the
// template do not reach a group that it has already created.
COPCGroupTemplate::COPCGroupTemplate(std::string name) : name_(std::move(name)) {}

void* COPCGroupTemplate::GetInterface(REFIID iid) {
  if (iid == IID_COPCGroupTemplate) return this;
  return CUnknown::GetInterface(iid);
}

std::string COPCGroupTemplate::Name() { return Read(name_); }
void COPCGroupTemplate::SetName(std::string name) { Write(name_, std::move(name)); }
bool COPCGroupTemplate::IsRemovable() { return Read(removable_); }
void COPCGroupTemplate::SetRemovable(bool removable) { Write(removable_, removable); }
DWORD COPCGroupTemplate::RequestedUpdateRate() { return Read(requestedUpdateRate_); }
void COPCGroupTemplate::SetRequestedUpdateRate(DWORD rate) { Write(requestedUpdateRate_, rate); }
bool COPCGroupTemplate::IsActive() { return Read(active_); }
void COPCGroupTemplate::SetActive(bool active) { Write(active_, active); }
LONG COPCGroupTemplate::TimeBias() { return Read(timeBias_); }
void COPCGroupTemplate::SetTimeBias(LONG minutes) { Write(timeBias_, minutes); }
FLOAT COPCGroupTemplate::PercentDeadband() { return Read(percentDeadband_); }
void COPCGroupTemplate::SetPercentDeadband(FLOAT percent) { Write(percentDeadband_, percent); }
LCID COPCGroupTemplate::Locale() { return Read(locale_); }
void COPCGroupTemplate::SetLocale(LCID locale) { Write(locale_, locale); }
bool COPCGroupTemplate::IsBackground() { return Read(background_); }
void COPCGroupTemplate::SetBackground(bool background) { Write(background_, background); }

void COPCGroupTemplate::AddItemDefinition(OPCITEMDEF definition) {
  CCriticalSectionLock guard(lock_);
  items_.push_back(std::move(definition));
}

void COPCGroupTemplate::AddItemDefinition(const std::string& itemId) {
  OPCITEMDEF definition;
  definition.szItemID = itemId;
  definition.bActive = TRUE;
  AddItemDefinition(std::move(definition));
}

// The copy is complete before guard is destroyed, so the caller can walk it without the lock.
std::vector<OPCITEMDEF> COPCGroupTemplate::ItemDefinitions() {
  CCriticalSectionLock guard(lock_);
  return items_;
}

HRESULT COPCGroupTemplate::CreateOnServer(IOPCServer* server, ComPtr<IUnknown>& group) {
  group = nullptr;
  if (server == nullptr) return E_INVALIDARG;
  std::string name;
  std::vector<OPCITEMDEF> items;
  BOOL active = FALSE;
  DWORD rate = 0;
  LONG timeBias = 0;
  FLOAT deadband = 0.0f;
  LCID locale = 0;
  try {
    // One lock spans all the copies, so name, rate and items belong to the same moment. Calling
    // the accessors one by one could mix values from before and after a change.
    CCriticalSectionLock guard(lock_);
    name = name_;
    items = items_;
    active = active_ ? TRUE : FALSE;
    rate = requestedUpdateRate_;
    timeBias = timeBias_;
    deadband = percentDeadband_;
    locale = locale_;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // The server's calls are made outside the template's lock: a server may ask its component,
  // which may be looking at this template, for its settings.
  IUnknown* raw = nullptr;
  OPCHANDLE serverGroup = 0;
  DWORD revised = 0;
  HRESULT hr = server->AddGroup(name, active, rate, 0, &timeBias, &deadband, locale, &serverGroup, &revised,
                                IID_IOPCItemMgt, &raw);
  // A success code other than S_OK goes on: when COPCServer revises the rate it answers
  // OPC_S_UNSUPPORTEDRATE, and the group is kept.
  if (FAILED(hr)) return hr;
  ComPtr<IUnknown> created = ComPtr<IUnknown>::Adopt(raw);
  if (!items.empty()) {
    ComPtr<IOPCItemMgt> itemMgt;
    hr = QueryInterfaceAs(created.Get(), IID_IOPCItemMgt, itemMgt);
    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
    if (SUCCEEDED(hr)) hr = itemMgt->AddItems(items, &results, &errors);
    if (FAILED(hr)) {
      // Releasing created is not enough to undo AddGroup: a COPCServer also files the group under
      // its name and handle and keeps its own reference until RemoveGroup.
      server->RemoveGroup(serverGroup, TRUE);
      return hr;
    }
  }
  group = std::move(created);
  return S_OK;
}
