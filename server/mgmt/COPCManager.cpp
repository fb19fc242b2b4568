// The management object: creation, holds and the hand-out of the management interfaces.
#include "server/mgmt/COPCManager.h"

#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/app/ProcessApplication.h"

// Creates the management object, answers its interface queries and carries out its holds. The
// interface getters look up the application and hand out the interface of it or of one of its
// component managers, without attaching anything. A put of a hold attaches a component kind to the
// application or detaches it, and keeps both references for the later detach. The getters for the
// component tokens depend on the application alone, not on this object's holds.
HRESULT COPCManager::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  ComPtr<COPCManager> manager(new (std::nothrow) COPCManager());
  if (!manager) return CountIfOutOfMemory(E_OUTOFMEMORY);
  return manager->QueryInterface(iid, object);
}

void* COPCManager::GetInterface(REFIID iid) {
  // The cast comes before the conversion to void*, since the IOPCTKManager base lies at another
  // address than the CUnknown base.
  if (iid == IID_IOPCTKManager) return static_cast<IOPCTKManager*>(this);
  return CUnknown::GetInterface(iid);
}

HRESULT COPCManager::GetComponentManager(IOPCTKComponentManager** componentManager) {
  if (componentManager == nullptr) return E_POINTER;
  *componentManager = nullptr;
  ComPtr<COPCApplication> application;
  if (FAILED(FindApplication(application))) return E_FAIL;
  // This query's own error reaches the caller, while GetToken turns each of its failures into
  // E_FAIL.
  return application->QueryInterface(IID_IOPCTKComponentManager, reinterpret_cast<void**>(componentManager));
}

HRESULT COPCManager::GetDAComponentManager(IOPCTKDAComponentManager** daComponentManager) {
  if (daComponentManager == nullptr) return E_POINTER;
  *daComponentManager = nullptr;
  return GetToken(ComponentKind::DataAccess, IID_IOPCTKDAComponentManager,
                  reinterpret_cast<void**>(daComponentManager));
}

HRESULT COPCManager::GetAEComponentManager(IOPCTKAEComponentManager** aeComponentManager) {
  if (aeComponentManager == nullptr) return E_POINTER;
  *aeComponentManager = nullptr;
  return GetToken(ComponentKind::AlarmsAndEvents, IID_IOPCTKAEComponentManager,
                  reinterpret_cast<void**>(aeComponentManager));
}

HRESULT COPCManager::GetToken(ComponentKind kind, REFIID token, void** object) {
  ComPtr<COPCApplication> application;
  if (FAILED(FindApplication(application))) return E_FAIL;
  ComPtr<COPCComponentManager> manager;
  if (FAILED(application->GetComponentManager(kind, manager))) return E_FAIL;
  // A manager that does not answer its token is no manager of that kind for a tool.
  return FAILED(manager->QueryInterface(token, object)) ? E_FAIL : S_OK;
}

HRESULT COPCManager::GetHold(Hold& hold, LONG* value) {
  if (value == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(hold.lock);
  *value = hold.value;
  return S_OK;
}

HRESULT COPCManager::PutHold(Hold& hold, ComponentKind kind, LONG value) {
  // Held through the attach or detach: the application's own lock is never taken around this one.
  std::lock_guard<std::mutex> guard(hold.lock);
  // Only the truth of the value counts: after a put of 1, a put of 2 attaches nothing and GetHold
  // still gives 1.
  if ((value != 0) == (hold.value != 0)) return S_OK;
  if (value != 0) {
    ComPtr<COPCApplication> application;
    HRESULT hr = GetApplication(application);
    if (FAILED(hr)) return hr;
    ComPtr<COPCComponentManager> manager;
    hr = application->AttachComponent(kind, manager);
    if (FAILED(hr)) return hr;
    // Stored only once the attach has succeeded, so the early returns above leave the hold as it
    // was.
    hold.application = std::move(application);
    hold.manager = std::move(manager);
  } else {
    if (hold.application) {
      // The detach needs the very manager the attach returned. On failure both references and the
      // value stay, so another put of 0 tries again.
      HRESULT hr = hold.application->DetachComponent(kind, hold.manager.Get());
      if (FAILED(hr)) return hr;
    }
    hold.application = nullptr;
    hold.manager = nullptr;
  }
  hold.value = value;
  return S_OK;
}
