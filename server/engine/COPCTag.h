// COPCTag: the engine's one shared record of a data item: value cache, client table, rate and channel.
//
// Concrete tags (device tags of the driver, static and simulated items, alarm tags) derive from it
// and override ReadValue, WriteValue and GetChannelName; everything else is common behaviour.
//
// Locks. Three re-entrant critical sections, always taken in this order when nested:
// clientLock (client table, rates), then channelLock (channel, device entry), then cacheLock (cache,
// static value). UpdateCache notifies the sinks under clientLock and only afterwards takes
// cacheLock, so a sink may read the cache from its notification. AddClient, RemoveClient and
// SetClientRate hold clientLock while they call the scanner and the channel; the operations the
// scanner calls while it holds its own lock (AdjustRequestCount, IsRetired, GetLastReleaseTime,
// IsExpired, IsGood, IsBad, IsForeground, IsBackground, OnCreated/OnRequested/OnReleased) never take
// clientLock, so the two never wait for each other. Retire and UpdateCache do take clientLock (they
// notify the sinks) and so must not be called while holding the scanner's lock.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"
#include "platform/sync/Sync.h"
#include "server/engine/COPCTagClient.h"
#include "server/engine/LeafLock.h"
#include "server/engine/ObjectCounters.h"

class COPCMemoryLeaf;
class COPCReadOperation;
class COPCWriteOperation;
class COPCTag;
struct IOPCConversion;
struct IOPCValueProvider;

// {3C8B5E10-7A42-4D19-A6E3-1F0B9C2D4E10}
inline constexpr IID IID_COPCTag =
    MakeGuid(0x3C8B5E10, 0x7A42, 0x4D19, {0xA6, 0xE3, 0x1F, 0x0B, 0x9C, 0x2D, 0x4E, 0x10});
// {3C8B5E10-7A42-4D19-A6E3-1F0B9C2D4E11}
inline constexpr IID IID_IOPCTagChannel =
    MakeGuid(0x3C8B5E10, 0x7A42, 0x4D19, {0xA6, 0xE3, 0x1F, 0x0B, 0x9C, 0x2D, 0x4E, 0x11});
// {3C8B5E10-7A42-4D19-A6E3-1F0B9C2D4E12}
inline constexpr IID IID_IOPCTagScanner =
    MakeGuid(0x3C8B5E10, 0x7A42, 0x4D19, {0xA6, 0xE3, 0x1F, 0x0B, 0x9C, 0x2D, 0x4E, 0x12});

// Rate of a key or tag that has no client.
constexpr DWORD kTagNoRate = 0xFFFFFFFF;
// Property ids the tag answers itself, besides the value (0) and the folded ids 2, 3 and 4.
constexpr DWORD kTagPropertyValue = 0;
constexpr DWORD kTagPropertyRequestCount = 5002;
constexpr DWORD kTagPropertyExpired = 5008;
// ChangeType flag: a VT_BOOL source counts as 1 and 0 instead of -1 and 0.
constexpr DWORD kChangeTypeBoolAsOne = 0x10000;
// Qualities the tag stores itself.
constexpr WORD kTagQualityGood = 0xC0;
constexpr WORD kTagQualityBad = 0x00;
constexpr WORD kTagQualityConfigError = 0x04;
// Conversion strictness levels (see CanConvertTo); 5 is the default.
constexpr DWORD kStrictnessDefault = 5;
// Channel names: this prefix followed by the rate in decimal.
inline constexpr const char kDefaultChannelPrefix[] = "$$Default@";

// The quality tests look at the low 8 bits only; 0x80..0xBF is none of the three.
constexpr bool IsGoodQuality(WORD quality) { return (quality & 0xFF) >= 0xC0; }
constexpr bool IsUncertainQuality(WORD quality) {
  return (quality & 0xFF) >= 0x40 && (quality & 0xFF) <= 0x7F;
}
constexpr bool IsBadQuality(WORD quality) { return (quality & 0xFF) < 0x40; }

