// COPCScanner: application hand-over, tag and channel registries, operation pools, start and stop, counts.
#include "server/engine/COPCScanner.h"

#include <algorithm>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "platform/time/Time.h"
#include "server/app/COPCApplication.h"
#include "server/config/COPCConfigStore.h"
#include "server/engine/COPCChannel.h"
#include "server/engine/COPCReadOperation.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/COPCWriteOperation.h"
#include "server/engine/Locks.h"

// The context and owner of one delayed stop. The generation tells the callback whether the stop it
// was scheduled for is still wanted: a start reference that arrives meanwhile moves it on, also
// when the callback has already begun (the cancellation cannot stop it then).
class CScannerStopRequest : public CUnknown {
 public:
  // The reference to the scanner keeps it alive until the request is released, so a late callback
  // still has a scanner to call.
  CScannerStopRequest(COPCScanner* scanner, ULONGLONG generation)
      : scanner_(scanner), generation_(generation) {}
  static void Callback(void* context) {
    auto* request = static_cast<CScannerStopRequest*>(context);
    request->scanner_->DelayedStop(request->generation_);
  }

 private:
  ComPtr<COPCScanner> scanner_;
  const ULONGLONG generation_;
};

COPCScanner::COPCScanner() = default;

COPCScanner::~COPCScanner() = default;

void* COPCScanner::GetInterface(REFIID iid) {
  if (iid == IID_IOPCTagScanner) return static_cast<IOPCTagScanner*>(this);
  return CUnknown::GetInterface(iid);
}

