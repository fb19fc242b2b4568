// COPCSubscriptionGroup: what a group keeps of its subscription: its items, its active state, its
// revised update rate, which every item's tag follows, and the periodic update that reports the
// items' changes to the group's IOPCDataCallback connections.
#pragma once
#include <atomic>
#include <map>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/da/COPCConnectionPoint.h"
#include "server/da/COPCItem.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/ObjectCounters.h"

// Rates of the data-access component: the smallest revised rate and the rate for a request of 0.
constexpr DWORD kDefaultMinUpdateRate = 2;
constexpr DWORD kDefaultDefaultUpdateRate = 50;

// The server's settings a subscription is made with.
struct SubscriptionSettings {
  bool alwaysForceUpdate = false;
  bool alwaysUpdateTimestamp = true;
  DWORD updateMethod = 0;        // 0 and 1: periodic updates; any other: only the initial update
  DWORD initialUpdateDelay = 0;  // ms: the longest wait for good values before the initial update
};

// Initial updates that wait for good values are retried this often at slower rates.
constexpr DWORD kInitialUpdateRetry = 100;

// The update task runs on the data-access pool exactly while the group is active, advised and has
// items; it never overlaps itself. Lock order: state lock, then items lock, then an item's lock;
// callbacks are sent with no lock held.
//
// The items map is ordered by server handle, which is the order of the group's item set. Tags are
// told about rate and state changes outside the items lock, from a snapshot of the items.
class COPCSubscriptionGroup : public CUnknown, public IOPCItemOwner, private CCountedObject<COPCSubscriptionGroup> {
 public:
  static constexpr const char* kObjectCounterName = "COPCSubscriptionGroup";

  COPCSubscriptionGroup(DWORD minUpdateRate = kDefaultMinUpdateRate,
                        DWORD defaultUpdateRate = kDefaultDefaultUpdateRate, SubscriptionSettings settings = {});

  // Where updates go: the pool that runs the update task and the group's connection point (whose
  // changes of connections this subscription follows). Before the group is shared.
  void Connect(ComPtr<COPCScheduler> pool, ComPtr<COPCConnectionPoint> point);
  // The group is going: the task stops and nothing is sent any more.
  void Disconnect();
  void SetClientGroup(OPCHANDLE clientGroup) { clientGroup_.store(clientGroup, std::memory_order_release); }
  void SetPercentDeadband(FLOAT percentDeadband) { deadband_.store(percentDeadband, std::memory_order_release); }
  // The connection point's set of connections changed.
  HRESULT ConnectionsChanged();
  bool IsRunning();

  // The periodic task (data-access pool) and what it sends; public for tests that drive it.
  void Tick();
  // S_OK when a callback was sent, S_FALSE when there was nothing to send or the initial update
  // still waits for good values, else the sending's failure.
  HRESULT Update(bool force, bool delayPending);

  // 0 gives the default rate, a rate below the minimum the minimum. When the rate changes, the
  // tags of an active group follow it. Always S_OK for a valid request.
  HRESULT SetUpdateRate(DWORD requested, DWORD* revised);
  DWORD GetUpdateRate() { return UpdateRate(); }
  // Stores the state; every item's tag then follows the rate it implies.
  HRESULT SetActive(bool active);

  // IOPCItemOwner
  bool IsActive() override { return active_.load(std::memory_order_acquire); }
  DWORD UpdateRate() override { return rate_.load(std::memory_order_acquire); }
  FLOAT PercentDeadband() override { return deadband_.load(std::memory_order_acquire); }
  bool AlwaysForceUpdate() override { return settings_.alwaysForceUpdate; }
  bool AlwaysUpdateTimestamp() override { return settings_.alwaysUpdateTimestamp; }

  // Server handles are unique in the process, so a handle of another group is never found here.
  static OPCHANDLE NewItemHandle();
  // E_OUTOFMEMORY when the item set cannot grow. The item takes its first state from its tag.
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
  static void TickCallback(void* context);
  // Under the state lock.
  HRESULT UpdateRunState();
  HRESULT Start();
  void Stop();
  void ResetInitialUpdate();
  void RescheduleAt(FILETIME due);
  // Under the state lock: when the periodic update runs next after a change of rate or run state.
  FILETIME NextUpdateDue(DWORD rate) const;

  const DWORD minUpdateRate_;
  const DWORD defaultUpdateRate_;
  const SubscriptionSettings settings_;
  CCriticalSection stateLock_;  // serialises rate and state changes, and the run state below
  std::atomic<bool> active_{false};
  std::atomic<DWORD> rate_{0};
  std::atomic<OPCHANDLE> clientGroup_{0};
  std::atomic<FLOAT> deadband_{0.0f};
  ComPtr<COPCScheduler> pool_;
  ComPtr<COPCConnectionPoint> point_;
  bool advised_ = false;
  DWORD task_ = 0;  // 0: not running
  bool initialUpdateDone_ = false;
  bool delayPending_ = false;
  FILETIME delayEnd_ = 0;
  FILETIME lastUpdate_ = 0;
  CCriticalSection itemsLock_;
  std::map<OPCHANDLE, ComPtr<COPCItem>> items_;
};
