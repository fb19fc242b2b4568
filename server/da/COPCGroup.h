// COPCGroup: a client's group of items: its state (IOPCGroupStateMgt), its items (IOPCItemMgt) and
// its synchronous and asynchronous reads and writes (IOPCSyncIO, IOPCAsyncIO2). Items, active
// state and rate live in its COPCSubscriptionGroup.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "interfaces/ComConnection.h"
#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/app/COPCApplication.h"
#include "server/config/COPCAddressSpace.h"
#include "server/da/COPCConnectionPoint.h"
#include "server/da/COPCSubscriptionGroup.h"
#include "server/engine/COPCOperation.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/ObjectCounters.h"

class COPCServer;

// {2B9F6C31-7E4A-4D12-8C5B-93A1E0F7D602}
inline constexpr IID IID_COPCGroup =
    MakeGuid(0x2B9F6C31, 0x7E4A, 0x4D12, {0x8C, 0x5B, 0x93, 0xA1, 0xE0, 0xF7, 0xD6, 0x02});

// The values a group is created with (AddGroup, CloneGroup).
struct GroupCreation {
  std::string name;
  OPCHANDLE clientGroup = 0;
  LONG timeBias = 0;
  FLOAT percentDeadband = 0.0f;
  LCID locale = 0;
};

