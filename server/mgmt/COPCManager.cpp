// Creation of the management object.
#include "server/mgmt/COPCManager.h"

#include <new>

#include "platform/com/TaskAllocator.h"

HRESULT COPCManager::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  ComPtr<COPCManager> manager(new (std::nothrow) COPCManager());
  if (!manager) return CountIfOutOfMemory(E_OUTOFMEMORY);
  return manager->QueryInterface(iid, object);
}
