// COPCTKComponentManagerAdaptor: com.dalmoret.OPC.IOPCTKComponentManager on the application object
// handed to clients.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/OpcMgmt.h"
#include "interfaces/com.dalmoret.OPC.IOPCTKComponentManager_adaptor.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// Exposes the component manager as a bus interface whose methods do not return values but answer
// through the sdbus::Result they are given. The adaptor base is inherited privately, so calls
// arrive through its virtual methods and not from holders of this type. The overrides differ
// mainly in their output lists, and the private helpers carry the shapes that repeat.
class COPCTKComponentManagerAdaptor : public CInterfaceAdaptor,
                                      private com::dalmoret::OPC::IOPCTKComponentManager_adaptor {
 public:
  explicit COPCTKComponentManagerAdaptor(CAdaptorContext& context);

 private:
  using StatusResult =
      sdbus::Result<int32_t, uint32_t, double, double, uint32_t, uint16_t, uint16_t, uint16_t, std::string>;

  void ClearCounters(sdbus::Result<int32_t>&& result) override;
  void ClearCounters2(sdbus::Result<int32_t>&& result, uint32_t first, uint32_t count) override;
  void get_Counter(sdbus::Result<int32_t, int32_t>&& result, int32_t index) override;
  void get_CountersClearedDateTime(sdbus::Result<int32_t, double>&& result) override;
  void get_BandWidth(sdbus::Result<int32_t, int32_t>&& result) override;
  void ClearTagPerformanceCounts(sdbus::Result<int32_t>&& result) override;
  void ConfigurationChanged(sdbus::Result<int32_t>&& result) override;
  void ShutdownOPCServerRequest(sdbus::Result<int32_t>&& result, std::string reason) override;
  void GetServerStatus(StatusResult&& result) override;
  void GetCompanyName(sdbus::Result<int32_t, std::string>&& result) override;
  void GetApplicationName(sdbus::Result<int32_t, std::string>&& result) override;

  // A call with no outputs but its HRESULT.
  void AnswerCall(sdbus::Result<int32_t>&& result, HRESULT (IOPCTKComponentManager::*call)());
  // For getters with one string output; get selects the interface method to call.
  void AnswerName(sdbus::Result<int32_t, std::string>&& result,
                  HRESULT (IOPCTKComponentManager::*get)(BSTR*));

  // Held by reference: the context must outlive the adaptor.
  CAdaptorContext& context_;
  // Copied into each pending answer, which thus keeps its own reference to the manager.
  ComPtr<IOPCTKComponentManager> manager_;
};
