// COPCConversion: linear and square-root scaling with clamping, for scalars and arrays.
#include "server/config/COPCConversion.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// Converts values between a raw device range and an engineering range, one at a time or as arrays.
// ToEngineering and ToDevice both enter Convert, which passes each value to ConvertScalar for
// coercion to double and then to the matching scale formula. ApplyConversionRow configures an
// object through its interfaces before it is used. The range setters refuse equal bounds, which
// lets the formulas divide by the width of a range without testing it.
template <class Out, class Value>
HRESULT GiveValue(const Value& value, Out* out) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

// Both pointers are tested before either is written, so a caller never receives half a pair.
HRESULT GiveBounds(double storedLow, double storedHigh, double* low, double* high) {
  if (low == nullptr || high == nullptr) return E_POINTER;
  *low = storedLow;
  *high = storedHigh;
  return S_OK;
}

// The caller judges the pair, since limits and ranges accept different pairs.
HRESULT TakeBounds(bool acceptable, double low, double high, double& storedLow, double& storedHigh) {
  // The refusal comes before either store, so the pair in force survives a bad one.
  if (!acceptable) return E_INVALIDARG;
  storedLow = low;
  storedHigh = high;
  return S_OK;
}

}  // namespace

void* COPCConversion::GetInterface(REFIID iid) {
  // Each interface is a separate base with its own address inside the object. The cast must pick
  // that base before the pointer becomes void*, or the caller would use the wrong method table.
  if (iid == IID_IOPCConversion) return static_cast<IOPCConversion*>(this);
  if (iid == IID_IOPCConversionLimits) return static_cast<IOPCConversionLimits*>(this);
  if (iid == IID_IOPCConversionRanges) return static_cast<IOPCConversionRanges*>(this);
  return CUnknown::GetInterface(iid);
}

HRESULT COPCConversion::GetName(std::string* name) { return GiveValue(name_, name); }

