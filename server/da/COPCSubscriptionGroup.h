// COPCSubscriptionGroup: what a group keeps of its subscription: its items, its active state and
// its revised update rate, which every item's tag follows.
#pragma once
#include <atomic>
#include <map>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/da/COPCItem.h"
#include "server/engine/ObjectCounters.h"

// Rates of the data-access component: the smallest revised rate and the rate for a request of 0.
constexpr DWORD kDefaultMinUpdateRate = 2;
constexpr DWORD kDefaultDefaultUpdateRate = 50;

// The items map is ordered by server handle, which is the order of the group's item set. Tags are
// told about rate and state changes outside the items lock, from a snapshot of the items.
class COPCSubscriptionGroup : public CUnknown, public IOPCItemOwner, private CCountedObject<COPCSubscriptionGroup> {
 public:
  static constexpr const char* kObjectCounterName = "COPCSubscriptionGroup";

  COPCSubscriptionGroup(DWORD minUpdateRate = kDefaultMinUpdateRate,
                        DWORD defaultUpdateRate = kDefaultDefaultUpdateRate);

  // 0 gives the default rate, a rate below the minimum the minimum. When the rate changes, the
  // tags of an active group follow it. Always S_OK for a valid request.
  HRESULT SetUpdateRate(DWORD requested, DWORD* revised);
  DWORD GetUpdateRate() { return UpdateRate(); }
  // Stores the state; every item's tag then follows the rate it implies.
  HRESULT SetActive(bool active);

  // IOPCItemOwner
  bool IsActive() override { return active_.load(std::memory_order_acquire); }
  DWORD UpdateRate() override { return rate_.load(std::memory_order_acquire); }

  // Server handles are unique in the process, so a handle of another group is never found here.
  static OPCHANDLE NewItemHandle();
  // E_OUTOFMEMORY when the item set cannot grow.
  HRESULT AddItem(ComPtr<COPCItem> item);
  // The item of a handle; OPC_E_INVALIDHANDLE when the group has none.
  HRESULT FindItem(OPCHANDLE serverHandle, ComPtr<COPCItem>& item);
  HRESULT RemoveItem(OPCHANDLE serverHandle, ComPtr<COPCItem>& removed);
  // Every item, in the order of the item set.
  std::vector<ComPtr<COPCItem>> Items();
  std::vector<ComPtr<COPCItem>> TakeAllItems();
  DWORD ItemCount();

 protected:
  ~COPCSubscriptionGroup() override;

 private:
  const DWORD minUpdateRate_;
  const DWORD defaultUpdateRate_;
  CCriticalSection stateLock_;  // serialises rate and state changes
  std::atomic<bool> active_{false};
  std::atomic<DWORD> rate_{0};
  CCriticalSection itemsLock_;
  std::map<OPCHANDLE, ComPtr<COPCItem>> items_;
};