// What a tag needs of its channel (COPCChannel implements it).
struct IOPCTagChannel : virtual IUnknown {
  virtual HRESULT GetRate(DWORD* ms) = 0;
  // Memberships of (tag, property id); they take effect at the channel's next tick.
  virtual HRESULT AddTagKey(COPCTag* tag, DWORD propertyId) = 0;
  virtual HRESULT RemoveTagKey(COPCTag* tag, DWORD propertyId) = 0;
  // Removes every membership of the tag.
  virtual HRESULT RemoveTag(COPCTag* tag) = 0;
};

// What a tag needs of its scanner (COPCScanner implements it).
struct IOPCTagScanner : virtual IUnknown {
  // The channel of that name with room for one more tag, created (and started while the scanner
  // runs) when there is none; the reference belongs to the caller.
  virtual HRESULT GetOrCreateChannel(const std::string& name, DWORD rate,
                                     ComPtr<IOPCTagChannel>& channel) = 0;
};

class COPCTag : public CUnknown, private CCountedObject<COPCTag> {
 public:
  static constexpr const char* kObjectCounterName = "COPCTag";

  // --- clients and rates ---
  // Registers sink under propertyId for client; joins or follows the channel of the new rate and
  // adds the key to the channel when it is new. A failing scanner or channel call is returned; the
  // client table keeps the registration.
  virtual HRESULT AddClient(COPCTagClient* client, DWORD propertyId, IOPCTagSink* sink);
  // Removes one registration of (client, sink) under propertyId (E_INVALIDARG when there is none);
  // drops the key from the channel when it was the key's last, and the channel when the table is
  // empty, else follows the new rate.
  virtual HRESULT RemoveClient(COPCTagClient* client, DWORD propertyId, IOPCTagSink* sink);
  // The client's rate changed to rate.
  virtual HRESULT SetClientRate(COPCTagClient* client, DWORD rate);
  // May a client ask for vartype: S_OK yes, S_FALSE no (see CanConvertTo).
  virtual HRESULT ValidateRequestedType(DWORD propertyId, VARTYPE vartype);
  // Registrations under propertyId; 0 when none.
  virtual DWORD GetClientCount(DWORD propertyId);
  virtual DWORD GetTotalClientCount();
  // The key's rate; 0xFFFFFFFF when the key is absent.
  virtual HRESULT GetClientRate(DWORD propertyId, DWORD* ms);
  // The tag's rate: the smallest over all keys, 0xFFFFFFFF without clients.
  DWORD GetUpdateRate();
  virtual HRESULT IsBackground(DWORD propertyId, BOOL* background);
  virtual HRESULT IsForeground(DWORD propertyId, BOOL* foreground);

  // --- values and conversions ---
  // vartype 0: nothing. Otherwise converts in place with the read flags; E_FAIL when the result
  // is not of vartype.
  virtual HRESULT CoerceForClient(VARIANT* value, VARTYPE vartype);
  // vartype 0: nothing. Otherwise converts in place with the write flags.
  virtual HRESULT CoerceForDevice(VARIANT* value, VARTYPE vartype);
  // Device value -> client value: scaling towards engineering units for property 0, then the
  // canonical type.
  virtual HRESULT DeviceToClient(DWORD propertyId, const VARIANT* source, VARIANT* destination);
  // Client value -> device value: scaling towards the device for property 0 (never for a value
  // provider), then the device type.
  virtual HRESULT ClientToDevice(DWORD propertyId, const VARIANT* source, VARIANT* destination);
  // Variant coercion with the engine's narrowing checks and the kChangeTypeBoolAsOne flag; arrays
  // element by element, a scalar asked for as an array becomes a one-element vector, an array
  // asked for as a scalar gives its first element. destination may be source.
  virtual HRESULT ChangeType(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE vartype);
  // S_OK when a client may ask for requested as the type of propertyId, else S_FALSE.
  virtual HRESULT CanConvertTo(DWORD propertyId, VARTYPE requested);
  virtual HRESULT SetConversionStrictness(DWORD level);
  DWORD GetConversionStrictness();
  void SetReadChangeFlags(DWORD flags);
  void SetWriteChangeFlags(DWORD flags);

