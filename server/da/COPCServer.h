// COPCServer: the OPC DA server object a client gets from the DA class; it holds the data-access
// component attached for as long as it lives.
#pragma once
#include "platform/com/Unknown.h"
#include "server/app/COPCApplication.h"
#include "server/app/COPCComponentManager.h"
#include "server/engine/ObjectCounters.h"

class COPCServer : public CUnknown, private CCountedObject<COPCServer> {
 public:
  static constexpr const char* kObjectCounterName = "COPCServer";

  // The class object's creation: a new object per call, attached to the data-access component.
  // CLASS_E_NOAGGREGATION with an outer object, E_POINTER for a null result; a failed attach (the
  // configuration cannot be loaded, say) is returned as it is and leaves nothing attached.
  static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object);

  COPCServer() = default;
  // Attaches kind 1; called once, before the object is handed out.
  HRESULT FinalConstruct();

 protected:
  ~COPCServer() override = default;
  void OnFinalRelease() override;

 private:
  ComPtr<COPCApplication> application_;
  ComPtr<COPCComponentManager> manager_;  // set while attached
};
