// Data-access component: tree building and the scanner's tag factory, start and stop, the rate
// settings, the server objects and the named group templates.
#include "server/da/COPCDAComponent.h"

#include <time.h>

#include <ctime>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "platform/time/Time.h"
#include "server/app/COPCApplication.h"
#include "server/config/CKoyoConfigStore.h"
#include "server/config/COPCAddressSpaceLoader.h"
#include "server/da/COPCServer.h"
#include "server/da/COPCSubscriptionGroup.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/COPCTagFactory.h"

namespace {

// The zone's current offset from the system (DST included), in the sign of the Win32 bias.
bool SystemTimeBias(LONG& minutes) {
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) return false;
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return false;
  // tm_gmtoff is seconds east of UTC and the Win32 bias has the opposite sign: at UTC+2, 7200
  // seconds become -120 minutes.
  minutes = static_cast<LONG>(-local.tm_gmtoff / 60);
  return true;
}

}  // namespace

COPCDAComponent::COPCDAComponent()
    : COPCComponentManager(ComponentKind::DataAccess),
      minUpdateRate_(kDefaultMinUpdateRate),
      defaultUpdateRate_(kDefaultDefaultUpdateRate) {}

COPCDAComponent::~COPCDAComponent() = default;

void* COPCDAComponent::GetInterface(REFIID iid) {
  if (iid == IID_IOPCDAComponentService) return static_cast<IOPCDAComponentService*>(this);
  return COPCComponentManager::GetInterface(iid);
}

// ---- component manager ----

HRESULT COPCDAComponent::Initialize() {
  // The rates are read first so that they are in place when Start runs. Start needs a tree, so
  // SetConfiguration has to come before Initialize.
  HRESULT hr = ReadRateSettings();
  if (FAILED(hr)) return hr;
  return Start();
}

HRESULT COPCDAComponent::ReadRateSettings() {
  // The defaults stand when there is no application. The settings are read into locals, and lock_
  // is taken only to publish both rates together.
  DWORD minRate = kDefaultMinUpdateRate;
  DWORD defaultRate = kDefaultDefaultUpdateRate;
  if (COPCApplication* application = Application()) {
    application->ReadRegistryDword("MinUpdateRate", minRate);
    application->ReadRegistryDword("DefaultUpdateRate", defaultRate);
  }
  CCriticalSectionLock guard(lock_);
  minUpdateRate_ = minRate;
  defaultUpdateRate_ = defaultRate;
  return S_OK;
}

HRESULT COPCDAComponent::SetConfiguration(COPCConfigStore* configuration) {
  CCriticalSectionLock guard(lock_);
  HRESULT hr = COPCComponentManager::SetConfiguration(configuration);
  if (FAILED(hr)) return hr;
  // The servers hear of the new store before its tree is built, and also get null when the
  // configuration is taken away.
  for (COPCServer* server : servers_) server->SetConfiguration(configuration);
  if (configuration == nullptr) {
    // Only the configured tree goes here. A started component keeps using addressSpace_ until Stop
    // or the next Start.
    space_ = nullptr;
    return S_OK;
  }
  // A store that does not come from a configuration file has no tree to build.
  ComPtr<CKoyoConfigStore> store;
  if (FAILED(QueryInterfaceAs(static_cast<IUnknown*>(configuration), IID_CKoyoConfigStore, store)))
    return S_OK;

  ComPtr<COPCAddressSpace> space;
  hr = store->CreateAddressSpace(space);
  if (FAILED(hr)) return hr;
  hr = LoadAddressSpace(configuration, space.Get());
  if (FAILED(hr)) return hr;
  // Stored only after the load succeeded, so a failed load leaves the previous tree in place.
  space_ = space;

  COPCApplication* application = Application();
  if (application == nullptr) return S_OK;
  ComPtr<COPCScanner> scanner;
  // Without a scanner there is nobody to make tags for; the tree is kept and the call still
  // succeeds.
  if (FAILED(application->GetScanner(scanner)) || !scanner) return S_OK;
  DWORD strictness = kStrictnessDefault;
  application->GetConversionStrictness(strictness);
  // The factory is built on the new tree, so the scanner does not go on making tags from the old
  // one.
  return scanner->SetTagFactory(MakeCom<COPCTagFactory>(space.Get(), strictness).Get());
}

HRESULT COPCDAComponent::NotifyShutdown(const std::string& reason) {
  CCriticalSectionLock guard(lock_);
  // S_FALSE tells the caller that at least one server could not be notified.
  HRESULT result = S_OK;
  for (COPCServer* server : servers_) {
    if (FAILED(server->NotifyShutdown(reason))) result = S_FALSE;  // the others are still asked
  }
  return result;
}

