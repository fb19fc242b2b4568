// COPCManager: the management object a supervision tool gets from the management class: holds on
// the data-access and alarms-and-events sides, and the ways to the application's management
// interface and to the component tokens.
#pragma once
#include <mutex>

#include "interfaces/OpcMgmt.h"
#include "platform/com/Unknown.h"
#include "server/app/COPCApplication.h"
#include "server/app/COPCComponentManager.h"

// A hold is an attach of its component kind, made as a new server object of that kind makes it, so
// the configuration stays loaded while no client of the kind is connected. A hold belongs to the
// object, not to the client: releasing the object (also by the client leaving the bus) keeps the
// attach until the process ends. A hold is no client lock, so it never keeps an idle server running.
// Puts on one object are not meant to run concurrently, but any client that knows the object's path
// can call it, so each hold has a lock: two racing puts attach once, never twice.
class COPCManager : public CUnknown, public IOPCTKManager {
 public:
  // A new object per call. CLASS_E_NOAGGREGATION with an outer object, E_POINTER for a null result.
  static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object);

  COPCManager() = default;

  HRESULT GetComponentManager(IOPCTKComponentManager** componentManager) override;
  HRESULT get_HoldDA(LONG* value) override { return GetHold(da_, value); }
  HRESULT put_HoldDA(LONG value) override { return PutHold(da_, ComponentKind::DataAccess, value); }
  HRESULT get_HoldAE(LONG* value) override { return GetHold(ae_, value); }
  HRESULT put_HoldAE(LONG value) override { return PutHold(ae_, ComponentKind::AlarmsAndEvents, value); }
  HRESULT GetDAComponentManager(IOPCTKDAComponentManager** daComponentManager) override;
  HRESULT GetAEComponentManager(IOPCTKAEComponentManager** aeComponentManager) override;

 protected:
  ~COPCManager() override = default;
  void* GetInterface(REFIID iid) override;

 private:
  struct Hold {
    std::mutex lock;  // over the value and the references
    LONG value = 0;
    ComPtr<COPCApplication> application;  // set while the hold's attach is in force
    ComPtr<COPCComponentManager> manager;
  };

  static HRESULT GetHold(Hold& hold, LONG* value);
  // Same truth as the held value: nothing. Non-zero: attach (creating and initialising the
  // application as needed). Zero: detach. A failed attach or detach is returned and changes nothing.
  static HRESULT PutHold(Hold& hold, ComponentKind kind, LONG value);
  // The token of a kind's manager; E_FAIL while no component is attached.
  static HRESULT GetToken(ComponentKind kind, REFIID token, void** object);

  Hold da_;
  Hold ae_;
};
