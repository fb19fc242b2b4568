// COPCAddressSpace: handle tables, path resolution, item IDs, named collections and templates.
#include "server/config/COPCAddressSpace.h"

#include <cstring>
#include <new>
#include <unordered_set>

#include "platform/com/TaskAllocator.h"
#include "server/config/AddressSpaceLock.h"
#include "server/config/AddressSpaceNames.h"
#include "server/engine/Locks.h"

namespace {

// Copies the counted pointer while the lock is held, so the position stays alive for the caller
// even if another thread releases the handle right afterwards. An unknown handle leaves the output
// as it was.
template <class Position>
HRESULT LookUpHandle(CCriticalSection& lock, std::unordered_map<DWORD, ComPtr<Position>>& table, DWORD handle,
                     ComPtr<Position>& position) {
  CCriticalSectionLock held(lock);
  auto it = table.find(handle);
  if (it == table.end()) return E_INVALIDARG;
  position = it->second;
  return S_OK;
}

template <class Position>
HRESULT DropHandle(CCriticalSection& lock, std::unordered_map<DWORD, ComPtr<Position>>& table, DWORD handle) {
  // Locals are destroyed in reverse order, so this must be declared before the lock guard.
  // Swapping the two lines would let the last reference to a position go while the handle table is
  // locked.
  ComPtr<Position> released;  // dropped after the handle lock is left
  CCriticalSectionLock held(lock);
  auto it = table.find(handle);
  if (it == table.end()) return E_INVALIDARG;
  released = std::move(it->second);
  table.erase(it);
  return S_OK;
}

// Branch and leaf handles share one number type, so the position type picks the table.
HRESULT PositionOf(COPCAddressSpace& space, DWORD handle, ComPtr<COPCBranchPos>& position) {
  // Templates call PositionOf and HandleOf with the position type they need. A leaf handle given
  // where a branch is expected is simply not found and gives E_INVALIDARG, as no number is in both
  // tables at once.
  return space.BranchPosition(handle, position);
}
HRESULT PositionOf(COPCAddressSpace& space, DWORD handle, ComPtr<COPCLeafPos>& position) {
  return space.LeafPosition(handle, position);
}
HRESULT HandleOf(COPCAddressSpace& space, COPCBranchPos* position, DWORD* handle) {
  return space.AddBranchHandle(position, handle);
}
HRESULT HandleOf(COPCAddressSpace& space, COPCLeafPos* position, DWORD* handle) {
  return space.AddLeafHandle(position, handle);
}

// Common frame of the getters that ask one position for one value: check the output, turn the
// handle into a position, then run the query. The handle lock is already left when the query runs;
// the local pointer keeps the position alive.
template <class Position, class Out, class Query>
HRESULT AskPosition(COPCAddressSpace& space, DWORD handle, Out* out, Query query) {
  if (out == nullptr) return E_INVALIDARG;
  ComPtr<Position> position;
  HRESULT hr = PositionOf(space, handle, position);
  if (FAILED(hr)) return hr;
  return query(*position, *out);
}

constexpr auto kFlagsOf = [](auto& position, DWORD& flags) {
  flags = position.GetFlags();
  return S_OK;
};
constexpr auto kNameOf = [](auto& position, std::string& name) { return position.Node()->GetName(name); };

// The step answers S_FALSE at the end of a walk; only S_OK yields a new handle.
template <class From, class To, class Step>
HRESULT StepToHandle(COPCAddressSpace& space, DWORD from, DWORD* handle, Step step) {
  if (handle == nullptr) return E_INVALIDARG;
  *handle = 0;
  ComPtr<From> position;
  HRESULT hr = PositionOf(space, from, position);
  if (FAILED(hr)) return hr;
  ComPtr<To> found;
  hr = step(*position, found);
  // Compared with S_OK because S_FALSE also counts as success. Past the last sibling, for
  // instance, the caller gets S_FALSE and handle 0, and no handle is made from the null position.
  if (hr != S_OK) return hr;
  return HandleOf(space, found.Get(), handle);
}

template <class Position>
HRESULT ItemIDFrom(COPCAddressSpace& space, DWORD base, DWORD handle, std::string* itemId) {
  if (itemId == nullptr) return E_INVALIDARG;
  ComPtr<COPCBranchPos> basePosition;
  // Base 0 means no base and leaves basePosition null. This cannot clash with a real branch, since
  // NextHandleLocked never gives out 0.
  if (base != 0) {
    HRESULT hr = space.BranchPosition(base, basePosition);
    if (FAILED(hr)) return hr;
  }
  ComPtr<Position> position;
  HRESULT hr = PositionOf(space, handle, position);
  if (FAILED(hr)) return hr;
  return position->BuildItemID(basePosition.Get(), *itemId);
}

}  // namespace

