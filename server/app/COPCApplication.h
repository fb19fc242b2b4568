// COPCApplication: the one application object of the process: identity, settings, server state,
// worker pools, scanner, configuration store and the attach/detach life of the components.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "interfaces/OpcMgmt.h"
#include "platform/com/HResult.h"
#include "platform/com/TaskAllocator.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/app/COPCComponentManager.h"
#include "server/app/ServerSettings.h"
#include "server/config/COPCConfigStore.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/IOPCEventGenerator.h"
#include "server/mgmt/CounterTable.h"
#include "server/mgmt/IOPCCounterSource.h"

class CRegKey;

// The OPC server states the application reports.
enum ServerStateCode : DWORD {
  kServerStateRunning = 1,
  kServerStateFailed = 2,
  kServerStateNoConfiguration = 3,
};

// The three process-wide worker pools.
enum class WorkerPool { Shared, DataAccess, AlarmsAndEvents };

// Longest string values, in characters, that the registry reads accept.
constexpr std::size_t kMaxRegistryStringLength = 1023;
constexpr std::size_t kMaxConfigurationStringLength = 259;

// Life: construct, Construct() (managers and scanner; state 3), then the first AttachComponent
// initialises (settings, pools, configuration; state 1) and the last DetachComponent uninitialises
// (state 2); the next attach initialises again. The application lock serialises attach, detach,
// initialisation and configuration loading.
class COPCApplication : public CUnknown, public IOPCCounterSource, public IOPCTKComponentManager {
 public:
  // Identity, supplied by the derived class.
  virtual std::string CompanyName() const = 0;
  virtual std::string ApplicationName() const = 0;
  virtual std::string ShortName() const = 0;
  // CompanyName, one blank, ApplicationName.
  virtual std::string VendorInfo() const;
  virtual void GetVersion(WORD& major, WORD& minor, WORD& build) const = 0;

  // The creation steps that need the derived class: the component managers of both kinds and the
  // scanner. Sets the state to 3. Any failure is returned and the object is unusable.
  HRESULT Construct();

  // Attaches one component of the kind and returns the kind's manager; the first attach of all
  // initialises the application. A failure sets the state to 2 and is returned.
  virtual HRESULT AttachComponent(ComponentKind kind, ComPtr<COPCComponentManager>& manager);
  // S_FALSE while components of any kind remain; the last one uninitialises the application.
  virtual HRESULT DetachComponent(ComponentKind kind, COPCComponentManager* manager);
  // The manager of a kind without attaching. E_FAIL for a kind without one.
  HRESULT GetComponentManager(ComponentKind kind, ComPtr<COPCComponentManager>& manager);
  // Where the engine raises simple and tracking events: the alarms-and-events component, which
  // generates nothing while no component of its kind is attached. S_FALSE and null when there is
  // none. Takes no lock (the managers are fixed by Construct), so any thread may ask.
  virtual HRESULT GetEventGenerator(ComPtr<IOPCEventGenerator>& generator);
  DWORD AttachCount(ComponentKind kind) const;
  DWORD TotalAttachCount() const;

  virtual HRESULT InitializeApplication();
  virtual HRESULT UninitializeApplication();
  virtual HRESULT LoadConfiguration();
  virtual HRESULT ApplyConfiguration();

  // Registry reads under HKLM\SOFTWARE\<CompanyName>\<ApplicationName>, for the application and for
  // components with values of their own. E_FAIL when a key or the value is missing, of another type,
  // or (strings) longer than its limit; the caller's value is then unchanged, so callers preset the
  // default. Flags are DWORD values, true when not 0.
  HRESULT ReadRegistryDword(std::string_view name, DWORD& value) const;
  HRESULT ReadRegistryBool(std::string_view name, bool& flag) const;
  HRESULT ReadRegistryString(std::string_view name, std::string& text) const;
  // A string of the "Configuration" subkey, at most 259 characters.
  HRESULT ReadConfigurationString(std::string_view name, std::string& text) const;
  // Reads every setting with its default preset; always succeeds.
  HRESULT ReadSettings();
  // "FileName" of the "Configuration" subkey, else the executable's directory followed by
  // ShortName and ".mdb".
  HRESULT GetConfigurationFileName(std::string& path) const;

