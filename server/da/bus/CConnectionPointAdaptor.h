// CConnectionPointAdaptor: com.dalmoret.COM.IConnectionPoint: a client advises the path of a sink
// object it exports itself.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>

#include "interfaces/ComConnection.h"
#include "interfaces/com.dalmoret.COM.IConnectionPoint_adaptor.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"
#include "server/host/CSinkLine.h"

// Makes the COM sink a connection point holds for a client's exported sink object: a proxy of the
// point's connection interface whose calls go to path of client over the line. Null when out of
// memory.
using SinkProxyMaker = ComPtr<IUnknown> (*)(std::shared_ptr<CSinkLine> line, const std::string& client,
                                            const std::string& path);

// The maker for the sinks of one connection interface (IOPCDataCallback, IOPCEventSink). Start-up,
// before the bus thread runs, as CInterfaceRegistry::Add; registering an interface again replaces
// its maker.
void AddSinkProxy(const IID& connectionInterface, SinkProxyMaker maker);

// The sink is called on the advising client's unique name, through the proxy registered for the
// point's connection interface; points of any other interface answer CONNECT_E_CANNOTCONNECT.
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
