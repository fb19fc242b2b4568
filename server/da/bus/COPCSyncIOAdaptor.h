// COPCSyncIOAdaptor: com.dalmoret.OPC.IOPCSyncIO on the groups handed to clients.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/OpcDa.h"
#include "interfaces/com.dalmoret.OPC.IOPCSyncIO_adaptor.h"
#include "interfaces/marshal/BusTypes.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// A written value whose D-Bus type does not match its VARTYPE is that item's E_INVALIDARG; the
// group writes the others. Handles and values of unequal length are E_INVALIDARG for the call.
class COPCSyncIOAdaptor : public CInterfaceAdaptor, private com::dalmoret::OPC::IOPCSyncIO_adaptor {
 public:
  explicit COPCSyncIOAdaptor(CAdaptorContext& context);

 private:
  void Read(sdbus::Result<int32_t, std::vector<marshal::BusItemState>, std::vector<int32_t>>&& result,
            uint32_t source, std::vector<uint32_t> serverHandles) override;
  void Write(sdbus::Result<int32_t, std::vector<int32_t>>&& result, std::vector<uint32_t> serverHandles,
             std::vector<marshal::BusVariant> values) override;

  CAdaptorContext& context_;
  ComPtr<IOPCSyncIO> io_;
};
