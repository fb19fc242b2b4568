// COPCEventSubscriptionMgtAdaptor: com.dalmoret.OPC.IOPCEventSubscriptionMgt on the event
// subscriptions handed to clients.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/OpcAe.h"
#include "interfaces/com.dalmoret.OPC.IOPCEventSubscriptionMgt_adaptor.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// Exposes an event subscription on the bus by overriding the generated adaptor's methods and
// passing the calls to subscription_. Replies go through the Result objects and may be sent after
// a handler has returned. Ids and Strings are the bus forms of the arrays; ids are converted to
// and from DWORD around the COM call.
class COPCEventSubscriptionMgtAdaptor : public CInterfaceAdaptor,
                                        private com::dalmoret::OPC::IOPCEventSubscriptionMgt_adaptor {
 public:
  explicit COPCEventSubscriptionMgtAdaptor(CAdaptorContext& context);

 private:
  using Strings = std::vector<std::string>;
  using Ids = std::vector<uint32_t>;

  void SetFilter(sdbus::Result<int32_t>&& result, uint32_t eventType, Ids categories, uint32_t lowSeverity,
                 uint32_t highSeverity, Strings areas, Strings sources) override;
  void GetFilter(
      sdbus::Result<int32_t, uint32_t, Ids, uint32_t, uint32_t, Strings, Strings>&& result) override;
  void SelectReturnedAttributes(sdbus::Result<int32_t>&& result, uint32_t category,
                                Ids attributeIds) override;
  void GetReturnedAttributes(sdbus::Result<int32_t, Ids>&& result, uint32_t category) override;
  void Refresh(sdbus::Result<int32_t>&& result, uint32_t connection) override;
  void CancelRefresh(sdbus::Result<int32_t>&& result, uint32_t connection) override;
  void GetState(sdbus::Result<int32_t, bool, uint32_t, uint32_t, uint32_t>&& result) override;
  // The first three arguments are arrays so that a client can leave one out by sending it empty.
  void SetState(sdbus::Result<int32_t, uint32_t, uint32_t>&& result, std::vector<bool> active, Ids bufferTime,
                Ids maxSize, uint32_t clientSubscription) override;

  // Must outlive the adaptor, since each handler answers through it.
  CAdaptorContext& context_;
  // Filled by the constructor; handlers copy it into their work, so the subscription can outlive
  // this adaptor.
  ComPtr<IOPCEventSubscriptionMgt> subscription_;
};
