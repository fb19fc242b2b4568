// COPCBranchPos: routes to branches, child look-up and sibling walks, route item IDs.
#include "server/config/COPCBranchPos.h"

#include <new>
#include <vector>

#include "platform/com/TaskAllocator.h"
#include "server/config/AddressSpaceLock.h"
#include "server/config/AddressSpaceNames.h"
#include "server/config/COPCLeafPos.h"
#include "server/engine/Locks.h"

namespace {

// Steps through the address-space tree by making a new position for each hit, linked through via_
// to the one it came from. Walks run on NextInEnumeration, which searches the parent's own
// children and then its chain of templates, and reports the container that held the hit;
// NextSibling needs that container to resume. Look-ups by name leave the search to the node and
// wrap its result. Following via_ back towards the root then serves both route comparison and item
// IDs.
template <class Node>
ComPtr<Node> NextOwn(COPCMemoryBranch* branch, const Node* after);

template <>
ComPtr<COPCMemoryBranch> NextOwn(COPCMemoryBranch* branch, const COPCMemoryBranch* after) {
  return branch->NextOwnBranch(after);
}

template <>
ComPtr<COPCMemoryLeaf> NextOwn(COPCMemoryBranch* branch, const COPCMemoryLeaf* after) {
  return branch->NextOwnLeaf(after);
}

}  // namespace

// container is both input and output: null starts a new walk, and on a hit it holds the branch
// whose map contains the result. Suppose P has children A and B and the template T has X: after B,
// P gives nothing more, so T is searched from its start and X returns with container T. At the end
// container is null again, so passing it back would restart the walk.
template <class Node>
ComPtr<Node> NextInEnumeration(COPCMemoryBranch* parent, ComPtr<COPCMemoryBranch>& container,
                               const Node* after) {
  CReadLock lock(AddressSpaceTreeLock());
  if (!container) {
    container = parent;
    after = nullptr;
  }
  while (container) {
    // A hidden template contributes no children, but the walk still goes on to its own template.
    // The parent is exempt, so a hidden branch can still be enumerated from its own position.
    if (container.Get() == parent || !container->HiddenLocked()) {
      if (ComPtr<Node> next = NextOwn<Node>(container.Get(), after)) return next;
    }
    container = container->TemplateLocked();
    // after belongs to the map just left and marks no place in the next one, which is therefore
    // read from its first child.
    after = nullptr;
  }
  return nullptr;
}

// The template body is visible only in this source file, so users of the header's declaration link
// against these two instantiations.
template ComPtr<COPCMemoryBranch> NextInEnumeration(COPCMemoryBranch*, ComPtr<COPCMemoryBranch>&,
                                                    const COPCMemoryBranch*);
template ComPtr<COPCMemoryLeaf> NextInEnumeration(COPCMemoryBranch*, ComPtr<COPCMemoryBranch>&,
                                                  const COPCMemoryLeaf*);

COPCBranchPos::COPCBranchPos(ComPtr<COPCBranchPos> via, ComPtr<COPCMemoryBranch> container,
                             ComPtr<COPCMemoryBranch> node)
    : via_(std::move(via)), container_(std::move(container)), node_(std::move(node)) {}

COPCBranchPos::~COPCBranchPos() = default;

// The null via_ is what marks the root later: NextSibling stops on it and BuildItemID leaves its
// name out.
ComPtr<COPCBranchPos> COPCBranchPos::ForRoot(COPCMemoryBranch* root) {
  return MakeCom<COPCBranchPos>(nullptr, nullptr, root);
}

HRESULT COPCBranchPos::FindChildBranch(std::string_view name, ComPtr<COPCBranchPos>& child) {
  ComPtr<COPCMemoryBranch> found;
  ComPtr<COPCMemoryBranch> container;
  HRESULT hr = node_->FindChildBranch(name, found, &container);
  if (FAILED(hr)) return hr;
  try {
    // Passing this gives the child a counted reference to its parent position, so the whole route
    // lives as long as the child does.
    child = MakeCom<COPCBranchPos>(this, std::move(container), std::move(found));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCBranchPos::FindChildLeaf(std::string_view name, ComPtr<COPCLeafPos>& child) {
  ComPtr<COPCMemoryLeaf> found;
  ComPtr<COPCMemoryBranch> container;
  HRESULT hr = node_->FindChildLeaf(name, found, &container);
  if (FAILED(hr)) return hr;
  try {
    child = MakeCom<COPCLeafPos>(this, std::move(container), std::move(found));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCBranchPos::FirstChildBranch(ComPtr<COPCBranchPos>& child) {
  ComPtr<COPCMemoryBranch> container;
  ComPtr<COPCMemoryBranch> first = NextInEnumeration<COPCMemoryBranch>(node_.Get(), container, nullptr);
  child = nullptr;
  if (!first) return S_FALSE;
  try {
    child = MakeCom<COPCBranchPos>(this, std::move(container), std::move(first));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCBranchPos::NextSibling(ComPtr<COPCBranchPos>& sibling) {
  sibling = nullptr;
  if (!via_) return S_FALSE;  // the root has no siblings
  // The search moves its container along the template chain, so it works on a copy and this
  // position stays as it was.
  ComPtr<COPCMemoryBranch> container = container_;
  ComPtr<COPCMemoryBranch> next = NextInEnumeration<COPCMemoryBranch>(via_->Node(), container, node_.Get());
  if (!next) return S_FALSE;
  try {
    // A sibling hangs from the same via_, not from this position, so the route does not grow while
    // walking sideways.
    sibling = MakeCom<COPCBranchPos>(via_, std::move(container), std::move(next));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCBranchPos::FirstLeaf(ComPtr<COPCLeafPos>& leaf) {
  ComPtr<COPCMemoryBranch> container;
  ComPtr<COPCMemoryLeaf> first = NextInEnumeration<COPCMemoryLeaf>(node_.Get(), container, nullptr);
  leaf = nullptr;
  if (!first) return S_FALSE;
  try {
    leaf = MakeCom<COPCLeafPos>(this, std::move(container), std::move(first));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// Compares nodes pairwise from the end of both routes backwards. Meeting the same position object
// settles it early, as the rest of the route is then shared. Routes of unequal length leave one
// pointer non-null and compare as different, and so does a null other.
bool COPCBranchPos::SameRoute(const COPCBranchPos* other) const {
  const COPCBranchPos* a = this;
  const COPCBranchPos* b = other;
  while (a != nullptr && b != nullptr) {
    if (a == b) return true;
    if (a->node_.Get() != b->node_.Get()) return false;
    a = a->via_.Get();
    b = b->via_.Get();
  }
  return a == b;
}

HRESULT COPCBranchPos::BuildItemID(const COPCBranchPos* base, std::string& itemId) const {
  CReadLock lock(AddressSpaceTreeLock());
  try {
    std::vector<const std::string*> names;
    for (const COPCBranchPos* pos = this; pos != nullptr && pos->via_; pos = pos->via_.Get()) {
      // base may be a separate object for the same place, hence the route comparison instead of a
      // pointer test. When base matches this position itself, the ID is empty.
      if (base != nullptr && pos->SameRoute(base)) break;
      names.push_back(&pos->node_->NameLocked());
    }
    std::string result;
    // Names were gathered from the branch upwards, so they are written in reverse; the separator
    // goes only between two names.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (it != names.rbegin()) result += kAddressSpaceSeparator;
      result += kAddressSpaceChildPrefix;
      result += **it;
      result += kAddressSpaceChildSuffix;
    }
    itemId = std::move(result);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}
