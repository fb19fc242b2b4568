// Data-access component: background polling: the scan of the address space for items that ask for
// it, the background groups by rate, and their start on the internal server.
#include <cstdio>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "platform/ole/Variant.h"
#include "server/da/COPCDAComponent.h"

namespace {

// Walks the children of one kind from first, calling visit with each handle until it fails;
// every handle is released. S_OK at the end of the list, else the first failure.
template <class First, class Next, class Release, class Visit>
HRESULT ForEachChild(First first, Next next, Release release, Visit visit) {
  DWORD child = 0;
  HRESULT hr = first(&child);
  while (hr == S_OK && child != 0) {
    hr = visit(child);
    DWORD following = 0;
    if (SUCCEEDED(hr)) hr = next(child, &following);
    release(child);
    child = following;
  }
  return FAILED(hr) ? hr : S_OK;
}

// A property value as the integer type wanted; false when the value is no such number.
bool PropertyAs(const VARIANT& value, VARTYPE type, VARIANT& converted) {
  return SUCCEEDED(VariantChangeType(&converted, &value, 0, type));
}

}  // namespace

void COPCDAComponent::BackgroundStartCallback(void* context) {
  static_cast<COPCDAComponent*>(context)->BackgroundStart();
}

HRESULT COPCDAComponent::BackgroundStart() {
  ComPtr<IOPCServer> failed;
  HRESULT hr = S_OK;
  {
    CCriticalSectionLock guard(lock_);
    // Stop cancels the task without waiting for a run that is already dispatched: such a run finds
    // the task cleared and does nothing.
    if (backgroundTask_ == 0 || internalServer_ || !addressSpace_) return S_FALSE;
    backgroundTask_ = 0;  // the one-shot task ends with this run
    hr = ScanAddressSpace();
    if (SUCCEEDED(hr)) hr = CreateInternalServer(internalServer_);
    for (auto entry = backgroundGroups_.begin(); SUCCEEDED(hr) && entry != backgroundGroups_.end(); ++entry) {
      ComPtr<COPCGroupTemplate> group;
      hr = FindPublicGroup(entry->first, group);
      ComPtr<IUnknown> created;
      if (SUCCEEDED(hr)) hr = group->CreateOnServer(internalServer_.Get(), created);
    }
    if (FAILED(hr)) failed = ClearBackgroundLocked();
  }
  failed = nullptr;  // outside the lock, as in Stop
  return hr;
}

HRESULT COPCDAComponent::ScanAddressSpace() {
  CCriticalSectionLock guard(lock_);
  if (!addressSpace_ || rootPosition_ == 0) return E_FAIL;
  return BackgroundScan(rootPosition_);
}

HRESULT COPCDAComponent::BackgroundScan(BranchHandle branch) {
  bool marked = false;
  HRESULT hr = GetBranchMark(branch, marked);
  if (FAILED(hr) || !marked) return FAILED(hr) ? hr : S_OK;
  COPCAddressSpace* space = addressSpace_.Get();
  hr = ForEachChild([&](DWORD* leaf) { return space->GetFirstLeaf(branch, leaf); },
                    [&](DWORD leaf, DWORD* next) { return space->GetNextLeaf(leaf, next); },
                    [&](DWORD leaf) { space->ReleaseLeafHandle(leaf); },
                    [&](DWORD leaf) { return ScanLeaf(leaf); });
  if (FAILED(hr)) return hr;
  return ForEachChild([&](DWORD* child) { return space->GetFirstChildBranch(branch, child); },
                      [&](DWORD child, DWORD* next) { return space->GetNextSiblingBranch(child, next); },
                      [&](DWORD child) { space->ReleaseBranchHandle(child); },
                      [&](DWORD child) { return BackgroundScan(child); });
}

HRESULT COPCDAComponent::ScanLeaf(LeafHandle leaf) {
  bool polled = false;
  HRESULT hr = GetBackgroundFlag(leaf, polled);
  if (FAILED(hr) || !polled) return FAILED(hr) ? hr : S_OK;
  DWORD rate = 0;
  hr = GetBackgroundRate(leaf, rate);
  ComPtr<COPCGroupTemplate> group;
  if (SUCCEEDED(hr)) hr = GetOrCreateBackgroundGroup(rate, group);
  std::string itemId;
  if (SUCCEEDED(hr)) hr = addressSpace_->GetLeafItemID(0, leaf, &itemId);
  if (SUCCEEDED(hr)) hr = AddBackgroundItem(group.Get(), itemId);
  return hr;
}

HRESULT COPCDAComponent::GetBranchMark(BranchHandle branch, bool& marked) {
  CCriticalSectionLock guard(lock_);
  if (!addressSpace_) return E_FAIL;
  DWORD flags = 0;
  HRESULT hr = addressSpace_->GetBranchFlags(branch, &flags);
  if (FAILED(hr)) return hr;
  marked = (flags & kBackgroundBranchMark) != 0;
  return S_OK;
}

HRESULT COPCDAComponent::GetBackgroundFlag(LeafHandle leaf, bool& polled) {
  polled = false;
  CCriticalSectionLock guard(lock_);
  if (!addressSpace_) return E_FAIL;
  VARIANT value;
  HRESULT hr = addressSpace_->ReadProperty(leaf, kBackgroundPollProperty, &value);
  if (hr == OPC_E_INVALID_PID) return S_OK;  // an item that does not know it is not polled
  if (FAILED(hr)) return hr;
  VARIANT flag;
  polled = PropertyAs(value, VT_I2, flag) && flag.iVal != 0;
  return S_OK;
}

HRESULT COPCDAComponent::GetBackgroundRate(LeafHandle leaf, DWORD& ms) {
  CCriticalSectionLock guard(lock_);
  ms = backgroundPollRate_;
  if (!addressSpace_) return E_FAIL;
  VARIANT value;
  VARIANT rate;
  if (SUCCEEDED(addressSpace_->ReadProperty(leaf, kBackgroundRateProperty, &value)) &&
      PropertyAs(value, VT_UI4, rate) && rate.ulVal != 0) {
    ms = rate.ulVal;
  }
  return S_OK;
}

std::string COPCDAComponent::BackgroundGroupName(DWORD rate) {
  char name[32];
  std::snprintf(name, sizeof name, "$BackgroundPoll_%010d", static_cast<int>(rate));
  return name;
}

HRESULT COPCDAComponent::GetOrCreateBackgroundGroup(DWORD rate, ComPtr<COPCGroupTemplate>& group) {
  group = nullptr;
  CCriticalSectionLock guard(lock_);
  try {
    const std::string name = BackgroundGroupName(rate);
    if (backgroundGroups_.count(name) == 0) {
      ComPtr<COPCGroupTemplate> created = MakeCom<COPCGroupTemplate>(name);
      created->SetRemovable(false);
      created->SetRequestedUpdateRate(rate);
      created->SetBackground(true);
      HRESULT hr = AddPublicGroup(created.Get());
      if (FAILED(hr)) return hr;
      backgroundGroups_.emplace(name, created);
    }
    return FindPublicGroup(name, group);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

HRESULT COPCDAComponent::AddBackgroundItem(COPCGroupTemplate* group, const std::string& itemId) {
  if (group == nullptr) return E_INVALIDARG;
  try {
    group->AddItemDefinition(itemId);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}