  // --- requests ---
  // requestCount += delta; stamps firstRequestTime when it rises from 0 and lastReleaseTime when
  // it falls to 0. count (may be null) receives the new value.
  virtual HRESULT AdjustRequestCount(LONG delta, LONG* count);
  LONG GetRequestCount();
  virtual FILETIME GetFirstRequestTime();
  virtual FILETIME GetLastReleaseTime();
  virtual HRESULT OnRequested();  // counts "RequestedTag(Total)"
  virtual HRESULT OnCreated();
  virtual HRESULT OnReleased();  // counts "ReleasedTag(Total)"
  virtual HRESULT OnRemoved();   // the scanner drops the tag from its registry

  // --- device entry (channels and operations) ---
  // The preparation step before an access; S_OK in the base.
  virtual HRESULT Prepare();
  // Under channelLock: ReadValue / WriteValue of the concrete class. A retired tag reads an empty
  // value with quality 0x04 (configuration error) and refuses writes with E_ABORT.
  virtual HRESULT ReadDevice(COPCReadOperation* operation, DWORD propertyId, FILETIME* valueTime,
                             WORD* quality, VARIANT* value);
  virtual HRESULT WriteDevice(COPCWriteOperation* operation, DWORD propertyId, const VARIANT* value);
  // Registration of the tag's device ranges with an operation; S_OK and nothing in the base.
  virtual HRESULT AddToReadOperation(COPCReadOperation* operation, DWORD count, const DWORD* propertyIds);
  virtual HRESULT AddToWriteOperation(COPCWriteOperation* operation, DWORD count, const DWORD* propertyIds);

  // --- cache ---
  // Always S_OK (failures of the rights query excepted); the outcome is in the out arguments.
  virtual HRESULT ReadCache(DWORD propertyId, FILETIME* updateTime, FILETIME* valueTime, WORD* quality,
                            VARIANT* value, HRESULT* error);
  // Notifies every sink, then stores. A failure with a good quality is stored as bad, empty,
  // E_UNEXPECTED.
  virtual HRESULT UpdateCache(DWORD propertyId, FILETIME updateTime, FILETIME valueTime, WORD quality,
                              const VARIANT* value, HRESULT error);
  // UpdateCache only when the property is readable.
  virtual HRESULT UpdateCacheIfReadable(DWORD propertyId, FILETIME updateTime, FILETIME valueTime,
                                        WORD quality, const VARIANT* value, HRESULT error);
  virtual HRESULT GetUpdateTime(DWORD propertyId, FILETIME* updateTime);
  virtual HRESULT GetValueTime(DWORD propertyId, FILETIME* valueTime);
  // S_OK when the entry exists and its quality is bad / good / uncertain; S_FALSE otherwise.
  virtual HRESULT IsBad(DWORD propertyId);
  virtual HRESULT IsGood(DWORD propertyId);
  virtual HRESULT IsUncertain(DWORD propertyId);
  // Expired: never updated, or the value's update time plus twice the value key's rate has passed.
  virtual HRESULT IsExpired(BOOL* expired);
  // The key's rate x 2; 0xFFFFFFFF when the key has no client.
  virtual HRESULT GetMaxAge(DWORD propertyId, DWORD* ms);
  // 100-ns units until the value of propertyId expires; 0 when it has or was never updated.
  virtual HRESULT GetTimeToExpiry(DWORD propertyId, FILETIME* span);

  // --- item definition ---
  // Keeps node and handle and copies the property ids (E_OUTOFMEMORY when they cannot be copied).
  virtual HRESULT Initialize(COPCMemoryLeaf* node, DWORD count, const DWORD* propertyIds,
                             DWORD definitionHandle);
  // The concrete class's own initialisation from its item's configuration; S_OK in the base.
  virtual HRESULT InitializeFromConfiguration();
  // The concrete class's refresh after its item's configuration changed; S_OK in the base.
  virtual HRESULT RefreshConfiguration();
  bool IsInitialized();
  ComPtr<COPCMemoryLeaf> GetDefinitionNode();
  DWORD GetDefinitionHandle();
  std::vector<DWORD> GetPropertyIds();
  // OPC_READABLE 1 and OPC_WRITEABLE 2: the item's rights for 0, the item's and the property's
  // together for 2, 3 and 4, the property's own for any other id.
  virtual HRESULT GetAccessRights(DWORD propertyId, DWORD* rights);
  // 0: canonical type; other ids: the property's type.
  virtual HRESULT GetDataType(DWORD propertyId, VARTYPE* vartype);
  // 0: canonical / device type; other ids: VT_EMPTY.
  virtual HRESULT GetCanonicalType(DWORD propertyId, VARTYPE* vartype);
  virtual HRESULT GetDeviceType(DWORD propertyId, VARTYPE* vartype);

