// COPCScanner: the engine's hub between the OPC side and the device side: the tag and channel
// registries, the pools of device operations, start and stop of the device side, the tag counts.
//
// Locks, outermost first: stopLock (start references), mainLock (both registries and the counts),
// then a tag's or channel's own locks; each operation pool has a lock held only to take or give
// back an operation. A tag calls GetOrCreateChannel while it holds its client lock, so nothing here
// calls a tag's client operations (AddClient, RemoveClient, SetClientRate, UpdateCache, Retire)
// while holding mainLock, and tags are released outside mainLock.
#pragma once
#include <atomic>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"
#include "platform/sync/Sync.h"
#include "server/engine/COPCTag.h"
#include "server/engine/IOPCEventGenerator.h"
#include "server/engine/ObjectCounters.h"

class COPCApplication;
class COPCChannel;
class COPCConfigStore;
class COPCReadOperation;
class COPCScanner;
class COPCScheduler;
class COPCWriteOperation;
struct IOPCOperationGroup;
struct OPCWriteQualityTime;

// {5B7E2A10-93C4-4E1F-8D2A-6C0E4B7F1A20}
inline constexpr IID IID_IOPCTagFactory =
    MakeGuid(0x5B7E2A10, 0x93C4, 0x4E1F, {0x8D, 0x2A, 0x6C, 0x0E, 0x4B, 0x7F, 0x1A, 0x20});

// Creates the concrete tag of an item (the address space's tag hook stands behind it).
struct IOPCTagFactory : virtual IUnknown {
  virtual HRESULT CreateTag(COPCScanner* scanner, const std::string& key, const std::string& itemId,
                            IUnknown* argument, ComPtr<COPCTag>& tag) = 0;
};

// The scanner's settings; the defaults are the application's.
struct ScannerSettings {
  DWORD dormantTime = 600000;           // ms a released tag keeps its cache
  DWORD dormantCollectionRate = 10000;  // ms between dormant collections
  DWORD stopDelay = 15000;              // ms from the last start reference to the stop
  DWORD maxTags = 2147483647;           // active (non-dormant) tags
  DWORD channelMaxTags = 1000;          // tags per channel
  DWORD trackingWrites = 0;
  bool writeAutoUpdateCache = true;
};

// One value for UpdateTags: an item named by its registry key and item id.
struct OPCTagUpdateRecord {
  const char* key = nullptr;
  const char* itemId = nullptr;
  DWORD propertyId = 0;
  FILETIME updateTime = 0;
  FILETIME valueTime = 0;
  WORD quality = 0;
  VARIANT value;
  HRESULT error = S_OK;
};

class COPCScanner : public CUnknown, public IOPCTagScanner, private CCountedObject<COPCScanner> {
 public:
  static constexpr const char* kObjectCounterName = "COPCScanner";
  static constexpr DWORD kReadPoolSize = 20;
  static constexpr DWORD kWritePoolSize = 5;

  COPCScanner();

  // Fills the pools of read and write operations through the (derived) factories. Runs once; a
  // derived scanner's creator calls it after construction, and Initialize does when nobody has.
  HRESULT Construct();

  // --- application-facing ---
  // Reads the settings from the application (when one is attached), takes its worker pools,
  // takes a start reference when keepRunning is set and schedules the dormant collection.
  virtual HRESULT Initialize();
  // Cancels the dormant collection, stops a pending delayed stop at once, removes every tag that
  // is not retired and stops and forgets every channel.
  virtual HRESULT Shutdown();
  // Attaches the scanner to its application (settings, clock, counters); nullptr detaches it, which
  // the application does when it goes idle so that the two do not keep each other alive.
  virtual HRESULT Attach(COPCApplication* application);
  virtual HRESULT GetApplication(ComPtr<COPCApplication>& application);
  // Where simple and tracking events go: the application's alarms-and-events side. S_FALSE and
  // null without an application or without that side.
  virtual HRESULT GetEventGenerator(ComPtr<IOPCEventGenerator>& generator);
  // The configuration store of the loaded configuration.
  virtual HRESULT SetConfiguration(COPCConfigStore* configuration);
  virtual HRESULT ClearConfiguration();
  virtual HRESULT GetConfiguration(ComPtr<COPCConfigStore>& configuration);
  bool IsInitialized() const;

