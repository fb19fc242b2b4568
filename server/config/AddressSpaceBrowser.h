// CAddressSpaceBrowser: the DA server object's browse position and its IOPCBrowseServerAddressSpace.
#pragma once
#include <string>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/config/AddressSpaceCallbacks.h"
#include "server/config/COPCAddressSpace.h"

// One per DA server object, which forwards its browse methods here. The position is a stack of
// branch positions whose bottom is the root; its top is the current position. Positions are
// counted, so a position the stack leaves stays valid for every enumerator still using it and is
// freed with the last of them.
class CAddressSpaceBrowser : public CUnknown, public virtual IOPCBrowseServerAddressSpace {
 public:
  static constexpr DWORD kCounterQueryOrganization = 0x39;
  static constexpr DWORD kCounterChangeBrowsePosition = 0x3A;
  static constexpr DWORD kCounterBrowseOPCItemIDs = 0x3B;
  static constexpr DWORD kCounterGetItemID = 0x3C;
  static constexpr DWORD kCounterBrowseAccessPaths = 0x3D;

  // Takes the organization and the root position from the service (the attach to the application).
  explicit CAddressSpaceBrowser(COPCAddressSpace* space);
  ~CAddressSpaceBrowser() override;

  void SetCallCounter(AddressSpaceCallCounter counter);
  void SetMessageSink(AddressSpaceMessageSink sink);
  // "ShowPropertyNodes": flat browsing lists each leaf's property nodes after it.
  void SetShowPropertyNodes(bool show);

  // The current position, counted.
  ComPtr<COPCBranchPos> CurrentPosition();

  HRESULT QueryOrganization(OPCNAMESPACETYPE* nameSpaceType) override;
  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, const std::string* name) override;
  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE browseFilterType, const std::string* filterCriteria,
                           VARTYPE dataTypeFilter, DWORD accessRightsFilter,
                           IEnumString** enumerator) override;
  HRESULT GetItemID(const std::string* itemDataId, std::string* itemId) override;
  HRESULT BrowseAccessPaths(const std::string* itemId, IEnumString** enumerator) override;

 protected:
  void* GetInterface(REFIID iid) override;

 private:
  void Count(DWORD counterId);
  void MoveToRootLocked();

  CCriticalSection generalLock_;   // the organization
  CCriticalSection positionLock_;  // the position stack
  ComPtr<COPCAddressSpace> space_;
  OPCNAMESPACETYPE organization_ = OPC_NS_HIERARCHIAL;
  std::vector<ComPtr<COPCBranchPos>> positions_;
  AddressSpaceCallCounter counter_;
  AddressSpaceMessageSink messages_;
  bool showPropertyNodes_ = false;
};
