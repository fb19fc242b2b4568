// COPCEventSubscription: an event subscription of an alarms-and-events client (not built yet).
#include "server/ae/EventSubscriptionContract.h"

HRESULT CreateEventSubscriptionObject(IEventSubscriptionHost*, ComPtr<IEventSubscriptionInternal>& subscription) {
  subscription = nullptr;
  return E_NOTIMPL;
}