  // --- names, static value, provider, scaling ---
  virtual HRESULT GetName(std::string& name);
  virtual HRESULT SetName(const std::string& name);
  // The scanner's registry key.
  virtual HRESULT GetSecondName(std::string& name);
  virtual HRESULT SetSecondName(const std::string& name);
  virtual bool IsStatic();
  virtual HRESULT SetStatic(bool isStatic);
  virtual HRESULT GetStaticValue(VARIANT* value);
  virtual HRESULT SetStaticValue(const VARIANT* value);
  // S_FALSE and null when there is none.
  virtual HRESULT GetProvider(ComPtr<IOPCValueProvider>& provider);
  virtual HRESULT SetProvider(IOPCValueProvider* provider);
  virtual HRESULT SetHasProvider(bool hasProvider);
  bool HasProvider();
  virtual HRESULT SetScaling(IOPCConversion* scaling);
  virtual HRESULT SetHasScaling(bool hasScaling);
  bool HasScaling();

  // --- channel and scanner ---
  // Not counted: the scanner outlives its tags.
  virtual HRESULT SetScanner(IOPCTagScanner* scanner);
  // Counted reference or null.
  virtual HRESULT GetChannel(ComPtr<IOPCTagChannel>& channel);
  // Keeps channel (when it differs) and clears needsChannel.
  virtual HRESULT SetChannel(IOPCTagChannel* channel);
  bool NeedsChannel();

  // --- retirement ---
  // The item's configuration went away: the tag keeps only its last entry, with quality 0x04.
  virtual HRESULT Retire();
  virtual HRESULT IsRetired(BOOL* retired);
  bool IsRetired();

 protected:
  COPCTag();
  ~COPCTag() override;

  void* GetInterface(REFIID iid) override;

  // The device read of the concrete class, under channelLock and only when not retired. The base
  // answers static values, provider values and the tag's own properties; for the value of a device
  // item it answers OPC_E_INVALID_PID, which device tag classes handle.
  virtual HRESULT ReadValue(COPCReadOperation* operation, DWORD propertyId, FILETIME* valueTime,
                            WORD* quality, VARIANT* value);
  // The device write: E_ABORT when retired; the provider's write for a provider item (E_FAIL when
  // it has none); OPC_E_INVALID_PID otherwise, which device tag classes handle.
  virtual HRESULT WriteValue(COPCWriteOperation* operation, DWORD propertyId, const VARIANT* value);
  // 0: no tag of this system overrides the maximum age.
  virtual DWORD GetMaxAgeOverride(DWORD propertyId);

  virtual void OnFirstBackground() {}
  virtual void OnFirstForeground() {}
  virtual void OnLastBackground() {}
  virtual void OnLastForeground() {}

  // Client-table changes, under clientLock. A registration remembers whether its client was
  // foreground and background when it came, so that its removal undoes exactly what it counted.
  virtual HRESULT InsertClient(COPCTagClient* client, DWORD propertyId, IOPCTagSink* sink, bool foreground,
                               bool background, bool* newKey);
  virtual HRESULT EraseClient(COPCTagClient* client, DWORD propertyId, IOPCTagSink* sink, bool* keyRemoved,
                              bool* foreground, bool* background);
  // Keeps the tag on a channel whose rate equals the tag's rate, moving it with all its keys.
  // allKeysAdded (may be null) tells whether every key of the client table was just added to a
  // newly attached channel, so that the caller does not add a key twice.
  virtual HRESULT UpdateChannelAssignment(bool* allKeysAdded = nullptr);
  // Asks the scanner for the channel named GetChannelName with the tag's rate.
  virtual HRESULT AcquireChannel(ComPtr<IOPCTagChannel>& channel);
  // "$$Default@" followed by the tag's rate.
  virtual HRESULT GetChannelName(std::string& name);

