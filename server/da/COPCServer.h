// COPCServer: the OPC DA server object a client gets from the DA class: its private groups, its
// status and error texts, and its browse position in the address space.
#pragma once
#include <map>
#include <string>

#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/app/COPCApplication.h"
#include "server/app/COPCComponentManager.h"
#include "server/config/AddressSpaceBrowser.h"
#include "server/config/COPCAddressSpace.h"
#include "server/da/COPCDAComponent.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/ObjectCounters.h"

class COPCGroup;

// {2B9F6C31-7E4A-4D12-8C5B-93A1E0F7D601}
inline constexpr IID IID_COPCServer =
    MakeGuid(0x2B9F6C31, 0x7E4A, 0x4D12, {0x8C, 0x5B, 0x93, 0xA1, 0xE0, 0xF7, 0xD6, 0x01});

// Groups are held by the server (groupMap) and by their clients; a group's way back to its server
// is not counted, so a client that drops the server while it still holds groups frees the server,
// which first detaches every group (the groups then answer E_FAIL and hold nothing of the engine).
class COPCServer : public CUnknown,
                   public IOPCServer,
                   public IOPCBrowseServerAddressSpace,
                   private CCountedObject<COPCServer> {
 public:
  static constexpr const char* kObjectCounterName = "COPCServer";

  // The class object's creation: a new object per call, attached to the data-access component.
  // CLASS_E_NOAGGREGATION with an outer object, E_POINTER for a null result; a failed attach (the
  // configuration cannot be loaded, say) is returned as it is and leaves nothing attached.
  static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object);

  // A server object for the server's own use. It is never exported on the bus, so no client can
  // reach it; otherwise it is what a client gets from CreateInstance: it attaches to the
  // data-access component of application (null: the process's application object) as a client's
  // object does, the first attach initialising the application, holds that attach until its last
  // release, and is one of the component's server objects meanwhile. The alarms-and-events
  // component samples its items through one.
  // within is for the data-access component's own background server only: that server works inside
  // the component, which is started, without attaching, since an attach of its own would keep the
  // component from ever being stopped.
  static HRESULT CreateInternal(COPCApplication* application, ComPtr<COPCServer>& server,
                                IOPCDAComponentService* within = nullptr);

  COPCServer() = default;
  // Attaches kind 1 (or joins within, see CreateInternal), enters the object in the component's
  // servers and takes the scanner and the address space; called once, before the object is handed
  // out. application null: the process's application object.
  HRESULT FinalConstruct(COPCApplication* application = nullptr, IOPCDAComponentService* within = nullptr);

  // From the component: the store of a configuration that was applied while the object lives.
  HRESULT SetConfiguration(COPCConfigStore* configuration);
  // The component's shutdown request. The object has no way to tell its client (it offers no
  // shutdown connection), so it answers E_NOTIMPL.
  HRESULT NotifyShutdown(const std::string& reason);

  // IOPCServer
  HRESULT AddGroup(const std::string& name, BOOL active, DWORD requestedUpdateRate, OPCHANDLE clientGroup,
                   const LONG* timeBias, const FLOAT* percentDeadband, LCID locale, OPCHANDLE* serverGroup,
                   DWORD* revisedUpdateRate, REFIID iid, IUnknown** group) override;
  HRESULT GetErrorString(HRESULT error, LCID locale, std::string* text) override;
  HRESULT GetGroupByName(const std::string& name, REFIID iid, IUnknown** group) override;
  HRESULT GetStatus(OPCSERVERSTATUS* status) override;
  HRESULT RemoveGroup(OPCHANDLE serverGroup, BOOL force) override;
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID iid, IUnknown** enumerator) override;

  // IOPCBrowseServerAddressSpace, on this object's own browse position.
  HRESULT QueryOrganization(OPCNAMESPACETYPE* nameSpaceType) override;
  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, const std::string* name) override;
  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE browseFilterType, const std::string* filterCriteria,
                           VARTYPE dataTypeFilter, DWORD accessRightsFilter, IEnumString** enumerator) override;
  HRESULT GetItemID(const std::string* itemDataId, std::string* itemId) override;
  HRESULT BrowseAccessPaths(const std::string* itemId, IEnumString** enumerator) override;

  // --- for the server's own groups ---
  // "$Group_%d" (flag 0) or "$$%d" (flag 1) with the next number not in use by a group.
  std::string GenerateGroupName(int flag);
  // Creates, configures and files a group; the out arguments as AddGroup's. An empty name is
  // generated with nameFlag, under the same lock as the filing. A failure leaves no trace of the
  // group. serverGroup and revisedUpdateRate may be null.
  HRESULT CreateGroup(const std::string& name, int nameFlag, BOOL active, DWORD requestedUpdateRate, OPCHANDLE clientGroup,
                      LONG timeBias, FLOAT percentDeadband, LCID locale, ComPtr<COPCGroup>& group,
                      OPCHANDLE* serverGroup, DWORD* revisedUpdateRate);
  // Files group under newName. OPC_E_DUPLICATENAME when another group has it; E_FAIL when the group
  // is not this server's.
  HRESULT RenameGroup(COPCGroup* group, const std::string& newName);
  // Unfiles and detaches a group this server made but could not hand out (a failed clone).
  void DiscardGroup(COPCGroup* group);
  DWORD GroupCount();
  // The process-wide engine the groups work with.
  COPCApplication* Application() const { return application_.Get(); }
  COPCScanner* Scanner() const { return scanner_.Get(); }
  COPCAddressSpace* AddressSpace() const { return space_.Get(); }
  // The data-access component's services (rates, settings); null when kind 1 has a plain manager.
  IOPCDAComponentService* Service() const { return service_.Get(); }

 protected:
  ~COPCServer() override = default;
  void* GetInterface(REFIID iid) override;
  void OnFinalRelease() override;

 private:
  void Count(DWORD counterId);
  // Takes a group out of both tables, under groupLock; the server's reference is handed back.
  ComPtr<COPCGroup> UnfileGroupLocked(COPCGroup* group);

  ComPtr<COPCApplication> application_;
  ComPtr<COPCComponentManager> manager_;  // set while attached
  ComPtr<IOPCDAComponentService> service_;
  bool listed_ = false;  // entered in the component's servers
  CCriticalSection configurationLock_;
  ComPtr<COPCConfigStore> configuration_;
  ComPtr<COPCScanner> scanner_;
  ComPtr<COPCAddressSpace> space_;
  ComPtr<CAddressSpaceBrowser> browser_;  // null without an address space

  CCriticalSection groupLock_;  // groupMap_, groupHandles_, nameCounter_, nextHandle_, closed_
  bool closed_ = false;         // the final release has detached the groups; no new ones
  std::map<std::string, ComPtr<COPCGroup>> groupMap_;
  std::map<OPCHANDLE, COPCGroup*> groupHandles_;
  DWORD nameCounter_ = 0;
  OPCHANDLE nextHandle_ = 1;
};
