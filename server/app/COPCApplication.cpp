// The application object: creation, attach and detach, initialisation, configuration loading.
#include "server/app/COPCApplication.h"

#include <unistd.h>

#include <vector>

#include "platform/registry/Registry.h"
#include "platform/time/Time.h"
#include "server/app/ProcessSettings.h"
#include "server/config/AddressSpaceNames.h"

// Owns the component managers, the scanner, the worker pools and the configuration store, and ties
// their lifetimes to attach counts. Construct must succeed first; the first attach of any kind
// then reads the settings, creates the pools and loads the configuration, and the last detach
// undoes this. lock_ guards attaching, detaching and loading and is taken again by nested calls,
// so it must be re-entrant. The pools and the settings have locks of their own.
COPCApplication::COPCApplication() { countersClearedTime_.store(FileTimeNow(), std::memory_order_release); }

// Covers an application released while it still has pools, for instance without a last detach.
COPCApplication::~COPCApplication() { DestroyWorkerPools(); }

void* COPCApplication::GetInterface(REFIID iid) {
  if (iid == IID_IOPCCounterSource) return static_cast<IOPCCounterSource*>(this);
  if (iid == IID_IOPCTKComponentManager) return static_cast<IOPCTKComponentManager*>(this);
  return CUnknown::GetInterface(iid);
}

std::string COPCApplication::VendorInfo() const { return CompanyName() + " " + ApplicationName(); }

// Separate from the constructor because it calls virtual factories: during base construction a
// derived override such as CKoyoApplication::CreateScanner would not be reached. It also lets a
// failure be returned as an HRESULT.
HRESULT COPCApplication::Construct() {
  for (ComponentKind kind : kComponentKinds) {
    ComPtr<COPCComponentManager> manager;
    HRESULT hr = CreateComponentManager(kind, manager);
    if (FAILED(hr)) return hr;
    // A factory may report success and still deliver nothing; this stops a null manager from
    // entering the map.
    if (!manager) return E_UNEXPECTED;
    hr = manager->SetApplication(this);
    if (FAILED(hr)) return hr;
    managers_[kind] = manager;
    attachCounts_[kind] = 0;
  }
  HRESULT hr = CreateScanner(scanner_);
  if (FAILED(hr)) return hr;
  if (!scanner_) return E_UNEXPECTED;
  SetServerState(kServerStateNoConfiguration);
  return S_OK;
}

HRESULT COPCApplication::CreateComponentManager(ComponentKind kind, ComPtr<COPCComponentManager>& manager) {
  return CreateRegisteredComponentManager(kind, manager);
}

