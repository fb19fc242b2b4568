// COPCGroup: asynchronous reads, writes and refreshes (IOPCAsyncIO2) and their pending requests.
#include <algorithm>
#include <new>

#include "server/da/COPCAsyncRequest.h"
#include "server/da/COPCGroup.h"
#include "server/mgmt/CounterTable.h"

// Asynchronous calls are counted, then checked under the state lock before a COPCAsyncRequest is
// built with a counted reference to this group. The request is filled with items or a refresh
// source and scheduled on the pool, so the caller gets a cancel id while the data comes later
// through the connection point. Reads and writes share StartItemRequest; a refresh has its own
// checks. Pending ids sit in a set under the same lock, and a removed group accepts no new ones.
HRESULT COPCGroup::AddPending(DWORD cancelId) {
  CCriticalSectionLock guard(stateLock_);
  if (removed_) return E_FAIL;
  try {
    pending_.insert(cancelId);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

bool COPCGroup::TakePending(DWORD cancelId) {
  CCriticalSectionLock guard(stateLock_);
  // The erase is both test and claim: of two takes of the same id, the first gets true and the
  // second false.
  return pending_.erase(cancelId) != 0;
}

OPCHANDLE COPCGroup::ClientGroup() {
  CCriticalSectionLock guard(stateLock_);
  return state_.clientGroup;
}

HRESULT COPCGroup::StartItemRequest(DWORD counterId, const std::vector<OPCHANDLE>& serverHandles,
                                    const std::vector<VARIANT>* values, DWORD transactionId, DWORD* cancelId,
                                    std::vector<HRESULT>* errors) {
  Count(counterId);
  // Outputs are reset before any check, so a refused call leaves a zero id and no stale errors.
  if (cancelId != nullptr) *cancelId = 0;
  if (errors != nullptr) errors->clear();
  CCriticalSectionLock guard(stateLock_);
  if (removed_) return E_FAIL;
  if (serverHandles.empty() || cancelId == nullptr || errors == nullptr) return E_INVALIDARG;
  // Null values mark a read. For a write, three handles with two values refuse the whole call.
  if (values != nullptr && values->size() != serverHandles.size()) return E_INVALIDARG;
  if (!point_->HasConnections()) return CONNECT_E_NOCONNECTION;
  ComPtr<COPCAsyncRequest> request;
  try {
    request = MakeCom<COPCAsyncRequest>(values != nullptr ? AsyncRequestKind::Write : AsyncRequestKind::Read,
                                        ComPtr<COPCGroup>(this), transactionId);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  std::vector<HRESULT> results;
  HRESULT hr = request->SetItems(serverHandles, values, results);
  if (FAILED(hr)) return hr;
  // No valid item: nothing to run and no callback, only the per-item errors.
  if (request->ValidCount() != 0) {
    HRESULT scheduled = request->Schedule(pool_.Get(), cancelId);
    if (FAILED(scheduled)) return scheduled;
  }
  *errors = std::move(results);
  // This is the result of SetItems, not of Schedule, so a partial success reported there still
  // reaches the client.
  return hr;
}

HRESULT COPCGroup::Read(const std::vector<OPCHANDLE>& serverHandles, DWORD transactionId, DWORD* cancelId,
                        std::vector<HRESULT>* errors) {
  return StartItemRequest(counters::kAsyncIO2Read, serverHandles, nullptr, transactionId, cancelId, errors);
}

HRESULT COPCGroup::Write(const std::vector<OPCHANDLE>& serverHandles, const std::vector<VARIANT>& values,
                         DWORD transactionId, DWORD* cancelId, std::vector<HRESULT>* errors) {
  return StartItemRequest(counters::kAsyncIO2Write, serverHandles, &values, transactionId, cancelId, errors);
}

HRESULT COPCGroup::Refresh2(OPCDATASOURCE source, DWORD transactionId, DWORD* cancelId) {
  Count(counters::kAsyncIO2Refresh2);
  if (cancelId != nullptr) *cancelId = 0;
  CCriticalSectionLock guard(stateLock_);
  // Group state is tested before the arguments: an inactive group answers E_FAIL even when
  // cancelId is null.
  if (removed_ || !subscription_->IsActive()) return E_FAIL;
  try {
    const auto items = subscription_->Items();
    // none_of is true for an empty list, so a group without items also ends in E_FAIL.
    if (std::none_of(items.begin(), items.end(),
                     [](const ComPtr<COPCItem>& item) { return item->IsActive(); }))
      return E_FAIL;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  if (cancelId == nullptr) return E_INVALIDARG;
  if (!point_->HasConnections()) return CONNECT_E_NOCONNECTION;
  ComPtr<COPCAsyncRequest> request;
  try {
    request = MakeCom<COPCAsyncRequest>(AsyncRequestKind::Refresh, ComPtr<COPCGroup>(this), transactionId);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // E_INVALIDARG for a bad source.
  HRESULT hr = request->SetRefresh(source);
  if (FAILED(hr)) return hr;
  return request->Schedule(pool_.Get(), cancelId);
}

// Requests are not cancelled and never held back: they run at once on the pool.
HRESULT COPCGroup::Cancel2(DWORD) {
  Count(counters::kAsyncIO2Cancel2);
  return E_NOTIMPL;
}

HRESULT COPCGroup::SetEnable(BOOL) {
  Count(counters::kAsyncIO2SetEnable);
  return E_NOTIMPL;
}

// The caller's flag is left unwritten.
HRESULT COPCGroup::GetEnable(BOOL*) {
  Count(counters::kAsyncIO2GetEnable);
  return E_NOTIMPL;
}
