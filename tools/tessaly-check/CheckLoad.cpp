// The steps of the application's configuration loading, then the full load of the address space.
#include "tools/tessaly-check/CheckLoad.h"

#include <exception>

#include "server/koyo/CKoyoScanner.h"

// Opens a configuration in stages, keeping the latest result in checked.result so that a failed
// stage holds back the ones after it, and returns whatever objects exist by then.
CheckedConfiguration LoadCheckedConfiguration(const std::string& path,
                                              const std::function<void(const std::string& path)>& beforeLoad) {
  CheckedConfiguration checked;
  try {
    checked.result = CKoyoApplication::CreateInstance(checked.application);
    if (FAILED(checked.result)) return checked;
    CKoyoApplication* application = checked.application.Get();
    application->ReadSettings();
    checked.path = path;
    if (checked.path.empty()) {
      checked.result = application->GetConfigurationFileName(checked.path);
      if (FAILED(checked.result)) return checked;
    }
    if (beforeLoad) beforeLoad(checked.path);
    checked.settings = application->Settings();
    const ServerSettings& settings = checked.settings;
    // The store gets its counter switches and the application before Load, so they are in place
    // while the rows are read.
    checked.store = MakeCom<CKoyoConfigStore>();
    checked.store->SetCreateCounters(settings.createCounters);
    checked.store->SetShowCounters(settings.showCounters);
    checked.store->SetApplication(application);
    checked.result = checked.store->Load(checked.path, STGM_READ);
    // Made only after the store has loaded, which is why addressSpace stays null after a failed
    // open.
    if (SUCCEEDED(checked.result)) checked.result = CreateKoyoAddressSpace(checked.addressSpace);
    if (SUCCEEDED(checked.result))
      checked.result = LoadAddressSpace(checked.store.Get(), checked.addressSpace.Get());
    // Reached after a failed load as well, because the failures since the store was made do not
    // return early.
    checked.store->DetachApplication();
  } catch (const std::bad_alloc&) {
    checked.result = E_OUTOFMEMORY;
  } catch (const std::exception&) {
    checked.result = E_UNEXPECTED;
  }
  return checked;
}
