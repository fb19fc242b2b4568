// COPCConnectionPoint: advises of IOPCDataCallback sinks and the data-change fan-out.
#include "server/da/COPCConnectionPoint.h"

#include <new>
#include <utility>

#include "platform/com/TaskAllocator.h"
#include "server/mgmt/CounterTable.h"

COPCConnectionPoint::COPCConnectionPoint(ComPtr<COPCApplication> counters) : counters_(std::move(counters)) {}

COPCConnectionPoint::~COPCConnectionPoint() = default;

void* COPCConnectionPoint::GetInterface(REFIID iid) {
  if (iid == IID_IConnectionPoint) return static_cast<IConnectionPoint*>(this);
  return CUnknown::GetInterface(iid);
}

void COPCConnectionPoint::SetListener(std::function<void()> listener) {
  CCriticalSectionLock guard(lock_);
  listener_ = std::move(listener);
}

void COPCConnectionPoint::Close() {
  std::map<DWORD, ComPtr<IOPCDataCallback>> sinks;
  std::function<void()> listener;
  {
    CCriticalSectionLock guard(lock_);
    closed_ = true;
    sinks.swap(sinks_);
    listener.swap(listener_);
  }
  // Released here, outside the lock: a sink's release may do anything.
}

bool COPCConnectionPoint::HasConnections() {
  CCriticalSectionLock guard(lock_);
  return !sinks_.empty();
}

std::vector<ComPtr<IOPCDataCallback>> COPCConnectionPoint::Connections() {
  CCriticalSectionLock guard(lock_);
  std::vector<ComPtr<IOPCDataCallback>> sinks;
  sinks.reserve(sinks_.size());
  for (const auto& [cookie, sink] : sinks_) sinks.push_back(sink);
  return sinks;
}

void COPCConnectionPoint::Notify() {
  std::function<void()> listener;
  {
    CCriticalSectionLock guard(lock_);
    listener = listener_;
  }
  if (listener) listener();
}

HRESULT COPCConnectionPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = IID_IOPCDataCallback;
  return S_OK;
}

HRESULT COPCConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (sink == nullptr) return E_POINTER;
  ComPtr<IOPCDataCallback> callback;
  if (FAILED(QueryInterfaceAs(sink, IID_IOPCDataCallback, callback))) return CONNECT_E_CANNOTCONNECT;
  {
    CCriticalSectionLock guard(lock_);
    if (closed_) return E_FAIL;
    DWORD given = nextCookie_++;
    if (given == 0) given = nextCookie_++;  // 0 is never a cookie
    try {
      sinks_.emplace(given, std::move(callback));
    } catch (const std::bad_alloc&) {
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
    *cookie = given;
  }
  Notify();
  return S_OK;
}

HRESULT COPCConnectionPoint::Unadvise(DWORD cookie) {
  ComPtr<IOPCDataCallback> removed;
  {
    CCriticalSectionLock guard(lock_);
    auto found = sinks_.find(cookie);
    if (found == sinks_.end()) return CONNECT_E_NOCONNECTION;
    removed = std::move(found->second);
    sinks_.erase(found);
  }
  Notify();
  return S_OK;
}

HRESULT COPCConnectionPoint::EnumConnections(std::vector<ComPtr<IUnknown>>* sinks) {
  if (sinks == nullptr) return E_POINTER;
  sinks->clear();
  try {
    for (const ComPtr<IOPCDataCallback>& sink : Connections()) {
      ComPtr<IUnknown> identity;
      if (SUCCEEDED(QueryInterfaceAs(sink.Get(), IID_IUnknown, identity)))
        sinks->push_back(std::move(identity));
    }
  } catch (const std::bad_alloc&) {
    sinks->clear();
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCConnectionPoint::MasterQuality(const std::vector<WORD>& qualities) {
  for (WORD quality : qualities) {
    if ((quality & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD) return S_FALSE;
  }
  return S_OK;
}

HRESULT COPCConnectionPoint::MasterError(const std::vector<HRESULT>& errors) {
  for (HRESULT error : errors) {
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
    if (counters_) counters_->CountCall(counterId);
    HRESULT hr = call(sink.Get());
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

HRESULT COPCConnectionPoint::SendDataChange(const DataChange& change) {
  const HRESULT masterQuality = MasterQuality(change.qualities);
  const HRESULT masterError = MasterError(change.errors);
  return FanOut(counters::kDataCallbackOnDataChange, [&](IOPCDataCallback* sink) {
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
  const HRESULT masterError = MasterError(errors);
  return FanOut(counters::kDataCallbackOnWriteComplete, [&](IOPCDataCallback* sink) {
    return sink->OnWriteComplete(transactionId, clientGroup, masterError, clientItems, errors);
  });
}
