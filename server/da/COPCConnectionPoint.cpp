// COPCConnectionPoint: advises of IOPCDataCallback sinks and the data-change fan-out.
#include "server/da/COPCConnectionPoint.h"

#include <new>
#include <utility>

#include "platform/com/TaskAllocator.h"
#include "server/mgmt/CounterTable.h"

// Sends a group's callbacks to its advised sinks and tells a listener when the set of sinks
// changes. The three Send methods first sum up the item results in master codes, then give FanOut
// a lambda that it calls for each sink of a snapshot. Sinks and listener are called after lock_
// has been left, so they may advise, unadvise or ask HasConnections from inside the call. The
// listener stays until SetListener replaces it or Closed drops it.
COPCConnectionPoint::COPCConnectionPoint(ComPtr<COPCApplication> counters)
    : CConnectionPointBase<IOPCDataCallback>(IID_IOPCDataCallback, ConnectionPointPolicy{}),
      counters_(std::move(counters)) {}

COPCConnectionPoint::~COPCConnectionPoint() = default;

void COPCConnectionPoint::SetListener(std::function<void()> listener) {
  CCriticalSectionLock guard(lock_);
  listener_ = std::move(listener);
}

void COPCConnectionPoint::Closed() {
  std::function<void()> listener;
  {
    CCriticalSectionLock guard(lock_);
    listener.swap(listener_);
  }
  // Released outside the lock: it holds the group's subscription.
}

std::vector<ComPtr<IOPCDataCallback>> COPCConnectionPoint::Connections() {
  std::vector<ComPtr<IOPCDataCallback>> sinks;
  // Moves the reference out of the snapshot's own copy; the sink table keeps its own.
  for (Connection& connection : Snapshot()) sinks.push_back(std::move(connection.sink));
  return sinks;
}

void COPCConnectionPoint::ConnectionsChanged() {
  std::function<void()> listener;
  {
    CCriticalSectionLock guard(lock_);
    // Copied, not moved: later changes need the listener too, and the copy stays valid if Closed
    // drops the member during the call.
    listener = listener_;
  }
  if (listener) listener();
}

HRESULT COPCConnectionPoint::MasterQuality(const std::vector<WORD>& qualities) {
  for (WORD quality : qualities) {
    // Only the quality bits count, not substatus or limits: 0xD8 is still good, while uncertain
    // 0x40 gives S_FALSE. An empty list gives S_OK.
    if ((quality & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD) return S_FALSE;
  }
  return S_OK;
}

HRESULT COPCConnectionPoint::MasterError(const std::vector<HRESULT>& errors) {
  for (HRESULT error : errors) {
    // Compared with S_OK and not tested with FAILED, so a success code that carries a remark also
    // makes the master error S_FALSE.
    if (error != S_OK) return S_FALSE;
  }
  return S_OK;
}

template <class Call>
HRESULT COPCConnectionPoint::FanOut(DWORD counterId, Call call) {
  std::vector<ComPtr<IOPCDataCallback>> sinks;
  try {
    sinks = Connections();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);  // enumeration could not start: nothing is sent
  }
  if (sinks.empty()) return S_FALSE;
  HRESULT result = S_OK;
  for (const ComPtr<IOPCDataCallback>& sink : sinks) {
    // Counted before the call, so calls that fail are counted as well.
    if (counters_) counters_->CountCall(counterId);
    HRESULT hr = call(sink.Get());
    // Keeps the first failure only: results S_OK, E_FAIL, E_ABORT give E_FAIL. Success codes other
    // than S_OK are not passed on.
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

HRESULT COPCConnectionPoint::SendDataChange(const DataChange& change) {
  const HRESULT masterQuality = MasterQuality(change.qualities);
  const HRESULT masterError = MasterError(change.errors);
  return FanOut(counters::kDataCallbackOnDataChange, [&](IOPCDataCallback* sink) {
    // Runs once per sink, so a change of 10 items sent to 3 sinks adds 30.
    if (counters_)
      counters_->AddToCounter(counters::kOnDataChangeItemCount,
                              static_cast<DWORD>(change.clientItems.size()));
    return sink->OnDataChange(change.transactionId, change.clientGroup, masterQuality, masterError,
                              change.clientItems, change.values, change.qualities, change.timeStamps,
                              change.errors);
  });
}

HRESULT COPCConnectionPoint::SendReadComplete(const DataChange& read) {
  const HRESULT masterQuality = MasterQuality(read.qualities);
  const HRESULT masterError = MasterError(read.errors);
  return FanOut(counters::kDataCallbackOnReadComplete, [&](IOPCDataCallback* sink) {
    return sink->OnReadComplete(read.transactionId, read.clientGroup, masterQuality, masterError,
                                read.clientItems, read.values, read.qualities, read.timeStamps, read.errors);
  });
}

HRESULT COPCConnectionPoint::SendWriteComplete(DWORD transactionId, OPCHANDLE clientGroup,
                                               const std::vector<OPCHANDLE>& clientItems,
                                               const std::vector<HRESULT>& errors) {
  // A write has no qualities, so only the master error is worked out.
  const HRESULT masterError = MasterError(errors);
  return FanOut(counters::kDataCallbackOnWriteComplete, [&](IOPCDataCallback* sink) {
    return sink->OnWriteComplete(transactionId, clientGroup, masterError, clientItems, errors);
  });
}
