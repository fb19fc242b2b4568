// COPCTag: client table, rates and channel assignment, requests, cache, device entry and retirement.
#include "server/engine/COPCTag.h"

#include <algorithm>
#include <new>
#include <set>

#include "interfaces/OpcDa.h"
#include "platform/com/TaskAllocator.h"
#include "platform/time/Time.h"
#include "server/config/COPCConversion.h"
#include "server/config/COPCMemoryLeaf.h"
#include "server/config/COPCSimulationSignal.h"
#include "server/engine/EngineCounters.h"
#include "server/engine/Locks.h"

namespace {

// These two ids bound the range that FoldValueProperty treats as the value itself, so both ends
// belong to it. The id between them, 3, is included too.
constexpr DWORD kPropertyItemValue = 2;
constexpr DWORD kPropertyItemTimestamp = 4;

VARIANT EmptyVariant() { return VARIANT(); }

}  // namespace

COPCTag::COPCTag() = default;

COPCTag::~COPCTag() = default;

// The class answers its own id with a plain pointer and takes no reference here; other ids go on
// to the base.
void* COPCTag::GetInterface(REFIID iid) {
  if (iid == IID_COPCTag) return this;
  return CUnknown::GetInterface(iid);
}

// Maps ids 2, 3 and 4 to kTagPropertyValue and returns any other id unchanged: 3 becomes
// kTagPropertyValue, 5 stays 5. ReadValue, WriteValue, ReadCache and GetAccessRights rely on it,
// so that a request for the value as a property takes the same branch as one for the value.
DWORD COPCTag::FoldValueProperty(DWORD propertyId) {
  return propertyId >= kPropertyItemValue && propertyId <= kPropertyItemTimestamp ? kTagPropertyValue
                                                                                  : propertyId;
}

// ---------------------------------------------------------------------------------------------
// Clients and rates

DWORD COPCTag::ClientRate(COPCTagClient* client) {
  DWORD rate = kTagNoRate;
  // A missing client or a failed query counts as no rate. kTagNoRate is the largest DWORD, so it
  // never lowers a minimum taken over several clients.
  if (client == nullptr || FAILED(client->GetRate(&rate))) return kTagNoRate;
  return rate;
}

// Asks each registered client again, because a stored minimum cannot tell what the next larger
// rate was once its owner leaves or slows down. The caller holds clientLock_ for writing.
DWORD COPCTag::RecomputeEntryRateLocked(ClientEntry& entry) {
  DWORD rate = kTagNoRate;
  for (const Registration& registration : entry.registrations) {
    rate = std::min(rate, ClientRate(registration.client.Get()));
  }
  entry.rate = rate;
  return rate;
}

// Works from the stored entry rates and asks no client, so a changed entry has to be refreshed
// first. With entries at 500 and 1000 the tag's rate becomes 500, while valueKeyRate_ follows the
// value's entry alone. An empty table sets both to kTagNoRate.
void COPCTag::RecomputeUpdateRateLocked() {
  DWORD rate = kTagNoRate;
  for (const auto& [key, entry] : clientTable_) rate = std::min(rate, entry.rate);
  updateRate_ = rate;
  auto value = clientTable_.find(kTagPropertyValue);
  valueKeyRate_ = value == clientTable_.end() ? kTagNoRate : value->second.rate;
}

