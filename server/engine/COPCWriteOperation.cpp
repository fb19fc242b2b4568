// COPCWriteOperation: the write batch and the per-item write.
#include "server/engine/COPCWriteOperation.h"

#include "platform/com/TaskAllocator.h"
#include "platform/time/Time.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/COPCTag.h"
#include "server/engine/EngineCounters.h"
#include "server/engine/Locks.h"

namespace {

// Value, quality and time stamp as item properties all address the item's value.
DWORD BaseProperty(DWORD propertyId) { return propertyId >= 2 && propertyId <= 4 ? 0 : propertyId; }

}  // namespace

HRESULT COPCWriteOperation::AddTag(COPCTag* tag, DWORD count, const DWORD* propertyIds) {
  if (tag == nullptr) return E_INVALIDARG;
  return tag->AddToWriteOperation(this, count, propertyIds);
}

void COPCWriteOperation::TrackWrite(COPCTag* tag, const char* message, HRESULT result) {
  // Read once, so both event checks below use the same mode even if SetTrackingWrites runs
  // meanwhile.
  const DWORD mode = trackingWrites_;
  if ((mode & (kTrackingEvent | kTrackingSimpleEvent)) == 0 || tag == nullptr) return;
  ComPtr<COPCScanner> scanner;
  ComPtr<IOPCEventGenerator> generator;
  // GetEventGenerator must answer exactly S_OK; a success code such as S_FALSE also means there is
  // nothing to send to.
  if (FAILED(GetScanner(scanner)) || !scanner || scanner->GetEventGenerator(generator) != S_OK) return;
  std::string source;
  if (FAILED(tag->GetSecondName(source))) return;
  // S_OK gives 100, S_FALSE gives 200 and E_FAIL gives 500.
  const DWORD severity = result == S_OK      ? kWriteSeveritySucceeded
                         : SUCCEEDED(result) ? kWriteSeverityOtherSuccess
                                             : kWriteSeverityFailed;
  const FILETIME now = FileTimeNow();
  // The write's own result stands whatever becomes of its events.
  if ((mode & kTrackingEvent) != 0) {
    generator->GenerateTrackingEvent(source, now, message, kWriteTrackingEventCategory, severity, 0, nullptr,
                                     nullptr, std::string());
  }
  if ((mode & kTrackingSimpleEvent) != 0) {
    generator->GenerateSimpleEvent(source, now, message, kWriteSimpleEventCategory, severity, 0, nullptr, nullptr);
  }
}

HRESULT COPCWriteOperation::Execute(DWORD count, const VARIANT* values,
                                    const OPCWriteQualityTime* qualityTimes, HRESULT* errors) {
  CWriteLock lock(operationLock_);
  // Checked before errors is touched, so after E_FAIL the caller's array still holds whatever it
  // held before.
  if (count != positions_.size()) return E_FAIL;
  if (count != 0 && (values == nullptr || errors == nullptr)) return E_INVALIDARG;
  // One time for the whole batch: items without a client time stamp all get the same one.
  const FILETIME now = FileTimeNow();
  bool anyFailed = false;
  for (DWORD i = 0; i < count; ++i) {
    // Seeds each result with the position's earlier error, so a position that no member covers
    // still reports it. With three positions of which the second failed earlier, the batch ends as
    // S_FALSE even if the other two are written.
    errors[i] = positions_[i].initialError;
    if (FAILED(errors[i])) anyFailed = true;
  }
  // Stands in for a missing qualityTimes array; both flags are false, so WriteItem falls back to
  // good quality and the batch time.
  const OPCWriteQualityTime none;
  for (const Member& member : members_) {
    for (DWORD index : MemberPositions(member)) {
      const HRESULT result = WriteItem(member.tag.Get(), member.propertyId, values[index],
                                       qualityTimes != nullptr ? qualityTimes[index] : none,
                                       positions_[index].initialError, now);
      errors[index] = result;
      if (FAILED(result)) anyFailed = true;
    }
  }
  return anyFailed ? S_FALSE : S_OK;
}