class COPCGroup : public CUnknown,
                  public IOPCItemMgt,
                  public IOPCGroupStateMgt,
                  public IOPCSyncIO,
                  public IOPCAsyncIO2,
                  public IConnectionPointContainer,
                  public IOPCOperationGroup,
                  private CCountedObject<COPCGroup> {
 public:
  static constexpr const char* kObjectCounterName = "COPCGroup";
  // Percent deadbands outside this range are refused.
  static constexpr FLOAT kMaxPercentDeadband = 100.0f;
  static bool IsValidDeadband(FLOAT percentDeadband) {
    return percentDeadband >= 0.0f && percentDeadband <= kMaxPercentDeadband;
  }

  COPCGroup();

  // Set-up by the server before the group is filed and shared (so without the state lock): the
  // engine, the server (not counted), the server handle and the creation values. Then SetActive
  // and SetUpdateRate.
  HRESULT Initialize(COPCServer* server, OPCHANDLE serverHandle, const GroupCreation& creation);
  // The server lets go of the group (RemoveGroup, or the server's own end): the group is marked
  // removed, drops every item and with them their tag registrations, and forgets the server.
  void Detach();
  bool IsRemoved();
  std::string Name();
  OPCHANDLE ServerHandle();
  COPCSubscriptionGroup* Subscription() { return subscription_.Get(); }
  COPCConnectionPoint* DataCallbackPoint() { return point_.Get(); }

  // IOPCItemMgt
  HRESULT AddItems(const std::vector<OPCITEMDEF>& items, std::vector<OPCITEMRESULT>* results,
                   std::vector<HRESULT>* errors) override;
  HRESULT ValidateItems(const std::vector<OPCITEMDEF>& items, BOOL blobUpdate,
                        std::vector<OPCITEMRESULT>* results, std::vector<HRESULT>* errors) override;
  HRESULT RemoveItems(const std::vector<OPCHANDLE>& serverHandles, std::vector<HRESULT>* errors) override;
  HRESULT SetActiveState(const std::vector<OPCHANDLE>& serverHandles, BOOL active,
                         std::vector<HRESULT>* errors) override;
  HRESULT SetClientHandles(const std::vector<OPCHANDLE>& serverHandles,
                           const std::vector<OPCHANDLE>& clientHandles,
                           std::vector<HRESULT>* errors) override;
  HRESULT SetDatatypes(const std::vector<OPCHANDLE>& serverHandles,
                       const std::vector<VARTYPE>& requestedDatatypes, std::vector<HRESULT>* errors) override;
  HRESULT CreateEnumerator(REFIID iid, IUnknown** enumerator) override;

  // IOPCGroupStateMgt
  HRESULT GetState(DWORD* updateRate, BOOL* active, std::string* name, LONG* timeBias, FLOAT* percentDeadband,
                   LCID* locale, OPCHANDLE* clientGroup, OPCHANDLE* serverGroup) override;
  HRESULT SetState(const DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, const BOOL* active,
                   const LONG* timeBias, const FLOAT* percentDeadband, const LCID* locale,
                   const OPCHANDLE* clientGroup) override;
  HRESULT SetName(const std::string& name) override;
  HRESULT CloneGroup(const std::string& name, REFIID iid, IUnknown** group) override;

  // IOPCSyncIO
  HRESULT Read(OPCDATASOURCE source, const std::vector<OPCHANDLE>& serverHandles,
               std::vector<OPCITEMSTATE>* itemValues, std::vector<HRESULT>* errors) override;
  HRESULT Write(const std::vector<OPCHANDLE>& serverHandles, const std::vector<VARIANT>& values,
                std::vector<HRESULT>* errors) override;

  // IOPCAsyncIO2: requests run on the data-access pool and answer through the connection point.
  HRESULT Read(const std::vector<OPCHANDLE>& serverHandles, DWORD transactionId, DWORD* cancelId,
               std::vector<HRESULT>* errors) override;
  HRESULT Write(const std::vector<OPCHANDLE>& serverHandles, const std::vector<VARIANT>& values,
                DWORD transactionId, DWORD* cancelId, std::vector<HRESULT>* errors) override;
  HRESULT Refresh2(OPCDATASOURCE source, DWORD transactionId, DWORD* cancelId) override;
  HRESULT Cancel2(DWORD cancelId) override;
  HRESULT SetEnable(BOOL enable) override;
  HRESULT GetEnable(BOOL* enable) override;

  // The pending asynchronous requests by cancel id. TakePending is false when the id was not
  // pending (the group dropped it on removal); the request then does not run.
  HRESULT AddPending(DWORD cancelId);
  bool TakePending(DWORD cancelId);
  OPCHANDLE ClientGroup();

  // IConnectionPointContainer: the one point, for IOPCDataCallback.
  HRESULT FindConnectionPoint(REFIID iid, IUnknown** point) override;

  // IOPCOperationGroup: what the scanner's device operations ask of the group.
  HRESULT GetLocale(LCID* locale) override;
  HRESULT GetOperationItem(OPCHANDLE serverHandle, ComPtr<IOPCOperationItem>& item,
                           OPCHANDLE* clientHandle) override;

 protected:
  ~COPCGroup() override;
  void* GetInterface(REFIID iid) override;
  void OnFinalRelease() override;

 private:
  friend class COPCAsyncRequest;
  void Count(DWORD counterId);
  // The checks and scheduling shared by the asynchronous read and write.
  HRESULT StartItemRequest(DWORD counterId, const std::vector<OPCHANDLE>& serverHandles,
                           const std::vector<VARIANT>* values, DWORD transactionId, DWORD* cancelId,
                           std::vector<HRESULT>* errors);
  // One new item from a client's definition: its checks, tag and registration.
  HRESULT AddItem(const OPCITEMDEF& definition, OPCITEMRESULT& result);
  // Makes the item of a tag the scanner gave, registers it with the tag and files it; on failure
  // nothing is left, the tag's request included.
  HRESULT Enlist(const OPCITEMDEF& definition, COPCTag* tag, ComPtr<COPCItem>& item);
  // Per-handle work shared by the item methods: errors sized to the handles, S_FALSE when any
  // failed. E_FAIL for a removed group, E_INVALIDARG for no handles.
  template <class Action>
  HRESULT ForEachHandle(const std::vector<OPCHANDLE>& serverHandles, std::vector<HRESULT>* errors,
                        Action action);
  // ForEachHandle over the items the handles name; an unknown handle is that item's error.
  template <class Action>
  HRESULT ForEachItem(const std::vector<OPCHANDLE>& serverHandles, std::vector<HRESULT>* errors,
                      Action action);
  HRESULT ReadFromCache(const std::vector<OPCHANDLE>& serverHandles, std::vector<OPCITEMSTATE>& states,
                        std::vector<HRESULT>& errors);
  // Copies the items of this group into clone, each with its client handle, active state and
  // requested type.
  HRESULT CopyItemsTo(COPCGroup* clone);

  CCriticalSection stateLock_;  // the state below and the server link
  COPCServer* server_ = nullptr;
  ComPtr<COPCApplication> application_;
  ComPtr<COPCScanner> scanner_;
  ComPtr<COPCAddressSpace> space_;
  bool removed_ = false;
  bool startRef_ = false;  // the scanner's device side runs while subscriptions exist
  OPCHANDLE serverHandle_ = 0;
  GroupCreation state_;

  ComPtr<COPCSubscriptionGroup> subscription_;
  ComPtr<COPCConnectionPoint> point_;
  ComPtr<COPCScheduler> pool_;  // the data-access pool that runs asynchronous requests
  std::set<DWORD> pending_;     // cancel ids of the asynchronous requests not yet run
};
