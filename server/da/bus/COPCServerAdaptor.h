// COPCServerAdaptor: com.dalmoret.OPC.IOPCServer on the DA server objects handed to clients.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/OpcDa.h"
#include "interfaces/com.dalmoret.OPC.IOPCServer_adaptor.h"
#include "interfaces/marshal/BusTypes.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// Puts a server object's IOPCServer methods on the bus. Each call is handed to the context as a
// callable that owns its arguments and a reference to the server, and that returns the HRESULT
// with the outputs. Groups and enumerators are returned as object paths for the calling client,
// and an iid string selects their interface. A failing HRESULT comes with zeros, empty text or
// NoObject's path.
class COPCServerAdaptor : public CInterfaceAdaptor, private com::dalmoret::OPC::IOPCServer_adaptor {
 public:
  explicit COPCServerAdaptor(CAdaptorContext& context);

 private:
  void AddGroup(sdbus::Result<int32_t, uint32_t, uint32_t, sdbus::ObjectPath>&& result, std::string name,
                bool active, uint32_t requestedRate, uint32_t clientGroup, std::vector<int32_t> timeBias,
                std::vector<double> deadband, uint32_t lcid, std::string iid) override;
  void GetErrorString(sdbus::Result<int32_t, std::string>&& result, int32_t error, uint32_t lcid) override;
  void GetGroupByName(sdbus::Result<int32_t, sdbus::ObjectPath>&& result, std::string name,
                      std::string iid) override;
  void GetStatus(sdbus::Result<int32_t, marshal::BusServerStatus>&& result) override;
  void RemoveGroup(sdbus::Result<int32_t>&& result, uint32_t serverGroup, bool force) override;
  void CreateGroupEnumerator(sdbus::Result<int32_t, sdbus::ObjectPath>&& result, uint32_t scope,
                             std::string iid) override;

  CAdaptorContext& context_;
  // Set once in the constructor, before the handlers can use it.
  ComPtr<IOPCServer> server_;
};
