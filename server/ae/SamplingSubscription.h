// SamplingSubscription: the internal data-access group that samples the items of one alarm
// definition and hands their values to the items' alarm conditions.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "interfaces/ComConnection.h"
#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/ae/AlarmCondition.h"
#include "server/ae/AlarmDefinition.h"

// Life: made for its definition, Start on the internal server (group and callback), AddCondition
// for every alarm item (collected while on hold, then added with one AddItems when the hold is
// released), Stop (callback and group gone). The group holds the subscription as its callback
// until Stop, so the owner must call Stop. Calls into the group are made without the lock, since
// the group may be calling back at the same time.
class SamplingSubscription : public CUnknown, public IOPCDataCallback {
 public:
  // The locale of the sampling groups: the system default.
  static constexpr LCID kLocale = 0x800;

  explicit SamplingSubscription(ComPtr<AlarmDefinition> definition);

  AlarmDefinition* Definition() const { return definition_.Get(); }

  // Adds the group to server: active, at the definition's rate (seconds x 1000, in whole ms), with
  // its deadband as percent deadband, and advises this object as its callback. messageFormat is
  // given to every condition added from now on. A failure is returned and leaves no group.
  HRESULT Start(IOPCServer* server, const std::string& messageFormat);
  // Unadvises, removes the group from the server it was started on and drops the conditions.
  void Stop();

  // Files condition under a new client handle, gives it the message format and adds the item,
  // or keeps it for the release of the hold. The result of the item's AddItems is not returned: an
  // item the group rejects leaves its condition without values.
  HRESULT AddCondition(const std::string& itemId, AlarmCondition* condition);
  // On hold, added items are collected; releasing the hold adds them with one AddItems call.
  HRESULT SetHold(bool hold);
  // Items the group accepted (diagnostics and tests).
  DWORD AcceptedItemCount();

  // IOPCDataCallback: every value of a data change goes to the condition filed under the item's
  // client handle; the other callbacks are not used (E_NOTIMPL).
  HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality, HRESULT masterError,
                       const std::vector<OPCHANDLE>& clientItems, const std::vector<VARIANT>& values,
                       const std::vector<WORD>& qualities, const std::vector<FILETIME>& timeStamps,
                       const std::vector<HRESULT>& errors) override;
  HRESULT OnReadComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality,
                         HRESULT masterError, const std::vector<OPCHANDLE>& clientItems,
                         const std::vector<VARIANT>& values, const std::vector<WORD>& qualities,
                         const std::vector<FILETIME>& timeStamps,
                         const std::vector<HRESULT>& errors) override;
  HRESULT OnWriteComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterError,
                          const std::vector<OPCHANDLE>& clientItems,
                          const std::vector<HRESULT>& errors) override;
  HRESULT OnCancelComplete(DWORD transactionId, OPCHANDLE clientGroup) override;

  // The requested rate of a definition's update rate in seconds: whole milliseconds, 0 for a
  // negative or undefined rate and at most 0xFFFFFFFF.
  static DWORD RateOf(double seconds);

 protected:
  ~SamplingSubscription() override = default;
  void* GetInterface(REFIID iid) override;

 private:
  // AddItems on the group, without the lock: the group may be calling back meanwhile.
  HRESULT AddItems(IUnknown* group, const std::vector<OPCITEMDEF>& items);

  const ComPtr<AlarmDefinition> definition_;
  CCriticalSection lock_;  // everything below
  ComPtr<IOPCServer> server_;
  ComPtr<IUnknown> group_;
  OPCHANDLE serverGroup_ = 0;
  ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
  std::string messageFormat_;
  bool hold_ = false;
  OPCHANDLE nextHandle_ = 1;
  std::map<OPCHANDLE, ComPtr<AlarmCondition>> conditions_;
  std::vector<OPCITEMDEF> pending_;
  DWORD accepted_ = 0;
};