HRESULT COPCWriteOperation::WriteItem(COPCTag* tag, DWORD propertyId, const VARIANT& value,
                                      const OPCWriteQualityTime& qualityTime, HRESULT initialError,
                                      FILETIME batchTime) {
  if (tag == nullptr) return E_INVALIDARG;
  // Good is the default, and it is also what sends a non-static item to the device in WriteTag.
  const WORD quality = qualityTime.hasQuality ? qualityTime.quality : kTagQualityGood;
  const FILETIME timestamp = qualityTime.hasTimestamp ? qualityTime.timestamp : batchTime;
  // An item that failed earlier is only tracked; its error is passed back unchanged and nothing is
  // converted or written.
  if (FAILED(initialError)) {
    TrackWrite(tag, kWriteMessageFailedBefore, initialError);
    return initialError;
  }
  // An empty value passes when it comes with a quality or a time stamp, even if allowEmptyValues_
  // is off.
  if (value.vt == VT_EMPTY && !qualityTime.hasQuality && !qualityTime.hasTimestamp && !allowEmptyValues_) {
    TrackWrite(tag, kWriteMessageEmptyValue, OPC_E_BADTYPE);
    return OPC_E_BADTYPE;
  }
  VARIANT canonical;
  // Starts as a plain copy, which is what gets written when no conversion is needed.
  HRESULT hr = CountIfOutOfMemory(VariantCopy(&canonical, &value));
  if (FAILED(hr)) return hr;
  if (value.vt != VT_EMPTY) {
    VARTYPE canonicalType = VT_EMPTY;
    hr = tag->GetCanonicalType(BaseProperty(propertyId), &canonicalType);
    // A canonical type of VT_EMPTY means the tag names none, so the value keeps its own type. For
    // example, a VT_I4 value for a VT_R8 item is converted, while a VT_R8 value is left as copied.
    if (SUCCEEDED(hr) && canonicalType != VT_EMPTY && canonicalType != value.vt) {
      hr = tag->ChangeType(&canonical, &value, 0, canonicalType);
    }
    // Also reached when GetCanonicalType itself failed, which is tracked with the same message.
    if (FAILED(hr)) {
      TrackWrite(tag, kWriteMessageCanonicalConversion, hr);
      return hr;
    }
  }
  return WriteTag(tag, propertyId, timestamp, quality, canonical);
}

HRESULT COPCWriteOperation::WriteTag(COPCTag* tag, DWORD propertyId, FILETIME timestamp, WORD quality,
                                     const VARIANT& value) {
  if (tag == nullptr) return E_INVALIDARG;
  // Comes before the rights, conversions and write; a failure here or in GetAccessRights returns
  // without a tracking message.
  HRESULT hr = tag->Prepare();
  if (FAILED(hr)) return hr;
  DWORD rights = 0;
  hr = tag->GetAccessRights(propertyId, &rights);
  if (FAILED(hr)) return hr;
  if ((rights & OPC_WRITEABLE) == 0) {
    TrackWrite(tag, kWriteMessageNotWriteable, OPC_E_BADRIGHTS);
    return OPC_E_BADRIGHTS;
  }
  // Rights were asked for the original id; from here on ids 2, 3 and 4 become 0, while an id such
  // as 5 stays 5.
  const DWORD base = BaseProperty(propertyId);
  VARIANT device;
  // An empty value has nothing to convert, so it is copied as it is.
  hr = value.vt != VT_EMPTY ? tag->ClientToDevice(base, &value, &device)
                            : CountIfOutOfMemory(VariantCopy(&device, &value));
  if (FAILED(hr)) {
    TrackWrite(tag, kWriteMessageDeviceConversion, hr);
    return hr;
  }
  HRESULT result = S_OK;
  // Tested before quality, so a static item's value is set whatever quality the client gave. It
  // stores the canonical value, not the device form, though the device conversion above must still
  // have succeeded.
  if (tag->IsStatic() && base == 0) {
    result = tag->SetStaticValue(&value);
  } else if (quality == kTagQualityGood) {
    AddToCounter("TagDeviceWrite", 1);
    result = tag->WriteDevice(this, base, &device);
    // Only an accepted device write takes this virtual step, where a driver may postpone
    // FinishWrite. A refused one falls through and is finished below at once.
    if (SUCCEEDED(result)) return DeviceWriteTaken(tag, base, timestamp, value, device, result);
  } else {
    // A client's own quality is not the device's: the value goes to the cache only.
    result = tag->UpdateCache(base, FileTimeNow(), timestamp, quality, &value, S_OK);
  }
  FinishWrite(tag, base, timestamp, quality, value, device, result);
  return result;
}

HRESULT COPCWriteOperation::DeviceWriteTaken(COPCTag* tag, DWORD base, FILETIME timestamp, const VARIANT& value,
                                             const VARIANT& device, HRESULT result) {
  FinishWrite(tag, base, timestamp, kTagQualityGood, value, device, result);
  return result;
}

void COPCWriteOperation::FinishWrite(COPCTag* tag, DWORD base, FILETIME timestamp, WORD quality,
                                     const VARIANT& value, const VARIANT& device, HRESULT result) {
  // Tracked before the cache check, so the message goes out even with WriteAutoUpdateCache off.
  TrackWrite(tag, SUCCEEDED(result) ? kWriteMessageSucceeded : kWriteMessageFailed, result);
  // A failed write leaves the cache as it was: the device may never have seen the value.
  if (!writeAutoUpdateCache_ || FAILED(result)) return;
  // The cache holds the value as a read would present it, so it is converted back from the device form.
  VARIANT cached;
  // If the value is empty or cannot be converted back, the value as written is cached instead;
  // only a failed copy leaves the cache alone.
  if (value.vt == VT_EMPTY || FAILED(tag->DeviceToClient(base, &device, &cached))) {
    if (FAILED(CountIfOutOfMemory(VariantCopy(&cached, &value)))) return;
  }
  // The first time is the moment of the update, the second the client's or the batch's time stamp.
  // The outcome is ignored, so a cache failure does not change the write's result.
  tag->UpdateCache(base, FileTimeNow(), timestamp, quality, &cached, result);
}
