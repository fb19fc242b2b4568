// The component manager base and the factory table of the two component kinds.
#include "server/app/COPCComponentManager.h"

#include <map>
#include <mutex>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/config/COPCConfigStore.h"

COPCComponentManager::~COPCComponentManager() = default;

// The class carries both management interfaces, but kind_ decides which one a manager admits to.
// The casts matter because the result is a void pointer: it must already point at the requested
// base.
void* COPCComponentManager::GetInterface(REFIID iid) {
  if (iid == IID_IOPCTKDAComponentManager && kind_ == ComponentKind::DataAccess) {
    return static_cast<IOPCTKDAComponentManager*>(this);
  }
  if (iid == IID_IOPCTKAEComponentManager && kind_ == ComponentKind::AlarmsAndEvents) {
    return static_cast<IOPCTKAEComponentManager*>(this);
  }
  return CUnknown::GetInterface(iid);
}

HRESULT COPCComponentManager::Initialize() { return Start(); }

HRESULT COPCComponentManager::Uninitialize() { return Stop(); }

HRESULT COPCComponentManager::SetApplication(COPCApplication* application) {
  CCriticalSectionLock guard(lock_);
  application_ = application;
  return S_OK;
}

// Passing null takes the configuration away, after which GetConfiguration answers E_FAIL.
HRESULT COPCComponentManager::SetConfiguration(COPCConfigStore* configuration) {
  CCriticalSectionLock guard(lock_);
  configuration_ = configuration;
  return S_OK;
}

// This base passes the reason to nobody, so it reports S_FALSE while server objects are attached,
// and ShutdownOPCServerRequest then returns S_FALSE as well.
HRESULT COPCComponentManager::NotifyShutdown(const std::string&) {
  return serverObjects_.load() == 0 ? S_OK : S_FALSE;
}

// Must be paired with ServerObjectDetached, or NotifyShutdown keeps answering S_FALSE. The count
// is atomic and needs no lock.
void COPCComponentManager::ServerObjectAttached() { serverObjects_.fetch_add(1); }

void COPCComponentManager::ServerObjectDetached() { serverObjects_.fetch_sub(1); }

HRESULT COPCComponentManager::AfterShutdown() { return S_OK; }

HRESULT COPCComponentManager::Start() {
  CCriticalSectionLock guard(lock_);
  started_ = true;
  return S_OK;
}

HRESULT COPCComponentManager::Stop() {
  CCriticalSectionLock guard(lock_);
  started_ = false;
  return S_OK;
}

bool COPCComponentManager::IsStarted() const {
  CCriticalSectionLock guard(lock_);
  return started_;
}

COPCApplication* COPCComponentManager::Application() const {
  CCriticalSectionLock guard(lock_);
  return application_;
}

// The reference is taken under the lock, so a concurrent SetConfiguration cannot release the store
// halfway. On E_FAIL the caller's pointer is null.
HRESULT COPCComponentManager::GetConfiguration(ComPtr<COPCConfigStore>& configuration) const {
  CCriticalSectionLock guard(lock_);
  configuration = configuration_;
  return configuration_ ? S_OK : E_FAIL;
}

namespace {

// Built on first use, so factories can be registered during static initialisation, whatever the
// order of the source files.
std::mutex& FactoryLock() {
  static std::mutex lock;
  return lock;
}

// Callers hold FactoryLock while they use the map or an iterator into it.
std::map<ComponentKind, ComponentManagerFactory>& Factories() {
  static std::map<ComponentKind, ComponentManagerFactory> factories;
  return factories;
}

}  // namespace

// A later registration replaces the earlier one for that kind; an empty factory brings back the
// plain manager.
void RegisterComponentManagerFactory(ComponentKind kind, ComponentManagerFactory factory) {
  std::lock_guard<std::mutex> guard(FactoryLock());
  Factories()[kind] = std::move(factory);
}

HRESULT CreateRegisteredComponentManager(ComponentKind kind, ComPtr<COPCComponentManager>& manager) {
  manager = nullptr;
  ComponentManagerFactory factory;
  {
    // The factory is copied out and called after the lock is released, so it may itself register
    // or create managers without deadlocking.
    std::lock_guard<std::mutex> guard(FactoryLock());
    auto it = Factories().find(kind);
    if (it != Factories().end()) factory = it->second;
  }
  if (factory) return factory(kind, manager);
  try {
    manager = MakeCom<COPCComponentManager>(kind);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}
