// The OPC AE interfaces the server exports on the bus, each with its adaptor.
#include "server/ae/bus/AeInterfaces.h"

#include <memory>
#include <new>

#include "interfaces/OpcAe.h"
#include "server/ae/bus/CEventSinkProxy.h"
#include "server/ae/bus/COPCEventServerAdaptor.h"
#include "server/ae/bus/COPCEventSubscriptionMgtAdaptor.h"
#include "server/da/bus/CConnectionPointAdaptor.h"
#include "server/host/CInterfaceRegistry.h"

void RegisterAeInterfaces(CInterfaceRegistry& registry) {
  registry.Add("IOPCEventServer", IID_IOPCEventServer,
               [](CAdaptorContext& context) { return std::make_unique<COPCEventServerAdaptor>(context); });
  registry.Add("IOPCEventSubscriptionMgt", IID_IOPCEventSubscriptionMgt, [](CAdaptorContext& context) {
    return std::make_unique<COPCEventSubscriptionMgtAdaptor>(context);
  });
  // Exported by clients, not by the server: known by name for FindConnectionPoint.
  registry.Add("IOPCEventSink", IID_IOPCEventSink);
  AddSinkProxy(IID_IOPCEventSink,
               [](std::shared_ptr<CSinkLine> line, const std::string& client, const std::string& path) {
                 return ComPtr<IUnknown>(
                     static_cast<IOPCEventSink*>(new (std::nothrow) CEventSinkProxy(line, client, path)));
               });
  // Known by name so that asking for them answers E_NOINTERFACE, as the objects do.
  registry.Add("IOPCEventServer2", IID_IOPCEventServer2);
  registry.Add("IOPCEventSubscriptionMgt2", IID_IOPCEventSubscriptionMgt2);
  registry.Add("IOPCEventAreaBrowser", IID_IOPCEventAreaBrowser);
}