  // Settings and pools for a scanner without application (tests, tools). Initialize replaces them
  // with the application's when one is attached.
  void SetSettings(const ScannerSettings& settings);
  ScannerSettings GetSettings();
  // shared: dormant collection and delayed stop; channels: channel ticks (the data-access pool).
  void SetWorkerPools(COPCScheduler* shared, COPCScheduler* channels);
  HRESULT GetChannelScheduler(ComPtr<COPCScheduler>& scheduler);
  void SetKeepRunning(bool keepRunning);

  // --- tags ---
  HRESULT SetTagFactory(IOPCTagFactory* factory);
  HRESULT GetTagFactory(ComPtr<IOPCTagFactory>& factory);
  // The tag of an item, created on first request; each success is matched by one ReleaseTag.
  // E_FAIL when MaxTags active tags exist already; a factory's failure is returned unchanged.
  virtual HRESULT GetTag(const std::string& key, const std::string& itemId, ComPtr<COPCTag>& tag);
  virtual HRESULT GetTag(const std::string& key, const std::string& itemId, IUnknown* argument,
                         ComPtr<COPCTag>& tag);
  // A tag whose request count falls to 0 goes dormant (keeping its cache) until the dormant time
  // has passed, or is removed at once when the dormant time is below the collection rate.
  // A tag that is not registered is ignored.
  virtual HRESULT ReleaseTag(COPCTag* tag);
  virtual HRESULT ReleaseTag(IUnknown* argument, COPCTag* tag);
  // The first registered tag of key that is not retired: S_OK, or S_FALSE and no tag.
  virtual HRESULT FindTag(const std::string& key, ComPtr<COPCTag>& tag);
  virtual HRESULT FindTagByNames(const std::string& key, const std::string& itemId, ComPtr<COPCTag>& tag);
  // Stores values by name (UpdateCacheIfReadable); records naming no tag are skipped.
  virtual HRESULT UpdateTags(DWORD count, const OPCTagUpdateRecord* records);

  // --- channels ---
  HRESULT GetOrCreateChannel(const std::string& name, DWORD rate, ComPtr<IOPCTagChannel>& channel) override;
  virtual HRESULT RemoveChannel(const std::string& name, COPCChannel* channel);
  // A channel whose membership emptied asks to leave: S_OK when it was idle and has left the
  // registry, S_FALSE when a tag is joining it after all (it stays).
  virtual HRESULT RemoveIdleChannel(const std::string& name, COPCChannel* channel);
  // A channel lost a tag (or a tag on its way): the search for a channel with room looks again at
  // the channels it had found full. Takes no lock.
  void NoteChannelRoom() { ++channelRoomEpoch_; }
  // The channels registered under name, in order (diagnostics and tests).
  std::vector<ComPtr<COPCChannel>> GetChannels(const std::string& name);
  DWORD CountChannels();

  // --- device operations ---
  virtual HRESULT NewReadOperation(ComPtr<COPCReadOperation>& operation);
  virtual HRESULT NewWriteOperation(ComPtr<COPCWriteOperation>& operation);
  // A group's device read through the read pool: at most kReadPoolSize at once, later callers wait.
  virtual HRESULT ExecuteRead(IOPCOperationGroup* group, DWORD count, const OPCHANDLE* serverHandles,
                              OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                              VARIANT* values, HRESULT* errors);
  // A group's device write through the write pool: at most kWritePoolSize at once. qualityTimes
  // may be null.
  virtual HRESULT ExecuteWrite(IOPCOperationGroup* group, DWORD count, const OPCHANDLE* serverHandles,
                               const VARIANT* values, const OPCWriteQualityTime* qualityTimes,
                               HRESULT* errors);
  // ExecuteWrite with neither qualities nor time stamps from the client.
  virtual HRESULT ExecuteWriteValues(IOPCOperationGroup* group, DWORD count, const OPCHANDLE* serverHandles,
                                     const VARIANT* values, HRESULT* errors);
  virtual HRESULT CompleteRead(COPCReadOperation* operation);
  virtual HRESULT CompleteWrite(COPCWriteOperation* operation);

  // --- start and stop of the device side ---
  virtual HRESULT AddStartRef();
  virtual HRESULT ReleaseStartRef();
  bool IsRunning();
  LONG GetStartRefs();
  // Device traffic waits at the gate while paused.
  virtual HRESULT Pause();
  virtual HRESULT Resume();
  virtual HRESULT WaitWhilePaused();

