// The COM interfaces this server exports on the bus, each with its adaptor.
#include <memory>

#include "server/host/CInterfaceRegistry.h"
#include "server/host/CUnknownAdaptor.h"

void RegisterHostInterfaces(CInterfaceRegistry& registry) {
  registry.Add("IUnknown", IID_IUnknown,
               [](CAdaptorContext& context) { return std::make_unique<CUnknownAdaptor>(context); });
}
