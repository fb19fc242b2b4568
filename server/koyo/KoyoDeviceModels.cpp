// The built-in Koyo model table and the selection of a device's model record.
#include "server/koyo/KoyoDeviceModels.h"

#include <array>

#include "server/config/ConfigTableRows.h"

namespace {

// Keys 7 and 6, and 11 and 8, stand out of numeric order on purpose: the walk stops at the first
// match, and a CPU type that matches no row keeps the last one (key 8).
constexpr std::array<KoyoModelTableRow, 11> kBuiltInModels = {{
    {1, {800, 100, 800, 100}},
    {2, {800, 100, 800, 100}},
    {3, {512, 254, 800, 60}},
    {4, {2000, 125, 800, 100}},
    {5, {2000, 125, 800, 100}},
    {7, {64, 32, 64, 32}},
    {6, {2000, 125, 800, 100}},
    {9, {2000, 125, 800, 100}},
    {10, {2000, 125, 800, 100}},
    {11, {99, 32, 99, 32}},
    {8, {64, 32, 64, 32}},
}};

}  // namespace

std::span<const KoyoModelTableRow> KoyoBuiltInModelTable() { return kBuiltInModels; }

KoyoDeviceModel BuiltInDeviceModel(WORD koyoCpuType) {
  KoyoDeviceModel model;
  for (const KoyoModelTableRow& row : kBuiltInModels) {
    model = row.Model;
    if (row.Key == koyoCpuType) break;
  }
  return model;
}

HRESULT SelectDeviceModel(WORD koyoCpuType, const DeviceParametersRow* parameterSet,
                          KoyoDeviceModelRecord* record) {
  if (record == nullptr) return E_POINTER;
  record->Model = BuiltInDeviceModel(koyoCpuType);
  record->WordSwap = false;
  record->BitReverse = false;
  if (parameterSet == nullptr) return S_FALSE;
  // Limit values 1 and 3 are columns 4 and 6, limit values 5 and 6 columns 12 and 13.
  record->Model.BitReadBlockSize = parameterSet->LimitValues[0];
  record->Model.WordReadBlockSize = parameterSet->LimitValues[2];
  record->Model.BitWriteBlockSize = parameterSet->LimitValues[4];
  record->Model.WordWriteBlockSize = parameterSet->LimitValues[5];
  record->WordSwap = parameterSet->OptionFlagA;
  record->BitReverse = parameterSet->OptionFlagB;
  return S_OK;
}
