// CAddressSpaceBrowser: QueryOrganization, ChangeBrowsePosition, BrowseOPCItemIDs, GetItemID.
#include "server/config/AddressSpaceBrowser.h"

#include <cstdio>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/config/AddressSpaceNames.h"
#include "server/config/COPCEnumItemID.h"

// Serves a client's browse calls from a stack of branch positions. The constructor puts the
// space's root position on it, ChangeBrowsePosition pushes, pops or replaces entries, and
// BrowseOPCItemIDs and GetItemID start from the top entry. positionLock_ covers the stack and also
// the hooks and the property-node setting, which BrowseOPCItemIDs hands to each new enumerator.
// Without an address space the stack stays empty: moves and GetItemID then fail with E_FAIL, while
// browsing still makes an enumerator, with a null position. Calls are counted before their
// arguments are checked, so rejected calls count too.
CAddressSpaceBrowser::CAddressSpaceBrowser(COPCAddressSpace* space) : space_(space) {
  if (space_) {
    space_->GetOrganization(&organization_);
    positions_.push_back(space_->RootPosition());
  }
}

CAddressSpaceBrowser::~CAddressSpaceBrowser() = default;

void* CAddressSpaceBrowser::GetInterface(REFIID iid) {
  if (iid == IID_IOPCBrowseServerAddressSpace) return static_cast<IOPCBrowseServerAddressSpace*>(this);
  return CUnknown::GetInterface(iid);
}

void CAddressSpaceBrowser::SetCallCounter(AddressSpaceCallCounter counter) {
  CCriticalSectionLock lock(positionLock_);
  counter_ = std::move(counter);
}

void CAddressSpaceBrowser::SetMessageSink(AddressSpaceMessageSink sink) {
  CCriticalSectionLock lock(positionLock_);
  messages_ = std::move(sink);
}

void CAddressSpaceBrowser::SetShowPropertyNodes(bool show) {
  CCriticalSectionLock lock(positionLock_);
  showPropertyNodes_ = show;
}

void CAddressSpaceBrowser::Count(DWORD counterId) {
  // Calling an empty std::function throws, so a browser without a counter skips the call.
  if (counter_) counter_(counterId);
}

// The copy is counted while the lock is held, so a move on another thread cannot free the position
// first. Null when there is no address space.
ComPtr<COPCBranchPos> CAddressSpaceBrowser::CurrentPosition() {
  CCriticalSectionLock lock(positionLock_);
  return positions_.empty() ? nullptr : positions_.back();
}

// Needs no address space: the member's initial OPC_NS_HIERARCHIAL is then reported.
HRESULT CAddressSpaceBrowser::QueryOrganization(OPCNAMESPACETYPE* nameSpaceType) {
  Count(kCounterQueryOrganization);
  if (nameSpaceType == nullptr) return E_INVALIDARG;
  CCriticalSectionLock lock(generalLock_);
  *nameSpaceType = organization_;
  return S_OK;
}

// The caller holds positionLock_. Root, A, B becomes root alone; the size test keeps resize from
// adding a null position to an empty stack.
void CAddressSpaceBrowser::MoveToRootLocked() {
  if (positions_.size() > 1) positions_.resize(1);
}

