// AEComponent: the alarms-and-events component manager: categories, condition definitions, the
// alarm conditions of the address space with their sampling subscriptions, the event subscriptions,
// and the distribution of every event.
#pragma once
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "interfaces/OpcDa.h"
#include "server/ae/AlarmCondition.h"
#include "server/ae/ConditionDefinition.h"
#include "server/ae/EventCategory.h"
#include "server/ae/EventCondition.h"
#include "server/ae/EventSubscriptionContract.h"
#include "server/ae/IEventDispatch.h"
#include "server/ae/SamplingSubscription.h"
#include "server/app/COPCComponentManager.h"
#include "server/config/COPCBranchPos.h"
#include "server/engine/IOPCEventGenerator.h"

class CDBExchangeDataItem;

// {9D3A61E4-2B8F-4C17-A05E-6F1C93B7D284}
inline constexpr IID IID_AEComponent =
    MakeGuid(0x9D3A61E4, 0x2B8F, 0x4C17, {0xA0, 0x5E, 0x6F, 0x1C, 0x93, 0xB7, 0xD2, 0x84});

// Runs from the first attach of an alarms-and-events component (a client's event server, or the
// management object's hold) to the last detach: Start builds everything from the configuration
// and the address space, Stop drops it, so alarm states do not outlive a time with nothing
// attached. Three locks, never one inside another: categories and condition definitions; source
// conditions and sampling subscriptions; the event subscription set.
class AEComponent : public COPCComponentManager,
                    public IOPCEventGenerator,
                    public IEventSubscriptionHost,
                    public IEventDispatch {
 public:
  // One condition of one source.
  struct SourceCondition {
    std::string conditionName;
    ComPtr<EventCondition> record;
    ComPtr<AlarmCondition> alarm;
    ComPtr<SamplingSubscription> sampling;  // of the condition's alarm definition
    std::vector<std::string> areas;         // the item IDs of the folders above the source, top first
  };

  AEComponent();

  // Registers the categories and condition definitions, creates the internal data-access server,
  // the source conditions of every alarm item and the sampling subscriptions, and starts sampling.
  // A failure is returned and leaves the component stopped.
  HRESULT Start() override;
  HRESULT Stop() override;

  // --- lookups ---
  HRESULT GetCategory(DWORD id, EventCategory& category) override;
  std::vector<EventCategory> GetCategories(DWORD eventTypeMask) override;
  // E_INVALIDARG when no condition definition has the name.
  HRESULT FindConditionDefinition(const std::string& name, ConditionDefinition& definition);
  // E_INVALIDARG when the source has no condition of that name.
  HRESULT FindCondition(const std::string& source, const std::string& conditionName,
                        ComPtr<EventCondition>& condition);
  HRESULT ForEachCondition(const std::function<HRESULT(EventCondition&)>& visit) override;
  // The sources with conditions (diagnostics and tests).
  std::vector<std::string> SourceNames();

  // --- event subscriptions ---
  // A new, inactive event subscription of this component.
  HRESULT CreateSubscription(ComPtr<IEventSubscriptionInternal>& subscription);
  HRESULT AddSubscription(IEventSubscriptionInternal* subscription) override;
  HRESULT RemoveSubscription(IEventSubscriptionInternal* subscription) override;

  // --- events ---
  // Offers the event to every event subscription, under the subscription-set lock. The first
  // failure of a subscription is returned; the others are still offered the event.
  HRESULT DispatchEvent(const CAeEvent& event) override;
  HRESULT GenerateSimpleEvent(const std::string& source, FILETIME time, const std::string& message,
                              DWORD category, DWORD severity, DWORD count, const DWORD* attributeIds,
                              const VARIANT* values) override;
  HRESULT GenerateTrackingEvent(const std::string& source, FILETIME time, const std::string& message,
                                DWORD category, DWORD severity, DWORD count, const DWORD* attributeIds,
                                const VARIANT* values, const std::string& actorId) override;

  // Holds (true) or releases (false) every sampling subscription; a release adds the items
  // collected meanwhile with one AddItems per subscription.
  HRESULT SetHold(bool hold);
  // The application's server state.
  DWORD GetServerState();
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }

 protected:
  ~AEComponent() override;
  void* GetInterface(REFIID iid) override;

 private:
  HRESULT RegisterCategories();
  HRESULT CreateSamplingSubscriptions();
  // The sampling subscription of a configuration definition object, made on first request.
  HRESULT SamplingFor(IUnknown* configDefinition, ComPtr<SamplingSubscription>& sampling);
  // Walks the tree from position: branches first, then leaves, making the conditions of every
  // alarm item.
  HRESULT AddSources(COPCBranchPos* position, std::vector<std::string>& areas);
  HRESULT AddSourceConditions(const std::string& source, CDBExchangeDataItem* item,
                              const std::vector<std::string>& areas);
  // The condition of one alarm definition of an item, named as its definition says.
  HRESULT AddSourceCondition(const std::string& source, IUnknown* configDefinition, IUnknown* itemNode,
                             const std::vector<std::string>& areas);
  HRESULT StartSampling();
  // Stop's work, also the clean-up of a start that failed.
  void Teardown();
  HRESULT Generate(CAeEvent& event, DWORD count, const DWORD* attributeIds, const VARIANT* values);

  std::atomic<bool> running_{false};

  CCriticalSection categoryLock_;
  std::vector<EventCategory> categories_;
  std::vector<ConditionDefinition> conditionDefinitions_;

  CCriticalSection conditionLock_;
  ComPtr<IOPCServer> internalServer_;
  std::map<std::string, std::vector<SourceCondition>> sources_;
  // By the configuration's definition object, in the order they were made.
  std::vector<std::pair<ComPtr<IUnknown>, ComPtr<SamplingSubscription>>> samplings_;

  CCriticalSection subscriptionLock_;
  std::vector<IEventSubscriptionInternal*> subscriptions_;
};

// Makes the application create an AEComponent for kind 2; call once before the first client.
void RegisterAEComponent();
