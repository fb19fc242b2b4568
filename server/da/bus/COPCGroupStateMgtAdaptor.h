// COPCGroupStateMgtAdaptor: com.dalmoret.OPC.IOPCGroupStateMgt on the groups handed to clients.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/OpcDa.h"
#include "interfaces/com.dalmoret.OPC.IOPCGroupStateMgt_adaptor.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// SetState's inputs are arrays of zero elements (keep the value) or one (set it).
class COPCGroupStateMgtAdaptor : public CInterfaceAdaptor,
                                 private com::dalmoret::OPC::IOPCGroupStateMgt_adaptor {
 public:
  // Keeps a reference to context, which must outlive the adaptor.
  explicit COPCGroupStateMgtAdaptor(CAdaptorContext& context);

 private:
  // The values after the HRESULT follow the order of the COM out parameters, with the client's
  // group handle before the server's. Changing that order changes the meaning of the reply.
  void GetState(sdbus::Result<int32_t, uint32_t, bool, std::string, int32_t, double, uint32_t, uint32_t,
                              uint32_t>&& result) override;
  void SetState(sdbus::Result<int32_t, uint32_t>&& result, std::vector<uint32_t> requestedUpdateRate,
                std::vector<bool> active, std::vector<int32_t> timeBias, std::vector<double> percentDeadband,
                std::vector<uint32_t> lcid, std::vector<uint32_t> clientGroup) override;
  void SetName(sdbus::Result<int32_t>&& result, std::string name) override;
  // The iid text names the interface wanted on the clone; the reply is an object path for the
  // caller, or NoObject's path on failure.
  void CloneGroup(sdbus::Result<int32_t, sdbus::ObjectPath>&& result, std::string name,
                  std::string iid) override;

  CAdaptorContext& context_;
  // Fetched in the constructor; callables hold copies, not this member.
  ComPtr<IOPCGroupStateMgt> state_;
};
