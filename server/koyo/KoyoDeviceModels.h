// The device model record of a Koyo device: block sizes from the built-in model table or the device's
// DeviceParameters set.
#pragma once
#include <span>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"

struct DeviceParametersRow;

// The four block sizes of a device model, as stored (the driver caps them when it plans blocks).
struct KoyoDeviceModel {
  LONG BitReadBlockSize = 0;
  LONG WordReadBlockSize = 0;
  LONG BitWriteBlockSize = 0;
  LONG WordWriteBlockSize = 0;
};

// One row of the built-in model table, keyed by KoyoCpuType.
struct KoyoModelTableRow {
  WORD Key = 0;
  KoyoDeviceModel Model;
};

// What a device drives with after its configuration row has been applied.
struct KoyoDeviceModelRecord {
  KoyoDeviceModel Model;
  bool WordSwap = false;
  bool BitReverse = false;
};

// The built-in table in its own order; the order decides the fallback of an unknown CPU type.
std::span<const KoyoModelTableRow> KoyoBuiltInModelTable();

// The built-in row of the CPU type; an unknown CPU type gets the table's last row.
KoyoDeviceModel BuiltInDeviceModel(WORD koyoCpuType);

// Selects the record of a device of the CPU type: the built-in row, word swap and bit reverse off,
// then, when the device has a DeviceParameters set, the set's block sizes (columns 4, 6, 12, 13)
// and its options (columns 37 and 38). S_FALSE when there is no set (parameterSet null).
HRESULT SelectDeviceModel(WORD koyoCpuType, const DeviceParametersRow* parameterSet,
                          KoyoDeviceModelRecord* record);
