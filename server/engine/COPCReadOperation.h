// COPCReadOperation: the engine side of a device read: reads every member, fills the tag caches
// and converts the values for each requesting position.
#pragma once
#include "server/engine/COPCOperation.h"
#include "server/engine/ObjectCounters.h"

class COPCReadOperation : public COPCOperation, private CCountedObject<COPCReadOperation> {
 public:
  static constexpr const char* kObjectCounterName = "COPCReadOperation";

  COPCReadOperation() = default;

  // Reads every member: a channel's poll with count 0 and null arrays, a group's read with one
  // entry per position in each array. E_FAIL when count does not match the batch (nothing is
  // read then). S_FALSE when the read or the conversion failed for any served position; the
  // per-position outcome is in errors. A driver's operation first runs its planned blocks.
  virtual HRESULT Execute(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                          VARIANT* values, HRESULT* errors);

  // One property of one tag as the client sees it: 2, 3 and 4 are read through the value (0) and
  // presented as the value, the quality (VT_I2) and the value time (VT_DATE). Without the read
  // right: quality 0 and OPC_E_BADRIGHTS. A bad quality other than "last known value" clears the
  // value.
  virtual HRESULT ReadTagProperty(COPCTag* tag, DWORD propertyId, FILETIME* valueTime, WORD* quality,
                                  VARIANT* value);

 protected:
  ~COPCReadOperation() override = default;

  // AddToReadOperation, with 2, 3 and 4 handed on as 0.
  HRESULT AddTag(COPCTag* tag, DWORD count, const DWORD* propertyIds) override;
};
