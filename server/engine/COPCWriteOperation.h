// COPCWriteOperation: the engine side of a device write: the per-item write of every position,
// with its checks, conversions, cache update and write-tracking messages.
#pragma once
#include <atomic>

#include "server/engine/COPCOperation.h"
#include "server/engine/ObjectCounters.h"

// A client's optional quality and time stamp for one written value.
struct OPCWriteQualityTime {
  bool hasQuality = false;
  WORD quality = 0;
  bool hasTimestamp = false;
  FILETIME timestamp = 0;
};

// The texts of the write-tracking messages.
inline constexpr const char kWriteMessageFailedBefore[] = "FAILED Error field specified.";
inline constexpr const char kWriteMessageEmptyValue[] = "Incorrect empty value specified.";
inline constexpr const char kWriteMessageCanonicalConversion[] =
    "Unable to convert the value into the canonical data type.";
inline constexpr const char kWriteMessageNotWriteable[] =
    "An attempt was made to write into non-writeable item.";
inline constexpr const char kWriteMessageDeviceConversion[] =
    "Unable to convert the value into the device data type.";
inline constexpr const char kWriteMessageSucceeded[] = "Write operation succeeded.";
inline constexpr const char kWriteMessageFailed[] = "Write operation failed.";

class COPCWriteOperation : public COPCOperation, private CCountedObject<COPCWriteOperation> {
 public:
  static constexpr const char* kObjectCounterName = "COPCWriteOperation";

  COPCWriteOperation() = default;

  // Writes one value per position (values[i] belongs to position i); qualityTimes may be null when
  // no client gave a quality or time stamp. E_FAIL when count does not match the batch (nothing is
  // written then). Each position's result goes to errors; S_FALSE when any item failed. A driver's
  // operation executes its filled blocks afterwards.
  virtual HRESULT Execute(DWORD count, const VARIANT* values, const OPCWriteQualityTime* qualityTimes,
                          HRESULT* errors);

  // The per-item write of one position: the item's earlier failure, the empty-value check and the
  // conversion to the canonical type, then WriteTag. Returns the item's result.
  virtual HRESULT WriteItem(COPCTag* tag, DWORD propertyId, const VARIANT& value,
                            const OPCWriteQualityTime& qualityTime, HRESULT initialError, FILETIME batchTime);
  // The tag write: rights, conversion to the device type, then the static value, the device or
  // (for a quality other than good) the cache; with WriteAutoUpdateCache the cache follows a
  // successful write (FinishWrite).
  virtual HRESULT WriteTag(COPCTag* tag, DWORD propertyId, FILETIME timestamp, WORD quality,
                           const VARIANT& value);
  // One write-tracking message with the item's result: with the tracking mode on, a tracking
  // event, a simple event or both, from the tag's registry key, through the scanner's event
  // generator (none while no alarms-and-events component is attached).
  virtual void TrackWrite(COPCTag* tag, const char* message, HRESULT result);

  // The bits of the tracking mode.
  static constexpr DWORD kTrackingEvent = 1;
  static constexpr DWORD kTrackingSimpleEvent = 2;
  // 0 off, 1 tracking event, 2 simple event, 3 both.
  void SetTrackingWrites(DWORD mode) { trackingWrites_ = mode; }
  DWORD GetTrackingWrites() const { return trackingWrites_; }
  void SetWriteAutoUpdateCache(bool update) { writeAutoUpdateCache_ = update; }
  bool GetWriteAutoUpdateCache() const { return writeAutoUpdateCache_; }
  // Whether an empty value without quality and time stamp may be written.
  void SetAllowEmptyValues(bool allow) { allowEmptyValues_ = allow; }
  bool GetAllowEmptyValues() const { return allowEmptyValues_; }

 protected:
  ~COPCWriteOperation() override = default;

  // The tag took a device write of value (device: the same in the device type). The engine's
  // device write is done once the tag took it, so the write is finished here; a driver that sends
  // the data later keeps the write and finishes it with the device's answer.
  virtual HRESULT DeviceWriteTaken(COPCTag* tag, DWORD base, FILETIME timestamp, const VARIANT& value,
                                   const VARIANT& device, HRESULT result);
  // The end of one tag write: its tracking message and, when the write succeeded and
  // WriteAutoUpdateCache is on, the cache update with the written value.
  void FinishWrite(COPCTag* tag, DWORD base, FILETIME timestamp, WORD quality, const VARIANT& value,
                   const VARIANT& device, HRESULT result);

  // AddToWriteOperation with the property ids unchanged.
  HRESULT AddTag(COPCTag* tag, DWORD count, const DWORD* propertyIds) override;

 private:
  std::atomic<DWORD> trackingWrites_{0};
  std::atomic<bool> writeAutoUpdateCache_{true};
  std::atomic<bool> allowEmptyValues_{false};
};