HRESULT COPCConversion::SetName(std::string_view name) {
  try {
    name_.assign(name);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT COPCConversion::GetOutputType(VARTYPE* type) { return GiveValue(VARTYPE{VT_R8}, type); }

HRESULT COPCConversion::GetClampMode(LONG* mode) { return GiveValue(clampMode_, mode); }

HRESULT COPCConversion::SetClampMode(LONG mode) {
  clampMode_ = mode;
  return S_OK;
}

HRESULT COPCConversion::GetScalingMode(LONG* mode) { return GiveValue(scalingMode_, mode); }

HRESULT COPCConversion::SetScalingMode(LONG mode) {
  scalingMode_ = mode;
  return S_OK;
}

HRESULT COPCConversion::GetLimits(double* low, double* high) {
  return GiveBounds(limitLow_, limitHigh_, low, high);
}

HRESULT COPCConversion::SetLimits(double low, double high) {
  return TakeBounds(low < high, low, high, limitLow_, limitHigh_);
}

HRESULT COPCConversion::GetEngineeringRange(double* low, double* high) {
  return GiveBounds(engineeringLow_, engineeringHigh_, low, high);
}

HRESULT COPCConversion::SetEngineeringRange(double low, double high) {
  // Only equality is refused: a reversed pair such as 100 to 0 is valid and inverts the scale.
  return TakeBounds(low != high, low, high, engineeringLow_, engineeringHigh_);
}

HRESULT COPCConversion::GetRawRange(double* low, double* high) {
  return GiveBounds(rawLow_, rawHigh_, low, high);
}

HRESULT COPCConversion::SetRawRange(double low, double high) {
  return TakeBounds(low != high, low, high, rawLow_, rawHigh_);
}

// With raw 0 to 10000 and engineering 0 to 100, raw 2500 gives the fraction 0.25. Linear scaling
// makes that 25; square-root scaling takes the root, 0.5, and makes it 50.
double COPCConversion::ScaleToEngineering(double raw) const {
  double y = raw;
  if (scalingMode_ == kScalingLinear || scalingMode_ == kScalingSquareRoot) {
    // The fraction is not held to 0 to 1. Over the raw range 0 to 10000, raw 12000 gives 1.2, and
    // only the clamp step below can bring the result back.
    double f = (raw - rawLow_) / (rawHigh_ - rawLow_);
    if (scalingMode_ == kScalingSquareRoot) {
      // Below the raw range a square-root transmitter reads as no flow, not as NaN.
      f = f < 0.0 ? 0.0 : std::sqrt(f);
    }
    y = engineeringLow_ + f * (engineeringHigh_ - engineeringLow_);
  }
  double low = 0.0, high = 0.0;
  // Clamping does not depend on scaling. A new object has no scaling but clamps to its engineering
  // range of 0 to 1, so a raw 5 comes out as 1.
  if (clampMode_ == kClampEngineering) {
    // A reversed range (high below low) scales inversely; it still bounds the same interval.
    low = std::min(engineeringLow_, engineeringHigh_);
    high = std::max(engineeringLow_, engineeringHigh_);
  } else if (clampMode_ == kClampLimits) {
    low = limitLow_;
    high = limitHigh_;
  } else {
    return y;
  }
  if (y < low) return low;
  if (y > high) return high;
  return y;
}

// Inverts the scaling: with engineering 0 to 100 and raw 0 to 10000, 50 gives 0.5, which is 5000
// linearly and, squared to 0.25, 2500 in square-root mode. Values outside the range extrapolate,
// so 120 becomes 12000 linearly.
double COPCConversion::ScaleToDevice(double engineering) const {
  if (scalingMode_ != kScalingLinear && scalingMode_ != kScalingSquareRoot) return engineering;
  double g = (engineering - engineeringLow_) / (engineeringHigh_ - engineeringLow_);
  if (scalingMode_ == kScalingSquareRoot) {
    // Squaring would turn a value below the range into one above it; it maps to the range's start.
    g = g < 0.0 ? 0.0 : g * g;
  }
  return rawLow_ + g * (rawHigh_ - rawLow_);
}

HRESULT COPCConversion::ConvertScalar(Direction direction, const VARIANT& in, VARIANT& out) const {
  double value = 0.0;
  if (direction == Direction::kToEngineering && in.vt == VT_BOOL) {
    value = in.boolVal != 0 ? 1.0 : 0.0;  // a set bit is 1, not OLE's -1
  } else {
    // Coercion writes to a local, so the input keeps its type and value.
    VARIANT coerced;
    HRESULT hr = VariantChangeType(&coerced, &in, 0, VT_R8);
    if (FAILED(hr)) return hr;
    value = coerced.dblVal;
  }
  out = MakeVariantR8(direction == Direction::kToEngineering ? ScaleToEngineering(value)
                                                             : ScaleToDevice(value));
  return S_OK;
}

HRESULT COPCConversion::Convert(Direction direction, const VARIANT* in, VARIANT* out) const {
  if (in == nullptr || out == nullptr) return E_POINTER;
  if (!in->IsArray()) {
    // The result is built in a local and moved at the end, which allows in and out to be the same
    // VARIANT and leaves out alone on failure.
    VARIANT result;
    HRESULT hr = ConvertScalar(direction, *in, result);
    if (FAILED(hr)) return hr;
    *out = std::move(result);
    return S_OK;
  }
  // The type can claim an array while none is attached; this stops the dereference below.
  if (!in->parray) return DISP_E_BADVARTYPE;
  VARIANT result;
  try {
    const SAFEARRAY& source = *in->parray;
    // Element count and lower bound are carried over, so three elements starting at index 1 become
    // three doubles starting at index 1.
    result = MakeVariantArray(VT_R8, source.data.size(), source.lLbound);
    // The loop below indexes the result by the source's count, so both must have the same size.
    if (!result.parray || result.parray->data.size() != source.data.size()) return DISP_E_BADVARTYPE;
  } catch (const std::bad_alloc&) {
    return DISP_E_BADVARTYPE;
  }
  for (std::size_t i = 0; i < in->parray->data.size(); ++i) {
    HRESULT hr = ConvertScalar(direction, in->parray->data[i], result.parray->data[i]);
    if (FAILED(hr)) return hr;
  }
  // Only now, so that a failing element leaves an aliased input whole.
  *out = std::move(result);
  return S_OK;
}

HRESULT COPCConversion::ToEngineering(const VARIANT* in, VARIANT* out) {
  return Convert(Direction::kToEngineering, in, out);
}

HRESULT COPCConversion::ToDevice(const VARIANT* in, VARIANT* out) {
  return Convert(Direction::kToDevice, in, out);
}

HRESULT ApplyConversionRow(const ConversionsRow& row, ComPtr<IOPCConversion>& conversion) {
  // An existing object is changed in place, so others holding it see the new settings. A newly
  // made one reaches conversion only after every step succeeded; on failure conversion stays null.
  ComPtr<IOPCConversion> target = conversion;
  if (!target) {
    try {
      target = MakeCom<COPCConversion>();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  ComPtr<IOPCConversionLimits> limits;
  ComPtr<IOPCConversionRanges> ranges;
  // Both interfaces are fetched before the first setter runs, so an object lacking one is refused
  // unchanged.
  HRESULT hr = QueryInterfaceAs(target.Get(), IID_IOPCConversionLimits, limits);
  if (FAILED(hr)) return hr;
  hr = QueryInterfaceAs(target.Get(), IID_IOPCConversionRanges, ranges);
  if (FAILED(hr)) return hr;

  if (FAILED(hr = target->SetName(row.Name))) return hr;
  if (FAILED(hr = target->SetScalingMode(row.ScalingMode))) return hr;
  if (FAILED(hr = target->SetClampMode(row.ClampMode))) return hr;
  // Range columns are read only for modes that scale, so a row without scaling may hold equal
  // bounds and still succeed. The object then keeps the ranges it had.
  if (row.ScalingMode == kScalingLinear || row.ScalingMode == kScalingSquareRoot) {
    if (FAILED(hr = ranges->SetEngineeringRange(row.RangeALow, row.RangeAHigh))) return hr;
    if (FAILED(hr = ranges->SetRawRange(row.RangeBLow, row.RangeBHigh))) return hr;
  }
  if (row.ClampMode == kClampLimits) {
    if (FAILED(hr = limits->SetLimits(row.LimitLow, row.LimitHigh))) return hr;
  }
  conversion = target;
  return S_OK;
}
