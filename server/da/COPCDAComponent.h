// COPCDAComponent: the data-access component manager: builds the address space of each configuration
// for the scanner's tag factory, keeps the live DA server objects, the named group templates and the
// update-rate settings, and runs the background polling through an internal server.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "interfaces/OpcDa.h"
#include "server/app/COPCComponentManager.h"
#include "server/config/COPCAddressSpace.h"
#include "server/config/COPCConfigStore.h"
#include "server/da/COPCGroupTemplate.h"

class COPCServer;

// {2B9F6C31-7E4A-4D12-8C5B-93A1E0F7D612}
inline constexpr IID IID_IOPCDAComponentService =
    MakeGuid(0x2B9F6C31, 0x7E4A, 0x4D12, {0x8C, 0x5B, 0x93, 0xA1, 0xE0, 0xF7, 0xD6, 0x12});

// What the DA server objects and their groups ask of the component. Each operation holds the
// component's lock for its whole duration; group names compare exactly.
struct IOPCDAComponentService : virtual IUnknown {
  // A new server object for the server's own use, working inside this component; no client can
  // reach it.
  virtual HRESULT CreateInternalServer(ComPtr<IOPCServer>& server) = 0;
  // The application's load figure (-1 while the debug watch is off, as DWORD).
  virtual HRESULT GetBandWidth(DWORD& value) = 0;
  // The operating system's time-zone bias in minutes (UTC = local + bias); E_FAIL when the system
  // cannot tell.
  virtual HRESULT GetTimeBias(LONG& minutes) = 0;
  virtual HRESULT GetServerState(DWORD& state) = 0;
  // The live server objects, not counted: each removes itself before it goes.
  virtual HRESULT AddServer(COPCServer* server) = 0;
  virtual HRESULT RemoveServer(COPCServer* server) = 0;
  // Named group templates. OPC_E_DUPLICATENAME for a name that is registered; E_FAIL to remove or
  // find a name that is not, and to remove a template that is not removable.
  virtual HRESULT AddPublicGroup(COPCGroupTemplate* group) = 0;
  virtual HRESULT RemovePublicGroup(const std::string& name) = 0;
  virtual HRESULT FindPublicGroup(const std::string& name, ComPtr<COPCGroupTemplate>& group) = 0;
  // "MinUpdateRate" and "DefaultUpdateRate" as read when the component was initialised.
  virtual HRESULT GetMinUpdateRate(DWORD& ms) = 0;
  virtual HRESULT GetDefaultUpdateRate(DWORD& ms) = 0;
  // The address space of the current configuration; E_FAIL while there is none.
  virtual HRESULT GetAddressSpace(ComPtr<COPCAddressSpace>& space) = 0;
};

class COPCDAComponent : public COPCComponentManager, public IOPCDAComponentService {
 public:
  // Item properties that ask for background polling and give its rate; the configured data items
  // do not have them.
  static constexpr DWORD kBackgroundPollProperty = 5006;
  static constexpr DWORD kBackgroundRateProperty = 5007;
  // A branch aggregates this flag when an item below it carries the mark; unmarked branches are
  // not scanned.
  static constexpr DWORD kBackgroundBranchMark = 0x4;

  COPCDAComponent();

  // ReadRateSettings, then Start.
  HRESULT Initialize() override;
  // Builds the tree of the configuration (a full "DBExchange" load), hands the scanner a tag
  // factory over it and the store to every live server object. A load failure fails the hand-over
  // with the loader's HRESULT.
  HRESULT SetConfiguration(COPCConfigStore* configuration) override;
  // Asks every server object to tell its client; S_FALSE when any cannot (none of this server's
  // can), S_OK when there is no server object.
  HRESULT NotifyShutdown(const std::string& reason) override;
  // Copies the background settings, takes the address space and its root, and schedules the start
  // of background polling when it is on. E_FAIL without an address space.
  HRESULT Start() override;
  // Drops every public group, cancels the background start, releases the background groups, the
  // internal server and the address space.
  HRESULT Stop() override;
  // "MinUpdateRate" (default 2) and "DefaultUpdateRate" (default 50); a missing value keeps its
  // default. Always S_OK.
  HRESULT ReadRateSettings();