HRESULT COPCDAComponent::Start() {
  COPCApplication* application = Application();
  // Without an application the default settings apply. They are fetched before lock_ is taken.
  const ServerSettings settings = application != nullptr ? application->Settings() : ServerSettings{};
  CCriticalSectionLock guard(lock_);
  backgroundPoll_ = settings.backgroundPoll;
  backgroundPollRate_ = settings.backgroundPollRate;
  backgroundPollDelay_ = settings.backgroundPollDelay;
  if (!space_) return E_FAIL;
  BranchHandle root = 0;
  // The new root handle is obtained before the old one is released, so a failure here leaves the
  // running tree and its handle as they were.
  HRESULT hr = space_->GetRootHandle(&root);
  if (FAILED(hr)) return hr;
  // Happens when Start is called again without a Stop. The handle goes back to the tree that gave
  // it, so this must come before addressSpace_ is replaced; 0 means none is held.
  if (addressSpace_ && rootPosition_ != 0) addressSpace_->ReleaseBranchHandle(rootPosition_);
  addressSpace_ = space_;
  rootPosition_ = root;

  ComPtr<COPCScheduler> pool;
  if (backgroundPoll_ && application != nullptr &&
      SUCCEEDED(application->GetWorkerPool(WorkerPool::Shared, pool))) {
    // The due time is absolute, in ticks of 100 ns: a delay of 5000 ms adds 50,000,000. The cast
    // comes first so that the product is formed in FILETIME's type.
    const FILETIME due = FileTimeNow() + static_cast<FILETIME>(backgroundPollDelay_) * kFileTimeTicksPerMs;
    // Not being able to schedule the start only means no background polling; clients are served.
    // The run waits for this lock, so it finds the handle stored.
    pool->ScheduleTask(&COPCDAComponent::BackgroundStartCallback, this, due, 0, &backgroundTask_,
                       static_cast<IOPCDAComponentService*>(this));
  }
  return COPCComponentManager::Start();
}

HRESULT COPCDAComponent::Stop() {
  ComPtr<COPCScheduler> pool;
  if (COPCApplication* application = Application()) application->GetWorkerPool(WorkerPool::Shared, pool);
  ComPtr<IOPCServer> internalServer;
  std::map<std::string, ComPtr<COPCGroupTemplate>> dropped;
  {
    CCriticalSectionLock guard(lock_);
    // Swapped into a local declared outside the locked block, so the templates are released after
    // lock_ has been left.
    dropped.swap(publicGroups_);
    // Must come before ClearBackgroundLocked, which sets the task handle to 0.
    if (backgroundTask_ != 0 && pool) pool->CancelTask(backgroundTask_);
    internalServer = ClearBackgroundLocked();
    // The handle is given back while addressSpace_ still refers to its tree.
    if (addressSpace_ && rootPosition_ != 0) addressSpace_->ReleaseBranchHandle(rootPosition_);
    rootPosition_ = 0;
    addressSpace_ = nullptr;
    COPCComponentManager::Stop();
  }
  // Released outside the lock: the internal server's groups let go of their tags, and the server
  // takes itself out of servers.
  internalServer = nullptr;
  return S_OK;
}

// Call with lock_ held. The internal server is handed to the caller instead of being released
// here, because its release must happen after the lock is left.
ComPtr<IOPCServer> COPCDAComponent::ClearBackgroundLocked() {
  backgroundTask_ = 0;
  // The background groups leave the registry with the background state, so a failed start leaves
  // none behind.
  for (const auto& [name, group] : backgroundGroups_) {
    auto found = publicGroups_.find(name);
    // The name alone is not enough: if another template has been registered under it in the
    // meantime, that one stays.
    if (found != publicGroups_.end() && found->second == group) publicGroups_.erase(found);
  }
  backgroundGroups_.clear();
  // The move empties the member, so InternalServer gives null from here on.
  return std::move(internalServer_);
}

// ---- service ----

HRESULT COPCDAComponent::CreateInternalServer(ComPtr<IOPCServer>& server) {
  // Cleared first, so each failing path leaves the caller with null.
  server = nullptr;
  CCriticalSectionLock guard(lock_);
  COPCApplication* application = Application();
  if (application == nullptr) return E_FAIL;
  ComPtr<COPCServer> created;
  // The component passes itself along, so the new server is tied to this one.
  HRESULT hr = COPCServer::CreateInternal(application, created, this);
  if (FAILED(hr)) return hr;
  server = ComPtr<IOPCServer>(static_cast<IOPCServer*>(created.Get()));
  return S_OK;
}

HRESULT COPCDAComponent::GetBandWidth(DWORD& value) {
  CCriticalSectionLock guard(lock_);
  COPCApplication* application = Application();
  if (application == nullptr) return E_FAIL;
  LONG load = -1;
  HRESULT hr = application->get_BandWidth(&load);
  if (FAILED(hr)) return hr;
  // value is written only on success; a load of -1 comes out as 0xFFFFFFFF.
  value = static_cast<DWORD>(load);
  return S_OK;
}