// The setting is kept outside the object, so a change applies to every address space in the
// process, not just to this one.
void COPCAddressSpace::SetNamesCaseSensitive(bool caseSensitive) {
  SetAddressSpaceNamesCaseSensitive(caseSensitive);
}

bool COPCAddressSpace::NamesCaseSensitive() { return AddressSpaceNamesCaseSensitive(); }

CCriticalSection& COPCAddressSpace::TreeLock() { return AddressSpaceTreeLock(); }

// The root exists from the start and stays until destruction. Its owner is a plain back pointer to
// this object, which the destructor has to clear.
COPCAddressSpace::COPCAddressSpace() : root_(MakeCom<COPCMemoryBranch>()) {
  root_->SetOwner(this);
  rootPosition_ = COPCBranchPos::ForRoot(root_.Get());
}

COPCAddressSpace::~COPCAddressSpace() {
  // The tree lock is taken first and the handle lock inside it. Code that needs both must keep
  // this order, or two threads could block each other.
  CWriteLock lock(AddressSpaceTreeLock());
  {
    CCriticalSectionLock handles(handleLock_);
    branchHandles_.clear();
    leafHandles_.clear();
  }
  // Nodes can outlive the service (a client may still hold one); they must not reach it.
  ClearOwners(root_.Get());
  // Nodes in the collections, such as template roots, need not hang below the root, so the walk
  // from root_ can miss them. Each is visited here before the collections let go of them.
  for (auto& [name, collection] : collections_) {
    for (auto& [key, node] : collection) {
      if (node->OwnerLocked() == this) node->SetOwner(nullptr);
      ComPtr<COPCMemoryBranch> branch;
      if (SUCCEEDED(QueryInterfaceAs(node.Get(), IID_COPCMemoryBranch, branch))) {
        ClearOwners(branch.Get());
      }
    }
  }
  collections_.clear();
  rootPosition_ = nullptr;
  root_ = nullptr;
}

// Clears the owner of everything reachable from top, through children and templates, using a work
// list instead of recursion. Call it with the tree lock held for writing: the list holds plain
// pointers, which stay valid only while the tree cannot change. Nodes owned by another address
// space keep their owner.
void COPCAddressSpace::ClearOwners(COPCMemoryBranch* top) {
  std::vector<COPCMemoryBranch*> pending{top};
  std::unordered_set<COPCMemoryBranch*> seen;
  while (!pending.empty()) {
    COPCMemoryBranch* branch = pending.back();
    pending.pop_back();
    // A template can be shared: if two branches use the same one, it is put on the list twice and
    // skipped the second time. This also ends the walk should templates lead back to a branch
    // already seen.
    if (!seen.insert(branch).second) continue;
    if (branch->OwnerLocked() == this) branch->SetOwner(nullptr);
    for (ComPtr<COPCMemoryLeaf> leaf = branch->NextOwnLeaf(nullptr); leaf;) {
      if (leaf->OwnerLocked() == this) leaf->SetOwner(nullptr);
      leaf = branch->NextOwnLeaf(leaf.Get());
    }
    for (ComPtr<COPCMemoryBranch> child = branch->NextOwnBranch(nullptr); child;) {
      pending.push_back(child.Get());
      child = branch->NextOwnBranch(child.Get());
    }
    if (branch->TemplateLocked() != nullptr) pending.push_back(branch->TemplateLocked());
  }
}