HRESULT CAddressSpaceBrowser::ChangeBrowsePosition(OPCBROWSEDIRECTION direction, const std::string* name) {
  Count(kCounterChangeBrowsePosition);
  CCriticalSectionLock lock(positionLock_);
  if (positions_.empty()) return E_FAIL;  // no address space
  try {
    switch (direction) {
      case OPC_BROWSE_UP:
        // The root must stay: an empty stack means "no address space" to the other methods.
        if (positions_.size() == 1) return E_FAIL;
        positions_.pop_back();
        return S_OK;
      case OPC_BROWSE_DOWN: {
        if (name == nullptr) return E_INVALIDARG;
        ComPtr<COPCBranchPos> child;
        // The child is found and checked before the push, so a refused move leaves the position
        // where it was.
        if (FAILED(positions_.back()->FindChildBranch(*name, child))) return E_INVALIDARG;
        if ((child->GetFlags() & kNodeFlagNotUsable) != 0) return E_INVALIDARG;
        positions_.push_back(std::move(child));
        return S_OK;
      }
      case OPC_BROWSE_TO: {
        if (name == nullptr) return E_INVALIDARG;
        // An empty name is the request for the root and never reaches the path resolver.
        if (name->empty()) {
          MoveToRootLocked();
          return S_OK;
        }
        // Resolved into a local vector, so that a failure leaves the current stack untouched.
        std::vector<ComPtr<COPCBranchPos>> path;
        HRESULT hr = space_->ResolvePathPositions(*name, path);
        if (hr == E_OUTOFMEMORY) return hr;
        // The order matters: path.back() is evaluated only after the resolver succeeded.
        if (FAILED(hr) || (path.back()->GetFlags() & kNodeFlagNotUsable) != 0) return E_INVALIDARG;
        // The resolved path starts with the service's root position, the same as the stack's.
        positions_ = std::move(path);
        return S_OK;
      }
      default:
        return E_INVALIDARG;
    }
  } catch (const std::bad_alloc&) {
    // Exceptions must not leave an interface method. A push that cannot allocate leaves the stack
    // unchanged.
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

HRESULT CAddressSpaceBrowser::BrowseOPCItemIDs(OPCBROWSETYPE browseFilterType,
                                               const std::string* filterCriteria, VARTYPE dataTypeFilter,
                                               DWORD accessRightsFilter, IEnumString** enumerator) {
  Count(kCounterBrowseOPCItemIDs);
  if (enumerator == nullptr) return E_INVALIDARG;
  *enumerator = nullptr;
  // Held until the enumerator is complete, so position, hooks and settings all belong to the same
  // moment.
  CCriticalSectionLock lock(positionLock_);
  try {
    ComPtr<COPCEnumItemID> items = MakeCom<COPCEnumItemID>();
    items->SetCallCounter(counter_);
    items->SetMessageSink(messages_);
    items->SetAddressSpace(space_.Get());
    items->SetPosition(positions_.empty() ? nullptr : positions_.back().Get());
    HRESULT hr = items->SetBrowseFilterType(browseFilterType);
    // The ComPtr releases the half-prepared enumerator here, and the caller's pointer stays null.
    if (FAILED(hr)) return hr;
    items->SetFilterCriteria(filterCriteria);
    items->SetDataTypeFilter(dataTypeFilter);
    items->SetAccessRightsFilter(accessRightsFilter);
    items->SetShowPropertyNodes(showPropertyNodes_);
    // Asked before Detach, which leaves items null.
    const bool empty = items->IsEmpty();
    *enumerator = static_cast<IEnumString*>(items.Detach());
    // S_FALSE still comes with an enumerator, which the caller has to release as with S_OK.
    return empty ? S_FALSE : S_OK;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

// Tries the name as a child leaf, then as a child branch, then as an item ID of the whole space. A
// leaf and a branch of the same name therefore resolve to the leaf.
HRESULT CAddressSpaceBrowser::GetItemID(const std::string* itemDataId, std::string* itemId) {
  Count(kCounterGetItemID);
  if (itemId == nullptr) return E_INVALIDARG;
  CCriticalSectionLock lock(positionLock_);
  if (positions_.empty()) return E_FAIL;
  const ComPtr<COPCBranchPos>& current = positions_.back();
  try {
    // No name asks for the ID of the current position itself. Null ends here, so the lines below
    // may dereference itemDataId.
    if (itemDataId == nullptr || itemDataId->empty()) return current->BuildItemID(nullptr, *itemId);
    ComPtr<COPCLeafPos> leaf;
    if (SUCCEEDED(current->FindChildLeaf(*itemDataId, leaf))) return leaf->BuildItemID(nullptr, *itemId);
    ComPtr<COPCBranchPos> branch;
    if (SUCCEEDED(current->FindChildBranch(*itemDataId, branch))) {
      return branch->BuildItemID(nullptr, *itemId);
    }
    // Only the success of the normalization counts: the caller gets its own spelling back, not the
    // normalized one.
    std::string normalized;
    if (SUCCEEDED(space_->NormalizeItemID(*itemDataId, &normalized))) {
      *itemId = *itemDataId;
      return S_OK;
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  if (messages_) {
    // snprintf cuts the text to 1023 characters plus the terminator, so a long name is shortened
    // in the message.
    char text[1024];
    std::snprintf(text, sizeof text, "COPCInternalServer::_GetItemID: invalid szItemDataID \"%s\"",
                  itemDataId->c_str());
    messages_(text);
  }
  return E_INVALIDARG;
}

HRESULT CAddressSpaceBrowser::BrowseAccessPaths(const std::string* /*itemId*/, IEnumString** enumerator) {
  Count(kCounterBrowseAccessPaths);
  // Cleared so that the caller does not take an old value for an enumerator.
  if (enumerator != nullptr) *enumerator = nullptr;
  return E_NOTIMPL;
}