HRESULT COPCDAComponent::GetTimeBias(LONG& minutes) {
  CCriticalSectionLock guard(lock_);
  return SystemTimeBias(minutes) ? S_OK : E_FAIL;
}

HRESULT COPCDAComponent::GetServerState(DWORD& state) {
  CCriticalSectionLock guard(lock_);
  COPCApplication* application = Application();
  if (application == nullptr) return E_FAIL;
  state = application->ServerState();
  return S_OK;
}

HRESULT COPCDAComponent::AddServer(COPCServer* server) {
  if (server == nullptr) return E_INVALIDARG;
  CCriticalSectionLock guard(lock_);
  try {
    // Adding the same server twice leaves one entry. The set is walked by SetConfiguration and
    // NotifyShutdown, so a server has to leave through RemoveServer before it goes.
    servers_.insert(server);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCDAComponent::RemoveServer(COPCServer* server) {
  CCriticalSectionLock guard(lock_);
  // Removing a server that is not in the set changes nothing and still gives S_OK.
  servers_.erase(server);
  return S_OK;
}

HRESULT COPCDAComponent::AddPublicGroup(COPCGroupTemplate* group) {
  if (group == nullptr) return E_INVALIDARG;
  CCriticalSectionLock guard(lock_);
  try {
    std::string name = group->Name();
    // The template registered first keeps the name. Check and insert share one lock, so two
    // callers cannot both take it.
    if (publicGroups_.count(name) != 0) return OPC_E_DUPLICATENAME;
    publicGroups_.emplace(std::move(name), group);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCDAComponent::RemovePublicGroup(const std::string& name) {
  CCriticalSectionLock guard(lock_);
  auto found = publicGroups_.find(name);
  // An unknown name and a template that may not be removed give the same result.
  if (found == publicGroups_.end() || !found->second->IsRemovable()) return E_FAIL;
  publicGroups_.erase(found);
  return S_OK;
}

HRESULT COPCDAComponent::FindPublicGroup(const std::string& name, ComPtr<COPCGroupTemplate>& group) {
  CCriticalSectionLock guard(lock_);
  auto found = publicGroups_.find(name);
  // A failed search also clears group, so no earlier value remains in it.
  group = found == publicGroups_.end() ? nullptr : found->second;
  return group ? S_OK : E_FAIL;
}

HRESULT COPCDAComponent::GetMinUpdateRate(DWORD& ms) {
  CCriticalSectionLock guard(lock_);
  ms = minUpdateRate_;
  return S_OK;
}

HRESULT COPCDAComponent::GetDefaultUpdateRate(DWORD& ms) {
  CCriticalSectionLock guard(lock_);
  ms = defaultUpdateRate_;
  return S_OK;
}

HRESULT COPCDAComponent::GetAddressSpace(ComPtr<COPCAddressSpace>& space) {
  CCriticalSectionLock guard(lock_);
  // This is the configured tree, available from SetConfiguration on and not only after Start.
  // Without one, space becomes null along with E_FAIL.
  space = space_;
  return space_ ? S_OK : E_FAIL;
}

// ---- diagnostics ----

ComPtr<COPCAddressSpace> COPCDAComponent::AddressSpace() const {
  CCriticalSectionLock guard(lock_);
  return space_;
}

ComPtr<IOPCServer> COPCDAComponent::InternalServer() const {
  CCriticalSectionLock guard(lock_);
  // The copy carries its own reference, so the server stays alive for the caller even if Stop runs
  // next.
  return internalServer_;
}

std::vector<std::string> COPCDAComponent::BackgroundGroupNames() const {
  CCriticalSectionLock guard(lock_);
  std::vector<std::string> names;
  for (const auto& entry : backgroundGroups_) names.push_back(entry.first);
  return names;
}

bool COPCDAComponent::BackgroundStartPending() const {
  CCriticalSectionLock guard(lock_);
  // 0 stands for no task; ClearBackgroundLocked puts it back to that.
  return backgroundTask_ != 0;
}

DWORD COPCDAComponent::ServerCount() const {
  CCriticalSectionLock guard(lock_);
  return static_cast<DWORD>(servers_.size());
}

void RegisterDAComponent() {
  // Has to run before a data-access manager is asked for by kind. Each request makes a new
  // component, which still needs its configuration and Initialize.
  RegisterComponentManagerFactory(ComponentKind::DataAccess,
                                  [](ComponentKind, ComPtr<COPCComponentManager>& manager) -> HRESULT {
                                    manager = MakeCom<COPCDAComponent>();
                                    return S_OK;
                                  });
}
