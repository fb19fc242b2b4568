// COPCReadOperation: reading the members, updating the tag caches, converting per position.
#include "server/engine/COPCReadOperation.h"

#include <algorithm>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "platform/time/Time.h"
#include "server/engine/COPCTag.h"
#include "server/engine/Locks.h"

namespace {

constexpr DWORD kPropertyItemValue = 2;
constexpr DWORD kPropertyItemQuality = 3;
constexpr DWORD kPropertyItemTimestamp = 4;
// Bad quality whose substatus says the value is the last one known: the value stays visible.
constexpr WORD kQualityStatusMask = 0xC0;
constexpr WORD kQualitySubstatusMask = 0x1C;
constexpr WORD kQualityLastKnownValue = 0x14;

// Folds 2, 3 and 4 into 0 and leaves other ids alone: 3 becomes 0, 5 stays 5. AddTag and
// ReadTagProperty share it, so a batch and a device read agree on the id.
DWORD BaseProperty(DWORD propertyId) {
  return propertyId >= kPropertyItemValue && propertyId <= kPropertyItemTimestamp ? 0 : propertyId;
}

// The cache entry after a failed read: quality bad with the read's failure, the last value and its
// time kept.
void MarkCacheFailed(COPCTag& tag, DWORD propertyId, FILETIME now, HRESULT failure) {
  FILETIME updateTime = 0, valueTime = 0;
  WORD quality = 0;
  HRESULT error = S_OK;
  VARIANT last;
  // Without a readable entry there is no last value to keep, so the cache is left as it is.
  if (FAILED(tag.ReadCache(propertyId, &updateTime, &valueTime, &quality, &last, &error))) return;
  tag.UpdateCache(propertyId, now, valueTime, kTagQualityBad, &last, failure);
}

}  // namespace

