// COPCLeafPos: routes to leaves, sibling walks and route item IDs.
#include "server/config/COPCLeafPos.h"

#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/config/AddressSpaceLock.h"
#include "server/config/AddressSpaceNames.h"
#include "server/engine/Locks.h"

// Represents one leaf together with the route that led to it, so that a walk can resume from it
// and its item ID can follow that route. The members are const: stepping to a sibling creates a
// new record with the same via_, and holders of the old one are not affected.
COPCLeafPos::COPCLeafPos(ComPtr<COPCBranchPos> via, ComPtr<COPCMemoryBranch> container,
                         ComPtr<COPCMemoryLeaf> node)
    : via_(std::move(via)), container_(std::move(container)), node_(std::move(node)) {}

COPCLeafPos::~COPCLeafPos() = default;

HRESULT COPCLeafPos::NextSibling(ComPtr<COPCLeafPos>& sibling) {
  sibling = nullptr;
  // container_ is const, so the step works on a local copy, which then goes into the new record.
  ComPtr<COPCMemoryBranch> container = container_;
  ComPtr<COPCMemoryLeaf> next = NextInEnumeration<COPCMemoryLeaf>(via_->Node(), container, node_.Get());
  if (!next) return S_FALSE;
  try {
    sibling = MakeCom<COPCLeafPos>(via_, std::move(container), std::move(next));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCLeafPos::BuildItemID(const COPCBranchPos* base, std::string& itemId) const {
  // Directly below the root or below base the leaf's name is its whole item ID.
  const bool nameOnly = !via_->Via() || (base != nullptr && via_->SameRoute(base));
  std::string parentId;
  if (!nameOnly) {
    HRESULT hr = via_->BuildItemID(base, parentId);
    if (FAILED(hr)) return hr;
  }
  // The lock keeps the name stable while it is read.
  CReadLock lock(AddressSpaceTreeLock());
  try {
    std::string result = std::move(parentId);
    if (!nameOnly) result += kAddressSpaceSeparator;
    result += kAddressSpaceChildPrefix;
    result += node_->NameLocked();
    result += kAddressSpaceChildSuffix;
    // Assigned only once complete, so itemId is unchanged on failure. A leaf B below parent ID A
    // becomes A, the separator, then B between the child prefix and suffix.
    itemId = std::move(result);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}
