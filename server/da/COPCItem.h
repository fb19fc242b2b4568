// COPCItem: one item of a group: its client's view (handles, active state, requested type) and its
// registration as a client of the item's tag.
#pragma once
#include <string>

#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/engine/COPCOperation.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/COPCTag.h"
#include "server/engine/COPCTagClient.h"
#include "server/engine/ObjectCounters.h"
#include "server/da/ItemChange.h"

class COPCSubscriptionGroup;

// What the item asks of its group while it is registered with its tag: the rate it reports is the
// group's update rate while both the group and the item are active, else none.
struct IOPCItemOwner {
  virtual bool IsActive() = 0;
  virtual DWORD UpdateRate() = 0;
  // Change detection: the group's percent deadband and the server's update settings.
  virtual FLOAT PercentDeadband() = 0;
  virtual bool AlwaysForceUpdate() = 0;
  virtual bool AlwaysUpdateTimestamp() = 0;

 protected:
  ~IOPCItemOwner() = default;
};

// What one item gives to a data-change callback.
struct ItemEntry {
  OPCHANDLE clientHandle = 0;
  VARIANT value;
  WORD quality = OPC_QUALITY_BAD;
  FILETIME timeStamp = 0;
  HRESULT error = S_OK;
};

// The tag calls GetRate and OnCacheUpdate while it holds its client lock, so they take only the
// item's own lock.
class COPCItem : public CUnknown,
                 public COPCTagClient,
                 public IOPCTagSink,
                 public IOPCOperationItem,
                 private CCountedObject<COPCItem> {
 public:
  static constexpr const char* kObjectCounterName = "COPCItem";

  // The tag's request (the scanner's GetTag) passes to the item once it is made; the item gives it
  // back in Unregister.
  COPCItem(IOPCItemOwner* owner, OPCHANDLE serverHandle, const OPCITEMDEF& definition, COPCTag* tag);
  // Makes an item, or gives the request of tag back to scanner when it cannot be made.
  static HRESULT Create(IOPCItemOwner* owner, const OPCITEMDEF& definition, COPCTag* tag, COPCScanner* scanner,
                        ComPtr<COPCItem>& item);

  // Registers with the tag (property 0) and reads the item's canonical type, rights and
  // engineering units from it.
  HRESULT Register();
  // Leaves the tag and gives it back to the scanner; the item then belongs to no group. An item
  // that never registered only gives its tag back. Safe to call twice.
  void Unregister(COPCScanner* scanner);

  OPCHANDLE ServerHandle() const { return serverHandle_; }
  OPCHANDLE ClientHandle();
  void SetClientHandle(OPCHANDLE clientHandle);
  bool IsActive();
  // Changes the active state and tells the tag the rate that follows from it.
  HRESULT SetActive(bool active);
  VARTYPE RequestedType();
  // OPC_E_BADTYPE when the tag cannot serve the type.
  HRESULT SetRequestedType(VARTYPE requested);
  VARTYPE CanonicalType();
  DWORD AccessRights();
  // The group's rate or active state changed: the tag follows the rate the item now reports.
  HRESULT RateChanged();
  // The attributes of IEnumOPCItemAttributes.
  HRESULT GetAttributes(OPCITEMATTRIBUTES& attributes);
  // The cache entry of the tag as the client asked for it (the requested type), and its error.
  HRESULT ReadCache(OPCITEMSTATE& state, HRESULT& error);
  // An item the client may ask for as requested: a type a VARIANT can hold and the tag can serve.
  static HRESULT CheckRequestedType(COPCTag* tag, VARTYPE requested);

  // Subscription: the item's first state, from its tag's cache when that has been written (or the
  // read right is missing), reported at the next update.
  void TakeFirstState();
  // Reported at the next update (activation).
  void MarkChanged();
  // The entry of an active item when force is set or it changed since its last entry; false when it
  // gives none. A configuration error gives its entry once instead of the state.
  bool TakeEntry(bool force, ItemEntry& entry);
  void SetConfigurationError();

  // COPCTagClient
  HRESULT GetRate(DWORD* ms) override;
  HRESULT IsForeground(BOOL* foreground) override;
  HRESULT IsBackground(BOOL* background) override;
  // IOPCTagSink: change detection for subscriptions builds on this.
  HRESULT OnCacheUpdate(DWORD propertyId, HRESULT* error, FILETIME updateTime, FILETIME valueTime,
                        WORD* quality, const VARIANT* value) override;
  // IOPCOperationItem
  HRESULT GetTag(ComPtr<COPCTag>& tag) override;
  HRESULT GetPropertyId(DWORD* propertyId) override;
  HRESULT GetRequestedType(VARTYPE* vartype) override;

 protected:
  ~COPCItem() override;
  void* GetInterface(REFIID iid) override;

 private:
  CCriticalSection lock_;
  IOPCItemOwner* owner_;  // null once unregistered
  const OPCHANDLE serverHandle_;
  const std::string itemId_;
  const std::string accessPath_;
  OPCHANDLE clientHandle_;
  bool active_;
  VARTYPE requestedType_;
  VARTYPE canonicalType_ = VT_EMPTY;
  DWORD accessRights_ = 0;
  OPCEUTYPE euType_ = OPC_NOENUM;
  VARIANT euInfo_;
  ComPtr<COPCTag> tag_;
  bool registered_ = false;
  // Change state: the last accepted state, its times, and whether it waits to be reported.
  double euSpan_ = 0.0;
  ItemState last_;
  FILETIME valueTime_ = 0;
  FILETIME updateTime_ = 0;
  bool changed_ = false;
  bool configurationError_ = false;
};
