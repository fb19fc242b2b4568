// COPCTKManagerAdaptor: com.dalmoret.OPC.IOPCTKManager on the management objects handed to clients.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/OpcMgmt.h"
#include "interfaces/com.dalmoret.OPC.IOPCTKManager_adaptor.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

class COPCTKManagerAdaptor : public CInterfaceAdaptor, private com::dalmoret::OPC::IOPCTKManager_adaptor {
 public:
  explicit COPCTKManagerAdaptor(CAdaptorContext& context);

 private:
  using ObjectResult = sdbus::Result<int32_t, sdbus::ObjectPath>;

  void GetComponentManager(ObjectResult&& result) override;
  void get_HoldDA(sdbus::Result<int32_t, int32_t>&& result) override;
  void put_HoldDA(sdbus::Result<int32_t>&& result, int32_t value) override;
  void get_HoldAE(sdbus::Result<int32_t, int32_t>&& result) override;
  void put_HoldAE(sdbus::Result<int32_t>&& result, int32_t value) override;
  void GetDAComponentManager(ObjectResult&& result) override;
  void GetAEComponentManager(ObjectResult&& result) override;

  // Answers with the object a call hands out through a typed out pointer, as a path of the caller.
  template <class Interface>
  void AnswerObject(ObjectResult&& result, HRESULT (IOPCTKManager::*call)(Interface**));
  void AnswerGet(sdbus::Result<int32_t, int32_t>&& result, HRESULT (IOPCTKManager::*get)(LONG*));
  void AnswerPut(sdbus::Result<int32_t>&& result, HRESULT (IOPCTKManager::*put)(LONG), int32_t value);

  CAdaptorContext& context_;
  ComPtr<IOPCTKManager> manager_;
};
