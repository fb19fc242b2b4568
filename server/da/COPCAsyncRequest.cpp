// COPCAsyncRequest: the items of an asynchronous call, its scheduling and its run with the
// completion callback.
#include "server/da/COPCAsyncRequest.h"

#include <atomic>
#include <new>
#include <utility>

#include "server/da/COPCGroup.h"

namespace {

// Cancel ids are unique in the process while pending; 0 is never one.
DWORD NewCancelId() {
  static std::atomic<DWORD> next{1};
  // The counter wraps after 2^32 ids; the draw that gives 0 is thrown away and the next one gives
  // 1.
  DWORD id = next.fetch_add(1);
  if (id == 0) id = next.fetch_add(1);
  return id;
}

}  // namespace

COPCAsyncRequest::COPCAsyncRequest(AsyncRequestKind kind, ComPtr<COPCGroup> group, DWORD transactionId)
    : kind_(kind), group_(std::move(group)), transactionId_(transactionId) {}

COPCAsyncRequest::~COPCAsyncRequest() = default;

HRESULT COPCAsyncRequest::SetItems(const std::vector<OPCHANDLE>& serverHandles,
                                   const std::vector<VARIANT>* values, std::vector<HRESULT>& errors) {
  // Checked before anything is stored, so values can be indexed by the handle's position below.
  if (values != nullptr && values->size() != serverHandles.size()) return E_INVALIDARG;
  bool anyFailed = false;
  try {
    errors.assign(serverHandles.size(), S_OK);
    for (std::size_t i = 0; i < serverHandles.size(); ++i) {
      ComPtr<COPCItem> item;
      errors[i] = group_->Subscription()->FindItem(serverHandles[i], item);
      if (FAILED(errors[i])) {
        anyFailed = true;
        // Only valid items enter the request, while errors keeps the caller's positions. With
        // three handles, the second unknown, errors has three entries and ValidCount gives 2.
        continue;
      }
      serverHandles_.push_back(serverHandles[i]);
      // The client handle is noted now, at the same index as the server handle, so the callback
      // can name the item without looking it up again.
      clientHandles_.push_back(item->ClientHandle());
      if (values != nullptr) values_.push_back((*values)[i]);
    }
  } catch (const std::bad_alloc&) {
    errors.clear();
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return anyFailed ? S_FALSE : S_OK;
}

HRESULT COPCAsyncRequest::SetRefresh(OPCDATASOURCE source) {
  if (source != OPC_DS_CACHE && source != OPC_DS_DEVICE) return E_INVALIDARG;
  source_ = source;
  try {
    for (const ComPtr<COPCItem>& item : group_->Subscription()->Items()) {
      // Activity is judged when the refresh is set up; an item activated later is not part of it.
      if (!item->IsActive()) continue;
      serverHandles_.push_back(item->ServerHandle());
      clientHandles_.push_back(item->ClientHandle());
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // A group without active items has nothing to refresh, and the caller gets a failure instead of
  // an empty callback.
  return serverHandles_.empty() ? E_FAIL : S_OK;
}

HRESULT COPCAsyncRequest::Schedule(COPCScheduler* pool, DWORD* cancelId) {
  cancelId_ = NewCancelId();
  // Filed before the task is queued: a worker may run Execute at once, and it gives up when
  // TakePending does not find the id.
  HRESULT hr = group_->AddPending(cancelId_);
  if (FAILED(hr)) return hr;
  DWORD task = 0;
  if (pool == nullptr ||
      !pool->ScheduleTask(&RunCallback, this, FILETIME{}, 0, &task, static_cast<IUnknown*>(this))) {
    // Takes back the entry made above, since no run will come to claim it.
    group_->TakePending(cancelId_);
    return E_FAIL;
  }
  *cancelId = cancelId_;
  return S_OK;
}

void COPCAsyncRequest::RunCallback(void* context) { static_cast<COPCAsyncRequest*>(context)->Execute(); }

HRESULT COPCAsyncRequest::ReadItems(std::vector<OPCHANDLE>& clientHandles, std::vector<VARIANT>& values,
                                    std::vector<WORD>& qualities, std::vector<FILETIME>& timeStamps,
                                    std::vector<HRESULT>& errors) {
  const std::size_t count = serverHandles_.size();
  // Sized up front because the scanner fills these arrays through plain pointers, with count
  // entries each.
  clientHandles.assign(count, 0);
  values.assign(count, VARIANT{});
  qualities.assign(count, 0);
  timeStamps.assign(count, FILETIME{});
  errors.assign(count, S_OK);
  HRESULT hr = S_OK;
  if (source_ == OPC_DS_CACHE) {
    std::vector<OPCITEMSTATE> states(count);
    // The states are unpacked whatever hr is; a failure reaches the items through errors below.
    hr = group_->ReadFromCache(serverHandles_, states, errors);
    for (std::size_t i = 0; i < count; ++i) {
      clientHandles[i] = states[i].hClient;
      values[i] = std::move(states[i].vDataValue);
      qualities[i] = states[i].wQuality;
      timeStamps[i] = states[i].ftTimeStamp;
    }
  } else if (!group_->scanner_) {
    hr = E_FAIL;
  } else {
    hr = group_->scanner_->ExecuteRead(group_.Get(), static_cast<DWORD>(count), serverHandles_.data(),
                                       clientHandles.data(), timeStamps.data(), qualities.data(),
                                       values.data(), errors.data());
  }
  for (HRESULT& error : errors) {
    // Folds the overall result into the items. If hr is E_FAIL, items with S_OK or S_FALSE become
    // E_FAIL while an item's own failure stays. If hr succeeded, S_FALSE becomes S_OK and other
    // codes are left alone.
    if (error == S_FALSE || (FAILED(hr) && SUCCEEDED(error))) error = FAILED(hr) ? hr : S_OK;
  }
  return hr;
}

void COPCAsyncRequest::Execute() {
  // A group that dropped its pending requests (it is being removed) gets no callback.
  if (!group_->TakePending(cancelId_)) return;
  // The point and the client's group handle are fetched while group_ is still held, because it is
  // let go before the callback is sent.
  const ComPtr<COPCConnectionPoint> point(group_->DataCallbackPoint());
  const OPCHANDLE clientGroup = group_->ClientGroup();
  try {
    if (kind_ == AsyncRequestKind::Write) {
      std::vector<HRESULT> errors(serverHandles_.size(), S_OK);
      // Stands when the group has no scanner, so each item of the write is then reported as
      // E_FAIL.
      HRESULT hr = E_FAIL;
      if (group_->scanner_)
        hr = group_->scanner_->ExecuteWriteValues(group_.Get(), static_cast<DWORD>(serverHandles_.size()),
                                                  serverHandles_.data(), values_.data(), errors.data());
      for (HRESULT& error : errors) {
        // An item that failed by itself keeps its more exact code; the others take the failure of
        // the whole call.
        if (FAILED(hr) && SUCCEEDED(error)) error = hr;
      }
      group_ = nullptr;
      point->SendWriteComplete(transactionId_, clientGroup, clientHandles_, errors);
      return;
    }
    DataChange read;
    read.transactionId = transactionId_;
    read.clientGroup = clientGroup;
    // The return value is not needed: ReadItems has already put a failure of the whole read into
    // the item errors.
    ReadItems(read.clientItems, read.values, read.qualities, read.timeStamps, read.errors);
    // The device or cache read may leave client handles unset for items it could not reach.
    read.clientItems = clientHandles_;
    group_ = nullptr;
    if (kind_ == AsyncRequestKind::Read) {
      point->SendReadComplete(read);
    } else {
      point->SendDataChange(read);
    }
  } catch (const std::bad_alloc&) {
    // A pool task has no caller to answer, so the shortage is only counted.
    CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}
