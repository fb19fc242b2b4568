// COPCEventServer: the OPC AE server object a client gets from the AE class; it holds the
// alarms-and-events component attached for as long as it lives.
#pragma once
#include "platform/com/Unknown.h"
#include "server/app/COPCApplication.h"
#include "server/app/COPCComponentManager.h"
#include "server/engine/ObjectCounters.h"

class COPCEventServer : public CUnknown, private CCountedObject<COPCEventServer> {
 public:
  static constexpr const char* kObjectCounterName = "COPCEventServer";

  // The class object's creation: a new object per call, attached to the alarms-and-events
  // component. CLASS_E_NOAGGREGATION with an outer object, E_POINTER for a null result; a failed
  // attach is returned as it is and leaves nothing attached.
  static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object);

  COPCEventServer() = default;
  // Attaches kind 2; called once, before the object is handed out.
  HRESULT FinalConstruct();

 protected:
  ~COPCEventServer() override = default;
  void OnFinalRelease() override;

 private:
  ComPtr<COPCApplication> application_;
  ComPtr<COPCComponentManager> manager_;  // set while attached
};
