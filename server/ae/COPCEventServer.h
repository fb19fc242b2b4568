// COPCEventServer: the OPC AE server object a client gets from the AE class: status, event
// subscriptions, condition states and acknowledgements on top of the alarms-and-events component,
// which it holds attached for as long as it lives.
#pragma once
#include <atomic>

#include "interfaces/OpcAe.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/ae/AEComponent.h"
#include "server/ae/EventSubscriptionContract.h"
#include "server/app/COPCApplication.h"
#include "server/app/COPCComponentManager.h"
#include "server/engine/ObjectCounters.h"

// Every IOPCEventServer method counts itself first and then holds the object's lock, so the calls
// on one object run one at a time. The queries, the enabling and disabling of conditions, the
// translation to item IDs and the area browser are not offered (E_NOTIMPL).
class COPCEventServer : public CUnknown,
                        public IOPCEventServer,
                        public IEventServerInternal,
                        private CCountedObject<COPCEventServer> {
 public:
  static constexpr const char* kObjectCounterName = "COPCEventServer";

  // The class object's creation: a new object per call, attached to the alarms-and-events
  // component. CLASS_E_NOAGGREGATION with an outer object, E_POINTER for a null result; a failed
  // attach is returned as it is and leaves nothing attached.
  static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object);

  COPCEventServer() = default;
  // Attaches kind 2; called once, before the object is handed out.
  HRESULT FinalConstruct();

  // IOPCEventServer
  HRESULT GetStatus(OPCEVENTSERVERSTATUS* status) override;
  // The subscription is set up with the application, this server, the buffer time, the max size,
  // the client handle and the active flag in that order, then joins the component's set.
  // OPC_S_INVALIDBUFFERTIME or OPC_S_INVALIDMAXSIZE (this one when both) when a value was revised.
  HRESULT CreateEventSubscription(BOOL active, DWORD bufferTime, DWORD maxSize, OPCHANDLE clientSubscription,
                                  REFIID iid, IUnknown** subscription, DWORD* revisedBufferTime,
                                  DWORD* revisedMaxSize) override;
  HRESULT QueryAvailableFilters(DWORD* filterMask) override;
  HRESULT QueryEventCategories(DWORD eventType, std::vector<DWORD>* categories,
                               std::vector<std::string>* descriptions) override;
  HRESULT QueryConditionNames(DWORD category, std::vector<std::string>* names) override;
  HRESULT QuerySubConditionNames(const std::string& conditionName, std::vector<std::string>* names) override;
  HRESULT QuerySourceConditions(const std::string& source, std::vector<std::string>* names) override;
  HRESULT QueryEventAttributes(DWORD category, std::vector<DWORD>* attributeIds,
                               std::vector<std::string>* descriptions, std::vector<VARTYPE>* types) override;
  HRESULT TranslateToItemIDs(const std::string& source, DWORD category, const std::string& conditionName,
                             const std::string& subConditionName, const std::vector<DWORD>& attributeIds,
                             std::vector<std::string>* itemIds, std::vector<std::string>* nodeNames,
                             std::vector<CLSID>* classIds) override;
  // E_INVALIDARG for an empty source or condition name, a null state, or a condition that does not
  // exist.
  HRESULT GetConditionState(const std::string& source, const std::string& conditionName,
                            const std::vector<DWORD>& attributeIds, OPCCONDITIONSTATE* state) override;
  HRESULT EnableConditionByArea(const std::vector<std::string>& areas) override;
  HRESULT EnableConditionBySource(const std::vector<std::string>& sources) override;
  HRESULT DisableConditionByArea(const std::vector<std::string>& areas) override;
  HRESULT DisableConditionBySource(const std::vector<std::string>& sources) override;
  // One result per entry; S_FALSE when any is not S_OK. E_INVALIDARG for a null errors, no entries,
  // arrays of different lengths or an empty acknowledger id.
  HRESULT AckCondition(const std::string& acknowledgerId, const std::string& comment,
                       const std::vector<std::string>& sources,
                       const std::vector<std::string>& conditionNames,
                       const std::vector<FILETIME>& activeTimes, const std::vector<DWORD>& cookies,
                       std::vector<HRESULT>* errors) override;
  HRESULT CreateAreaBrowser(REFIID iid, IUnknown** browser) override;

  // IEventServerInternal
  void SetLastUpdateTime(FILETIME time) override;
  IOPCEventServer* EventServer() override { return this; }

  // The alarms-and-events component this server is attached to; null when not attached.
  AEComponent* Component() const { return component_.Get(); }

 protected:
  ~COPCEventServer() override = default;
  void* GetInterface(REFIID iid) override;
  void OnFinalRelease() override;

 private:
  void Count(DWORD counterId);
  // Creates and sets up a subscription and files it with the component; the caller holds the lock.
  HRESULT NewSubscription(BOOL active, DWORD bufferTime, DWORD maxSize, OPCHANDLE clientSubscription,
                          ComPtr<IEventSubscriptionInternal>& subscription);

  ComPtr<COPCApplication> application_;
  ComPtr<COPCComponentManager> manager_;  // set while attached
  ComPtr<AEComponent> component_;         // the same object as manager_, when it is one
  CCriticalSection lock_;
  std::atomic<FILETIME> lastUpdateTime_{0};
};
