// The application's counters: the counted array, the computed gauges and object counts, clearing.
#include <algorithm>
#include <limits>

#include "platform/time/Time.h"
#include "server/app/COPCApplication.h"
#include "server/config/LineHealthCounters.h"
#include "server/engine/EngineCounters.h"
#include "server/engine/Locks.h"
#include "server/engine/ObjectCounters.h"

namespace {

// Device-traffic counters of the engine; they have a clearing of their own.
constexpr const char* kDeviceTrafficCounters[] = {"TagDeviceReads", "TagDeviceWrite", "TagCacheUpdates"};

// Event counters kept by name outside the application (see CounterTable.h), by id.
struct NamedEventCounter {
  DWORD id;
  const char* name;
};
// ReadCounter and ClearCounters2 both walk this table, so a new entry is read by name and zeroed
// along with its id range. ReadCounter tests the array ids first, so an id that it answers from a
// slot never gets here.
constexpr NamedEventCounter kNamedEventCounters[] = {
    {counters::kCallbacksLost, counters::kCallbacksLostName},
    {counters::kCallbacksFailed, counters::kCallbacksFailedName},
    {counters::kCallsRefused, counters::kCallsRefusedName},
};

// Narrows a signed 64-bit count without wrapping: -3 becomes 0, and 5,000,000,000 becomes
// 4,294,967,295 where a plain cast would give 705,032,704.
DWORD Clamp(long long value) {
  if (value < 0) return 0;
  return static_cast<DWORD>(std::min<long long>(value, std::numeric_limits<DWORD>::max()));
}

// A null pool counts as 0, so the pool gauges still succeed while the application is not
// initialised.
DWORD PoolCount(const ComPtr<COPCScheduler>& pool, DWORD (COPCScheduler::*count)()) {
  return pool ? (pool.Get()->*count)() : 0;
}

}  // namespace

HRESULT COPCApplication::ReadCounter(DWORD id, DWORD* value) {
  if (value == nullptr) return E_POINTER;
  *value = 0;
  if (id > counters::kLastCounterId) return E_INVALIDARG;
  // Relaxed order is enough because each slot is a count of its own; two reads are no consistent
  // snapshot of the array.
  if (id <= counters::kLastArrayCounter || id == counters::kClearCounters ||
      id == counters::kCountersClearedDateTime) {
    *value = counters_[id].load(std::memory_order_relaxed);
    return S_OK;
  }
  for (const NamedEventCounter& named : kNamedEventCounters) {
    if (named.id != id) continue;
    *value = Clamp(CounterValue(named.name));
    return S_OK;
  }
  return ReadGauge(id, value);
}

