// COPCEnumItemID: the browse enumerator of BrowseOPCItemIDs, producing its strings lazily.
#pragma once
#include <deque>
#include <string>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/config/AddressSpaceCallbacks.h"
#include "server/config/COPCAddressSpace.h"

// The walk runs one element at a time and keeps what it produced: Reset delivers again from the
// first stored string and the walk goes on where it stopped; Clone copies the settings, the stored
// strings and the walk, and starts delivering from the beginning. Each walk step takes the tree lock
// for that step only, so a browse that runs while the tree changes sees each node before or after
// the change. All methods run under the enumerator's own lock.
class COPCEnumItemID : public CUnknown, public virtual IEnumString {
 public:
  static constexpr DWORD kCounterNext = 0x56;
  static constexpr DWORD kCounterSkip = 0x57;
  static constexpr DWORD kCounterReset = 0x58;
  static constexpr DWORD kCounterClone = 0x59;
  static constexpr const char* kAlarmCriteriaPrefix = "$$ALARM:";

  COPCEnumItemID();
  ~COPCEnumItemID() override;

  // Set-up, before the first Next.
  void SetCallCounter(AddressSpaceCallCounter counter);
  void SetMessageSink(AddressSpaceMessageSink sink);
  void SetAddressSpace(COPCAddressSpace* space);
  void SetPosition(COPCBranchPos* position);
  // OPC_BRANCH, OPC_LEAF or OPC_FLAT; anything else gives E_INVALIDARG and the message
  // "COPCEnumItemID::SetBrowseFilterType: invalid BrowseFilterType (%d)".
  HRESULT SetBrowseFilterType(DWORD browseType);
  // Null and empty criteria filter nothing; "$$ALARM:" in front selects alarm-marked elements.
  void SetFilterCriteria(const std::string* criteria);
  void SetDataTypeFilter(VARTYPE dataType);
  void SetAccessRightsFilter(DWORD accessRights);
  // With property nodes shown, a flat browse lists each listed leaf's property nodes after it.
  void SetShowPropertyNodes(bool show);

  // True when the enumeration has no element at all (produces the first one to find out).
  bool IsEmpty();

  HRESULT Next(ULONG celt, std::string* elements, ULONG* fetched) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumString** enumerator) override;

 protected:
  void* GetInterface(REFIID iid) override;

 private:
  struct FlatFrame {
    ComPtr<COPCBranchPos> branch;
    ComPtr<COPCLeafPos> leaf;
    ComPtr<COPCBranchPos> child;
    bool leavesStarted = false;
    bool leavesDone = false;
    bool childrenStarted = false;
  };

  void Count(DWORD counterId);
  // Produces one more string into produced_; false when the walk has run out.
  bool ProduceNext();
  bool ProduceBranch();
  bool ProduceLeaf();
  bool ProduceFlat();
  bool Qualifies(DWORD flags, const std::string& nameOrItemId);
  bool LeafQualifies(COPCLeafPos* leaf, const std::string& nameOrItemId);
  void QueuePropertyNodes(COPCLeafPos* leaf, const std::string& leafItemId);

  CCriticalSection lock_;
  AddressSpaceCallCounter counter_;
  AddressSpaceMessageSink messages_;
  ComPtr<COPCAddressSpace> space_;
  ComPtr<COPCBranchPos> position_;
  DWORD browseType_ = OPC_FLAT;
  std::string criteria_;
  bool alarmCriteria_ = false;
  VARTYPE dataTypeFilter_ = VT_EMPTY;
  DWORD accessRightsFilter_ = 0;
  bool showPropertyNodes_ = false;

  std::vector<std::string> produced_;
  std::size_t next_ = 0;
  bool exhausted_ = false;
  bool started_ = false;
  ComPtr<COPCBranchPos> branchCursor_;
  ComPtr<COPCLeafPos> leafCursor_;
  std::vector<FlatFrame> flatStack_;
  std::deque<std::string> pendingProperties_;
};
