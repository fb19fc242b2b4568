// The management interfaces the server exports on the bus, each with its adaptor.
#include "server/mgmt/bus/MgmtInterfaces.h"

#include <memory>

#include "interfaces/OpcMgmt.h"
#include "server/host/CInterfaceRegistry.h"
#include "server/mgmt/bus/COPCTKComponentManagerAdaptor.h"
#include "server/mgmt/bus/COPCTKManagerAdaptor.h"

// Fills the registry with the management interfaces, each under its name and IID. Two come with a
// factory that builds a new adaptor for the given context; the two component tokens are added
// without one.
void RegisterMgmtInterfaces(CInterfaceRegistry& registry) {
  registry.Add("IOPCTKManager", IID_IOPCTKManager,
               [](CAdaptorContext& context) { return std::make_unique<COPCTKManagerAdaptor>(context); });
  registry.Add("IOPCTKComponentManager", IID_IOPCTKComponentManager, [](CAdaptorContext& context) {
    return std::make_unique<COPCTKComponentManagerAdaptor>(context);
  });
  registry.Add("IOPCTKDAComponentManager", IID_IOPCTKDAComponentManager);
  registry.Add("IOPCTKAEComponentManager", IID_IOPCTKAEComponentManager);
}
