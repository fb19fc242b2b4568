// COPCGroup: synchronous reads (from the tag cache or the device) and writes, and what the
// scanner's device operations ask of the group.
#include "server/da/COPCGroup.h"

#include <new>

#include "server/mgmt/CounterTable.h"

namespace {

// Bad quality keeps its value only as "last known value".
bool KeepsValue(WORD quality) {
  // The second test masks out the two low limit bits: 0x17 gives 0x14, last known, and keeps its
  // value. 0x1C, out of service, stays 0x1C and loses it.
  return (quality & OPC_QUALITY_MASK) != OPC_QUALITY_BAD || (quality & 0x1C) == OPC_QUALITY_LAST_KNOWN;
}

}  // namespace

// ---- IOPCSyncIO ----

HRESULT COPCGroup::ReadFromCache(const std::vector<OPCHANDLE>& serverHandles, std::vector<OPCITEMSTATE>& states,
                                 std::vector<HRESULT>& errors) {
  // Taken once, so one call judges its items by the same group state.
  const bool groupActive = subscription_->IsActive();
  bool anyFailed = false;
  for (std::size_t i = 0; i < serverHandles.size(); ++i) {
    OPCITEMSTATE& state = states[i];
    HRESULT& error = errors[i];
    ComPtr<COPCItem> item;
    error = subscription_->FindItem(serverHandles[i], item);
    if (SUCCEEDED(error)) {
      // Set before the rights and activity checks, so a refused or inactive item can still be
      // matched by the client.
      state.hClient = item->ClientHandle();
      if ((item->AccessRights() & OPC_READABLE) == 0) {
        state.wQuality = OPC_QUALITY_BAD;
        error = OPC_E_BADRIGHTS;
      } else if (!groupActive || !item->IsActive()) {
        // Inactivity is not an error: the item keeps the success code of the lookup, and only the
        // quality tells the client.
        state.wQuality = OPC_QUALITY_OUT_OF_SERVICE;
      } else {
        // ReadCache reports in two ways, through error and through its return; a failed return
        // takes precedence.
        HRESULT hr = item->ReadCache(state, error);
        if (FAILED(hr)) error = hr;
      }
    }
    // One failure does not stop the loop. A known readable item followed by an unknown handle
    // gives one success, one failure and S_FALSE overall.
    anyFailed = anyFailed || FAILED(error);
  }
  return anyFailed ? S_FALSE : S_OK;
}

HRESULT COPCGroup::Read(OPCDATASOURCE source, const std::vector<OPCHANDLE>& serverHandles,
                        std::vector<OPCITEMSTATE>* itemValues, std::vector<HRESULT>* errors) {
  Count(counters::kSyncIORead);
  if (itemValues != nullptr) itemValues->clear();
  if (errors != nullptr) errors->clear();
  // Held until the return, device access included, so other threads needing this lock wait for a
  // slow read.
  CCriticalSectionLock guard(stateLock_);
  if (removed_) return E_FAIL;
  if (serverHandles.empty() || itemValues == nullptr || errors == nullptr) return E_INVALIDARG;
  if (source != OPC_DS_CACHE && source != OPC_DS_DEVICE) return E_INVALIDARG;
  // Results are built in locals and moved out at the end; a call that fails as a whole leaves the
  // client's vectors empty.
  std::vector<OPCITEMSTATE> states;
  std::vector<HRESULT> results;
  HRESULT hr = S_OK;
  try {
    const std::size_t count = serverHandles.size();
    states.resize(count);
    results.resize(count, S_OK);
    if (source == OPC_DS_CACHE) {
      hr = ReadFromCache(serverHandles, states, results);
    } else {
      // The scanner fills parallel arrays, where index i belongs to handle i in each; they are
      // merged into item states below.
      std::vector<OPCHANDLE> clientHandles(count);
      std::vector<FILETIME> timestamps(count);
      std::vector<WORD> qualities(count);
      std::vector<VARIANT> values(count);
      hr = scanner_->ExecuteRead(this, static_cast<DWORD>(count), serverHandles.data(), clientHandles.data(),
                                 timestamps.data(), qualities.data(), values.data(), results.data());
      if (SUCCEEDED(hr)) {
        for (std::size_t i = 0; i < count; ++i) {
          states[i].hClient = clientHandles[i];
          states[i].ftTimeStamp = timestamps[i];
          states[i].wQuality = qualities[i];
          states[i].vDataValue = std::move(values[i]);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  if (FAILED(hr)) return hr;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Applies to both sources, so an inactive item from the cache path also ends with an empty
    // value.
    if (!KeepsValue(states[i].wQuality)) VariantClear(&states[i].vDataValue);
    // Only the per-item code is turned into S_OK; an S_FALSE in hr still goes back to the client.
    if (results[i] == S_FALSE) results[i] = S_OK;
  }
  *itemValues = std::move(states);
  *errors = std::move(results);
  return hr;
}

HRESULT COPCGroup::Write(const std::vector<OPCHANDLE>& serverHandles, const std::vector<VARIANT>& values,
                         std::vector<HRESULT>* errors) {
  Count(counters::kSyncIOWrite);
  if (errors != nullptr) errors->clear();
  CCriticalSectionLock guard(stateLock_);
  if (removed_) return E_FAIL;
  if (serverHandles.empty() || errors == nullptr || values.size() != serverHandles.size()) return E_INVALIDARG;
  std::vector<HRESULT> results;
  try {
    results.resize(serverHandles.size(), S_OK);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // Values go to the scanner in handle order, and its per-item results return in that same order.
  HRESULT hr = scanner_->ExecuteWriteValues(this, static_cast<DWORD>(serverHandles.size()), serverHandles.data(),
                                            values.data(), results.data());
  if (FAILED(hr)) return hr;
  *errors = std::move(results);
  return hr;
}

// ---- IOPCOperationGroup ----

HRESULT COPCGroup::GetLocale(LCID* locale) {
  if (locale == nullptr) return E_POINTER;
  CCriticalSectionLock guard(stateLock_);
  *locale = state_.locale;
  return S_OK;
}

HRESULT COPCGroup::GetOperationItem(OPCHANDLE serverHandle, ComPtr<IOPCOperationItem>& item,
                                    OPCHANDLE* clientHandle) {
  ComPtr<COPCItem> found;
  // Works through the subscription group's lookup without taking stateLock_ here. On failure
  // neither output is touched.
  HRESULT hr = subscription_->FindItem(serverHandle, found);
  if (FAILED(hr)) return hr;
  if (clientHandle != nullptr) *clientHandle = found->ClientHandle();
  // The cast selects the interface base of the item, and the caller's pointer holds its own
  // reference after found is gone.
  item = static_cast<IOPCOperationItem*>(found.Get());
  return S_OK;
}
