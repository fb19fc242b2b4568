// What the alarms-and-events component, the event server and an event subscription know of each
// other: the subscription's private operations, the server's, and the component's services to
// subscriptions.
#pragma once
#include <functional>
#include <vector>

#include "interfaces/OpcAe.h"
#include "platform/com/Unknown.h"
#include "server/ae/CAeEvent.h"
#include "server/ae/EventCategory.h"

class COPCApplication;
class EventCondition;

// {3E1B7A52-9C4D-4F0E-A6B1-7D2C58E0F913}
inline constexpr IID IID_IEventServerInternal =
    MakeGuid(0x3E1B7A52, 0x9C4D, 0x4F0E, {0xA6, 0xB1, 0x7D, 0x2C, 0x58, 0xE0, 0xF9, 0x13});

// The event server's private side: what its subscriptions tell it.
struct IEventServerInternal : public virtual IUnknown {
  // A subscription delivered events (or a refresh batch) at time, UTC; GetStatus reports it.
  virtual void SetLastUpdateTime(FILETIME time) = 0;
  // The server's IOPCEventServer, not counted (the server outlives the call).
  virtual IOPCEventServer* EventServer() = 0;
};

// {8A4F2C61-5B3E-4D7A-9E02-C61B4F8D2A37}
inline constexpr IID IID_IEventSubscriptionInternal =
    MakeGuid(0x8A4F2C61, 0x5B3E, 0x4D7A, {0x9E, 0x02, 0xC6, 0x1B, 0x4F, 0x8D, 0x2A, 0x37});

// An event subscription's private operations: its set-up by the event server and the component's
// entry for dispatched events.
struct IEventSubscriptionInternal : public virtual IUnknown {
  virtual HRESULT SetApplication(COPCApplication* application) = 0;
  virtual HRESULT SetServer(IEventServerInternal* server) = 0;
  virtual HRESULT SetBufferTime(DWORD ms) = 0;
  virtual HRESULT SetMaxSize(DWORD size) = 0;
  virtual HRESULT SetClientHandle(OPCHANDLE handle) = 0;
  virtual HRESULT SetActive(BOOL active) = 0;
  virtual HRESULT GetActive(BOOL* active) = 0;
  virtual HRESULT GetBufferTime(DWORD* ms) = 0;
  virtual HRESULT GetMaxSize(DWORD* size) = 0;
  virtual HRESULT GetClientHandle(OPCHANDLE* handle) = 0;
  // S_FALSE when the event was not taken (inactive, filtered out).
  virtual HRESULT PostEvent(const CAeEvent& event) = 0;
};

// What a subscription asks of the alarms-and-events component. The component outlives its
// subscriptions' use of it: a subscription removes itself before it lets go of the host.
struct IEventSubscriptionHost {
  // E_INVALIDARG when the category is unknown.
  virtual HRESULT GetCategory(DWORD id, EventCategory& category) = 0;
  // Every category whose event type is in the mask, in the order they were registered.
  virtual std::vector<EventCategory> GetCategories(DWORD eventTypeMask) = 0;
  // Calls visit for every condition of every source, holding the set of conditions stable until it
  // returns; a failure from visit ends the walk and is returned.
  virtual HRESULT ForEachCondition(const std::function<HRESULT(EventCondition&)>& visit) = 0;
  // The subscription set; the component does not count its references to subscriptions.
  virtual HRESULT AddSubscription(IEventSubscriptionInternal* subscription) = 0;
  virtual HRESULT RemoveSubscription(IEventSubscriptionInternal* subscription) = 0;

 protected:
  ~IEventSubscriptionHost() = default;
};

// A new, inactive event subscription of the host (the class behind it is COPCEventSubscription).
HRESULT CreateEventSubscriptionObject(IEventSubscriptionHost* host, ComPtr<IEventSubscriptionInternal>& subscription);
