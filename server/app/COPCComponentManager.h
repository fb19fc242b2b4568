// COPCComponentManager: the manager of one kind of component (data access, alarms and events) that
// the application starts on the kind's first attach and stops on its last detach.
#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "interfaces/OpcMgmt.h"
#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"

class COPCApplication;
class COPCConfigStore;

enum class ComponentKind : DWORD { DataAccess = 1, AlarmsAndEvents = 2 };
inline constexpr ComponentKind kComponentKinds[] = {ComponentKind::DataAccess,
                                                    ComponentKind::AlarmsAndEvents};

// The base starts and stops successfully and keeps the configuration it is given; the data-access and
// alarms-and-events components derive from it. Supervision tools see a manager only as the token of
// its kind (IOPCTKDAComponentManager, IOPCTKAEComponentManager).
class COPCComponentManager : public CUnknown,
                             public IOPCTKDAComponentManager,
                             public IOPCTKAEComponentManager {
 public:
  explicit COPCComponentManager(ComponentKind kind) : kind_(kind) {}

  ComponentKind Kind() const { return kind_; }

  // First attach of the kind: Start. Last detach: Stop.
  virtual HRESULT Initialize();
  virtual HRESULT Uninitialize();
  // The application is a back reference (the application owns its managers).
  virtual HRESULT SetApplication(COPCApplication* application);
  virtual HRESULT SetConfiguration(COPCConfigStore* configuration);
  // Forwards a shutdown request to the server objects attached through this manager. None of this
  // server's objects can tell its client (they offer no shutdown connection), so the answer is S_FALSE
  // while any exists and S_OK otherwise.
  virtual HRESULT NotifyShutdown(const std::string& reason);
  // The OPC server objects (not the holds of the management object) attached through this manager.
  void ServerObjectAttached();
  void ServerObjectDetached();
  virtual HRESULT AfterShutdown();
  virtual HRESULT Start();
  virtual HRESULT Stop();

  bool IsStarted() const;
  COPCApplication* Application() const;
  HRESULT GetConfiguration(ComPtr<COPCConfigStore>& configuration) const;

 protected:
  ~COPCComponentManager() override;
  // The token of the manager's own kind.
  void* GetInterface(REFIID iid) override;

  mutable CCriticalSection lock_;

 private:
  const ComponentKind kind_;
  COPCApplication* application_ = nullptr;
  ComPtr<COPCConfigStore> configuration_;
  bool started_ = false;
  std::atomic<ULONG> serverObjects_{0};
};

// Makes the manager of a kind: with the factory registered for the kind, else the base class.
// Components whose libraries build on the application register theirs before the first client comes.
using ComponentManagerFactory = std::function<HRESULT(ComponentKind, ComPtr<COPCComponentManager>&)>;
void RegisterComponentManagerFactory(ComponentKind kind, ComponentManagerFactory factory);
HRESULT CreateRegisteredComponentManager(ComponentKind kind, ComPtr<COPCComponentManager>& manager);
