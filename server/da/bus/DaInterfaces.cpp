// The OPC DA interfaces the server exports on the bus, each with its adaptor.
#include "server/da/bus/DaInterfaces.h"

#include <memory>
#include <new>

#include "interfaces/ComConnection.h"
#include "interfaces/OpcDa.h"
#include "server/da/bus/CConnectionPointAdaptor.h"
#include "server/da/bus/CConnectionPointContainerAdaptor.h"
#include "server/da/bus/CDataCallbackProxy.h"
#include "server/da/bus/CEnumOPCItemAttributesAdaptor.h"
#include "server/da/bus/CEnumStringAdaptor.h"
#include "server/da/bus/CEnumUnknownAdaptor.h"
#include "server/da/bus/COPCAsyncIO2Adaptor.h"
#include "server/da/bus/COPCBrowseServerAddressSpaceAdaptor.h"
#include "server/da/bus/COPCGroupStateMgtAdaptor.h"
#include "server/da/bus/COPCItemMgtAdaptor.h"
#include "server/da/bus/COPCServerAdaptor.h"
#include "server/da/bus/COPCSyncIOAdaptor.h"
#include "server/host/CInterfaceRegistry.h"

namespace {

// Makes the factory for one adaptor class, which must be constructible from a CAdaptorContext&.
// The lambda captures nothing, so one factory can serve any number of objects, with a new adaptor
// for each call.
template <class Adaptor>
AdaptorFactory FactoryOf() {
  return [](CAdaptorContext& context) { return std::make_unique<Adaptor>(context); };
}

}  // namespace

// Fills the registry in two ways: entries with a factory can be exported on objects, entries
// without one are known by name and id only. The names are the bare interface names, without the
// bus prefix.
void RegisterDaInterfaces(CInterfaceRegistry& registry) {
  registry.Add("IOPCServer", IID_IOPCServer, FactoryOf<COPCServerAdaptor>());
  registry.Add("IOPCBrowseServerAddressSpace", IID_IOPCBrowseServerAddressSpace,
               FactoryOf<COPCBrowseServerAddressSpaceAdaptor>());
  registry.Add("IOPCItemMgt", IID_IOPCItemMgt, FactoryOf<COPCItemMgtAdaptor>());
  registry.Add("IOPCGroupStateMgt", IID_IOPCGroupStateMgt, FactoryOf<COPCGroupStateMgtAdaptor>());
  registry.Add("IOPCSyncIO", IID_IOPCSyncIO, FactoryOf<COPCSyncIOAdaptor>());
  registry.Add("IOPCAsyncIO2", IID_IOPCAsyncIO2, FactoryOf<COPCAsyncIO2Adaptor>());
  // The enumerators need entries of their own because browse and group calls return them as
  // separate objects.
  registry.Add("IEnumString", IID_IEnumString, FactoryOf<CEnumStringAdaptor>());
  registry.Add("IEnumUnknown", IID_IEnumUnknown, FactoryOf<CEnumUnknownAdaptor>());
  registry.Add("IEnumOPCItemAttributes", IID_IEnumOPCItemAttributes,
               FactoryOf<CEnumOPCItemAttributesAdaptor>());
  // Clients reach the callback side through these two: the container finds a connection point, and
  // the point takes the sink that receives the completions of IOPCAsyncIO2.
  registry.Add("IConnectionPointContainer", IID_IConnectionPointContainer,
               FactoryOf<CConnectionPointContainerAdaptor>());
  registry.Add("IConnectionPoint", IID_IConnectionPoint, FactoryOf<CConnectionPointAdaptor>());
  // Exported by clients, not by the server: known by name for FindConnectionPoint.
  registry.Add("IOPCDataCallback", IID_IOPCDataCallback);
  AddSinkProxy(IID_IOPCDataCallback,
               [](std::shared_ptr<CSinkLine> line, const std::string& client, const std::string& path) {
                 // The cast names the base through which the proxy becomes an IUnknown. If memory
                 // runs out, nothrow new gives null and the result is an empty ComPtr, not an
                 // exception.
                 return ComPtr<IUnknown>(static_cast<IOPCDataCallback*>(
                     new (std::nothrow) CDataCallbackProxy(line, client, path)));
               });
  // Known by name so that asking for them answers E_NOINTERFACE, as the objects do.
  registry.Add("IOPCCommon", IID_IOPCCommon);
  registry.Add("IOPCServerPublicGroups", IID_IOPCServerPublicGroups);
  registry.Add("IOPCPublicGroupStateMgt", IID_IOPCPublicGroupStateMgt);
  registry.Add("IOPCAsyncIO", IID_IOPCAsyncIO);
  registry.Add("IOPCItemProperties", IID_IOPCItemProperties);
}