HRESULT COPCReadOperation::AddTag(COPCTag* tag, DWORD count, const DWORD* propertyIds) {
  if (tag == nullptr) return E_INVALIDARG;
  std::vector<DWORD> ids;
  try {
    for (DWORD i = 0; i < count; ++i) {
      const DWORD id = BaseProperty(propertyIds[i]);
      // Duplicates are dropped after the mapping, so the ids 2, 3, 5 become 0, 5 and the value is
      // asked for once.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return tag->AddToReadOperation(this, static_cast<DWORD>(ids.size()), ids.data());
}

HRESULT COPCReadOperation::ReadTagProperty(COPCTag* tag, DWORD propertyId, FILETIME* valueTime, WORD* quality,
                                           VARIANT* value) {
  if (tag == nullptr || valueTime == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
  // Execute already holds this lock when it calls here, so the lock has to admit the same thread
  // twice.
  CWriteLock lock(operationLock_);
  HRESULT hr = tag->Prepare();
  if (FAILED(hr)) return hr;
  DWORD rights = 0;
  // Rights are asked for the id the client named, before it is mapped to the base property.
  hr = tag->GetAccessRights(propertyId, &rights);
  if (FAILED(hr)) return hr;
  if ((rights & OPC_READABLE) == 0) {
    *valueTime = 0;
    *quality = 0;
    VariantClear(value);
    return OPC_E_BADRIGHTS;
  }
  const DWORD base = BaseProperty(propertyId);
  VARIANT device;
  hr = tag->ReadDevice(this, base, valueTime, quality, &device);
  if (FAILED(hr)) {
    VariantClear(value);
    *quality = 0;
    return hr;
  }
  // A bad quality skips the conversion: the device's value is passed on raw, and the check at the
  // end decides whether it stays visible.
  if (!IsBadQuality(*quality)) {
    hr = tag->DeviceToClient(base, &device, value);
    if (FAILED(hr)) return hr;
  } else {
    *value = std::move(device);
  }
  // A source that gives no time is stamped with the time of this read. This precedes the timestamp
  // branch, which would otherwise present time 0.
  if (*valueTime == 0) *valueTime = FileTimeNow();
  // The quality itself was read successfully, so it is delivered with good quality even when it
  // describes a bad value. That also keeps the final check from clearing it.
  if (propertyId == kPropertyItemQuality) {
    VariantClear(value);
    *value = MakeVariantI2(static_cast<std::int16_t>(*quality));
    *quality = kTagQualityGood;
  } else if (propertyId == kPropertyItemTimestamp) {
    DATE date = 0;
    if (!FileTimeToDate(*valueTime, date)) return DISP_E_OVERFLOW;
    VariantClear(value);
    *value = MakeVariantDate(date);
    *quality = kTagQualityGood;
  }
  // Quality 0x04 has status 0 and substatus 0x04, so the value goes; 0x14 keeps it, and so does
  // 0x17, because the masks ignore the two lowest bits. 0x40 has a nonzero status and keeps it
  // too.
  if ((*quality & kQualityStatusMask) == 0 && (*quality & kQualitySubstatusMask) != kQualityLastKnownValue) {
    VariantClear(value);
  }
  return S_OK;
}

HRESULT COPCReadOperation::Execute(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps,
                                   WORD* qualities, VARIANT* values, HRESULT* errors) {
  CWriteLock lock(operationLock_);
  if (count != positions_.size()) return E_FAIL;
  if (count != 0 && (clientHandles == nullptr || timestamps == nullptr || qualities == nullptr ||
                     values == nullptr || errors == nullptr)) {
    return E_INVALIDARG;
  }
  const FILETIME now = FileTimeNow();
  // Every position gets a defined result first, since one that no member serves is not touched
  // again and reports its initial error. VariantClear needs each entry of values to be a valid
  // variant on entry.
  for (DWORD i = 0; i < count; ++i) {
    clientHandles[i] = positions_[i].clientHandle;
    errors[i] = positions_[i].initialError;
    timestamps[i] = 0;
    qualities[i] = 0;
    VariantClear(&values[i]);
  }
  bool anyFailed = false;
  // Each member is read once and its result is then handed to all of its positions, whatever type
  // each of them requested.
  for (const Member& member : members_) {
    COPCTag* tag = member.tag.Get();
    const DWORD propertyId = member.propertyId;
    FILETIME valueTime = 0;
    WORD quality = 0;
    VARIANT value;
    const HRESULT read = ReadTagProperty(tag, propertyId, &valueTime, &quality, &value);
    // A missing read right is cached too, so that cache readers see the same error; any other
    // failed read leaves the value of the last good one marked bad, never looking fresh.
    if (SUCCEEDED(read) || read == OPC_E_BADRIGHTS) {
      tag->UpdateCache(propertyId, now, valueTime, quality, &value, read);
    } else {
      MarkCacheFailed(*tag, propertyId, now, read);
    }
    for (DWORD index : MemberPositions(member)) {
      const Position& position = positions_[index];
      HRESULT result = read;
      VARIANT converted;
      if (SUCCEEDED(result)) {
        VARTYPE requested = VT_EMPTY;
        if (position.item) position.item->GetRequestedType(&requested);
        // Each position converts its own copy, because coercion changes the variant in place and
        // the next position may want another type.
        result = CountIfOutOfMemory(VariantCopy(&converted, &value));
        if (SUCCEEDED(result)) result = tag->CoerceForClient(&converted, requested);
      }
      // A failed conversion spoils only this position; the cache and the member's other positions
      // keep the value that was read.
      if (FAILED(result)) {
        anyFailed = true;
        timestamps[index] = now;
        qualities[index] = 0;
        VariantClear(&values[index]);
      } else {
        timestamps[index] = valueTime;
        qualities[index] = quality;
        values[index] = std::move(converted);
      }
      // An error found before the read stays in place, even if the read succeeded.
      if (SUCCEEDED(position.initialError)) errors[index] = result;
    }
  }
  return anyFailed ? S_FALSE : S_OK;
}