  // ---- background polling ----
  // BackgroundScan from the root: fills the background groups.
  HRESULT ScanAddressSpace();
  HRESULT AddBackgroundItem(COPCGroupTemplate* group, const std::string& itemId);
  // The background group of a rate, registered as a public group on first use.
  HRESULT GetOrCreateBackgroundGroup(DWORD rate, ComPtr<COPCGroupTemplate>& group);
  // "$BackgroundPoll_%010d" with the rate.
  static std::string BackgroundGroupName(DWORD rate);
  HRESULT GetBranchMark(BranchHandle branch, bool& marked);
  // Property 5006 as a 16-bit integer, polled when not 0; an item without it (or with a value that
  // is no number) is not polled. Another failure of the read is returned.
  HRESULT GetBackgroundFlag(LeafHandle leaf, bool& polled);
  // Property 5007 when the item has it and it is not 0, else "BackgroundPollRate".
  HRESULT GetBackgroundRate(LeafHandle leaf, DWORD& ms);

  // ---- IOPCDAComponentService ----
  HRESULT CreateInternalServer(ComPtr<IOPCServer>& server) override;
  HRESULT GetBandWidth(DWORD& value) override;
  HRESULT GetTimeBias(LONG& minutes) override;
  HRESULT GetServerState(DWORD& state) override;
  HRESULT AddServer(COPCServer* server) override;
  HRESULT RemoveServer(COPCServer* server) override;
  HRESULT AddPublicGroup(COPCGroupTemplate* group) override;
  HRESULT RemovePublicGroup(const std::string& name) override;
  HRESULT FindPublicGroup(const std::string& name, ComPtr<COPCGroupTemplate>& group) override;
  HRESULT GetMinUpdateRate(DWORD& ms) override;
  HRESULT GetDefaultUpdateRate(DWORD& ms) override;
  HRESULT GetAddressSpace(ComPtr<COPCAddressSpace>& space) override;

  // The address space of the current configuration; null before one was applied.
  ComPtr<COPCAddressSpace> AddressSpace() const;
  // What background polling has built, for supervision and tests: the internal server (null while
  // background polling does not run), the names of the background groups, and whether the start
  // task is scheduled.
  ComPtr<IOPCServer> InternalServer() const;
  std::vector<std::string> BackgroundGroupNames() const;
  bool BackgroundStartPending() const;
  DWORD ServerCount() const;

 protected:
  ~COPCDAComponent() override;
  void* GetInterface(REFIID iid) override;

 private:
  static void BackgroundStartCallback(void* context);
  // The scheduled start: scan, internal server, its groups. On failure nothing of it is kept.
  HRESULT BackgroundStart();
  HRESULT BackgroundScan(BranchHandle branch);
  HRESULT ScanLeaf(LeafHandle leaf);
  // Takes the background state out under the lock, for release outside it.
  ComPtr<IOPCServer> ClearBackgroundLocked();

  // Guarded by lock_ (the base's critical section).
  ComPtr<COPCAddressSpace> space_;         // built from the configuration
  ComPtr<COPCAddressSpace> addressSpace_;  // taken at Start
  BranchHandle rootPosition_ = 0;
  std::set<COPCServer*> servers_;
  std::map<std::string, ComPtr<COPCGroupTemplate>> publicGroups_;
  DWORD minUpdateRate_;
  DWORD defaultUpdateRate_;
  bool backgroundPoll_ = false;
  DWORD backgroundPollRate_ = 500;
  DWORD backgroundPollDelay_ = 1000;
  std::map<std::string, ComPtr<COPCGroupTemplate>> backgroundGroups_;
  ComPtr<IOPCServer> internalServer_;
  DWORD backgroundTask_ = 0;
};

// Makes the application create a COPCDAComponent for kind 1; call once before the first client.
void RegisterDAComponent();