  // --- counts (management counters) ---
  DWORD CountDormantTags();
  DWORD CountRequestedTags();
  DWORD CountExpiredTags();
  DWORD CountGoodTags();
  DWORD CountBadTags();
  DWORD CountBackgroundExpiredTags();
  DWORD CountTags();
  DWORD CountForegroundTags();
  DWORD CountBackgroundTags();
  DWORD CountBackgroundOnlyTags();
  DWORD CountForegroundOnlyTags();

  // The periodic dormant collection (public for the scheduler's callback and for tests).
  void DormantCollection();

 protected:
  ~COPCScanner() override;
  void* GetInterface(REFIID iid) override;

  // Factories and hooks that a driver's scanner replaces.
  virtual HRESULT CreateReadOperation(ComPtr<COPCReadOperation>& operation);
  virtual HRESULT CreateWriteOperation(ComPtr<COPCWriteOperation>& operation);
  virtual HRESULT CreateChannel(ComPtr<COPCChannel>& channel);
  virtual HRESULT CreateTag(const std::string& key, const std::string& itemId, IUnknown* argument,
                            ComPtr<COPCTag>& tag);
  virtual HRESULT OnTagRemoved(const std::string& key, COPCTag* tag);
  virtual HRESULT OnTagRequested(const std::string& key, COPCTag* tag);
  virtual HRESULT OnTagReleased(const std::string& key, COPCTag* tag);
  virtual DWORD GetDormantTime(COPCTag* tag);
  virtual HRESULT OnStart();
  virtual HRESULT OnStop();

  mutable CCriticalSection lock_;  // application, configuration, settings, pools, initialised

 private:
  using TagRegistry = std::multimap<std::string, ComPtr<COPCTag>>;
  // The channels of one name, in the order they were opened. Every channel before firstWithRoom
  // was full when last asked and has lost no tag since (the room epoch is still epoch), so the
  // search for room starts there: filling a rate costs one question per tag, not one per channel.
  struct ChannelList {
    std::list<ComPtr<COPCChannel>> channels;
    std::list<ComPtr<COPCChannel>>::iterator firstWithRoom = channels.end();
    ULONGLONG epoch = 0;
  };

  static void DormantCollectionCallback(void* context);
  // Under stopLock.
  HRESULT StartNowLocked();
  HRESULT StopNowLocked();
  void ScheduleDelayedStopLocked();
  void DelayedStop(ULONGLONG generation);
  friend class CScannerStopRequest;
  // Under mainLock: erases the entry; the tag's reference is moved to released.
  void RemoveTagLocked(TagRegistry::iterator entry, std::vector<ComPtr<COPCTag>>& released);
  void RemoveChannelLocked(const std::string& name, COPCChannel* channel);
  // Starts the channels created while the device side was stopped.
  void StartWaitingChannels();
  template <class Predicate>
  DWORD CountTagsWhere(Predicate predicate);

  // lock_
  ComPtr<COPCApplication> application_;
  ComPtr<COPCConfigStore> configuration_;
  ComPtr<IOPCTagFactory> tagFactory_;
  ComPtr<COPCScheduler> sharedPool_;
  ComPtr<COPCScheduler> channelPool_;
  ScannerSettings settings_;
  bool initialized_ = false;
  bool constructed_ = false;
  DWORD dormantTask_ = 0;
  std::atomic<bool> keepRunning_{false};
  bool keepRunningRef_ = false;  // Initialize took the keepRunning start reference

  // mainLock_
  CCriticalSection mainLock_;
  TagRegistry tagRegistry_;
  DWORD dormantCount_ = 0;
  std::map<std::string, ChannelList> channelRegistry_;
  std::atomic<ULONGLONG> channelRoomEpoch_{0};

  // stopLock_
  CCriticalSection stopLock_;
  LONG startRefs_ = 0;
  std::atomic<bool> running_{false};
  DWORD stopTask_ = 0;
  ULONGLONG stopGeneration_ = 0;

  CCriticalSection readPoolLock_;
  std::list<ComPtr<COPCReadOperation>> readPool_;
  CSemaphore readSlots_{kReadPoolSize, kReadPoolSize};
  CCriticalSection writePoolLock_;
  std::list<ComPtr<COPCWriteOperation>> writePool_;
  CSemaphore writeSlots_{kWritePoolSize, kWritePoolSize};

  CEvent gate_{true, true};
};
