// CConnectionPointContainerAdaptor: com.dalmoret.COM.IConnectionPointContainer on the groups.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/ComConnection.h"
#include "interfaces/com.dalmoret.COM.IConnectionPointContainer_adaptor.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// Puts the search for a connection point on the bus by forwarding it to the container interface
// queried at construction; the answer travels through the Result argument, not a return value.
class CConnectionPointContainerAdaptor : public CInterfaceAdaptor,
                                         private com::dalmoret::COM::IConnectionPointContainer_adaptor {
 public:
  explicit CConnectionPointContainerAdaptor(CAdaptorContext& context);

 private:
  void FindConnectionPoint(sdbus::Result<int32_t, sdbus::ObjectPath>&& result, std::string iid) override;

  // Held by reference, so the context must outlive the adaptor.
  CAdaptorContext& context_;
  ComPtr<IConnectionPointContainer> container_;
};
