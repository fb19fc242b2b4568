// CConnectionPointAdaptor: com.dalmoret.COM.IConnectionPoint: a client advises the path of a sink
// object it exports itself.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/ComConnection.h"
#include "interfaces/com.dalmoret.COM.IConnectionPoint_adaptor.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// The sink is called on the advising client's unique name. Only IOPCDataCallback points can be
// advised over the bus; other points answer CONNECT_E_CANNOTCONNECT.
class CConnectionPointAdaptor : public CInterfaceAdaptor,
                                private com::dalmoret::COM::IConnectionPoint_adaptor {
 public:
  explicit CConnectionPointAdaptor(CAdaptorContext& context);

 private:
  void Advise(sdbus::Result<int32_t, uint32_t>&& result, sdbus::ObjectPath sink) override;
  void Unadvise(sdbus::Result<int32_t>&& result, uint32_t cookie) override;

  CAdaptorContext& context_;
  ComPtr<IConnectionPoint> point_;
};