// Adds one registration without looking for an equal one, so a client that registers twice must
// also be removed twice. newKey tells the caller whether this property had no entry before, which
// decides if a channel must learn the key.
HRESULT COPCTag::InsertClient(COPCTagClient* client, DWORD propertyId, IOPCTagSink* sink, bool foreground,
                              bool background, bool* newKey) {
  CWriteLock lock(clientLock_);
  try {
    auto [it, inserted] = clientTable_.try_emplace(propertyId);
    if (newKey != nullptr) *newKey = inserted;
    ClientEntry& entry = it->second;
    entry.registrations.push_back(Registration{client, sink, foreground, background});
    DWORD rate = ClientRate(client);
    // A new client can only lower a minimum, so comparing its rate with the two stored ones is
    // enough and the table need not be scanned.
    if (rate < entry.rate) {
      entry.rate = rate;
      if (rate < updateRate_) updateRate_ = rate;
    }
    if (propertyId == kTagPropertyValue) valueKeyRate_ = entry.rate;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// Removes a single registration, the first that matches both client and sink. The same client with
// another sink stays registered. An unknown property or pair gives E_INVALIDARG and leaves the
// table as it was.
HRESULT COPCTag::EraseClient(COPCTagClient* client, DWORD propertyId, IOPCTagSink* sink, bool* keyRemoved,
                             bool* foreground, bool* background) {
  CWriteLock lock(clientLock_);
  if (keyRemoved != nullptr) *keyRemoved = false;
  auto it = clientTable_.find(propertyId);
  if (it == clientTable_.end()) return E_INVALIDARG;
  auto& registrations = it->second.registrations;
  auto found = std::find_if(registrations.begin(), registrations.end(), [&](const Registration& r) {
    return r.client.Get() == client && r.sink.Get() == sink;
  });
  if (found == registrations.end()) return E_INVALIDARG;
  // The flags come from the registration, not from the client, which may have changed state since.
  // RemoveClient thus takes back exactly what AddClient counted.
  if (foreground != nullptr) *foreground = found->foreground;
  if (background != nullptr) *background = found->background;
  Registration removed = std::move(*found);  // released after the table is consistent again
  registrations.erase(found);
  if (registrations.empty()) {
    // An entry without registrations is erased, so a key in the table stands for a property
    // somebody asked for. AddAllKeysLocked hands every key to the channel and depends on this.
    clientTable_.erase(it);
    if (keyRemoved != nullptr) *keyRemoved = true;
  } else {
    RecomputeEntryRateLocked(it->second);
  }
  RecomputeUpdateRateLocked();
  return S_OK;
}

// Registers the client, counts its state, then settles the channel, all under clientLock_.
// InsertClient and UpdateChannelAssignment take the same lock again, so it has to allow re-entry
// by the thread that holds it for writing.
HRESULT COPCTag::AddClient(COPCTagClient* client, DWORD propertyId, IOPCTagSink* sink) {
  if (client == nullptr || sink == nullptr) return E_INVALIDARG;
  CWriteLock lock(clientLock_);
  BOOL foreground = FALSE;
  BOOL background = FALSE;
  if (FAILED(client->IsForeground(&foreground))) foreground = FALSE;
  if (FAILED(client->IsBackground(&background))) background = FALSE;
  bool newKey = false;
  HRESULT hr = InsertClient(client, propertyId, sink, foreground != FALSE, background != FALSE, &newKey);
  if (FAILED(hr)) return hr;
  // fetch_add returns the count before the addition, so the test holds just for the step from 0 to
  // 1. A second background client moves 1 to 2 and triggers nothing.
  if (background && backgroundCount_.fetch_add(1) + 1 == 1) OnFirstBackground();
  if (foreground && foregroundCount_.fetch_add(1) + 1 == 1) OnFirstForeground();

  bool allKeysAdded = false;
  hr = UpdateChannelAssignment(&allKeysAdded);
  if (FAILED(hr)) return hr;
  // A newly attached channel has already received the whole table, this key included. A channel
  // that was kept knows the older keys only and needs the new one. With no channel at all, the key
  // waits in the table until one is attached.
  if (newKey && !allKeysAdded) {
    ComPtr<IOPCTagChannel> channel;
    GetChannel(channel);
    if (channel) {
      hr = channel->AddTagKey(this, propertyId);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

// Undoes AddClient in the same lock scope: table first, then the counters, then the channel. The
// channel hears of the removal only when the last registration of that property is gone.
HRESULT COPCTag::RemoveClient(COPCTagClient* client, DWORD propertyId, IOPCTagSink* sink) {
  if (client == nullptr || sink == nullptr) return E_INVALIDARG;
  CWriteLock lock(clientLock_);
  bool keyRemoved = false;
  bool foreground = false;
  bool background = false;
  HRESULT hr = EraseClient(client, propertyId, sink, &keyRemoved, &foreground, &background);
  if (FAILED(hr)) return hr;
  if (foreground && foregroundCount_.fetch_sub(1) - 1 == 0) OnLastForeground();
  if (background && backgroundCount_.fetch_sub(1) - 1 == 0) OnLastBackground();

  if (keyRemoved) {
    ComPtr<IOPCTagChannel> channel;
    GetChannel(channel);
    if (channel) {
      hr = channel->RemoveTagKey(this, propertyId);
      if (FAILED(hr)) return hr;
    }
  }
  // The remaining clients may need a slower channel. With an empty table the rate is kTagNoRate,
  // and UpdateChannelAssignment would then keep the current channel, so the channel has to be
  // dropped here instead.
  if (!clientTable_.empty()) return UpdateChannelAssignment();
  DropChannel();
  return S_OK;
}

// Applies to every property under which the client is registered. The client should already report
// the new rate from GetRate, because the recomputation below asks it again instead of using the
// argument.
HRESULT COPCTag::SetClientRate(COPCTagClient* client, DWORD rate) {
  CWriteLock lock(clientLock_);
  for (auto& [key, entry] : clientTable_) {
    bool registered = std::any_of(entry.registrations.begin(), entry.registrations.end(),
                                  [&](const Registration& r) { return r.client.Get() == client; });
    if (!registered) continue;
    // At an entry rate of 500, a change to 200 simply becomes the new minimum. A change to 1000
    // may come from the client that had set the 500, so the entry is computed again from all its
    // clients.
    if (entry.rate <= rate) {
      RecomputeEntryRateLocked(entry);
    } else {
      entry.rate = rate;
    }
  }
  RecomputeUpdateRateLocked();
  return UpdateChannelAssignment();
}

HRESULT COPCTag::ValidateRequestedType(DWORD propertyId, VARTYPE vartype) {
  return CanConvertTo(propertyId, vartype);
}

DWORD COPCTag::GetClientCount(DWORD propertyId) {
  CReadLock lock(clientLock_);
  auto it = clientTable_.find(propertyId);
  return it == clientTable_.end() ? 0 : static_cast<DWORD>(it->second.registrations.size());
}

// Counts registrations, not distinct clients: one client registered for two properties adds two.
DWORD COPCTag::GetTotalClientCount() {
  CReadLock lock(clientLock_);
  DWORD total = 0;
  for (const auto& [key, entry] : clientTable_) total += static_cast<DWORD>(entry.registrations.size());
  return total;
}

// A property nobody registered for is no error; it reports kTagNoRate with S_OK, the same answer
// as for clients that ask for no rate.
HRESULT COPCTag::GetClientRate(DWORD propertyId, DWORD* ms) {
  if (ms == nullptr) return E_POINTER;
  CReadLock lock(clientLock_);
  auto it = clientTable_.find(propertyId);
  *ms = it == clientTable_.end() ? kTagNoRate : it->second.rate;
  return S_OK;
}

// Reads the atomic without clientLock_, so it can be called under other locks; the result may be
// out of date as soon as it returns.
DWORD COPCTag::GetUpdateRate() { return updateRate_.load(); }

// The counters belong to the whole tag, so this and IsForeground give the same answer for every
// property id.
HRESULT COPCTag::IsBackground(DWORD /*propertyId*/, BOOL* background) {
  if (background == nullptr) return E_POINTER;
  *background = backgroundCount_.load() != 0 ? TRUE : FALSE;
  return S_OK;
}

HRESULT COPCTag::IsForeground(DWORD /*propertyId*/, BOOL* foreground) {
  if (foreground == nullptr) return E_POINTER;
  *foreground = foregroundCount_.load() != 0 ? TRUE : FALSE;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Channel assignment

HRESULT COPCTag::SetScanner(IOPCTagScanner* scanner) {
  // Kept as a plain pointer with no reference taken here, so the scanner must stay alive for as
  // long as this tag may acquire a channel.
  scanner_.store(scanner);
  return S_OK;
}

// Hands out a counted reference taken under the lock, so the caller can use the channel after the
// lock is left, even if another thread replaces it. Returns S_OK with an empty pointer when there
// is none.
HRESULT COPCTag::GetChannel(ComPtr<IOPCTagChannel>& channel) {
  CReadLock lock(channelLock_);
  channel = channel_;
  return S_OK;
}

HRESULT COPCTag::SetChannel(IOPCTagChannel* channel) {
  ComPtr<IOPCTagChannel> old;  // released after channelLock is left
  CWriteLock lock(channelLock_);
  if (channel_.Get() != channel) {
    old = std::move(channel_);
    channel_ = channel;
  }
  needsChannel_ = channel_ == nullptr;
  return S_OK;
}

bool COPCTag::NeedsChannel() {
  CReadLock lock(channelLock_);
  return needsChannel_;
}

// The old channel is declared before the lock and therefore destroyed after it. Its last release
// may run the channel's destructor, which must not happen while channelLock_ is held.
void COPCTag::DropChannel() {
  ComPtr<IOPCTagChannel> old;
  CWriteLock lock(channelLock_);
  old = std::move(channel_);
  needsChannel_ = true;
}

// The name depends on the rate alone, so tags with an equal rate ask for the same channel. At a
// rate of 500 it is the prefix followed by "500".
HRESULT COPCTag::GetChannelName(std::string& name) {
  try {
    name = kDefaultChannelPrefix + std::to_string(updateRate_.load());
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// updateRate_ is loaded twice, once for the name and once for the rate. Both agree because the
// caller holds clientLock_, under which that field is changed. The output is assigned only on
// success.
HRESULT COPCTag::AcquireChannel(ComPtr<IOPCTagChannel>& channel) {
  IOPCTagScanner* scanner = scanner_.load();
  if (scanner == nullptr) return E_UNEXPECTED;
  std::string name;
  HRESULT hr = GetChannelName(name);
  if (FAILED(hr)) return hr;
  ComPtr<IOPCTagChannel> acquired;
  hr = scanner->GetOrCreateChannel(name, updateRate_.load(), acquired);
  if (FAILED(hr)) return hr;
  if (!acquired) return E_UNEXPECTED;
  channel = std::move(acquired);
  return S_OK;
}

// Stops at the first failure; keys added before it stay with the channel.
HRESULT COPCTag::AddAllKeysLocked(IOPCTagChannel* channel) {
  for (const auto& [key, entry] : clientTable_) {
    HRESULT hr = channel->AddTagKey(this, key);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Moves the tag to a channel that runs at updateRate_. With a channel at 1000 and a new rate of
// 500, the tag is removed from the old channel, drops it, acquires one for 500 and adds every key
// there. allKeysAdded becomes true only at the end of that path, which tells AddClient not to add
// its key again.
HRESULT COPCTag::UpdateChannelAssignment(bool* allKeysAdded) {
  CWriteLock lock(clientLock_);
  if (allKeysAdded != nullptr) *allKeysAdded = false;
  ComPtr<IOPCTagChannel> current;
  GetChannel(current);
  const DWORD rate = updateRate_.load();
  if (current) {
    // A tag that already has a channel keeps it when its clients stop asking for a rate.
    if (rate == kTagNoRate) return S_OK;
    DWORD channelRate = 0;
    HRESULT hr = current->GetRate(&channelRate);
    if (FAILED(hr)) return hr;
    if (channelRate == rate) return S_OK;
    hr = current->RemoveTag(this);
    // Without a channel the next assignment acquires one and adds every key, so a failure below
    // never leaves the tag on a channel that no longer lists it.
    DropChannel();
    current = nullptr;
    if (FAILED(hr)) return hr;
  }
  // Without a rate (only inactive clients) the tag needs no polling. A channel of that rate would
  // tick once and then only after 49 days, so the removals of its tags would never be applied and
  // it would hold them for ever; the tag takes a channel when a client with a rate comes.
  if (rate == kTagNoRate) return S_OK;
  // A tag that had no channel may already have keys (an earlier acquisition failed), so a newly
  // attached channel always receives every key of the table.
  ComPtr<IOPCTagChannel> acquired;
  HRESULT hr = AcquireChannel(acquired);
  if (FAILED(hr)) return hr;
  hr = AddAllKeysLocked(acquired.Get());
  // The channel is stored before the result is checked. It may already list some keys after a
  // partial failure, and RemoveClient can take them back only through a channel the tag knows.
  SetChannel(acquired.Get());
  if (FAILED(hr)) return hr;
  if (allKeysAdded != nullptr) *allKeysAdded = true;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Requests

HRESULT COPCTag::AdjustRequestCount(LONG delta, LONG* count) {
  std::lock_guard<CLeafLock> guard(requestLock_);
  // Tested before the count changes, so it marks the step away from zero; the release time below
  // is tested afterwards and marks the return to zero. Going 0, 1, 2, 1, 0 sets each time once. A
  // later request overwrites the first time again.
  if (delta > 0 && requestCount_ == 0) firstRequestTime_ = FileTimeNow();
  requestCount_ += delta;
  if (count != nullptr) *count = requestCount_;
  if (delta < 0 && requestCount_ == 0) lastReleaseTime_ = FileTimeNow();
  return S_OK;
}

LONG COPCTag::GetRequestCount() {
  std::lock_guard<CLeafLock> guard(requestLock_);
  return requestCount_;
}

FILETIME COPCTag::GetFirstRequestTime() {
  std::lock_guard<CLeafLock> guard(requestLock_);
  return firstRequestTime_;
}

FILETIME COPCTag::GetLastReleaseTime() {
  std::lock_guard<CLeafLock> guard(requestLock_);
  return lastReleaseTime_;
}

HRESULT COPCTag::OnRequested() {
  AddToCounter("RequestedTag(Total)", 1);
  return S_OK;
}

HRESULT COPCTag::OnCreated() { return S_OK; }

HRESULT COPCTag::OnReleased() {
  AddToCounter("ReleasedTag(Total)", 1);
  return S_OK;
}

HRESULT COPCTag::OnRemoved() { return S_OK; }

// ---------------------------------------------------------------------------------------------
// Device entry

HRESULT COPCTag::Prepare() { return S_OK; }

// Holds channelLock_ across the whole read, and ReadValue takes it once more. The retired case is
// answered here with S_OK and a quality, whereas ReadValue called directly reports E_ABORT.
HRESULT COPCTag::ReadDevice(COPCReadOperation* operation, DWORD propertyId, FILETIME* valueTime,
                            WORD* quality, VARIANT* value) {
  if (valueTime == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
  CWriteLock lock(channelLock_);
  if (retired_) {
    // A retired tag still answers, with the quality it keeps in its cache.
    VariantClear(value);
    *quality = kTagQualityConfigError;
    *valueTime = FileTimeNow();
    return S_OK;
  }
  return ReadValue(operation, propertyId, valueTime, quality, value);
}

HRESULT COPCTag::WriteDevice(COPCWriteOperation* operation, DWORD propertyId, const VARIANT* value) {
  CWriteLock lock(channelLock_);
  if (retired_) return E_ABORT;
  VARIANT copy;
  // WriteValue gets a private copy. A null value arrives there as an empty variant instead of a
  // null pointer.
  if (value != nullptr) {
    HRESULT hr = VariantCopy(&copy, value);
    if (FAILED(hr)) return CountIfOutOfMemory(hr);
  }
  return WriteValue(operation, propertyId, &copy);
}

// Tries the sources in a fixed order: static value, provider, the tag's own request count and
// expiry, then the definition node. The first that knows the property answers.
HRESULT COPCTag::ReadValue(COPCReadOperation* /*operation*/, DWORD propertyId, FILETIME* valueTime,
                           WORD* quality, VARIANT* value) {
  CWriteLock lock(channelLock_);
  if (retired_) return E_ABORT;
  const DWORD folded = FoldValueProperty(propertyId);
  const FILETIME now = FileTimeNow();
  if (isStatic_ && folded == kTagPropertyValue) {
    // The static value is guarded by cacheLock_, not channelLock_, and the reference to it is
    // valid only while that lock is held.
    CReadLock cacheLock(cacheLock_);
    HRESULT hr = VariantCopy(value, &StaticValueLocked());
    if (FAILED(hr)) return CountIfOutOfMemory(hr);
    *quality = kTagQualityGood;
    *valueTime = now;
    return S_OK;
  }
  // The flag and the pointer are set separately. A tag marked as having a provider but without one
  // reports a configuration error as quality, and the call itself still succeeds.
  if (hasProvider_) {
    ComPtr<IOPCValueProvider> provider;
    GetProvider(provider);
    if (!provider) {
      VariantClear(value);
      *quality = kTagQualityConfigError;
      *valueTime = now;
      return S_OK;
    }
    HRESULT hr = provider->Read(folded, valueTime, quality, value);
    // Only this code passes the request on to the tag's own properties; any other result of the
    // provider, success or failure, is final.
    if (hr != kProviderUnknownProperty) return hr;
  }
  if (propertyId == kTagPropertyRequestCount) {
    *value = MakeVariantI4(GetRequestCount());
  } else if (propertyId == kTagPropertyExpired) {
    BOOL expired = FALSE;
    // Runs under channelLock_. For the value, GetMaxAge reads an atomic instead of taking
    // clientLock_; taking it here would reverse the order of UpdateChannelAssignment, which enters
    // channelLock_ while holding clientLock_.
    IsExpired(&expired);
    *value = MakeVariantBool(expired != FALSE);
  } else if (folded != kTagPropertyValue) {
    ComPtr<COPCMemoryLeaf> node = GetDefinitionNode();
    if (!node) return E_UNEXPECTED;
    // Read into a local first, so a failing node leaves the caller's value untouched.
    VARIANT property;
    HRESULT hr = node->ReadProperty(propertyId, &property);
    if (FAILED(hr)) return hr;
    *value = std::move(property);
  } else {
    return OPC_E_INVALID_PID;  // the value of a device item: the device tag class reads it
  }
  *quality = kTagQualityGood;
  *valueTime = now;
  return S_OK;
}

// At this level only a provider can accept a write. Without the provider flag every property is
// refused, so a class with a writable value has to handle it before calling here.
HRESULT COPCTag::WriteValue(COPCWriteOperation* /*operation*/, DWORD propertyId, const VARIANT* value) {
  CWriteLock lock(channelLock_);
  if (retired_) return E_ABORT;
  if (hasProvider_) {
    ComPtr<IOPCValueProvider> provider;
    GetProvider(provider);
    if (!provider) return E_FAIL;
    VARIANT empty;
    return provider->Write(FoldValueProperty(propertyId), value != nullptr ? value : &empty);
  }
  return OPC_E_INVALID_PID;
}

HRESULT COPCTag::AddToReadOperation(COPCReadOperation* /*operation*/, DWORD /*count*/,
                                    const DWORD* /*propertyIds*/) {
  return S_OK;
}

HRESULT COPCTag::AddToWriteOperation(COPCWriteOperation* /*operation*/, DWORD /*count*/,
                                     const DWORD* /*propertyIds*/) {
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Cache

HRESULT COPCTag::UpdateCache(DWORD propertyId, FILETIME updateTime, FILETIME valueTime, WORD quality,
                             const VARIANT* value, HRESULT error) {
  AddToCounter("TagCacheUpdates", 1);
  const VARIANT empty;
  if (value == nullptr) value = &empty;
  {
    // Sinks first, under the client lock only, so that a sink may read the cache it is told about.
    CWriteLock lock(clientLock_);
    // Every registration is told, whatever key it stands under; the property id in the call says
    // what changed. The sinks run while clientLock_ is held for writing.
    for (auto& [key, entry] : clientTable_) {
      for (Registration& registration : entry.registrations) {
        registration.sink->OnCacheUpdate(propertyId, &error, updateTime, valueTime, &quality, value);
      }
    }
  }
  CWriteLock lock(cacheLock_);
  try {
    CacheEntry& entry = CacheEntryLocked(propertyId);
    entry.updateTime = updateTime;
    if (FAILED(error) && IsGoodQuality(quality)) {
      // No client may ever see a good quality together with a failure.
      entry.valueTime = 0;
      entry.quality = kTagQualityBad;
      VariantClear(&entry.value);
      entry.error = E_UNEXPECTED;
      return S_OK;
    }
    HRESULT hr = VariantCopy(&entry.value, value);
    // A failed copy is stored as a bad entry with its error, and the call returns S_OK because the
    // cache was updated. Readers find the failure through ReadCache.
    if (FAILED(hr)) {
      VariantClear(&entry.value);
      entry.valueTime = 0;
      entry.quality = kTagQualityBad;
      entry.error = CountIfOutOfMemory(hr);
      return S_OK;
    }
    entry.valueTime = valueTime;
    entry.quality = quality;
    entry.error = error;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// Skips properties that cannot be read, with S_OK and without telling any sink. ReadCache makes
// the same check and would not show such an entry.
HRESULT COPCTag::UpdateCacheIfReadable(DWORD propertyId, FILETIME updateTime, FILETIME valueTime,
                                       WORD quality, const VARIANT* value, HRESULT error) {
  DWORD rights = 0;
  HRESULT hr = GetAccessRights(propertyId, &rights);
  if (FAILED(hr)) return hr;
  if ((rights & OPC_READABLE) == 0) return S_OK;
  return UpdateCache(propertyId, updateTime, valueTime, quality, value, error);
}

// The return value says whether the question could be answered, and *error holds the state of the
// cached property. A caller has to look at both: a property never cached gives S_OK with E_FAIL in
// *error.
HRESULT COPCTag::ReadCache(DWORD propertyId, FILETIME* updateTime, FILETIME* valueTime, WORD* quality,
                           VARIANT* value, HRESULT* error) {
  if (updateTime == nullptr || valueTime == nullptr || quality == nullptr || value == nullptr ||
      error == nullptr) {
    return E_POINTER;
  }
  DWORD rights = 0;
  HRESULT hr = GetAccessRights(propertyId, &rights);
  if (FAILED(hr)) return hr;
  if ((rights & OPC_READABLE) == 0) {
    *updateTime = 0;
    *valueTime = 0;
    *quality = kTagQualityBad;
    *error = OPC_E_BADRIGHTS;
    return S_OK;
  }
  CReadLock lock(cacheLock_);
  // A static tag without a value does not stop here and is answered from the cache entries like
  // any other tag.
  if (isStatic_ && StaticValueLocked().vt != VT_EMPTY && FoldValueProperty(propertyId) == kTagPropertyValue) {
    const FILETIME now = FileTimeNow();
    *updateTime = now;
    *valueTime = now;
    *quality = kTagQualityGood;
    *error = CountIfOutOfMemory(VariantCopy(value, &StaticValueLocked()));
    return S_OK;
  }
  const CacheEntry* found = FindCacheLocked(propertyId);
  if (found == nullptr) {
    *updateTime = 0;
    *valueTime = FileTimeNow();
    *quality = kTagQualityBad;
    *error = E_FAIL;
    VariantClear(value);  // a never cached property has no value, whatever the caller passed in
    return S_OK;
  }
  const CacheEntry& entry = *found;
  *updateTime = entry.updateTime;
  *valueTime = entry.valueTime;
  *quality = entry.quality;
  *error = entry.error;
  // The value is handed out only for an entry without an error; otherwise the caller's variant is
  // cleared so that no older content passes for a result.
  if (SUCCEEDED(entry.error)) {
    hr = VariantCopy(value, &entry.value);
    if (FAILED(hr)) *error = CountIfOutOfMemory(hr);
  } else {
    VariantClear(value);
  }
  return S_OK;
}

// Zero means the property was never cached. IsExpired and GetTimeToExpiry rely on that meaning.
HRESULT COPCTag::GetUpdateTime(DWORD propertyId, FILETIME* updateTime) {
  if (updateTime == nullptr) return E_POINTER;
  CReadLock lock(cacheLock_);
  const CacheEntry* entry = FindCacheLocked(propertyId);
  *updateTime = entry == nullptr ? 0 : entry->updateTime;
  return S_OK;
}

// Zero can mean two things here: the property was never cached, or its last update was stored as a
// failure.
HRESULT COPCTag::GetValueTime(DWORD propertyId, FILETIME* valueTime) {
  if (valueTime == nullptr) return E_POINTER;
  CReadLock lock(cacheLock_);
  const CacheEntry* entry = FindCacheLocked(propertyId);
  *valueTime = entry == nullptr ? 0 : entry->valueTime;
  return S_OK;
}

// A property that was never cached is neither bad, good nor uncertain, so all three tests return
// S_FALSE for it. S_FALSE passes SUCCEEDED, so callers must compare with S_OK.
HRESULT COPCTag::IsBad(DWORD propertyId) {
  CReadLock lock(cacheLock_);
  const CacheEntry* entry = FindCacheLocked(propertyId);
  return entry != nullptr && IsBadQuality(entry->quality) ? S_OK : S_FALSE;
}

HRESULT COPCTag::IsGood(DWORD propertyId) {
  CReadLock lock(cacheLock_);
  const CacheEntry* entry = FindCacheLocked(propertyId);
  return entry != nullptr && IsGoodQuality(entry->quality) ? S_OK : S_FALSE;
}

HRESULT COPCTag::IsUncertain(DWORD propertyId) {
  CReadLock lock(cacheLock_);
  const CacheEntry* entry = FindCacheLocked(propertyId);
  return entry != nullptr && IsUncertainQuality(entry->quality) ? S_OK : S_FALSE;
}

DWORD COPCTag::GetMaxAgeOverride(DWORD /*propertyId*/) { return 0; }

// An override other than zero wins; otherwise the age is twice the rate, so a rate of 500 allows
// 1000 ms. A rate of 0x80000000 is above the half and gives kTagNoRate.
HRESULT COPCTag::GetMaxAge(DWORD propertyId, DWORD* ms) {
  if (ms == nullptr) return E_POINTER;
  if (DWORD override = GetMaxAgeOverride(propertyId); override != 0) {
    *ms = override;
    return S_OK;
  }
  DWORD rate = kTagNoRate;
  if (propertyId == kTagPropertyValue) {
    // Read without clientLock: the scanner asks while it holds its own lock (see the header).
    // An absent key and a key whose clients ask for no rate both give the largest age.
    rate = valueKeyRate_.load();
  } else {
    CReadLock lock(clientLock_);
    auto it = clientTable_.find(propertyId);
    if (it == clientTable_.end()) {
      *ms = kTagNoRate;
      return S_OK;
    }
    rate = it->second.rate;
  }
  // Twice a rate above 0x7FFFFFFF would wrap to a tiny age and expire every value at once.
  *ms = rate > kTagNoRate / 2 ? kTagNoRate : rate * 2;
  return S_OK;
}

HRESULT COPCTag::IsExpired(BOOL* expired) {
  if (expired == nullptr) return E_POINTER;
  FILETIME updateTime = 0;
  GetUpdateTime(kTagPropertyValue, &updateTime);
  if (updateTime == 0) {
    *expired = TRUE;
    return S_OK;
  }
  // The age is widened to FILETIME before it is converted to ticks, as the product does not fit in
  // 32 bits for long ages. Even kTagNoRate is a finite age of about 49.7 days, so an old value
  // expires in the end.
  DWORD maxAge = kTagNoRate;
  GetMaxAge(kTagPropertyValue, &maxAge);
  *expired = updateTime + static_cast<FILETIME>(maxAge) * kFileTimeTicksPerMs <= FileTimeNow() ? TRUE : FALSE;
  return S_OK;
}

HRESULT COPCTag::GetTimeToExpiry(DWORD propertyId, FILETIME* span) {
  if (span == nullptr) return E_POINTER;
  FILETIME updateTime = 0;
  GetUpdateTime(propertyId, &updateTime);
  DWORD maxAge = kTagNoRate;
  GetMaxAge(propertyId, &maxAge);
  const FILETIME now = FileTimeNow();
  // An expiry equal to now leaves no time, which matches IsExpired, where the same moment already
  // counts as expired. A property never cached also gives 0.
  const FILETIME expiry = updateTime + static_cast<FILETIME>(maxAge) * kFileTimeTicksPerMs;
  *span = updateTime != 0 && expiry > now ? expiry - now : 0;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Item definition

HRESULT COPCTag::Initialize(COPCMemoryLeaf* node, DWORD count, const DWORD* propertyIds,
                            DWORD definitionHandle) {
  if (count != 0 && propertyIds == nullptr) return E_INVALIDARG;
  const std::vector<DWORD>* ids = nullptr;
  // The shared list is looked up before nameLock_ is taken, so allocation and the list's own mutex
  // stay outside it. On failure the tag keeps its former definition.
  try {
    ids = SharedPropertyIds(std::vector<DWORD>(propertyIds, propertyIds + count));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  std::lock_guard<CLeafLock> guard(nameLock_);
  definitionNode_ = node;
  propertyIds_ = ids;
  definitionHandle_ = definitionHandle;
  // Set after the other fields and within the lock. IsInitialized reads it without the lock, and a
  // caller that sees true then gets the complete definition from the getters, which wait for
  // nameLock_.
  initialized_ = true;
  return S_OK;
}

HRESULT COPCTag::InitializeFromConfiguration() { return S_OK; }

HRESULT COPCTag::RefreshConfiguration() { return S_OK; }

bool COPCTag::IsInitialized() { return initialized_.load(); }

// Returns a counted reference, so the node stays alive for the caller even if Initialize replaces
// it meanwhile.
ComPtr<COPCMemoryLeaf> COPCTag::GetDefinitionNode() {
  std::lock_guard<CLeafLock> guard(nameLock_);
  return definitionNode_;
}

DWORD COPCTag::GetDefinitionHandle() {
  std::lock_guard<CLeafLock> guard(nameLock_);
  return definitionHandle_;
}

std::vector<DWORD> COPCTag::GetPropertyIds() {
  std::lock_guard<CLeafLock> guard(nameLock_);
  return propertyIds_ != nullptr ? *propertyIds_ : std::vector<DWORD>();
}

// The value id takes the item's rights, ids 2 to 4 the bits common to item and property, and other
// ids the property's rights alone. An item with read and write and a property with read only gives
// read. Without a definition node this fails, and so do ReadCache and UpdateCacheIfReadable.
HRESULT COPCTag::GetAccessRights(DWORD propertyId, DWORD* rights) {
  if (rights == nullptr) return E_POINTER;
  ComPtr<COPCMemoryLeaf> node = GetDefinitionNode();
  if (!node) return E_UNEXPECTED;
  DWORD itemRights = 0;
  if (FoldValueProperty(propertyId) == kTagPropertyValue) {
    HRESULT hr = node->GetAccessRights(itemRights);
    if (FAILED(hr)) return hr;
    if (propertyId == kTagPropertyValue) {
      *rights = itemRights;
      return S_OK;
    }
  }
  DWORD propertyRights = 0;
  HRESULT hr = node->GetPropertyRights(propertyId, propertyRights);
  if (FAILED(hr)) return hr;
  // The value seen as a property (2, 3, 4) is limited by the item's own rights as well.
  *rights = FoldValueProperty(propertyId) == kTagPropertyValue ? itemRights & propertyRights : propertyRights;
  return S_OK;
}

// Ids 2 to 4 are not folded here: they report their own property type. GetCanonicalType and
// GetDeviceType instead give VT_EMPTY for everything except the value id.
HRESULT COPCTag::GetDataType(DWORD propertyId, VARTYPE* vartype) {
  if (vartype == nullptr) return E_POINTER;
  ComPtr<COPCMemoryLeaf> node = GetDefinitionNode();
  if (!node) return E_UNEXPECTED;
  VARTYPE type = VT_EMPTY;
  HRESULT hr =
      propertyId == kTagPropertyValue ? node->GetDataType(0, type) : node->GetPropertyType(propertyId, type);
  if (FAILED(hr)) return hr;
  *vartype = type;
  return S_OK;
}

namespace {

// The definition's type of the value (index 0: canonical, 1: as the device holds it); the other
// properties have none.
HRESULT GetValueType(COPCTag& tag, DWORD index, DWORD propertyId, VARTYPE* vartype) {
  if (vartype == nullptr) return E_POINTER;
  if (propertyId != kTagPropertyValue) {
    *vartype = VT_EMPTY;
    return S_OK;
  }
  ComPtr<COPCMemoryLeaf> node = tag.GetDefinitionNode();
  if (!node) return E_UNEXPECTED;
  VARTYPE type = VT_EMPTY;
  HRESULT hr = node->GetDataType(index, type);
  if (FAILED(hr)) return hr;
  *vartype = type;
  return S_OK;
}

}  // namespace

HRESULT COPCTag::GetCanonicalType(DWORD propertyId, VARTYPE* vartype) {
  return GetValueType(*this, 0, propertyId, vartype);
}

HRESULT COPCTag::GetDeviceType(DWORD propertyId, VARTYPE* vartype) {
  return GetValueType(*this, 1, propertyId, vartype);
}

// ---------------------------------------------------------------------------------------------
// Names, static value, provider, scaling

HRESULT COPCTag::GetName(std::string& name) {
  std::lock_guard<CLeafLock> guard(nameLock_);
  name = name_;
  return S_OK;
}

HRESULT COPCTag::SetName(const std::string& name) {
  std::lock_guard<CLeafLock> guard(nameLock_);
  // While the second name equals the name, only the flag records it. Before the name changes, the
  // old text must be saved: with both names "A", setting "B" leaves "B" as the name and "A" as the
  // second name.
  if (secondNameIsName_ && name != name_) {
    secondName_ = name_;
    secondNameIsName_ = false;
  }
  name_ = name;
  return S_OK;
}

HRESULT COPCTag::GetSecondName(std::string& name) {
  std::lock_guard<CLeafLock> guard(nameLock_);
  name = secondNameIsName_ ? name_ : secondName_;
  return S_OK;
}

HRESULT COPCTag::SetSecondName(const std::string& name) {
  std::lock_guard<CLeafLock> guard(nameLock_);
  // An equal second name is not stored twice. An empty one is kept as its own text, so a name set
  // later does not change the second name.
  secondNameIsName_ = !name.empty() && name == name_;
  if (secondNameIsName_) {
    // Swapping with a temporary frees the string's buffer, which clear() may keep.
    std::string().swap(secondName_);
  } else {
    secondName_ = name;
  }
  return S_OK;
}

bool COPCTag::IsStatic() { return isStatic_.load(); }

HRESULT COPCTag::SetStatic(bool isStatic) {
  isStatic_ = isStatic;
  return S_OK;
}

HRESULT COPCTag::GetStaticValue(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  CReadLock lock(cacheLock_);
  return CountIfOutOfMemory(VariantCopy(value, &StaticValueLocked()));
}

// A null or empty value removes the stored one. The copy is made before the lock is taken, so a
// failure leaves the old value in place. After the swap, copy holds the old value and is destroyed
// once the lock has been left.
HRESULT COPCTag::SetStaticValue(const VARIANT* value) {
  std::unique_ptr<VARIANT> copy;
  if (value != nullptr && value->vt != VT_EMPTY) {
    try {
      copy = std::make_unique<VARIANT>();
    } catch (const std::bad_alloc&) {
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
    HRESULT hr = VariantCopy(copy.get(), value);
    if (FAILED(hr)) return CountIfOutOfMemory(hr);
  }
  CWriteLock lock(cacheLock_);
  staticValue_.swap(copy);
  return S_OK;
}

// Gives an empty variant when nothing is stored, so callers need no null check. The caller holds
// cacheLock_ and must not keep the reference beyond it, since SetStaticValue frees the old value.
const VARIANT& COPCTag::StaticValueLocked() const {
  static const VARIANT kNone;
  return staticValue_ ? *staticValue_ : kNone;
}

// cache_ is sorted by property id, which the binary search needs. The pointer is good only under
// cacheLock_, because an insertion may move the entries.
const COPCTag::CacheEntry* COPCTag::FindCacheLocked(DWORD propertyId) const {
  auto it = std::lower_bound(cache_.begin(), cache_.end(), propertyId,
                             [](const CacheEntry& entry, DWORD id) { return entry.propertyId < id; });
  return it != cache_.end() && it->propertyId == propertyId ? &*it : nullptr;
}

// Finds the entry or inserts one at its sorted place. The caller holds cacheLock_ for writing, and
// the reference lasts until the next insertion.
COPCTag::CacheEntry& COPCTag::CacheEntryLocked(DWORD propertyId) {
  auto it = std::lower_bound(cache_.begin(), cache_.end(), propertyId,
                             [](const CacheEntry& entry, DWORD id) { return entry.propertyId < id; });
  if (it != cache_.end() && it->propertyId == propertyId) return *it;
  // Most tags cache one property: the vector grows one entry at a time, not by doubling.
  if (cache_.size() == cache_.capacity()) {
    // reserve moves the entries and invalidates the iterator, so the position is kept as an offset
    // and turned back into an iterator afterwards.
    const auto at = it - cache_.begin();
    cache_.reserve(cache_.size() + 1);
    it = cache_.begin() + at;
  }
  it = cache_.insert(it, CacheEntry{});
  it->propertyId = propertyId;
  return *it;
}

const std::vector<DWORD>* COPCTag::SharedPropertyIds(std::vector<DWORD> ids) {
  // Never emptied nor destroyed (a tag may outlive the statics at exit): the distinct lists are
  // as few as the kinds of items.
  static auto* lock = new std::mutex;
  static auto* lists = new std::set<std::vector<DWORD>>;
  std::lock_guard<std::mutex> guard(*lock);
  // Equal lists give the same pointer, so tags with the same properties share one copy. The
  // pointer stays valid because a set does not move its elements when others are inserted.
  return &*lists->insert(std::move(ids)).first;
}

HRESULT COPCTag::GetProvider(ComPtr<IOPCValueProvider>& provider) {
  std::lock_guard<CLeafLock> guard(nameLock_);
  provider = provider_;
  return provider ? S_OK : S_FALSE;
}

HRESULT COPCTag::SetProvider(IOPCValueProvider* provider) {
  // Declared before the guard so that the old provider is released after nameLock_ is left.
  // hasProvider_ is not changed here; SetHasProvider sets it.
  ComPtr<IOPCValueProvider> old;
  std::lock_guard<CLeafLock> guard(nameLock_);
  old = std::move(provider_);
  provider_ = provider;
  return S_OK;
}

HRESULT COPCTag::SetHasProvider(bool hasProvider) {
  hasProvider_ = hasProvider;
  return S_OK;
}

bool COPCTag::HasProvider() { return hasProvider_.load(); }

HRESULT COPCTag::SetScaling(IOPCConversion* scaling) {
  // Released after nameLock_ is left, as in SetProvider; hasScaling_ is again a separate flag.
  ComPtr<IOPCConversion> old;
  std::lock_guard<CLeafLock> guard(nameLock_);
  old = std::move(scaling_);
  scaling_ = scaling;
  return S_OK;
}

HRESULT COPCTag::SetHasScaling(bool hasScaling) {
  hasScaling_ = hasScaling;
  return S_OK;
}

bool COPCTag::HasScaling() { return hasScaling_.load(); }

// ---------------------------------------------------------------------------------------------
// Retirement

HRESULT COPCTag::Retire() {
  // Set before the cache is updated, so a sink that reads the device when told of the change
  // already gets the retired answer.
  retired_ = true;
  const FILETIME now = FileTimeNow();
  const VARIANT empty = EmptyVariant();
  // Going through UpdateCache tells the sinks as well as storing the final state. The error is
  // S_OK, so ReadCache returns an empty value with the configuration error as its quality. The
  // client table and the channel stay as they are.
  return UpdateCache(kTagPropertyValue, now, now, kTagQualityConfigError, &empty, S_OK);
}

HRESULT COPCTag::IsRetired(BOOL* retired) {
  if (retired == nullptr) return E_POINTER;
  *retired = retired_.load() ? TRUE : FALSE;
  return S_OK;
}

bool COPCTag::IsRetired() { return retired_.load(); }