HRESULT COPCApplication::ReadGauge(DWORD id, DWORD* value) const {
  using namespace counters;
  // The current counts come first and the totals follow, one id per class name in each block. The
  // blocks must adjoin: a gap between them would pass this test and index beyond the names. The
  // ids kFirstObjectCounter + 2 and kFirstObjectTotalCounter + 2 both give index 2.
  if (id >= kFirstObjectCounter && id < kFirstObjectTotalCounter + kObjectClassCount) {
    const bool total = id >= kFirstObjectTotalCounter;
    const DWORD index = id - (total ? kFirstObjectTotalCounter : kFirstObjectCounter);
    const std::string_view name = kObjectClassNames[index];
    // Locks are tallied in LockCounters, not by ObjectCounter, so these two names branch off: the
    // total is locks taken, the current count is locks held.
    if (name == "CReadLock" || name == "CWriteLock") {
      const bool read = name == "CReadLock";
      const auto& taken = read ? LockCounters::readLocks : LockCounters::writeLocks;
      const auto& held = read ? LockCounters::readLocksHeld : LockCounters::writeLocksHeld;
      *value = Clamp(total ? static_cast<long long>(taken.load(std::memory_order_relaxed))
                           : held.load(std::memory_order_relaxed));
      return S_OK;
    }
    CObjectCounter& counter = ObjectCounter(kObjectClassNames[index]);
    *value = Clamp(total ? counter.Total() : counter.Current());
    return S_OK;
  }
  // The settings lock is released again before the pools lock is taken, so the two are never
  // nested here.
  const ServerSettings settings = Settings();
  ComPtr<COPCScheduler> pools[3];
  {
    // The copied references keep the pools alive after the lock is released, so the counting calls
    // below run without holding it.
    std::lock_guard<std::mutex> guard(poolsLock_);
    for (int i = 0; i < 3; ++i) pools[i] = pools_[i];
  }
  // Needs a successful Construct, whichever gauge is asked for. No lock is taken because the
  // scanner stays the same afterwards.
  COPCScanner& scanner = *scanner_;
  switch (id) {
    case 0xA1: *value = Clamp(ObjectCounter("SchedulerTask").Current()); return S_OK;
    case 0xA2: *value = Clamp(ObjectCounter("SchedulerTask").Total()); return S_OK;
    case 0xA3: *value = Clamp(CounterValue("RequestedTag(Total)")); return S_OK;
    case 0xA4: *value = Clamp(CounterValue("ReleasedTag(Total)")); return S_OK;
    case 0xA5: *value = settings.componentNumThreads; return S_OK;
    case 0xA6: *value = settings.daComponentNumThreads; return S_OK;
    case 0xA7: *value = settings.aeComponentNumThreads; return S_OK;
    // The offset from the first id of each group is the WorkerPool value: 0xA9 - 0xA8 = 1 selects
    // the DataAccess pool.
    case 0xA8: case 0xA9: case 0xAA:
      *value = PoolCount(pools[id - 0xA8], &COPCScheduler::GetScheduledCount);
      return S_OK;
    case 0xAB: case 0xAC: case 0xAD:
      *value = PoolCount(pools[id - 0xAB], &COPCScheduler::GetRunningCount);
      return S_OK;
    case 0xAE: case 0xAF: case 0xB0:
      *value = PoolCount(pools[id - 0xAE], &COPCScheduler::GetCompletedCount);
      return S_OK;
    // The order of kDeviceTrafficCounters fixes these ids: 0xB2 gives index 1, "TagDeviceWrite".
    case 0xB1: case 0xB2: case 0xB3:
      *value = Clamp(CounterValue(kDeviceTrafficCounters[id - 0xB1]));
      return S_OK;
    case 0xB4: *value = scanner.CountDormantTags(); return S_OK;
    case 0xB5: *value = scanner.CountRequestedTags(); return S_OK;
    case 0xB6: *value = scanner.CountExpiredTags(); return S_OK;
    case 0xB7: *value = scanner.CountGoodTags(); return S_OK;
    case 0xB8: *value = scanner.CountBadTags(); return S_OK;
    case 0xB9: *value = scanner.CountBackgroundExpiredTags(); return S_OK;
    case 0xBA: *value = scanner.CountTags(); return S_OK;
    case 0xBB: *value = scanner.CountForegroundOnlyTags(); return S_OK;
    case 0xBC: *value = scanner.CountBackgroundOnlyTags(); return S_OK;
    case 0xBD: *value = scanner.CountForegroundTags(); return S_OK;
    case 0xBE: *value = scanner.CountBackgroundTags(); return S_OK;
    default: return E_INVALIDARG;
  }
}

HRESULT COPCApplication::GetCountersClearedDateTime(DATE* date) {
  if (date == nullptr) return E_POINTER;
  // Converted into a local first, so the caller's date is untouched when the conversion fails.
  DATE converted = 0;
  if (!FileTimeToDate(UtcToLocal(CountersClearedTime()), converted)) return E_FAIL;
  *date = converted;
  return S_OK;
}

HRESULT COPCApplication::ClearCounters() {
  ClearAllLineHealthCounters();  // the traffic counters of the lines and devices go with the rest
  return ClearCounters2(0, counters::kArraySize);
}

HRESULT COPCApplication::ClearCounters2(DWORD first, DWORD count) {
  // Subtracting avoids overflow: with first 10 and count 0xFFFFFFFF, first + count would wrap to 9
  // and look valid. Testing first beforehand keeps the subtraction from going below zero.
  if (count == 0 || first >= counters::kArraySize || count > counters::kArraySize - first) return E_INVALIDARG;
  for (DWORD id = first; id < first + count; ++id) counters_[id].store(0, std::memory_order_relaxed);
  for (const NamedEventCounter& named : kNamedEventCounters) {
    // Subtracts the value just read instead of storing 0, so an event counted in between survives:
    // 7 is read, another thread makes it 8, and 1 remains. The :: selects the function that counts
    // by name over the member that counts by id.
    if (named.id >= first && named.id - first < count) ::AddToCounter(named.name, -CounterValue(named.name));
  }
  // Stamped after the zeroing, and for a partial range too, so clearing a single slot also moves
  // the time that GetCountersClearedDateTime reports.
  countersClearedTime_.store(FileTimeNow(), std::memory_order_release);
  return S_OK;
}

// Leaves the cleared time alone, unlike ClearCounters2; afterwards the gauges 0xB1 to 0xB3 count
// from 0 again.
HRESULT COPCApplication::ClearTagPerformanceCounts() {
  for (const char* name : kDeviceTrafficCounters) ::AddToCounter(name, -CounterValue(name));
  return S_OK;
}