  // The property id under which the static value and the value itself are found (2, 3, 4 -> 0).
  static DWORD FoldValueProperty(DWORD propertyId);

  CCriticalSection channelLock_;
  CCriticalSection cacheLock_;
  CCriticalSection clientLock_;

 private:
  struct Registration {
    ComPtr<COPCTagClient> client;
    ComPtr<IOPCTagSink> sink;
    bool foreground = false;
    bool background = false;
  };
  struct ClientEntry {
    std::vector<Registration> registrations;
    DWORD rate = kTagNoRate;
  };
  // One entry keeps the five cache fields of a key together: a key is in all of them or in none.
  struct CacheEntry {
    DWORD propertyId = 0;
    WORD quality = kTagQualityBad;
    HRESULT error = S_OK;
    FILETIME valueTime = 0;
    FILETIME updateTime = 0;
    VARIANT value;
  };

  static DWORD ClientRate(COPCTagClient* client);
  // Under clientLock: the entry's rate from its clients, the tag's rate from the entries.
  DWORD RecomputeEntryRateLocked(ClientEntry& entry);
  void RecomputeUpdateRateLocked();
  HRESULT AddAllKeysLocked(IOPCTagChannel* channel);
  void DropChannel();
  HRESULT ChangeScalar(VARIANT* destination, const VARIANT& source, DWORD flags, VARTYPE vartype);
  // Under cacheLock: the entry of a key (null when it has none), or a new one made for it.
  const CacheEntry* FindCacheLocked(DWORD propertyId) const;
  CacheEntry& CacheEntryLocked(DWORD propertyId);
  // The static value, or an empty one when the tag has none.
  const VARIANT& StaticValueLocked() const;
  // One shared copy of every distinct list of property ids: the tags of one kind of item all
  // have the same list.
  static const std::vector<DWORD>* SharedPropertyIds(std::vector<DWORD> ids);

  // Set once, before the scanner files the tag; read without channelLock_, so that filing a new tag
  // under the scanner's lock takes no tag lock (readers of counter tags take them the other way).
  std::atomic<IOPCTagScanner*> scanner_{nullptr};

  // channelLock_
  ComPtr<IOPCTagChannel> channel_;
  bool needsChannel_ = true;

  std::atomic<bool> hasScaling_{false};
  ComPtr<IOPCConversion> scaling_;
  std::atomic<DWORD> readChangeFlags_{0};
  std::atomic<DWORD> writeChangeFlags_{0};
  std::atomic<bool> hasProvider_{false};
  ComPtr<IOPCValueProvider> provider_;
  std::atomic<bool> isStatic_{false};
  std::unique_ptr<VARIANT> staticValue_;  // cacheLock_; null: none (an empty value)

  ComPtr<COPCMemoryLeaf> definitionNode_;
  const std::vector<DWORD>* propertyIds_ = nullptr;  // shared (SharedPropertyIds)
  DWORD definitionHandle_ = 0;
  std::atomic<bool> initialized_{false};

  CLeafLock nameLock_;  // name_, secondName_, and the setters of the references above
  std::string name_;
  // The registry key is the item ID for nearly every tag: it is then kept once, in name_.
  std::string secondName_;
  bool secondNameIsName_ = false;

  CLeafLock requestLock_;  // leaf lock: the scanner adjusts requests while holding its own lock
  LONG requestCount_ = 0;
  FILETIME firstRequestTime_ = 0;
  FILETIME lastReleaseTime_ = 0;

  std::atomic<DWORD> conversionStrictness_{kStrictnessDefault};

  std::vector<CacheEntry> cache_;  // cacheLock_; ordered by property id

  std::atomic<LONG> foregroundCount_{0};
  std::atomic<LONG> backgroundCount_{0};
  std::atomic<bool> retired_{false};

  // clientLock_
  std::atomic<DWORD> updateRate_{kTagNoRate};
  // The value key's rate, readable without clientLock for the expiry questions the scanner asks.
  std::atomic<DWORD> valueKeyRate_{kTagNoRate};
  std::map<DWORD, ClientEntry> clientTable_;
};
