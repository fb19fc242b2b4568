// COPCSubscriptionGroup: item set, active state and update-rate revision of a group.
#include "server/da/COPCSubscriptionGroup.h"

#include <new>
#include <utility>

#include "platform/com/TaskAllocator.h"

namespace {

std::atomic<OPCHANDLE>& NextItemHandle() {
  static std::atomic<OPCHANDLE> next{1};
  return next;
}

}  // namespace

COPCSubscriptionGroup::COPCSubscriptionGroup(DWORD minUpdateRate, DWORD defaultUpdateRate)
    : minUpdateRate_(minUpdateRate), defaultUpdateRate_(defaultUpdateRate) {}

COPCSubscriptionGroup::~COPCSubscriptionGroup() = default;

OPCHANDLE COPCSubscriptionGroup::NewItemHandle() {
  OPCHANDLE handle = 0;
  while (handle == 0) handle = NextItemHandle().fetch_add(1, std::memory_order_relaxed);
  return handle;
}

HRESULT COPCSubscriptionGroup::SetUpdateRate(DWORD requested, DWORD* revised) {
  DWORD rate = requested;
  if (requested == 0) {
    rate = defaultUpdateRate_;
  } else if (requested < minUpdateRate_) {
    rate = minUpdateRate_;
  }
  CCriticalSectionLock guard(stateLock_);
  if (revised != nullptr) *revised = rate;
  if (rate_.exchange(rate, std::memory_order_acq_rel) == rate || !IsActive()) return S_OK;
  for (const ComPtr<COPCItem>& item : Items()) item->RateChanged();
  return S_OK;
}

HRESULT COPCSubscriptionGroup::SetActive(bool active) {
  CCriticalSectionLock guard(stateLock_);
  if (active_.exchange(active, std::memory_order_acq_rel) == active) return S_OK;
  for (const ComPtr<COPCItem>& item : Items()) item->RateChanged();
  return S_OK;
}

HRESULT COPCSubscriptionGroup::AddItem(ComPtr<COPCItem> item) {
  CCriticalSectionLock guard(itemsLock_);
  const OPCHANDLE handle = item->ServerHandle();
  try {
    items_.emplace(handle, std::move(item));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCSubscriptionGroup::FindItem(OPCHANDLE serverHandle, ComPtr<COPCItem>& item) {
  CCriticalSectionLock guard(itemsLock_);
  auto found = items_.find(serverHandle);
  item = found == items_.end() ? nullptr : found->second;
  return item ? S_OK : OPC_E_INVALIDHANDLE;
}

HRESULT COPCSubscriptionGroup::RemoveItem(OPCHANDLE serverHandle, ComPtr<COPCItem>& removed) {
  CCriticalSectionLock guard(itemsLock_);
  auto found = items_.find(serverHandle);
  if (found == items_.end()) return OPC_E_INVALIDHANDLE;
  removed = std::move(found->second);
  items_.erase(found);
  return S_OK;
}

std::vector<ComPtr<COPCItem>> COPCSubscriptionGroup::Items() {
  CCriticalSectionLock guard(itemsLock_);
  std::vector<ComPtr<COPCItem>> items;
  items.reserve(items_.size());
  for (const auto& [handle, item] : items_) items.push_back(item);
  return items;
}

std::vector<ComPtr<COPCItem>> COPCSubscriptionGroup::TakeAllItems() {
  std::map<OPCHANDLE, ComPtr<COPCItem>> taken;
  {
    CCriticalSectionLock guard(itemsLock_);
    taken.swap(items_);
  }
  std::vector<ComPtr<COPCItem>> items;
  items.reserve(taken.size());
  for (auto& [handle, item] : taken) items.push_back(std::move(item));
  return items;
}

DWORD COPCSubscriptionGroup::ItemCount() {
  CCriticalSectionLock guard(itemsLock_);
  return static_cast<DWORD>(items_.size());
}