HRESULT COPCScanner::Construct() {
  // The pools are filled once, and later calls return at once. Both lists are built locally and
  // spliced in only when complete, so a failure leaves the pools empty and the next call starts
  // again.
  CWriteLock lock(lock_);
  if (constructed_) return S_OK;
  // The operations are made through the virtual factories, which is why this is not done by the
  // constructor: there a driver's factories would not be reached yet.
  std::list<ComPtr<COPCReadOperation>> reads;
  std::list<ComPtr<COPCWriteOperation>> writes;
  try {
    for (DWORD i = 0; i < kReadPoolSize; ++i) {
      ComPtr<COPCReadOperation> operation;
      HRESULT hr = NewReadOperation(operation);
      if (FAILED(hr)) return hr;
      reads.push_back(std::move(operation));
    }
    for (DWORD i = 0; i < kWritePoolSize; ++i) {
      ComPtr<COPCWriteOperation> operation;
      HRESULT hr = NewWriteOperation(operation);
      if (FAILED(hr)) return hr;
      writes.push_back(std::move(operation));
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  {
    CWriteLock pool(readPoolLock_);
    readPool_.splice(readPool_.end(), reads);
  }
  {
    CWriteLock pool(writePoolLock_);
    writePool_.splice(writePool_.end(), writes);
  }
  constructed_ = true;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Application-facing

HRESULT COPCScanner::Initialize() {
  // ExecuteRead and ExecuteWrite call this too, so the pools exist whichever comes first.
  HRESULT hr = Construct();
  if (FAILED(hr)) return hr;
  ComPtr<COPCApplication> application;
  GetApplication(application);
  if (application) {
    ScannerSettings settings;
    application->GetDormantTime(settings.dormantTime);
    application->GetDormantCollectionRate(settings.dormantCollectionRate);
    application->GetScannerStopDelay(settings.stopDelay);
    application->GetMaxTags(settings.maxTags);
    application->GetChannelMaxTags(settings.channelMaxTags);
    application->GetTrackingWrites(settings.trackingWrites);
    application->GetWriteAutoUpdateCache(settings.writeAutoUpdateCache);
    ComPtr<COPCScheduler> shared;
    ComPtr<COPCScheduler> dataAccess;
    application->GetWorkerPool(WorkerPool::Shared, shared);
    application->GetWorkerPool(WorkerPool::DataAccess, dataAccess);
    // Settings and pools are stored before the start reference is taken and the collection is
    // scheduled, since both of those steps work from the stored copies.
    SetSettings(settings);
    SetWorkerPools(shared.Get(), dataAccess.Get());
  }

  bool takeStartRef = false;
  ComPtr<COPCScheduler> pool;
  DWORD oldTask = 0;
  DWORD rate = 0;
  {
    CWriteLock lock(lock_);
    // keepRunningRef_ records that the scanner holds a start reference of its own. A repeated
    // Initialize therefore does not take a second one, and Shutdown knows whether there is one to
    // give back.
    takeStartRef = keepRunning_ && !keepRunningRef_;
    pool = sharedPool_;
    oldTask = std::exchange(dormantTask_, 0);
    rate = settings_.dormantCollectionRate;
  }
  if (pool && oldTask != 0) pool->CancelTask(oldTask);
  if (takeStartRef) {
    // Called without lock_ held: AddStartRef takes stopLock_ first and lock_ inside it, so holding
    // lock_ here would reverse that order.
    hr = AddStartRef();
    if (FAILED(hr)) return hr;
    CWriteLock lock(lock_);
    keepRunningRef_ = true;
  }
  // A rate of 0 schedules nothing: released tags are then removed at once (ReleaseTag).
  if (pool && rate != 0) {
    DWORD task = 0;
    // The cast comes before the multiplication so that the product has the width of a FILETIME. A
    // rate of 60,000 ms gives 600,000,000 ticks of 100 ns, which no longer fits in 32 bits after
    // about seven times that.
    const FILETIME due = FileTimeNow() + static_cast<FILETIME>(rate) * kFileTimeTicksPerMs;
    if (!pool->ScheduleTask(&COPCScanner::DormantCollectionCallback, this, due, rate, &task,
                            static_cast<IUnknown*>(this))) {
      return E_FAIL;
    }
    CWriteLock lock(lock_);
    dormantTask_ = task;
  }
  CWriteLock lock(lock_);
  initialized_ = true;
  return S_OK;
}

HRESULT COPCScanner::Shutdown() {
  ComPtr<COPCScheduler> pool;
  DWORD task = 0;
  bool releaseStartRef = false;
  {
    // The handles are taken and cleared in one step under lock_, so a second Shutdown finds
    // nothing to cancel or release. The calls that use them follow after the lock is gone.
    CWriteLock lock(lock_);
    pool = sharedPool_;
    task = std::exchange(dormantTask_, 0);
    releaseStartRef = std::exchange(keepRunningRef_, false);
    initialized_ = false;
  }
  if (pool && task != 0) pool->CancelTask(task);
  // This may schedule a delayed stop, which is why the pending stop is dealt with after it and not
  // before.
  if (releaseStartRef) ReleaseStartRef();
  {
    // A stop still waiting for its delay is cancelled and carried out here, while the worker pool
    // is still at hand.
    CWriteLock stop(stopLock_);
    if (stopTask_ != 0) {
      const bool cancelled = pool && pool->CancelTask(stopTask_);
      stopTask_ = 0;
      ++stopGeneration_;
      if (cancelled) StopNowLocked();
    }
  }
  std::vector<ComPtr<COPCTag>> released;  // destroyed after mainLock
  std::map<std::string, ChannelList> channels;
  {
    CWriteLock main(mainLock_);
    // Tags go even if clients still hold requests on them. A later ReleaseTag for such a tag finds
    // no entry and returns S_FALSE without touching its count.
    for (auto it = tagRegistry_.begin(); it != tagRegistry_.end();) {
      auto entry = it++;
      if (!entry->second->IsRetired()) RemoveTagLocked(entry, released);
    }
    dormantCount_ = 0;
    // RemoveTagLocked leaves dormantCount_ to its caller, so the count is rebuilt from the entries
    // that remain.
    for (const auto& [key, tag] : tagRegistry_) {
      if (tag->GetRequestCount() == 0) ++dormantCount_;
    }
    // The registry is emptied under mainLock_, but the channels are stopped from the local copy
    // once that lock is released.
    channels.swap(channelRegistry_);
  }
  // Stopping drops each channel's memberships, so tags and channels no longer hold each other.
  for (auto& [name, list] : channels) {
    for (auto& channel : list.channels) channel->Stop();
  }
  // The application destroys its pools next; the next Initialize takes the new ones.
  ComPtr<COPCApplication> application;
  GetApplication(application);
  if (application) SetWorkerPools(nullptr, nullptr);
  return S_OK;
}

HRESULT COPCScanner::Attach(COPCApplication* application) {
  // Declared before the lock, so it is destroyed after it: if this was the last reference, the old
  // application is torn down without lock_ held. The other setters that keep an old pointer use
  // the same order.
  ComPtr<COPCApplication> old;
  CWriteLock lock(lock_);
  old = std::move(application_);
  application_ = application;
  return S_OK;
}

HRESULT COPCScanner::GetApplication(ComPtr<COPCApplication>& application) {
  CWriteLock lock(lock_);
  application = application_;
  return application_ ? S_OK : E_FAIL;
}

HRESULT COPCScanner::GetEventGenerator(ComPtr<IOPCEventGenerator>& generator) {
  // Cleared first, so a caller who gets S_FALSE for want of an application also gets a null
  // generator.
  generator = nullptr;
  ComPtr<COPCApplication> application;
  if (FAILED(GetApplication(application))) return S_FALSE;
  return application->GetEventGenerator(generator);
}

HRESULT COPCScanner::SetConfiguration(COPCConfigStore* configuration) {
  ComPtr<COPCConfigStore> old;
  CWriteLock lock(lock_);
  old = std::move(configuration_);
  configuration_ = configuration;
  return S_OK;
}

HRESULT COPCScanner::ClearConfiguration() { return SetConfiguration(nullptr); }

HRESULT COPCScanner::GetConfiguration(ComPtr<COPCConfigStore>& configuration) {
  CWriteLock lock(lock_);
  configuration = configuration_;
  return configuration_ ? S_OK : E_FAIL;
}

bool COPCScanner::IsInitialized() const {
  CWriteLock lock(lock_);
  return initialized_;
}

void COPCScanner::SetSettings(const ScannerSettings& settings) {
  CWriteLock lock(lock_);
  settings_ = settings;
}

ScannerSettings COPCScanner::GetSettings() {
  CWriteLock lock(lock_);
  return settings_;
}

void COPCScanner::SetWorkerPools(COPCScheduler* shared, COPCScheduler* channels) {
  // Both pools are replaced under one lock, and the old ones are let go after it.
  ComPtr<COPCScheduler> oldShared, oldChannels;
  CWriteLock lock(lock_);
  oldShared = std::move(sharedPool_);
  oldChannels = std::move(channelPool_);
  sharedPool_ = shared;
  channelPool_ = channels;
}

HRESULT COPCScanner::GetChannelScheduler(ComPtr<COPCScheduler>& scheduler) {
  CWriteLock lock(lock_);
  scheduler = channelPool_;
  return channelPool_ ? S_OK : E_FAIL;
}

// Only stores the wish. The start reference it leads to is taken by the next Initialize.
void COPCScanner::SetKeepRunning(bool keepRunning) { keepRunning_ = keepRunning; }

// ---------------------------------------------------------------------------------------------
// Tags

HRESULT COPCScanner::SetTagFactory(IOPCTagFactory* factory) {
  ComPtr<IOPCTagFactory> old;
  CWriteLock lock(lock_);
  old = std::move(tagFactory_);
  tagFactory_ = factory;
  return S_OK;
}

HRESULT COPCScanner::GetTagFactory(ComPtr<IOPCTagFactory>& factory) {
  CWriteLock lock(lock_);
  factory = tagFactory_;
  return tagFactory_ ? S_OK : S_FALSE;
}

HRESULT COPCScanner::CreateTag(const std::string& key, const std::string& itemId, IUnknown* argument,
                               ComPtr<COPCTag>& tag) {
  ComPtr<IOPCTagFactory> factory;
  GetTagFactory(factory);
  // Without a factory no new tag can be made, but tags already in the registry can still be found
  // and requested.
  if (!factory) return E_FAIL;
  return factory->CreateTag(this, key, itemId, argument, tag);
}

// This hook and the two below run with mainLock_ held, so what a tag does in them delays every
// other user of the tag registry.
HRESULT COPCScanner::OnTagRemoved(const std::string& /*key*/, COPCTag* tag) { return tag->OnRemoved(); }

HRESULT COPCScanner::OnTagRequested(const std::string& /*key*/, COPCTag* tag) { return tag->OnRequested(); }

HRESULT COPCScanner::OnTagReleased(const std::string& /*key*/, COPCTag* tag) { return tag->OnReleased(); }

DWORD COPCScanner::GetDormantTime(COPCTag* /*tag*/) {
  // DormantCollection calls this while holding mainLock_, so the order is mainLock_ first, then
  // lock_. Taking them the other way round could deadlock.
  CWriteLock lock(lock_);
  return settings_.dormantTime;
}

HRESULT COPCScanner::FindTag(const std::string& key, ComPtr<COPCTag>& tag) {
  CWriteLock main(mainLock_);
  // Several entries can share a key: once a tag is retired, GetTag files a new one beside it until
  // the old one is released. Retired tags are skipped here, so new requests reach only the current
  // one.
  auto [first, last] = tagRegistry_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (!it->second->IsRetired()) {
      tag = it->second;
      return S_OK;
    }
  }
  tag = nullptr;
  // S_FALSE is a success code, so callers have to compare with S_OK or S_FALSE; SUCCEEDED does not
  // tell whether a tag was found.
  return S_FALSE;
}

HRESULT COPCScanner::FindTagByNames(const std::string& key, const std::string& /*itemId*/,
                                    ComPtr<COPCTag>& tag) {
  return FindTag(key, tag);
}

HRESULT COPCScanner::GetTag(const std::string& key, const std::string& itemId, ComPtr<COPCTag>& tag) {
  return GetTag(key, itemId, nullptr, tag);
}

HRESULT COPCScanner::GetTag(const std::string& key, const std::string& itemId, IUnknown* argument,
                            ComPtr<COPCTag>& tag) {
  const DWORD maxTags = std::min<DWORD>(GetSettings().maxTags, 2147483647);
  ComPtr<COPCTag> found;  // a tag made but not filed is released after mainLock
  // Held from the search to the filing, so two callers asking for the same new key cannot both
  // create a tag. FindTag takes the lock again on the same thread.
  CWriteLock main(mainLock_);
  HRESULT hr = FindTag(key, found);
  if (FAILED(hr)) return hr;
  bool revived = false;
  const bool isNew = hr == S_FALSE;
  if (isNew) {
    // Only requested tags count against the limit. With 100 entries, 30 of them dormant, 70 are in
    // use, so a limit of 70 refuses a new tag. Reviving a dormant tag is not checked.
    if (tagRegistry_.size() - dormantCount_ >= maxTags) return E_FAIL;
    hr = CreateTag(key, itemId, argument, found);
    if (FAILED(hr)) return CountIfOutOfMemory(hr);
    if (!found) return E_UNEXPECTED;
    std::string name;
    found->GetName(name);
    try {
      found->SetScanner(this);
      // The registry key is how ReleaseTag finds the tag again.
      found->SetSecondName(key);
      // A name given by the factory is kept; otherwise the item id serves as the name.
      if (name.empty()) found->SetName(itemId);
      tagRegistry_.emplace(key, found);
    } catch (const std::bad_alloc&) {
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
    found->OnCreated();
  }
  LONG count = 0;
  found->AdjustRequestCount(+1, &count);
  // A count that reaches 1 on an existing tag means that it was dormant. A new tag also reaches 1
  // but was never in dormantCount_, hence the test of isNew.
  if (!isNew && count == 1) {
    revived = true;
    if (dormantCount_ > 0) --dormantCount_;
  }
  // Runs when the count goes from 0 to 1, not for further requests on a tag already in use.
  if (isNew || revived) OnTagRequested(key, found.Get());
  tag = found;
  return S_OK;
}

HRESULT COPCScanner::ReleaseTag(COPCTag* tag) { return ReleaseTag(nullptr, tag); }

HRESULT COPCScanner::ReleaseTag(IUnknown* /*argument*/, COPCTag* tag) {
  if (tag == nullptr) return S_FALSE;
  std::string key;
  tag->GetSecondName(key);
  // Both times are fetched before mainLock_ is taken, and one value of each serves the whole
  // decision below.
  const DWORD dormantTime = GetDormantTime(tag);
  const DWORD collectionRate = GetSettings().dormantCollectionRate;
  std::vector<ComPtr<COPCTag>> released;  // destroyed after mainLock
  CWriteLock main(mainLock_);
  auto [first, last] = tagRegistry_.equal_range(key);
  // The key alone is not enough, as a retired tag and its successor may share it; the pointer
  // picks the right entry.
  auto entry = std::find_if(first, last, [&](const auto& e) { return e.second.Get() == tag; });
  if (entry == last) return S_FALSE;
  LONG count = 0;
  tag->AdjustRequestCount(-1, &count);
  // Other requests remain, so the tag stays in use and no release hook runs.
  if (count != 0) return S_OK;
  OnTagReleased(key, tag);
  // A retired tag can never be found again, so it would only stay as garbage. Without a
  // collection rate there is no collection, so the tag goes now as well.
  if (tag->IsRetired() || collectionRate == 0 || dormantTime < collectionRate) {
    RemoveTagLocked(entry, released);
  } else {
    ++dormantCount_;
  }
  return S_OK;
}

// The caller holds mainLock_, corrects dormantCount_ if the tag was counted there, and must not
// use entry afterwards. Moving the reference to released puts off the tag's destruction until the
// caller has let go of the lock.
void COPCScanner::RemoveTagLocked(TagRegistry::iterator entry, std::vector<ComPtr<COPCTag>>& released) {
  OnTagRemoved(entry->first, entry->second.Get());
  try {
    released.push_back(std::move(entry->second));
  } catch (const std::bad_alloc&) {
    CountOutOfMemory();  // the tag then goes with its entry, under the lock
  }
  tagRegistry_.erase(entry);
}

void COPCScanner::DormantCollectionCallback(void* context) {
  static_cast<COPCScanner*>(context)->DormantCollection();
}

void COPCScanner::DormantCollection() {
  std::vector<ComPtr<COPCTag>> released;  // destroyed after mainLock
  CWriteLock main(mainLock_);
  // Spares the walk over the whole registry when nothing is dormant.
  if (dormantCount_ == 0) return;
  const FILETIME now = FileTimeNow();
  for (auto it = tagRegistry_.begin(); it != tagRegistry_.end();) {
    // The iterator moves on before the entry may be erased, because erasing invalidates only the
    // iterator to that entry.
    auto entry = it++;
    COPCTag* tag = entry->second.Get();
    if (tag->IsRetired() || tag->GetRequestCount() != 0) continue;
    // The dormant time runs from the last release. With 30,000 ms and a pass every 10,000 ms, a
    // tag is removed by the first pass at or after 30 seconds, so normally before 40.
    const FILETIME expiry =
        tag->GetLastReleaseTime() + static_cast<FILETIME>(GetDormantTime(tag)) * kFileTimeTicksPerMs;
    if (expiry > now) continue;
    RemoveTagLocked(entry, released);
    if (dormantCount_ > 0) --dormantCount_;
  }
}

// Records are independent: one without a key or without a live tag is skipped, and the result of a
// cache update is not reported. The return value is S_OK in every case.
HRESULT COPCScanner::UpdateTags(DWORD count, const OPCTagUpdateRecord* records) {
  if (count == 0 || records == nullptr) return S_OK;
  for (DWORD i = 0; i < count; ++i) {
    const OPCTagUpdateRecord& record = records[i];
    if (record.key == nullptr) continue;
    // mainLock_ is held only during the search. This reference keeps the tag alive for the update,
    // even if it is removed from the registry meanwhile.
    ComPtr<COPCTag> tag;
    if (FindTagByNames(record.key, record.itemId != nullptr ? record.itemId : "", tag) != S_OK) continue;
    tag->UpdateCacheIfReadable(record.propertyId, record.updateTime, record.valueTime, record.quality,
                               &record.value, record.error);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Channels

HRESULT COPCScanner::CreateChannel(ComPtr<COPCChannel>& channel) {
  try {
    channel = MakeCom<COPCChannel>();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// Finds a channel of this name with room or makes another one. The rate is applied only to a new
// channel; an existing one is returned with the rate it has, so callers that need different rates
// have to use different names.
HRESULT COPCScanner::GetOrCreateChannel(const std::string& name, DWORD rate,
                                        ComPtr<IOPCTagChannel>& channel) {
  // At least 1, because with a limit of 0 no channel would have room and every call would create
  // another one.
  const DWORD maxPerChannel = std::max<DWORD>(GetSettings().channelMaxTags, 1);
  CWriteLock main(mainLock_);
  auto list = channelRegistry_.find(name);
  if (list != channelRegistry_.end()) {
    ChannelList& entry = list->second;
    // Read before the counts: a tag that leaves a channel after this moves the epoch again.
    const ULONGLONG epoch = channelRoomEpoch_.load();
    // firstWithRoom remembers how far the list is known to be full. A changed epoch means that a
    // tag may have left one of those channels, so the search goes back to the start.
    if (epoch != entry.epoch) {
      entry.firstWithRoom = entry.channels.begin();
      entry.epoch = epoch;
    }
    // With a limit of 100 and channels holding 100, 100 and 40 tags, the search stops at the third
    // and leaves the cursor there, so the next call looks at it first. A stopped channel is passed
    // over like a full one.
    for (; entry.firstWithRoom != entry.channels.end(); ++entry.firstWithRoom) {
      const ComPtr<COPCChannel>& candidate = *entry.firstWithRoom;
      if (candidate->IsStopped()) continue;
      DWORD count = 0;
      HRESULT hr = candidate->GetTagCount(&count);
      if (FAILED(hr)) return hr;
      if (count < maxPerChannel) {
        // Noted while mainLock_ is held. RemoveIdleChannel makes its idle check and its removal
        // under the same lock, so this cannot fall between the two.
        candidate->NoteJoining();
        channel = candidate.Get();
        return S_OK;
      }
    }
  }
  ComPtr<COPCChannel> created;
  HRESULT hr = CreateChannel(created);
  if (FAILED(hr)) return CountIfOutOfMemory(hr);
  if (!created) return E_UNEXPECTED;
  hr = created->SetScanner(this);
  if (SUCCEEDED(hr)) hr = created->SetRate(rate);
  if (SUCCEEDED(hr)) hr = created->SetName(name);
  if (FAILED(hr)) {
    // Cuts the tie to the scanner before the half-prepared channel is dropped.
    created->SetScanner(nullptr);
    return hr;
  }
  try {
    ChannelList& entry = channelRegistry_[name];
    entry.channels.push_back(created);
    // Every channel before the new one is full (or the list was new).
    entry.firstWithRoom = std::prev(entry.channels.end());
  } catch (const std::bad_alloc&) {
    created->SetScanner(nullptr);
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // While the device side is stopped the channel waits; starting the scanner starts it.
  if (running_) {
    hr = created->Start();
    if (FAILED(hr)) {
      // A channel that cannot run is not handed out, so no tag waits on it for ever.
      RemoveChannelLocked(name, created.Get());
      created->SetScanner(nullptr);
      return hr;
    }
  }
  created->NoteJoining();
  channel = created.Get();
  return S_OK;
}

// The caller holds mainLock_ and a reference of its own to the channel, as the registry's may be
// the last other one. An unknown name or channel is ignored.
void COPCScanner::RemoveChannelLocked(const std::string& name, COPCChannel* channel) {
  auto list = channelRegistry_.find(name);
  if (list == channelRegistry_.end()) return;
  ChannelList& entry = list->second;
  entry.channels.remove_if([&](const ComPtr<COPCChannel>& c) { return c.Get() == channel; });
  if (entry.channels.empty()) {
    channelRegistry_.erase(list);
    return;
  }
  // The cursor may have pointed to the list node just erased, so it has to be set anew in any
  // case.
  entry.firstWithRoom = entry.channels.begin();  // the next search looks at every channel again
}

HRESULT COPCScanner::RemoveChannel(const std::string& name, COPCChannel* channel) {
  CWriteLock main(mainLock_);
  RemoveChannelLocked(name, channel);
  return S_OK;
}

HRESULT COPCScanner::RemoveIdleChannel(const std::string& name, COPCChannel* channel) {
  if (channel == nullptr) return E_INVALIDARG;
  CWriteLock main(mainLock_);
  // Check and removal share one hold of mainLock_, so GetOrCreateChannel cannot hand the channel
  // out in between. S_FALSE tells the caller that the channel stays registered.
  if (!channel->IsIdle()) return S_FALSE;
  RemoveChannelLocked(name, channel);
  return S_OK;
}

std::vector<ComPtr<COPCChannel>> COPCScanner::GetChannels(const std::string& name) {
  // The copies hold references, so the caller can use the channels after the lock is released,
  // even if they leave the registry.
  CWriteLock main(mainLock_);
  std::vector<ComPtr<COPCChannel>> channels;
  auto list = channelRegistry_.find(name);
  if (list != channelRegistry_.end()) channels.assign(list->second.channels.begin(), list->second.channels.end());
  return channels;
}

DWORD COPCScanner::CountChannels() {
  CWriteLock main(mainLock_);
  DWORD count = 0;
  for (const auto& [name, list] : channelRegistry_) count += static_cast<DWORD>(list.channels.size());
  return count;
}

void COPCScanner::StartWaitingChannels() {
  CWriteLock main(mainLock_);
  for (auto& [name, list] : channelRegistry_) {
    for (auto& channel : list.channels) {
      // One that cannot start now is tried again at the next start.
      if (!channel->IsScheduled() && !channel->IsStopped()) channel->Start();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Device operations

HRESULT COPCScanner::CreateReadOperation(ComPtr<COPCReadOperation>& operation) {
  try {
    operation = MakeCom<COPCReadOperation>();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCScanner::CreateWriteOperation(ComPtr<COPCWriteOperation>& operation) {
  try {
    operation = MakeCom<COPCWriteOperation>();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// Wraps the factory so that success always comes with an operation: a factory that reports success
// but leaves the pointer null yields E_UNEXPECTED, and no null entry reaches the pool.
HRESULT COPCScanner::NewReadOperation(ComPtr<COPCReadOperation>& operation) {
  HRESULT hr = CreateReadOperation(operation);
  if (FAILED(hr)) return CountIfOutOfMemory(hr);
  return operation ? S_OK : E_UNEXPECTED;
}

HRESULT COPCScanner::NewWriteOperation(ComPtr<COPCWriteOperation>& operation) {
  HRESULT hr = CreateWriteOperation(operation);
  if (FAILED(hr)) return CountIfOutOfMemory(hr);
  return operation ? S_OK : E_UNEXPECTED;
}

HRESULT COPCScanner::CompleteRead(COPCReadOperation* operation) { return operation->Complete(); }

HRESULT COPCScanner::CompleteWrite(COPCWriteOperation* operation) { return operation->Complete(); }

HRESULT COPCScanner::ExecuteRead(IOPCOperationGroup* group, DWORD count, const OPCHANDLE* serverHandles,
                                 OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                                 VARIANT* values, HRESULT* errors) {
  HRESULT hr = Construct();
  if (FAILED(hr)) return hr;
  // Blocks until a slot is free. From here on, each way out has to release the slot again.
  readSlots_.Wait();
  // The operation travels between the pool and this call as a list node, so giving it back can
  // never fail for want of memory.
  std::list<ComPtr<COPCReadOperation>> taken;
  {
    CWriteLock pool(readPoolLock_);
    if (!readPool_.empty()) taken.splice(taken.end(), readPool_, readPool_.begin());
  }
  if (taken.empty()) {
    readSlots_.Release();
    return E_UNEXPECTED;
  }
  COPCReadOperation* operation = taken.front().Get();
  // The attachment lasts for this call only. A failure in any step skips the later ones, but still
  // falls through to the code that detaches the operation and returns it.
  hr = operation->Attach(this);
  if (SUCCEEDED(hr)) hr = operation->SetItems(group, count, serverHandles);
  if (SUCCEEDED(hr)) {
    const HRESULT executed = operation->Execute(count, clientHandles, timestamps, qualities, values, errors);
    if (SUCCEEDED(executed)) {
      hr = CompleteRead(operation);
      // S_FALSE from Execute means that some positions failed. It survives a completion that
      // returns S_OK, while any other completion result takes its place.
      if (executed == S_FALSE && hr == S_OK) hr = S_FALSE;
    } else {
      hr = executed;
    }
  }
  // Detached before it goes back, since another thread may take it as soon as it is in the pool.
  operation->Attach(nullptr);
  {
    CWriteLock pool(readPoolLock_);
    readPool_.splice(readPool_.end(), taken);
  }
  // Released after the operation is back in the pool; the other way round, a woken caller could
  // find the pool empty.
  readSlots_.Release();
  return hr;
}

HRESULT COPCScanner::ExecuteWrite(IOPCOperationGroup* group, DWORD count, const OPCHANDLE* serverHandles,
                                  const VARIANT* values, const OPCWriteQualityTime* qualityTimes,
                                  HRESULT* errors) {
  HRESULT hr = Construct();
  if (FAILED(hr)) return hr;
  // Copied before the wait, so a write that queues for a slot runs with the settings in force when
  // it was called.
  const ScannerSettings settings = GetSettings();
  writeSlots_.Wait();
  std::list<ComPtr<COPCWriteOperation>> taken;
  {
    CWriteLock pool(writePoolLock_);
    if (!writePool_.empty()) taken.splice(taken.end(), writePool_, writePool_.begin());
  }
  if (taken.empty()) {
    writeSlots_.Release();
    return E_UNEXPECTED;
  }
  COPCWriteOperation* operation = taken.front().Get();
  hr = operation->Attach(this);
  if (SUCCEEDED(hr)) {
    // Set on each use, because a pooled operation may still carry the choices of an earlier call.
    operation->SetTrackingWrites(settings.trackingWrites);
    operation->SetWriteAutoUpdateCache(settings.writeAutoUpdateCache);
    hr = operation->SetItems(group, count, serverHandles);
  }
  if (SUCCEEDED(hr)) {
    const HRESULT executed = operation->Execute(count, values, qualityTimes, errors);
    if (SUCCEEDED(executed)) {
      hr = CompleteWrite(operation);
      if (executed == S_FALSE && hr == S_OK) hr = S_FALSE;
    } else {
      hr = executed;
    }
  }
  operation->Attach(nullptr);
  {
    CWriteLock pool(writePoolLock_);
    writePool_.splice(writePool_.end(), taken);
  }
  writeSlots_.Release();
  return hr;
}

HRESULT COPCScanner::ExecuteWriteValues(IOPCOperationGroup* group, DWORD count,
                                        const OPCHANDLE* serverHandles, const VARIANT* values,
                                        HRESULT* errors) {
  // The null quality times mark a write of values alone.
  return ExecuteWrite(group, count, serverHandles, values, nullptr, errors);
}

// ---------------------------------------------------------------------------------------------
// Start and stop

HRESULT COPCScanner::OnStart() { return S_OK; }

HRESULT COPCScanner::OnStop() { return S_OK; }

// The caller holds stopLock_. If OnStart fails, running_ stays false and the waiting channels are
// left alone.
HRESULT COPCScanner::StartNowLocked() {
  HRESULT hr = OnStart();
  if (FAILED(hr)) return hr;
  running_ = true;
  StartWaitingChannels();
  return hr;
}

HRESULT COPCScanner::StopNowLocked() {
  HRESULT hr = OnStop();
  // If OnStop fails, the device side still counts as running, and the next start reference does
  // not call OnStart again.
  if (SUCCEEDED(hr)) running_ = false;
  return hr;
}

HRESULT COPCScanner::AddStartRef() {
  CWriteLock stop(stopLock_);
  // Only the first reference has work to do. With a stop delay of 5,000 ms, a reference taken 2
  // seconds after the last release cancels the stop, finds running_ still set and goes on without
  // calling OnStop or OnStart.
  if (startRefs_ == 0) {
    if (stopTask_ != 0) {
      // Whether or not the stop's callback has begun, the new generation keeps it from stopping.
      ComPtr<COPCScheduler> pool;
      {
        CWriteLock lock(lock_);
        pool = sharedPool_;
      }
      if (pool) pool->CancelTask(stopTask_);
      stopTask_ = 0;
      ++stopGeneration_;
    }
    if (!running_) {
      // A failed start returns before the count is raised, so the caller holds no reference and
      // must not release one.
      HRESULT hr = StartNowLocked();
      if (FAILED(hr)) return hr;
    }
  }
  ++startRefs_;
  return S_OK;
}

HRESULT COPCScanner::ReleaseStartRef() {
  CWriteLock stop(stopLock_);
  // Surplus releases are turned away, so the count cannot go below zero.
  if (startRefs_ <= 0) return S_FALSE;
  // The last reference stops the device side, at once or after the delay. stopLock_ is held
  // throughout, so no one sees the count between this and the decrement.
  if (startRefs_ == 1) {
    const DWORD delay = GetSettings().stopDelay;
    if (delay == 0) {
      StopNowLocked();
    } else {
      ScheduleDelayedStopLocked();
    }
  }
  --startRefs_;
  return S_OK;
}

void COPCScanner::ScheduleDelayedStopLocked() {
  ComPtr<COPCScheduler> pool;
  DWORD delay = 0;
  {
    CWriteLock lock(lock_);
    pool = sharedPool_;
    delay = settings_.stopDelay;
  }
  // Each scheduled stop gets its own number. If the request carries 5, a start reference moves the
  // counter to 6, and a callback arriving with 5 does nothing.
  const ULONGLONG generation = ++stopGeneration_;
  DWORD task = 0;
  bool scheduled = false;
  if (pool) {
    try {
      ComPtr<CScannerStopRequest> request = MakeCom<CScannerStopRequest>(this, generation);
      const FILETIME due = FileTimeNow() + static_cast<FILETIME>(delay) * kFileTimeTicksPerMs;
      // The request is both the callback's context and the task's owner, as the local reference
      // ends with this block.
      scheduled =
          pool->ScheduleTask(&CScannerStopRequest::Callback, request.Get(), due, 0, &task, request.Get());
    } catch (const std::bad_alloc&) {
      CountOutOfMemory();
    }
  }
  if (!scheduled) {
    // Without a timer the device side would never stop: it stops now instead.
    StopNowLocked();
    return;
  }
  // The callback may begin before this line, but DelayedStop waits for stopLock_, which the caller
  // of this method holds, and so finds the task recorded.
  stopTask_ = task;
}

void COPCScanner::DelayedStop(ULONGLONG generation) {
  CWriteLock stop(stopLock_);
  // Either test ends a stop that is out of date: the generation has moved on, or no stop is
  // pending any more.
  if (generation != stopGeneration_ || stopTask_ == 0) return;
  stopTask_ = 0;
  StopNowLocked();
}

bool COPCScanner::IsRunning() { return running_.load(); }

LONG COPCScanner::GetStartRefs() {
  CWriteLock stop(stopLock_);
  return startRefs_;
}

// Closes the gate that WaitWhilePaused waits at. The start references and running_ are not
// affected.
HRESULT COPCScanner::Pause() {
  gate_.Reset();
  return S_OK;
}

HRESULT COPCScanner::Resume() {
  gate_.Set();
  return S_OK;
}

HRESULT COPCScanner::WaitWhilePaused() {
  // There is no time limit, so a waiting thread stays here until Resume opens the gate.
  gate_.Wait(INFINITE);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Counts

template <class Predicate>
DWORD COPCScanner::CountTagsWhere(Predicate predicate) {
  CWriteLock main(mainLock_);
  DWORD count = 0;
  for (const auto& [key, tag] : tagRegistry_) {
    if (predicate(tag.Get())) ++count;
  }
  return count;
}

namespace {

// In these three helpers a tag whose query fails counts as a no, so it is left out of the counts
// that ask for the property.
bool Expired(COPCTag* tag) {
  BOOL expired = FALSE;
  return SUCCEEDED(tag->IsExpired(&expired)) && expired != FALSE;
}
bool Foreground(COPCTag* tag) {
  BOOL foreground = FALSE;
  return SUCCEEDED(tag->IsForeground(0, &foreground)) && foreground != FALSE;
}
bool Background(COPCTag* tag) {
  BOOL background = FALSE;
  return SUCCEEDED(tag->IsBackground(0, &background)) && background != FALSE;
}

}  // namespace

DWORD COPCScanner::CountDormantTags() {
  CWriteLock main(mainLock_);
  return dormantCount_;
}

DWORD COPCScanner::CountRequestedTags() {
  CWriteLock main(mainLock_);
  // The same difference that GetTag compares with the tag limit: 100 entries with 30 dormant give
  // 70.
  return static_cast<DWORD>(tagRegistry_.size()) - dormantCount_;
}

DWORD COPCScanner::CountTags() {
  CWriteLock main(mainLock_);
  return static_cast<DWORD>(tagRegistry_.size());
}

DWORD COPCScanner::CountExpiredTags() { return CountTagsWhere(Expired); }

DWORD COPCScanner::CountGoodTags() {
  // Compared with S_OK, because S_FALSE would pass SUCCEEDED as well. A tag that answers S_OK to
  // neither IsGood nor IsBad is in neither count, so the two need not add up to CountTags.
  return CountTagsWhere([](COPCTag* tag) { return tag->IsGood(0) == S_OK; });
}

DWORD COPCScanner::CountBadTags() {
  return CountTagsWhere([](COPCTag* tag) { return tag->IsBad(0) == S_OK; });
}

DWORD COPCScanner::CountBackgroundExpiredTags() {
  return CountTagsWhere([](COPCTag* tag) { return Background(tag) && !Foreground(tag) && Expired(tag); });
}

// A tag can be foreground and background at once and is then in both of these counts. The two
// methods that end in OnlyTags leave such tags out.
DWORD COPCScanner::CountForegroundTags() { return CountTagsWhere(Foreground); }

DWORD COPCScanner::CountBackgroundTags() { return CountTagsWhere(Background); }

DWORD COPCScanner::CountBackgroundOnlyTags() {
  return CountTagsWhere([](COPCTag* tag) { return Background(tag) && !Foreground(tag); });
}

DWORD COPCScanner::CountForegroundOnlyTags() {
  return CountTagsWhere([](COPCTag* tag) { return Foreground(tag) && !Background(tag); });
}