void* COPCAddressSpace::GetInterface(REFIID iid) {
  if (iid == IID_COPCAddressSpace) return static_cast<COPCAddressSpace*>(this);
  if (iid == IID_IOPCAddressSpaceSite) return static_cast<IOPCAddressSpaceSite*>(this);
  return CUnknown::GetInterface(iid);
}

// ---- handles ----

DWORD COPCAddressSpace::NextHandleLocked() {
  // The caller must hold handleLock_. The counter may wrap round, so 0 is skipped and a number
  // still in use in either table is passed over: with 5 held by a leaf and the counter at 5, the
  // result is 6.
  for (;;) {
    DWORD candidate = nextHandle_++;
    if (candidate == 0) continue;
    if (branchHandles_.count(candidate) == 0 && leafHandles_.count(candidate) == 0) return candidate;
  }
}

// Makes a new handle on each call, even for a position that already has one, so each handle must
// be released separately. The table holds a reference to the position until then. The output is 0
// unless the entry was stored.
template <class Position>
HRESULT COPCAddressSpace::AddHandle(std::unordered_map<DWORD, ComPtr<Position>>& table, Position* position,
                                    DWORD* handle) {
  if (handle == nullptr) return E_INVALIDARG;
  *handle = 0;
  if (position == nullptr) return E_INVALIDARG;
  CCriticalSectionLock lock(handleLock_);
  try {
    DWORD value = NextHandleLocked();
    table.emplace(value, position);
    *handle = value;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCAddressSpace::AddBranchHandle(COPCBranchPos* position, BranchHandle* branch) {
  return AddHandle(branchHandles_, position, branch);
}

HRESULT COPCAddressSpace::AddLeafHandle(COPCLeafPos* position, LeafHandle* leaf) {
  return AddHandle(leafHandles_, position, leaf);
}

HRESULT COPCAddressSpace::BranchPosition(BranchHandle branch, ComPtr<COPCBranchPos>& position) {
  return LookUpHandle(handleLock_, branchHandles_, branch, position);
}

HRESULT COPCAddressSpace::LeafPosition(LeafHandle leaf, ComPtr<COPCLeafPos>& position) {
  return LookUpHandle(handleLock_, leafHandles_, leaf, position);
}

HRESULT COPCAddressSpace::ReleaseBranchHandle(BranchHandle branch) {
  return DropHandle(handleLock_, branchHandles_, branch);
}

HRESULT COPCAddressSpace::ReleaseLeafHandle(LeafHandle leaf) {
  return DropHandle(handleLock_, leafHandles_, leaf);
}

// ---- service operations ----

HRESULT COPCAddressSpace::GetRootHandle(BranchHandle* root) {
  // The root position is shared, but each call adds another handle to it, which the caller
  // releases like any other.
  return AddBranchHandle(rootPosition_.Get(), root);
}

HRESULT COPCAddressSpace::GetOrganization(OPCNAMESPACETYPE* organization) {
  if (organization == nullptr) return E_INVALIDARG;
  *organization = OPC_NS_HIERARCHIAL;
  return S_OK;
}

// The child gets a handle of its own. The parent's handle stays valid and is neither used up nor
// replaced.
HRESULT COPCAddressSpace::FindChildBranch(BranchHandle parent, std::string_view name, BranchHandle* child) {
  return StepToHandle<COPCBranchPos, COPCBranchPos>(
      *this, parent, child,
      [name](auto& position, auto& found) { return position.FindChildBranch(name, found); });
}

HRESULT COPCAddressSpace::FindChildLeaf(BranchHandle parent, std::string_view name, LeafHandle* leaf) {
  return StepToHandle<COPCBranchPos, COPCLeafPos>(*this, parent, leaf, [name](auto& position, auto& found) {
    return position.FindChildLeaf(name, found);
  });
}

HRESULT COPCAddressSpace::ResolvePathPositions(std::string_view itemId,
                                               std::vector<ComPtr<COPCBranchPos>>& path) {
  try {
    // The path begins with the root, so an empty ID gives just the root and an ID of two branch
    // names gives three positions. The result is collected locally and moved out at the end; after
    // a failure the caller's vector is unchanged.
    std::vector<ComPtr<COPCBranchPos>> collected{rootPosition_};
    std::string_view remaining = itemId;
    while (!remaining.empty()) {
      std::string_view first;
      std::string_view rest;
      bool hasSeparator = false;
      SplitItemID(remaining, first, rest, hasSeparator);
      ComPtr<COPCBranchPos> child;
      HRESULT hr = collected.back()->FindChildBranch(first, child);
      if (FAILED(hr)) return hr;
      collected.push_back(std::move(child));
      remaining = rest;
    }
    path = std::move(collected);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

HRESULT COPCAddressSpace::ResolveLeafPathPositions(std::string_view itemId,
                                                   std::vector<ComPtr<COPCBranchPos>>& path,
                                                   ComPtr<COPCLeafPos>& leaf) {
  try {
    std::vector<ComPtr<COPCBranchPos>> collected{rootPosition_};
    std::string_view remaining = itemId;
    while (!remaining.empty()) {
      std::string_view first;
      std::string_view rest;
      bool hasSeparator = false;
      SplitItemID(remaining, first, rest, hasSeparator);
      // Only the last part of an ID can name a leaf, so leaves are looked up only when no
      // separator follows. The leaf is tried first and therefore wins over a branch of the same
      // name.
      if (!hasSeparator) {
        ComPtr<COPCLeafPos> found;
        if (SUCCEEDED(collected.back()->FindChildLeaf(first, found))) {
          path = std::move(collected);
          leaf = std::move(found);
          return S_OK;
        }
      }
      ComPtr<COPCBranchPos> child;
      // Whatever the reason for the failed step, the caller sees an unknown item.
      // ResolvePathPositions instead passes on the branch's own error.
      if (FAILED(collected.back()->FindChildBranch(first, child))) return OPC_E_UNKNOWNITEMID;
      collected.push_back(std::move(child));
      remaining = rest;
    }
    // Reached when every part was a branch, or when the ID was empty: a path without a leaf at its
    // end is not an item.
    return OPC_E_UNKNOWNITEMID;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

// Turns a path into an array of new handles for the caller, who releases each handle and frees the
// array with CoTaskMemFree. The paths passed in start with the root, so the array has at least one
// element.
HRESULT COPCAddressSpace::CopyHandles(const std::vector<ComPtr<COPCBranchPos>>& path, DWORD* count,
                                      BranchHandle** handles) {
  auto* array = static_cast<BranchHandle*>(CoTaskMemAlloc(path.size() * sizeof(BranchHandle)));
  if (array == nullptr) return CountIfOutOfMemory(E_OUTOFMEMORY);
  for (std::size_t i = 0; i < path.size(); ++i) {
    HRESULT hr = AddBranchHandle(path[i].Get(), &array[i]);
    if (FAILED(hr)) {
      // Undoes the handles made so far: if the third one fails (i = 2), those at 0 and 1 are
      // released. The failed slot holds no handle.
      for (std::size_t j = 0; j < i; ++j) ReleaseBranchHandle(array[j]);
      CoTaskMemFree(array);
      return hr;
    }
  }
  *count = static_cast<DWORD>(path.size());
  *handles = array;
  return S_OK;
}

HRESULT COPCAddressSpace::ResolvePath(std::string_view itemId, DWORD* count, BranchHandle** handles) {
  if (count == nullptr || handles == nullptr) return E_INVALIDARG;
  *count = 0;
  *handles = nullptr;
  std::vector<ComPtr<COPCBranchPos>> path;
  HRESULT hr = ResolvePathPositions(itemId, path);
  if (FAILED(hr)) return hr;
  return CopyHandles(path, count, handles);
}

HRESULT COPCAddressSpace::ResolveLeafPath(std::string_view itemId, DWORD* count, BranchHandle** handles,
                                          LeafHandle* leaf) {
  if (count == nullptr || handles == nullptr || leaf == nullptr) return E_INVALIDARG;
  *count = 0;
  *handles = nullptr;
  *leaf = 0;
  std::vector<ComPtr<COPCBranchPos>> path;
  ComPtr<COPCLeafPos> found;
  HRESULT hr = ResolveLeafPathPositions(itemId, path, found);
  if (FAILED(hr)) return hr;
  // The leaf handle is made before the array, so a later failure of CopyHandles leaves just this
  // one handle to take back.
  hr = AddLeafHandle(found.Get(), leaf);
  if (FAILED(hr)) return hr;
  hr = CopyHandles(path, count, handles);
  if (FAILED(hr)) {
    ReleaseLeafHandle(*leaf);
    *leaf = 0;
  }
  return hr;
}

// Starts a walk that GetNextSiblingBranch continues until it answers S_FALSE. Each step returns a
// further handle and leaves the previous one in the table, so the caller releases them as it goes.
// The leaf pair works the same way.
HRESULT COPCAddressSpace::GetFirstChildBranch(BranchHandle parent, BranchHandle* child) {
  return StepToHandle<COPCBranchPos, COPCBranchPos>(
      *this, parent, child, [](auto& position, auto& first) { return position.FirstChildBranch(first); });
}

HRESULT COPCAddressSpace::GetNextSiblingBranch(BranchHandle branch, BranchHandle* next) {
  return StepToHandle<COPCBranchPos, COPCBranchPos>(
      *this, branch, next, [](auto& position, auto& sibling) { return position.NextSibling(sibling); });
}

HRESULT COPCAddressSpace::GetFirstLeaf(BranchHandle parent, LeafHandle* leaf) {
  return StepToHandle<COPCBranchPos, COPCLeafPos>(
      *this, parent, leaf, [](auto& position, auto& first) { return position.FirstLeaf(first); });
}

HRESULT COPCAddressSpace::GetNextLeaf(LeafHandle leaf, LeafHandle* next) {
  return StepToHandle<COPCLeafPos, COPCLeafPos>(
      *this, leaf, next, [](auto& position, auto& sibling) { return position.NextSibling(sibling); });
}

HRESULT COPCAddressSpace::GetBranchFlags(BranchHandle branch, DWORD* flags) {
  return AskPosition<COPCBranchPos>(*this, branch, flags, kFlagsOf);
}

HRESULT COPCAddressSpace::GetLeafFlags(LeafHandle leaf, DWORD* flags) {
  return AskPosition<COPCLeafPos>(*this, leaf, flags, kFlagsOf);
}

HRESULT COPCAddressSpace::GetBranchName(BranchHandle branch, std::string* name) {
  return AskPosition<COPCBranchPos>(*this, branch, name, kNameOf);
}

HRESULT COPCAddressSpace::GetLeafName(LeafHandle leaf, std::string* name) {
  return AskPosition<COPCLeafPos>(*this, leaf, name, kNameOf);
}

HRESULT COPCAddressSpace::GetBranchItemID(BranchHandle base, BranchHandle branch, std::string* itemId) {
  return ItemIDFrom<COPCBranchPos>(*this, base, branch, itemId);
}

HRESULT COPCAddressSpace::GetLeafItemID(BranchHandle base, LeafHandle leaf, std::string* itemId) {
  return ItemIDFrom<COPCLeafPos>(*this, base, leaf, itemId);
}

// The rights come from the node, not from the position, so they are the same whichever path led to
// the leaf. The type and property getters below also ask the node.
HRESULT COPCAddressSpace::GetAccessRights(LeafHandle leaf, DWORD* rights) {
  return AskPosition<COPCLeafPos>(
      *this, leaf, rights, [](auto& position, auto& out) { return position.Node()->GetAccessRights(out); });
}

HRESULT COPCAddressSpace::GetDataType(LeafHandle leaf, DWORD which, VARTYPE* type) {
  return AskPosition<COPCLeafPos>(*this, leaf, type, [which](auto& position, auto& out) {
    return position.Node()->GetDataType(which, out);
  });
}

HRESULT COPCAddressSpace::GetPropertyRights(LeafHandle leaf, DWORD propertyId, DWORD* rights) {
  return AskPosition<COPCLeafPos>(*this, leaf, rights, [propertyId](auto& position, auto& out) {
    return position.Node()->GetPropertyRights(propertyId, out);
  });
}

HRESULT COPCAddressSpace::GetPropertyType(LeafHandle leaf, DWORD propertyId, VARTYPE* type) {
  return AskPosition<COPCLeafPos>(*this, leaf, type, [propertyId](auto& position, auto& out) {
    return position.Node()->GetPropertyType(propertyId, out);
  });
}

HRESULT COPCAddressSpace::ReadProperty(LeafHandle leaf, DWORD propertyId, VARIANT* value) {
  return AskPosition<COPCLeafPos>(*this, leaf, value, [propertyId](auto& position, auto& out) {
    return position.Node()->ReadProperty(propertyId, &out);
  });
}

HRESULT COPCAddressSpace::GetLeafRoute(LeafHandle leaf, std::vector<ComPtr<COPCMemoryBranch>>* branches,
                                       ComPtr<COPCMemoryLeaf>* node) {
  if (branches == nullptr || node == nullptr) return E_INVALIDARG;
  ComPtr<COPCLeafPos> position;
  HRESULT hr = LeafPosition(leaf, position);
  if (FAILED(hr)) return hr;
  try {
    std::vector<ComPtr<COPCMemoryBranch>> route;
    // Climbs from the leaf's branch to the root and leaves the root out, as it is the one position
    // without a Via. For a leaf in B below A below the root this collects B, A, which is then
    // reversed to A, B; a leaf directly below the root gives an empty list.
    for (const COPCBranchPos* pos = position->Via().Get(); pos != nullptr && pos->Via();
         pos = pos->Via().Get()) {
      route.emplace_back(pos->Node());
    }
    branches->assign(route.rbegin(), route.rend());
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  *node = position->Node();
  return S_OK;
}

// Resolves the ID and builds it again from the leaf found, with no base. No handles are made, so
// there is nothing for the caller to release.
HRESULT COPCAddressSpace::NormalizeItemID(std::string_view itemId, std::string* normalized) {
  if (normalized == nullptr) return E_INVALIDARG;
  std::vector<ComPtr<COPCBranchPos>> path;
  ComPtr<COPCLeafPos> leaf;
  HRESULT hr = ResolveLeafPathPositions(itemId, path, leaf);
  if (FAILED(hr)) return hr;
  return leaf->BuildItemID(nullptr, *normalized);
}

HRESULT COPCAddressSpace::MatchName(std::string_view /*name*/, std::string_view /*pattern*/) { return S_OK; }

// ---- site ----

HRESULT COPCAddressSpace::AddToCollection(const std::string& collection, LONG key, COPCMemoryNode* node) {
  if (node == nullptr) return E_INVALIDARG;
  CWriteLock lock(AddressSpaceTreeLock());
  try {
    // A second node with the same key replaces the first. The collection is created on first use
    // and holds a reference to the node, but the node is not put into the tree here and its owner
    // is not set.
    collections_[collection][key] = node;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCAddressSpace::RemoveFromCollection(const std::string& collection, LONG key) {
  CWriteLock lock(AddressSpaceTreeLock());
  auto it = collections_.find(collection);
  if (it == collections_.end()) return E_INVALIDARG;
  // A missing key gets the same answer as a missing collection. A collection that loses its last
  // entry stays as an empty map.
  if (it->second.erase(key) == 0) return E_INVALIDARG;
  return S_OK;
}

HRESULT COPCAddressSpace::FindInCollection(const std::string& collection, LONG key,
                                           ComPtr<COPCMemoryNode>& node) {
  CReadLock lock(AddressSpaceTreeLock());
  auto it = collections_.find(collection);
  if (it == collections_.end()) return E_INVALIDARG;
  auto entry = it->second.find(key);
  if (entry == it->second.end()) return E_INVALIDARG;
  // Copied while the tree lock is held for reading, so the node survives for the caller even if it
  // is removed from the collection afterwards.
  node = entry->second;
  return S_OK;
}

HRESULT COPCAddressSpace::AttachTemplate(COPCMemoryBranch* branch, const std::string& collection, LONG key) {
  if (branch == nullptr) return E_INVALIDARG;
  CWriteLock lock(AddressSpaceTreeLock());
  ComPtr<COPCMemoryNode> node;
  // This takes the tree lock for reading while the thread already holds it for writing, so the
  // lock must allow that nesting. The outer lock keeps the node from being removed between the
  // lookup and SetTemplate.
  HRESULT hr = FindInCollection(collection, key, node);
  if (FAILED(hr)) return hr;
  ComPtr<COPCMemoryBranch> templateRoot;
  if (FAILED(QueryInterfaceAs(node.Get(), IID_COPCMemoryBranch, templateRoot))) return E_INVALIDARG;
  return branch->SetTemplate(templateRoot.Get());
}

// ---- loading ----

HRESULT COPCAddressSpace::EmptyTree() {
  CWriteLock lock(AddressSpaceTreeLock());
  // The collections hold their own references, so they are emptied along with the tree; otherwise
  // their nodes would stay. The root branch itself is kept, which leaves rootPosition_ and the
  // root handles already given out usable.
  collections_.clear();
  return root_->RemoveAllChildren();
}

// Makes a branch owned by this address space but not yet placed in the tree; the caller adds it.
// Lack of memory is counted and reported as null, so the result must be tested before use.
ComPtr<COPCMemoryBranch> COPCAddressSpace::NewBranch(const std::string& name) {
  try {
    ComPtr<COPCMemoryBranch> branch = MakeCom<COPCMemoryBranch>(name);
    branch->SetOwner(this);
    return branch;
  } catch (const std::bad_alloc&) {
    CountOutOfMemory();
    return nullptr;
  }
}

ComPtr<COPCMemoryLeaf> COPCAddressSpace::NewLeaf(const std::string& name) {
  try {
    ComPtr<COPCMemoryLeaf> leaf = MakeCom<COPCMemoryLeaf>(name);
    // The owner is set before the leaf is handed out, so the caller never sees one without it. As
    // with NewBranch, null means that memory ran out.
    leaf->SetOwner(this);
    return leaf;
  } catch (const std::bad_alloc&) {
    CountOutOfMemory();
    return nullptr;
  }
}

HRESULT COPCAddressSpace::CreateTag(LeafHandle /*leaf*/, REFIID /*iid*/, void** tag) {
  // The output is cleared even though the call fails, so a caller does not go on to release a
  // stale pointer. A null tag is accepted.
  if (tag != nullptr) *tag = nullptr;
  return E_NOTIMPL;
}

std::string COPCAddressSpace::DataItemProblem(COPCMemoryLeaf* /*item*/) { return ""; }
