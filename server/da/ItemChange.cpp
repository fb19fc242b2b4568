// Change detection of an item: error, quality, then value with the deadband of analog items.
#include "server/da/ItemChange.h"

#include <cmath>

namespace {

// Scalars only: an array has no double reading, and converting it would allocate.
bool AsDouble(const VARIANT& value, double& result) {
  if (value.vt == VT_EMPTY) {
    result = 0.0;
    return true;
  }
  if (value.IsArray() || value.vt == VT_BSTR) return false;
  VARIANT converted;
  if (FAILED(VariantChangeType(&converted, &value, 0, VT_R8))) return false;
  result = converted.dblVal;
  return true;
}

}  // namespace

bool IsChange(const ChangeRule& rule, const ItemState& last, HRESULT error, WORD quality,
              const VARIANT& value) {
  if (rule.forceUpdate) return true;
  if (error != last.error || quality != last.quality) return true;
  if (FAILED(error) || (quality & OPC_QUALITY_MASK) == OPC_QUALITY_BAD) return false;
  if (!rule.analog) return !VariantEqual(value, last.value);
  double now = 0.0;
  double before = 0.0;
  if (!AsDouble(value, now) || !AsDouble(last.value, before)) return false;
  return std::fabs(now - before) > static_cast<double>(rule.percentDeadband) * rule.span * 0.01;
}
