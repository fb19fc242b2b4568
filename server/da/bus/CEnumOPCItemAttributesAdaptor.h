// CEnumOPCItemAttributesAdaptor: com.dalmoret.OPC.IEnumOPCItemAttributes on item attribute enumerators.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/OpcDa.h"
#include "interfaces/com.dalmoret.OPC.IEnumOPCItemAttributes_adaptor.h"
#include "interfaces/marshal/BusTypes.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// Puts the four methods of an item attribute enumerator on the bus, each answered through its
// Result argument. Next returns its elements by value as bus structures, while Clone returns an
// object path, since a copy is an object with a position of its own.
class CEnumOPCItemAttributesAdaptor : public CInterfaceAdaptor,
                                      private com::dalmoret::OPC::IEnumOPCItemAttributes_adaptor {
 public:
  explicit CEnumOPCItemAttributesAdaptor(CAdaptorContext& context);

 private:
  void Next(sdbus::Result<int32_t, std::vector<marshal::BusItemAttributes>>&& result,
            uint32_t count) override;
  void Skip(sdbus::Result<int32_t>&& result, uint32_t count) override;
  void Reset(sdbus::Result<int32_t>&& result) override;
  void Clone(sdbus::Result<int32_t, sdbus::ObjectPath>&& result) override;

  CAdaptorContext& context_;
  // Queried once at construction and shared by all four methods, so they move the same position.
  ComPtr<IEnumOPCItemAttributes> enumerator_;
};
