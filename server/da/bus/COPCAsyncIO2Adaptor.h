// COPCAsyncIO2Adaptor: com.dalmoret.OPC.IOPCAsyncIO2 on the groups handed to clients.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/OpcDa.h"
#include "interfaces/com.dalmoret.OPC.IOPCAsyncIO2_adaptor.h"
#include "interfaces/marshal/BusTypes.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// The completions reach the client through the sink it advised on the group's connection point.
// A written value whose D-Bus type does not match its VARTYPE is that item's E_INVALIDARG; the
// group writes the others.
class COPCAsyncIO2Adaptor : public CInterfaceAdaptor, private com::dalmoret::OPC::IOPCAsyncIO2_adaptor {
 public:
  explicit COPCAsyncIO2Adaptor(CAdaptorContext& context);

 private:
  void Read(sdbus::Result<int32_t, uint32_t, std::vector<int32_t>>&& result,
            std::vector<uint32_t> serverHandles, uint32_t transactionId) override;
  void Write(sdbus::Result<int32_t, uint32_t, std::vector<int32_t>>&& result,
             std::vector<uint32_t> serverHandles, std::vector<marshal::BusVariant> values,
             uint32_t transactionId) override;
  void Refresh2(sdbus::Result<int32_t, uint32_t>&& result, uint32_t source, uint32_t transactionId) override;
  void Cancel2(sdbus::Result<int32_t>&& result, uint32_t cancelId) override;
  void SetEnable(sdbus::Result<int32_t>&& result, bool enable) override;
  void GetEnable(sdbus::Result<int32_t, bool>&& result) override;

  CAdaptorContext& context_;
  ComPtr<IOPCAsyncIO2> io_;
};