HRESULT COPCApplication::CreateScanner(ComPtr<COPCScanner>& scanner) {
  try {
    scanner = MakeCom<COPCScanner>();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCApplication::CreateConfigStore(ComPtr<COPCConfigStore>& store) {
  try {
    store = MakeCom<COPCConfigStore>();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCApplication::FinalizeConfiguration() { return S_OK; }

// ---- Attach and detach ----

HRESULT COPCApplication::AttachComponent(ComponentKind kind, ComPtr<COPCComponentManager>& manager) {
  manager = nullptr;
  CCriticalSectionLock guard(lock_);
  // The kind is checked before anything is initialised: an unknown kind must not leave behind an
  // initialised application with nothing attached, which the next attach would initialise again.
  auto found = managers_.find(kind);
  if (found == managers_.end() || !found->second) return E_FAIL;
  // Taken before the count is raised. With both counts at 0 this attach initialises the
  // application; with counts of 1 and 0, attaching the second kind starts just its manager.
  const bool firstOfAll = TotalAttachCount() == 0;
  if (firstOfAll) {
    HRESULT hr = InitializeApplication();
    if (FAILED(hr)) {
      SetServerState(kServerStateFailed);
      return hr;
    }
  }
  DWORD& count = attachCounts_[kind];
  // Counted while its manager starts: a manager that attaches a component of the other kind as it
  // starts (the alarms-and-events component's own data-access server) must find the application
  // initialised, not initialise it a second time.
  if (++count == 1) {
    HRESULT hr = found->second->Initialize();
    if (FAILED(hr)) {
      // The count is taken back so that the next attach of this kind starts the manager again.
      --count;
      // Only an application that this attach initialised is taken down again; components of the
      // other kind may be using it.
      if (firstOfAll) UninitializeApplication();
      SetServerState(kServerStateFailed);
      return hr;
    }
  }
  // A further attach of a running kind reaches this line with just its count raised; the manager
  // is not initialised twice.
  manager = found->second;
  return S_OK;
}

HRESULT COPCApplication::DetachComponent(ComponentKind kind, COPCComponentManager*) {
  CCriticalSectionLock guard(lock_);
  auto found = managers_.find(kind);
  if (found == managers_.end() || attachCounts_[kind] == 0) return E_FAIL;  // nothing of it attached
  DWORD& count = attachCounts_[kind];
  // Still counted while its manager stops, so that the manager's own detaches of the other kind do
  // not uninitialise the application under it (see AttachComponent).
  if (count == 1) found->second->Uninitialize();
  --count;
  // S_FALSE says the detach worked but the application stays up. With counts of 2 and 1, detaching
  // the first kind leaves 1 + 1 = 2, so neither its manager nor the application is stopped.
  if (TotalAttachCount() != 0) return S_FALSE;
  HRESULT hr = UninitializeApplication();
  if (FAILED(hr)) return hr;
  SetServerState(kServerStateFailed);
  return S_OK;
}

// Looks the manager up without counting an attach or initialising anything, so the result may be a
// manager that is not running.
HRESULT COPCApplication::GetComponentManager(ComponentKind kind, ComPtr<COPCComponentManager>& manager) {
  CCriticalSectionLock guard(lock_);
  auto found = managers_.find(kind);
  manager = found == managers_.end() ? nullptr : found->second;
  return manager ? S_OK : E_FAIL;
}

// A server without an event generator is a normal case and gives S_FALSE, which SUCCEEDED accepts.
// Callers must compare with S_OK before using the generator.
HRESULT COPCApplication::GetEventGenerator(ComPtr<IOPCEventGenerator>& generator) {
  generator = nullptr;
  auto found = managers_.find(ComponentKind::AlarmsAndEvents);
  if (found == managers_.end() || !found->second) return S_FALSE;
  if (FAILED(QueryInterfaceAs(static_cast<IUnknown*>(found->second.Get()), IID_IOPCEventGenerator, generator))) {
    return S_FALSE;
  }
  return S_OK;
}

DWORD COPCApplication::AttachCount(ComponentKind kind) const {
  CCriticalSectionLock guard(lock_);
  auto found = attachCounts_.find(kind);
  return found == attachCounts_.end() ? 0 : found->second;
}

DWORD COPCApplication::TotalAttachCount() const {
  CCriticalSectionLock guard(lock_);
  DWORD total = 0;
  for (const auto& entry : attachCounts_) total += entry.second;
  return total;
}

// ---- Initialisation ----

HRESULT COPCApplication::InitializeApplication() {
  CCriticalSectionLock guard(lock_);
  // Must come first: the pools take their thread counts from these settings, and loading takes the
  // counter flags.
  ReadSettings();
  HRESULT hr = CreateWorkerPools();
  if (FAILED(hr)) return hr;
  hr = LoadConfiguration();
  if (FAILED(hr)) {
    // Only the pools are undone here, because LoadConfiguration releases the store itself when it
    // fails.
    DestroyWorkerPools();
    return hr;
  }
  return S_OK;
}

HRESULT COPCApplication::UninitializeApplication() {
  CCriticalSectionLock guard(lock_);
  // Each step runs only if the one before it succeeded, so the scanner has stopped before its
  // configuration is cleared and the store let go. The store reference and the pools are dropped
  // whatever the outcome, and the first failure is returned.
  HRESULT hr = scanner_->Shutdown();
  if (SUCCEEDED(hr)) hr = scanner_->ClearConfiguration();
  if (SUCCEEDED(hr) && configStore_) hr = configStore_->DetachApplication();
  if (SUCCEEDED(hr)) scanner_->Attach(nullptr);  // the next load attaches it again
  configStore_ = nullptr;
  DestroyWorkerPools();
  return FAILED(hr) ? hr : S_OK;
}

// Builds the three schedulers in locals and publishes them together under poolsLock_. Slot 0 takes
// the general thread count, slot 1 the data-access count and slot 2 the alarms-and-events count.
// If slot 2 fails, slots 0 and 1 are destroyed and pools_ is left as it was.
HRESULT COPCApplication::CreateWorkerPools() {
  const ServerSettings settings = Settings();
  const DWORD threadCounts[3] = {settings.componentNumThreads, settings.daComponentNumThreads,
                                 settings.aeComponentNumThreads};
  ComPtr<COPCScheduler> created[3];
  for (int i = 0; i < 3; ++i) {
    HRESULT hr = COPCScheduler::CreateScheduler(threadCounts[i], created[i]);
    if (FAILED(hr)) {
      for (int j = 0; j < i; ++j) COPCScheduler::DestroyScheduler(created[j]);
      return hr;
    }
  }
  std::lock_guard<std::mutex> guard(poolsLock_);
  for (int i = 0; i < 3; ++i) pools_[i] = std::move(created[i]);
  return S_OK;
}

void COPCApplication::DestroyWorkerPools() {
  ComPtr<COPCScheduler> pools[3];
  {
    std::lock_guard<std::mutex> guard(poolsLock_);
    // Moving the pools out first means that a callback asking for a pool during the stop finds the
    // slots already emptied.
    for (int i = 0; i < 3; ++i) pools[i] = std::move(pools_[i]);
  }
  // Stopping waits for running callbacks, which may ask for a pool; so not under poolsLock_.
  for (auto& pool : pools) COPCScheduler::DestroyScheduler(pool);
}

// ---- Configuration ----

HRESULT COPCApplication::LoadConfiguration() {
  CCriticalSectionLock guard(lock_);
  ComPtr<COPCConfigStore> store;
  HRESULT hr = CreateConfigStore(store);
  if (SUCCEEDED(hr) && !store) hr = E_UNEXPECTED;
  if (FAILED(hr)) return hr;
  const ServerSettings settings = Settings();
  // The counter flags and the application are set before Load, so the store has them while it
  // reads the file.
  hr = store->SetCreateCounters(settings.createCounters);
  if (SUCCEEDED(hr)) hr = store->SetShowCounters(settings.showCounters);
  if (SUCCEEDED(hr)) hr = store->SetApplication(this);
  if (SUCCEEDED(hr)) {
    ComPtr<IOPCPersistFile> persistFile;
    // A store that does not offer IOPCPersistFile is not an error: hr stays successful and the
    // store is applied without reading a file.
    if (SUCCEEDED(QueryInterfaceAs(store.Get(), IID_IOPCPersistFile, persistFile))) {
      std::string path;
      hr = GetConfigurationFileName(path);
      if (SUCCEEDED(hr)) hr = persistFile->Load(path, STGM_READ);
    }
  }
  if (SUCCEEDED(hr)) {
    // Set before ApplyConfiguration, which hands configStore_ to the scanner and the managers.
    configStore_ = store;
    hr = ApplyConfiguration();
  }
  if (SUCCEEDED(hr)) {
    // The state and start time are set before the scanner starts, so they are already there for
    // its first work. If a scanner step then fails, AttachComponent replaces the running state
    // with the failed one.
    SetServerState(kServerStateRunning);
    startTime_.store(FileTimeNow(), std::memory_order_release);
    hr = scanner_->Attach(this);
    if (SUCCEEDED(hr)) hr = scanner_->Initialize();
  }
  if (FAILED(hr)) {
    // Whatever step failed, nothing keeps the store of a load that did not complete: the scanner
    // and the components let go of it as well as the application.
    scanner_->ClearConfiguration();
    for (ComponentKind kind : kComponentKinds) {
      auto found = managers_.find(kind);
      if (found != managers_.end()) found->second->SetConfiguration(nullptr);
    }
    store->DetachApplication();
    configStore_ = nullptr;
  }
  return hr;
}

// Gives the store to the scanner first, then to the managers in kComponentKinds order, and stops
// at the first failure. Some may then hold the store and others not; LoadConfiguration clears them
// all in that case. FinalizeConfiguration runs last, when everyone has the store.
HRESULT COPCApplication::ApplyConfiguration() {
  CCriticalSectionLock guard(lock_);
  HRESULT hr = scanner_->SetConfiguration(configStore_.Get());
  if (FAILED(hr)) return hr;
  for (ComponentKind kind : kComponentKinds) {
    auto found = managers_.find(kind);
    if (found == managers_.end()) continue;
    hr = found->second->SetConfiguration(configStore_.Get());
    if (FAILED(hr)) return hr;
  }
  return FinalizeConfiguration();
}

// ---- Settings ----

namespace {

// Characters of UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t CharacterCount(const std::string& text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx. For the bytes 61 C3 A9, the masked values are 40,
  // C0 and 80, so the first two count and the text has 2 characters in 3 bytes.
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

}  // namespace

// Walks from SOFTWARE through CompanyName() to ApplicationName(). A failure at any level gives the
// same E_FAIL, so callers cannot tell a missing key from one they may not read.
HRESULT COPCApplication::OpenServerKey(CRegKey& key) const {
  // One step at a time, read access only: a missing key is never created.
  CRegKey software;
  CRegKey company;
  if (software.Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ) != ERROR_SUCCESS) return E_FAIL;
  if (company.Open(software.Get(), CompanyName(), KEY_READ) != ERROR_SUCCESS) return E_FAIL;
  if (key.Open(company.Get(), ApplicationName(), KEY_READ) != ERROR_SUCCESS) return E_FAIL;
  return S_OK;
}

// Writes value only after a successful read. ReadSettings relies on this: it ignores the result,
// and the default already in the variable stands.
HRESULT COPCApplication::ReadRegistryDword(std::string_view name, DWORD& value) const {
  CRegKey key;
  if (FAILED(OpenServerKey(key))) return E_FAIL;
  DWORD read = 0;
  if (RegQueryDword(key.Get(), name, read) != ERROR_SUCCESS) return E_FAIL;
  value = read;
  return S_OK;
}

HRESULT COPCApplication::ReadRegistryBool(std::string_view name, bool& flag) const {
  DWORD value = flag ? 1 : 0;
  if (FAILED(ReadRegistryDword(name, value))) return E_FAIL;
  // Any non-zero number counts as true, so a stored 2 turns the flag on.
  flag = value != 0;
  return S_OK;
}

HRESULT COPCApplication::ReadRegistryString(std::string_view name, std::string& text) const {
  CRegKey key;
  if (FAILED(OpenServerKey(key))) return E_FAIL;
  std::string read;
  if (RegQueryString(key.Get(), name, read) != ERROR_SUCCESS) return E_FAIL;
  // The limit is in characters, not bytes. A longer string is refused, not cut, and text keeps its
  // earlier content.
  if (CharacterCount(read) > kMaxRegistryStringLength) return E_FAIL;
  text = std::move(read);
  return S_OK;
}

// Works like ReadRegistryString, but reads from the "Configuration" key below the server key and
// has its own length limit.
HRESULT COPCApplication::ReadConfigurationString(std::string_view name, std::string& text) const {
  CRegKey serverKey;
  if (FAILED(OpenServerKey(serverKey))) return E_FAIL;
  CRegKey key;
  if (key.Open(serverKey.Get(), "Configuration", KEY_READ) != ERROR_SUCCESS) return E_FAIL;
  std::string read;
  if (RegQueryString(key.Get(), name, read) != ERROR_SUCCESS) return E_FAIL;
  if (CharacterCount(read) > kMaxConfigurationStringLength) return E_FAIL;
  text = std::move(read);
  return S_OK;
}

// Collects the values in a local and replaces settings_ in one step at the end. Missing or
// unreadable values are not errors, so the result is S_OK in any case.
HRESULT COPCApplication::ReadSettings() {
  // Every value starts from its default, so one removed since the last initialisation is not kept.
  ServerSettings s;
  ReadRegistryBool("AlwaysForceUpdate", s.alwaysForceUpdate);
  ReadRegistryBool("AlwaysUpdateTimestamp", s.alwaysUpdateTimestamp);
  ReadRegistryBool("ShowPropertyNodes", s.showPropertyNodes);
  ReadRegistryString("DefaultAlarmMessageFormat", s.defaultAlarmMessageFormat);
  ReadRegistryDword("DormantTime", s.dormantTime);
  ReadRegistryDword("DormantCollectionRate", s.dormantCollectionRate);
  ReadRegistryDword("ScannerStopDelay", s.scannerStopDelay);
  ReadRegistryDword("MaxTags", s.maxTags);
  ReadRegistryDword("ScanRate", s.scanRate);
  ReadRegistryDword("BackgroundMinIdle", s.backgroundMinIdle);
  ReadRegistryBool("BackgroundPoll", s.backgroundPoll);
  ReadRegistryDword("BackgroundPollRate", s.backgroundPollRate);
  ReadRegistryDword("BackgroundPollDelay", s.backgroundPollDelay);
  bool namesCaseSensitive = false;
  ReadRegistryBool("NamesCaseSensitive", namesCaseSensitive);
  // This flag and the debug watch flag are not part of ServerSettings and take effect at once,
  // before the other settings are published. They too return to false when their value is gone.
  SetNamesCaseSensitive(namesCaseSensitive);
  // The address space keeps the rule it builds its branches with.
  SetAddressSpaceNamesCaseSensitive(namesCaseSensitive);
  ReadRegistryDword("ConversionStrictness", s.conversionStrictness);
  ReadRegistryDword("ComponentNumThreads", s.componentNumThreads);
  ReadRegistryDword("DAComponentNumThreads", s.daComponentNumThreads);
  ReadRegistryDword("AEComponentNumThreads", s.aeComponentNumThreads);
  ReadRegistryDword("ChannelMaxTags", s.channelMaxTags);
  ReadRegistryDword("SubscriptionUpdateMethod", s.subscriptionUpdateMethod);
  bool debugWatchEnable = false;
  ReadRegistryBool("DebugWatchEnable", debugWatchEnable);
  SetDebugWatchEnable(debugWatchEnable);
  ReadRegistryBool("WriteAutoUpdateCache", s.writeAutoUpdateCache);
  ReadRegistryDword("TrackingWrites", s.trackingWrites);
  ReadRegistryBool("CreateCounters", s.createCounters);
  ReadRegistryBool("ShowCounters", s.showCounters);
  ReadRegistryDword("InitialUpdateDelay", s.initialUpdateDelay);
  // Locked just for the swap, so the registry reads do not hold up other users of the settings
  // lock.
  std::lock_guard<std::mutex> guard(settingsLock_);
  settings_ = std::move(s);
  return S_OK;
}

std::string COPCApplication::ExecutablePath() const {
  std::vector<char> buffer(4096);
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminator and cuts a long path without an error. A result that fills the
  // buffer may therefore be cut, so 4095 bytes is the longest path accepted; otherwise the result
  // is empty.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Prefers the configured "FileName" and otherwise builds a path next to the executable. It returns
// S_OK either way and does not check that the file exists.
HRESULT COPCApplication::GetConfigurationFileName(std::string& path) const {
  std::string configured;
  if (SUCCEEDED(ReadConfigurationString("FileName", configured))) {
    path = std::move(configured);  // taken as it stands; the loader reports a missing file
    return S_OK;
  }
  std::string name = ShortName() + ".mdb";
  std::string executable = ExecutablePath();
  std::size_t separator = executable.find_last_of("/\\");
  // The substring keeps the separator: /opt/demo/server with a short name of Demo gives
  // /opt/demo/Demo.mdb. If the executable path is empty, the bare name is used and resolves
  // against the current directory.
  path = separator == std::string::npos ? name : executable.substr(0, separator + 1) + name;
  return S_OK;
}