  // Settings getters.
  ServerSettings Settings() const {
    std::lock_guard<std::mutex> guard(settingsLock_);
    return settings_;
  }
  HRESULT GetAlwaysForceUpdate(bool& value) const { return Get(&ServerSettings::alwaysForceUpdate, value); }
  HRESULT GetAlwaysUpdateTimestamp(bool& value) const {
    return Get(&ServerSettings::alwaysUpdateTimestamp, value);
  }
  HRESULT GetShowPropertyNodes(bool& value) const { return Get(&ServerSettings::showPropertyNodes, value); }
  // A copy of the format; E_OUTOFMEMORY when it cannot be made.
  HRESULT GetDefaultAlarmMessageFormat(std::string& value) const {
    try {
      return Get(&ServerSettings::defaultAlarmMessageFormat, value);
    } catch (const std::bad_alloc&) {
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
  }
  HRESULT GetDormantTime(DWORD& value) const { return Get(&ServerSettings::dormantTime, value); }
  HRESULT GetDormantCollectionRate(DWORD& value) const {
    return Get(&ServerSettings::dormantCollectionRate, value);
  }
  HRESULT GetScannerStopDelay(DWORD& value) const { return Get(&ServerSettings::scannerStopDelay, value); }
  HRESULT GetMaxTags(DWORD& value) const { return Get(&ServerSettings::maxTags, value); }
  HRESULT GetScanRate(DWORD& value) const { return Get(&ServerSettings::scanRate, value); }
  HRESULT GetBackgroundMinIdle(DWORD& value) const { return Get(&ServerSettings::backgroundMinIdle, value); }
  HRESULT GetBackgroundPoll(bool& value) const { return Get(&ServerSettings::backgroundPoll, value); }
  HRESULT GetBackgroundPollRate(DWORD& value) const {
    return Get(&ServerSettings::backgroundPollRate, value);
  }
  HRESULT GetBackgroundPollDelay(DWORD& value) const {
    return Get(&ServerSettings::backgroundPollDelay, value);
  }
  HRESULT GetConversionStrictness(DWORD& value) const {
    return Get(&ServerSettings::conversionStrictness, value);
  }
  HRESULT GetComponentNumThreads(DWORD& value) const {
    return Get(&ServerSettings::componentNumThreads, value);
  }
  HRESULT GetDAComponentNumThreads(DWORD& value) const {
    return Get(&ServerSettings::daComponentNumThreads, value);
  }
  HRESULT GetAEComponentNumThreads(DWORD& value) const {
    return Get(&ServerSettings::aeComponentNumThreads, value);
  }
  HRESULT GetChannelMaxTags(DWORD& value) const { return Get(&ServerSettings::channelMaxTags, value); }
  HRESULT GetSubscriptionUpdateMethod(DWORD& value) const {
    return Get(&ServerSettings::subscriptionUpdateMethod, value);
  }
  HRESULT GetWriteAutoUpdateCache(bool& value) const {
    return Get(&ServerSettings::writeAutoUpdateCache, value);
  }
  HRESULT GetTrackingWrites(DWORD& value) const { return Get(&ServerSettings::trackingWrites, value); }
  HRESULT GetCreateCounters(bool& value) const { return Get(&ServerSettings::createCounters, value); }
  HRESULT GetShowCounters(bool& value) const { return Get(&ServerSettings::showCounters, value); }
  HRESULT GetInitialUpdateDelay(DWORD& value) const {
    return Get(&ServerSettings::initialUpdateDelay, value);
  }

  // The stored state, except 2 (failed) once any allocation failure has been counted in the process.
  DWORD ServerState() const {
    return OutOfMemoryCount() != 0 ? DWORD{kServerStateFailed} : state_.load(std::memory_order_acquire);
  }
  // UTC time at which the state last became running; 0 before.
  FILETIME StartTime() const { return startTime_.load(std::memory_order_acquire); }

  HRESULT GetScanner(ComPtr<COPCScanner>& scanner) const {
    scanner = scanner_;
    return scanner_ ? S_OK : E_FAIL;
  }
  // The store of the loaded configuration; E_FAIL while none is loaded.
  HRESULT GetConfigStore(ComPtr<COPCConfigStore>& store) const {
    CCriticalSectionLock guard(lock_);
    store = configStore_;
    return configStore_ ? S_OK : E_FAIL;
  }
  // A worker pool; E_FAIL while the application is not initialised.
  HRESULT GetWorkerPool(WorkerPool pool, ComPtr<COPCScheduler>& scheduler) const {
    std::lock_guard<std::mutex> guard(poolsLock_);
    scheduler = pools_[static_cast<int>(pool)];
    return scheduler ? S_OK : E_FAIL;
  }

  // The application lock.
  CCriticalSection& Lock() const { return lock_; }

  // --- counters (ids and names in server/mgmt/CounterTable.h) ---
  // Every OPC method counts itself first; both are one atomic addition on the array slot.
  void CountCall(DWORD id) { AddToCounter(id, 1); }
  void AddToCounter(DWORD id, DWORD amount) {
    if (id < counters::kArraySize) counters_[id].fetch_add(amount, std::memory_order_relaxed);
  }
  // The array slot for 0x00..0xA0, 0xE9 and 0xEA, the computed value for the gauges and object
  // counters; E_INVALIDARG above 0xEA.
  HRESULT ReadCounter(DWORD id, DWORD* value) override;
  HRESULT GetCountersClearedDateTime(DATE* date) override;
  // Zeroes the whole array and stamps the time; gauges, object counts and device traffic stay.
  HRESULT ClearCounters() override;
  // Zeroes slots first..first+count-1; E_INVALIDARG for count 0 or a range beyond the array.
  HRESULT ClearCounters2(DWORD first, DWORD count) override;
  // Zeroes "TagDeviceReads", "TagDeviceWrite" and "TagCacheUpdates".
  HRESULT ClearTagPerformanceCounts() override;
  // UTC time of the last clearing (the construction of the application at first).
  FILETIME CountersClearedTime() const { return countersClearedTime_.load(std::memory_order_acquire); }

  // --- IOPCTKComponentManager (COPCApplicationManagement.cpp) ---
  HRESULT get_Counter(LONG index, LONG* value) override;
  HRESULT get_CountersClearedDateTime(DATE* value) override;
  HRESULT get_BandWidth(LONG* value) override;
  HRESULT ConfigurationChanged() override;
  // Each component manager, in kind order, passes the reason to its server objects under the lock;
  // after kShutdownRequestPause (outside the lock) each runs AfterShutdown. S_FALSE when any failed.
  HRESULT ShutdownOPCServerRequest(const std::string& reason) override;
  HRESULT GetServerStatus(DWORD* serverState, DATE* currentTime, DATE* startTime, DWORD* bandWidth,
                          WORD* majorVersion, WORD* minorVersion, WORD* buildNumber,
                          BSTR* vendorInfo) override;
  HRESULT GetCompanyName(BSTR* companyName) override;
  HRESULT GetApplicationName(BSTR* applicationName) override;
  // The load that BandWidth reports as 100.
  virtual double NominalLoad() const { return 0.7; }
  // The wait of ShutdownOPCServerRequest between telling the clients and AfterShutdown (ms).
  static constexpr DWORD kShutdownRequestPause = 2000;

 protected:
  COPCApplication();
  ~COPCApplication() override;
  void* GetInterface(REFIID iid) override;

  // Creation hooks of the derived class.
  virtual HRESULT CreateComponentManager(ComponentKind kind, ComPtr<COPCComponentManager>& manager);
  virtual HRESULT CreateScanner(ComPtr<COPCScanner>& scanner);
  virtual HRESULT CreateConfigStore(ComPtr<COPCConfigStore>& store);
  // The last step of ApplyConfiguration, after the scanner and the managers have the store.
  virtual HRESULT FinalizeConfiguration();
  // The full path of the running executable; empty when it cannot be had.
  virtual std::string ExecutablePath() const;

  void SetServerState(DWORD state) { state_.store(state, std::memory_order_release); }

 private:
  template <class T>
  HRESULT Get(T ServerSettings::*field, T& value) const {
    std::lock_guard<std::mutex> guard(settingsLock_);
    value = settings_.*field;
    return S_OK;
  }
  HRESULT OpenServerKey(CRegKey& key) const;
  HRESULT CreateWorkerPools();
  void DestroyWorkerPools();
  void ReleaseConfigStore();

  mutable CCriticalSection lock_;
  std::map<ComponentKind, ComPtr<COPCComponentManager>> managers_;
  std::map<ComponentKind, DWORD> attachCounts_;
  ComPtr<COPCScanner> scanner_;  // set by Construct, never changed after
  ComPtr<COPCConfigStore> configStore_;
  std::atomic<DWORD> state_{0};
  std::atomic<FILETIME> startTime_{0};

  mutable std::mutex settingsLock_;
  ServerSettings settings_;

  mutable std::mutex poolsLock_;
  ComPtr<COPCScheduler> pools_[3];

  HRESULT ReadGauge(DWORD id, DWORD* value) const;
  std::atomic<DWORD> counters_[counters::kArraySize] = {};
  std::atomic<FILETIME> countersClearedTime_{0};
};
