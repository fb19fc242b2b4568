// COPCBranchPos: a branch handle record, the route to a branch and a position among its siblings.
#pragma once
#include <string>
#include <string_view>

#include "platform/com/Unknown.h"
#include "server/config/COPCMemoryBranch.h"
#include "server/engine/ObjectCounters.h"

class COPCLeafPos;

// A position designates a branch together with the way it was reached: the position of the branch
// it was found from (via; null for the root) and the branch whose child map holds it (container:
// the parent itself, or a template root folder the parent attaches). The same template folder
// reached below two devices therefore gives two positions with two item IDs. A position is also
// the iterator over its siblings: NextSibling walks on from it in the order its parent enumerates.
// Positions never change once made; every step takes the tree lock for that step only.
class COPCBranchPos : public CUnknown, private CCountedObject<COPCBranchPos> {
 public:
  static constexpr const char* kObjectCounterName = "COPCBranchPos";

  COPCBranchPos(ComPtr<COPCBranchPos> via, ComPtr<COPCMemoryBranch> container, ComPtr<COPCMemoryBranch> node);
  ~COPCBranchPos() override;

  static ComPtr<COPCBranchPos> ForRoot(COPCMemoryBranch* root);

  const ComPtr<COPCBranchPos>& Via() const { return via_; }
  COPCMemoryBranch* Node() const { return node_.Get(); }
  COPCMemoryBranch* Container() const { return container_.Get(); }

  // Child look-up through the branch (and its templates); E_FAIL when there is no visible child.
  HRESULT FindChildBranch(std::string_view name, ComPtr<COPCBranchPos>& child);
  HRESULT FindChildLeaf(std::string_view name, ComPtr<COPCLeafPos>& child);
  // Walks: S_OK with the position, S_FALSE and null when there is none.
  HRESULT FirstChildBranch(ComPtr<COPCBranchPos>& child);
  HRESULT NextSibling(ComPtr<COPCBranchPos>& sibling);
  HRESULT FirstLeaf(ComPtr<COPCLeafPos>& leaf);

  // The item ID relative to base (the root when base is null or not on the route).
  HRESULT BuildItemID(const COPCBranchPos* base, std::string& itemId) const;
  DWORD GetFlags() const { return node_->GetFlags(); }
  // Same branch reached the same way.
  bool SameRoute(const COPCBranchPos* other) const;

 private:
  const ComPtr<COPCBranchPos> via_;
  const ComPtr<COPCMemoryBranch> container_;
  const ComPtr<COPCMemoryBranch> node_;
};

// The visible child of `after`'s kind that follows it in parent's enumeration order: the rest of the
// container's own map, then each following template in turn. Used by both position classes.
template <class Node>
ComPtr<Node> NextInEnumeration(COPCMemoryBranch* parent, ComPtr<COPCMemoryBranch>& container,
                               const Node* after);
