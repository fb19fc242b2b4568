// Data-access component: tree building and the scanner's tag factory.
#include "server/da/COPCDAComponent.h"

#include "server/app/COPCApplication.h"
#include "server/config/CKoyoConfigStore.h"
#include "server/config/COPCAddressSpaceLoader.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/COPCTagFactory.h"

HRESULT COPCDAComponent::SetConfiguration(COPCConfigStore* configuration) {
  CCriticalSectionLock guard(lock_);
  HRESULT hr = COPCComponentManager::SetConfiguration(configuration);
  if (FAILED(hr) || configuration == nullptr) {
    space_ = nullptr;
    return hr;
  }
  // A store that does not come from a configuration file has no tree to build.
  ComPtr<CKoyoConfigStore> store;
  if (FAILED(QueryInterfaceAs(static_cast<IUnknown*>(configuration), IID_CKoyoConfigStore, store))) return S_OK;

  ComPtr<COPCAddressSpace> space;
  hr = store->CreateAddressSpace(space);
  if (FAILED(hr)) return hr;
  hr = LoadAddressSpace(configuration, space.Get());
  if (FAILED(hr)) return hr;
  space_ = space;

  COPCApplication* application = Application();
  if (application == nullptr) return S_OK;
  ComPtr<COPCScanner> scanner;
  if (FAILED(application->GetScanner(scanner)) || !scanner) return S_OK;
  DWORD strictness = kStrictnessDefault;
  application->GetConversionStrictness(strictness);
  return scanner->SetTagFactory(MakeCom<COPCTagFactory>(space.Get(), strictness).Get());
}

HRESULT COPCDAComponent::Stop() {
  CCriticalSectionLock guard(lock_);
  return COPCComponentManager::Stop();
}

ComPtr<COPCAddressSpace> COPCDAComponent::AddressSpace() const {
  CCriticalSectionLock guard(lock_);
  return space_;
}

void RegisterDAComponent() {
  RegisterComponentManagerFactory(ComponentKind::DataAccess,
                                  [](ComponentKind, ComPtr<COPCComponentManager>& manager) -> HRESULT {
                                    manager = MakeCom<COPCDAComponent>();
                                    return S_OK;
                                  });
}
