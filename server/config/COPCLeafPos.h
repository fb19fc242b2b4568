// COPCLeafPos: a leaf handle record, the route to a leaf and a position among its sibling leaves.
#pragma once
#include <string>

#include "platform/com/Unknown.h"
#include "server/config/COPCBranchPos.h"
#include "server/config/COPCMemoryLeaf.h"
#include "server/engine/ObjectCounters.h"

class COPCLeafPos : public CUnknown, private CCountedObject<COPCLeafPos> {
 public:
  static constexpr const char* kObjectCounterName = "COPCLeafPos";

  COPCLeafPos(ComPtr<COPCBranchPos> via, ComPtr<COPCMemoryBranch> container, ComPtr<COPCMemoryLeaf> node);
  ~COPCLeafPos() override;

  const ComPtr<COPCBranchPos>& Via() const { return via_; }
  COPCMemoryLeaf* Node() const { return node_.Get(); }
  COPCMemoryBranch* Container() const { return container_.Get(); }

  // S_OK with the next visible sibling leaf, S_FALSE and null at the end.
  HRESULT NextSibling(ComPtr<COPCLeafPos>& sibling);
  // The item ID relative to base (the root when base is null or not on the route).
  HRESULT BuildItemID(const COPCBranchPos* base, std::string& itemId) const;
  DWORD GetFlags() const { return node_->GetFlags(); }

 private:
  const ComPtr<COPCBranchPos> via_;
  const ComPtr<COPCMemoryBranch> container_;
  const ComPtr<COPCMemoryLeaf> node_;
};
