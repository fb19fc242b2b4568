// COPCMemoryBranch: child look-up, ordered walks, template links, aggregated flags, retirement.
#include "server/config/COPCMemoryBranch.h"

#include <new>
#include <unordered_set>
#include <vector>

#include "platform/com/TaskAllocator.h"
#include "server/config/AddressSpaceLock.h"
#include "server/config/COPCMemoryLeaf.h"
#include "server/engine/Locks.h"

namespace {

// The first entry of map after `after` that is not hidden. `after` is found by identity among the
// entries of its name; when it is no longer there the walk continues after its name.
template <class Map, class Node>
ComPtr<Node> NextVisible(Map& map, const Node* after) {
  auto it = map.begin();
  if (after != nullptr) {
    auto [first, last] = map.equal_range(after->NameLocked());
    // Assumes the node is gone until the loop finds it. With x1 and x2 under one name followed by
    // y, after x1 comes x2; if x1 was removed, the walk goes on at y.
    it = last;
    for (auto candidate = first; candidate != last; ++candidate) {
      if (candidate->second.Get() == after) {
        it = std::next(candidate);
        break;
      }
    }
  }
  for (; it != map.end(); ++it) {
    if (!it->second->HiddenLocked()) return it->second;
  }
  return nullptr;
}

template <class Map, class Node>
ComPtr<Node> FirstVisibleNamed(Map& map, std::string_view name) {
  // Looking up a string_view without building a std::string relies on the map's comparator being
  // transparent.
  auto [first, last] = map.equal_range(name);
  for (auto it = first; it != last; ++it) {
    if (!it->second->HiddenLocked()) return it->second;
  }
  return nullptr;
}

template <class Map, class Node>
bool EraseChild(Map& map, Node* child) {
  // Several children may share a name, so the name only narrows the range and the pointer decides.
  // This needs each child to be filed under its current name, which RefileChild maintains.
  auto [first, last] = map.equal_range(child->NameLocked());
  for (auto it = first; it != last; ++it) {
    if (it->second.Get() == child) {
      map.erase(it);
      return true;
    }
  }
  return false;
}

// `refused` runs under the tree lock and may throw std::bad_alloc.
template <class Map, class Node, class Refused>
HRESULT AdoptChild(COPCMemoryBranch* parent, Map& map, Node* child, Refused refused) {
  if (child == nullptr) return E_INVALIDARG;
  CWriteLock lock(AddressSpaceTreeLock());
  // Checked under the write lock, so two callers can't both adopt the same child.
  if (child->ParentLocked() != nullptr) return E_INVALIDARG;
  try {
    if (refused()) return E_INVALIDARG;
    // A new entry goes behind existing ones of equal name. This is the last step that can throw,
    // so a failure leaves the child's parent and owner as they were.
    map.emplace(child->NameLocked(), child);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  child->SetParent(parent);
  if (child->OwnerLocked() == nullptr) child->SetOwner(parent->OwnerLocked());
  // The new generation makes every branch recompute its cached flags on the next request.
  BumpAddressSpaceGeneration();
  return S_OK;
}

template <class Map, class Node>
HRESULT DisownChild(Map& map, Node* child) {
  if (child == nullptr) return E_INVALIDARG;
  CWriteLock lock(AddressSpaceTreeLock());
  ComPtr<Node> keep(child);  // the map may hold the last reference
  if (!EraseChild(map, child)) return E_INVALIDARG;
  // Only the parent link is cut; the owner stays set.
  child->SetParent(nullptr);
  BumpAddressSpaceGeneration();
  return S_OK;
}

}  // namespace

// The name rule is read once and kept for the branch's life, because changing a map's ordering
// after filling it would break look-ups. caseSensitive_ has to stay declared before the maps,
// whose comparators are built from it.
COPCMemoryBranch::COPCMemoryBranch(std::string name)
    : COPCMemoryNode(std::move(name)),
      caseSensitive_(AddressSpaceNamesCaseSensitive()),
      branches_(CNodeNameLess{caseSensitive_}),
      leaves_(CNodeNameLess{caseSensitive_}) {}

COPCMemoryBranch::~COPCMemoryBranch() {
  // Children that outlive this branch (held by a handle or a tag) must not point back at it.
  CWriteLock lock(AddressSpaceTreeLock());
  for (auto& [name, child] : branches_) {
    if (child->ParentLocked() == this) child->SetParent(nullptr);
  }
  for (auto& [name, child] : leaves_) {
    if (child->ParentLocked() == this) child->SetParent(nullptr);
  }
}

void* COPCMemoryBranch::GetInterface(REFIID iid) {
  if (iid == IID_COPCMemoryBranch) return static_cast<COPCMemoryBranch*>(this);
  return COPCMemoryNode::GetInterface(iid);
}

// Follows the chain of templates from this branch, so an own child hides a template's child of the
// same name. On E_FAIL, child and container are not touched.
HRESULT COPCMemoryBranch::FindChildBranch(std::string_view name, ComPtr<COPCMemoryBranch>& child,
                                          ComPtr<COPCMemoryBranch>* container) {
  CReadLock lock(AddressSpaceTreeLock());
  for (COPCMemoryBranch* holder = this; holder != nullptr; holder = holder->template_.Get()) {
    // A hidden template ends the search, and templates further along the chain are not consulted
    // either. This branch's own hidden state is not tested.
    if (holder != this && holder->HiddenLocked()) break;
    if (ComPtr<COPCMemoryBranch> found =
            FirstVisibleNamed<BranchMap, COPCMemoryBranch>(holder->branches_, name)) {
      child = std::move(found);
      if (container != nullptr) *container = holder;
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT COPCMemoryBranch::FindChildLeaf(std::string_view name, ComPtr<COPCMemoryLeaf>& child,
                                        ComPtr<COPCMemoryBranch>* container) {
  CReadLock lock(AddressSpaceTreeLock());
  for (COPCMemoryBranch* holder = this; holder != nullptr; holder = holder->template_.Get()) {
    if (holder != this && holder->HiddenLocked()) break;
    if (ComPtr<COPCMemoryLeaf> found = FirstVisibleNamed<LeafMap, COPCMemoryLeaf>(holder->leaves_, name)) {
      child = std::move(found);
      if (container != nullptr) *container = holder;
      return S_OK;
    }
  }
  return E_FAIL;
}

// Covers this branch's own map only; a caller that wants the template's children must walk the
// template as well. The lock is held for one step, so the tree may change between calls.
ComPtr<COPCMemoryBranch> COPCMemoryBranch::NextOwnBranch(const COPCMemoryBranch* after) {
  CReadLock lock(AddressSpaceTreeLock());
  return NextVisible<BranchMap, COPCMemoryBranch>(branches_, after);
}

ComPtr<COPCMemoryLeaf> COPCMemoryBranch::NextOwnLeaf(const COPCMemoryLeaf* after) {
  CReadLock lock(AddressSpaceTreeLock());
  return NextVisible<LeafMap, COPCMemoryLeaf>(leaves_, after);
}

// Callers hold the tree lock and handle std::bad_alloc. If A has child B and B uses template T,
// then Reaches(A, T) is true, so adding A below T is refused. A branch also reaches itself.
bool COPCMemoryBranch::Reaches(COPCMemoryBranch* from, const COPCMemoryBranch* target) {
  std::vector<COPCMemoryBranch*> pending{from};
  std::unordered_set<const COPCMemoryBranch*> seen;
  while (!pending.empty()) {
    COPCMemoryBranch* branch = pending.back();
    pending.pop_back();
    if (branch == target) return true;
    // Several branches can share a template, so without this test its subtree would be walked once
    // for each of them.
    if (!seen.insert(branch).second) continue;
    for (auto& [name, child] : branch->branches_) pending.push_back(child.Get());
    if (branch->template_) pending.push_back(branch->template_.Get());
  }
  return false;
}

HRESULT COPCMemoryBranch::AddChildBranch(COPCMemoryBranch* child) {
  // A branch may not become its own descendant, also through a template.
  return AdoptChild(this, branches_, child, [this, child] { return Reaches(child, this); });
}

HRESULT COPCMemoryBranch::AddChildLeaf(COPCMemoryLeaf* child) {
  // A leaf has no children and therefore can't close a cycle.
  return AdoptChild(this, leaves_, child, [] { return false; });
}

HRESULT COPCMemoryBranch::RemoveChildBranch(COPCMemoryBranch* child) { return DisownChild(branches_, child); }

HRESULT COPCMemoryBranch::RemoveChildLeaf(COPCMemoryLeaf* child) { return DisownChild(leaves_, child); }

HRESULT COPCMemoryBranch::RemoveAllChildren() {
  CWriteLock lock(AddressSpaceTreeLock());
  BranchMap branches(std::move(branches_));
  LeafMap leaves(std::move(leaves_));
  // A moved-from map has an unspecified content, so both members get fresh maps with the same name
  // rule.
  branches_ = BranchMap(CNodeNameLess{caseSensitive_});
  leaves_ = LeafMap(CNodeNameLess{caseSensitive_});
  for (auto& [name, child] : branches) child->SetParent(nullptr);
  for (auto& [name, child] : leaves) child->SetParent(nullptr);
  BumpAddressSpaceGeneration();
  return S_OK;  // the children go with the local maps, still under the lock
}

HRESULT COPCMemoryBranch::MoveChildrenTo(COPCMemoryBranch* target) {
  if (target == nullptr) return E_INVALIDARG;
  // Without this exit the loops below would insert into the maps they iterate over, and the final
  // clear would drop all children.
  if (target == this) return S_OK;
  CWriteLock lock(AddressSpaceTreeLock());
  try {
    // All branches are tested before anything moves, so a refused call changes nothing. Leaves
    // need no test.
    for (auto& [name, child] : branches_) {
      if (Reaches(child.Get(), target)) return E_INVALIDARG;
    }
    // The target files the entries by its own name rule, behind children of equal name that it
    // already has.
    for (auto& [name, child] : branches_) target->branches_.emplace(name, child);
    for (auto& [name, child] : leaves_) target->leaves_.emplace(name, child);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  for (auto& [name, child] : branches_) child->SetParent(target);
  for (auto& [name, child] : leaves_) child->SetParent(target);
  // Drops this branch's references only; the target's maps now keep the children alive.
  branches_.clear();
  leaves_.clear();
  BumpAddressSpaceGeneration();
  return S_OK;
}

HRESULT COPCMemoryBranch::GetChildCounts(std::size_t& branches, std::size_t& leaves) {
  CReadLock lock(AddressSpaceTreeLock());
  // Counts the own maps as they are: hidden children are included, the template's are not.
  branches = branches_.size();
  leaves = leaves_.size();
  return S_OK;
}

// Expects the tree write lock to be held and the child to carry its new name already, while its
// entry is still filed under oldName.
void COPCMemoryBranch::RefileChild(COPCMemoryNode* child, const std::string& oldName) {
  auto refile = [&](auto& map) {
    auto [first, last] = map.equal_range(oldName);
    for (auto it = first; it != last; ++it) {
      if (it->second.Get() == child) {
        // Keys inside a map are const, so the entry is taken out, renamed and put back. The same
        // map node is reused, and the child lands behind others of its new name.
        auto node = map.extract(it);
        node.key() = child->NameLocked();
        map.insert(std::move(node));
        return;
      }
    }
  };
  if (child->IsBranch()) {
    refile(branches_);
  } else {
    refile(leaves_);
  }
}

HRESULT COPCMemoryBranch::GetSeparator(std::string& separator) {
  separator = std::string(kAddressSpaceSeparator);
  return S_OK;
}

DWORD COPCMemoryBranch::GetFlags() {
  CReadLock lock(AddressSpaceTreeLock());
  if (HiddenLocked()) return kNodeFlagHidden | kNodeFlagNotUsable;
  const std::uint64_t generation = AddressSpaceGeneration();
  // cachedFlags_ starts at 0 without the valid bit, which forces the first computation. After that
  // any change to the tree that bumps the generation makes the cached value stale.
  if ((cachedFlags_ & kNodeFlagValid) == 0 || cachedGeneration_ != generation) {
    cachedFlags_ = ComputeFlagsLocked();
    cachedGeneration_ = generation;
  }
  return cachedFlags_;
}

DWORD COPCMemoryBranch::ComputeFlagsLocked() {
  DWORD flags = kNodeFlagValid;
  // Bits are only ever added, so once all aggregated bits are set, further children can't change
  // the result and the loops stop.
  auto complete = [&]() { return (flags & kNodeFlagAggregated) == kNodeFlagAggregated; };
  for (auto& [name, leaf] : leaves_) {
    if (complete()) break;
    flags |= leaf->GetFlags() & kNodeFlagAggregated;
  }
  for (auto& [name, branch] : branches_) {
    if (complete()) break;
    // Each child branch answers from its own cache when that is current, so an unchanged tree is
    // not walked again. It also takes the tree read lock again, which therefore has to nest.
    flags |= branch->GetFlags() & kNodeFlagAggregated;
  }
  if (template_ && !complete()) flags |= template_->GetFlags() & kNodeFlagAggregated;
  return flags;
}

HRESULT COPCMemoryBranch::SetTemplate(COPCMemoryBranch* templateRoot) {
  CWriteLock lock(AddressSpaceTreeLock());
  try {
    // Reaches also returns true when both are the same branch, so a branch can't become its own
    // template.
    if (templateRoot != nullptr && Reaches(templateRoot, this)) return E_INVALIDARG;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  template_ = templateRoot;
  BumpAddressSpaceGeneration();
  return S_OK;
}

HRESULT COPCMemoryBranch::GetTemplate(ComPtr<COPCMemoryBranch>& templateRoot) {
  CReadLock lock(AddressSpaceTreeLock());
  templateRoot = template_;
  return template_ ? S_OK : S_FALSE;
}

// With recursive set and self clear, the contents are retired and this branch stays. Retired
// children remain in the maps, and the attached template is not touched.
HRESULT COPCMemoryBranch::RetireNode(bool recursive, bool self) {
  CWriteLock lock(AddressSpaceTreeLock());
  if (recursive) {
    for (auto& [name, child] : branches_) {
      // A hidden child is skipped together with everything below it. The call takes the tree write
      // lock again, so that lock must allow nesting on one thread.
      if (!child->HiddenLocked()) child->RetireNode(true, true);
    }
    for (auto& [name, child] : leaves_) {
      if (!child->HiddenLocked()) child->RetireNode(false, true);
    }
  }
  if (self) MarkRetired();
  BumpAddressSpaceGeneration();
  return S_OK;
}
