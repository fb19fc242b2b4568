// COPCTag: value conversions between device and client (scaling, coercion, narrowing, strictness).
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/config/COPCConversion.h"
#include "server/engine/COPCTag.h"

namespace {

bool OneOf(VARTYPE type, std::initializer_list<VARTYPE> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// The narrowings that the system coercion would wrap or accept but that lose the value's sign or
// magnitude; they are refused before it runs.
bool IsRefusedNarrowing(const VARIANT& source, VARTYPE target) {
  // Only integer sources are examined, and only by value: a VT_I2 of -1 asked for as VT_UI2 is
  // refused, a 5 goes on to the system coercion.
  const bool toUnsigned = OneOf(target, {VT_UI1, VT_UI2, VT_UI4});
  switch (source.vt) {
    case VT_I1:
      return toUnsigned && source.cVal < 0;
    case VT_I2:
      return toUnsigned && source.iVal < 0;
    case VT_I4:
      return toUnsigned && source.lVal < 0;
    case VT_UI1:
      return target == VT_I1 && source.bVal > 127;
    case VT_UI2:
      // 40000 does not fit VT_I2, where the same 16 bits would read as -25536.
      return (target == VT_I2 && source.uiVal > 32767) || (target == VT_I1 && source.uiVal > 127);
    case VT_UI4:
      return (target == VT_I2 && source.ulVal > 32767) || (target == VT_I4 && source.ulVal > 2147483647u) ||
             (target == VT_I1 && source.ulVal > 127);
    // Floats, strings, booleans and signed-to-signed narrowing are left to VariantChangeType.
    default:
      return false;
  }
}

// Level 3: may canonical be widened to requested without loss.
bool IsWidening(VARTYPE canonical, VARTYPE requested) {
  // Equality is tested before the array check, so an array type is accepted as itself and as
  // nothing else.
  if (requested == canonical) return true;
  if ((canonical & VT_ARRAY) != 0) return false;
  if (requested == VT_BSTR) return true;
  switch (canonical) {
    case VT_BOOL:
      return OneOf(requested, {VT_I1, VT_I2, VT_I4, VT_UI1, VT_UI2, VT_UI4, VT_R4, VT_R8});
    case VT_I1:
      return OneOf(requested, {VT_I2, VT_I4, VT_R4, VT_R8, VT_CY});
    case VT_UI1:
      return OneOf(requested, {VT_I2, VT_UI2, VT_I4, VT_UI4, VT_R4, VT_R8, VT_CY});
    case VT_I2:
      return OneOf(requested, {VT_I4, VT_R4, VT_R8, VT_CY});
    case VT_UI2:
      return OneOf(requested, {VT_I4, VT_UI4, VT_R4, VT_R8, VT_CY});
    // VT_R4 is absent because a float holds only 24 significant bits: 16777217 would come back as
    // 16777216. Level 2 admits that loss separately.
    case VT_I4:
    case VT_UI4:
      return OneOf(requested, {VT_R8, VT_CY});
    case VT_R4:
    case VT_CY:
      return requested == VT_R8;
    default:
      return false;
  }
}

// VT_BOOL and VT_BSTR are not counted as numeric, so level 1 lets them through only where
// IsWidening does.
bool IsNumeric(VARTYPE type) {
  return OneOf(type, {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_R4, VT_R8, VT_CY});
}

}  // namespace

// Converts one value or one array element. The destination is written only by the final copy or
// coercion, so a refused narrowing leaves it alone.
HRESULT COPCTag::ChangeScalar(VARIANT* destination, const VARIANT& source, DWORD flags, VARTYPE vartype) {
  const VARIANT* from = &source;
  VARIANT asInteger;
  // VARIANT_TRUE is stored as -1. Replacing it with a VT_I4 of 1 first makes a request for VT_I2
  // yield 1 instead of -1.
  if ((flags & kChangeTypeBoolAsOne) != 0 && source.vt == VT_BOOL) {
    asInteger = MakeVariantI4(source.boolVal != VARIANT_FALSE ? 1 : 0);
    from = &asInteger;
  }
  // VT_VARIANT, typically the element type of a variant array, means that the value keeps its own
  // type, so it is copied rather than coerced.
  if (vartype == VT_VARIANT) return VariantCopy(destination, from);
  if (IsRefusedNarrowing(*from, vartype)) return DISP_E_OVERFLOW;
  // The mask removes kChangeTypeBoolAsOne (0x10000), which is the engine's own flag and does not
  // fit the 16-bit flags of the system call.
  return VariantChangeType(destination, from, static_cast<USHORT>(flags & 0xFFFF), vartype);
}

// Every branch builds into a local result that is moved out at the end. This is what lets
// destination be source, and it leaves destination unchanged when a conversion fails.
HRESULT COPCTag::ChangeType(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE vartype) {
  if (destination == nullptr || source == nullptr) return E_POINTER;
  try {
    const bool wantArray = (vartype & VT_ARRAY) != 0;
    const VARTYPE elementType = static_cast<VARTYPE>(vartype & ~VT_ARRAY);
    VARIANT result;
    if (source->IsArray() && wantArray) {
      result.vt = vartype;
      result.parray = std::make_unique<SAFEARRAY>();
      result.parray->vt = elementType;
      // A source without array storage becomes an empty array of the requested type, not an error.
      if (source->parray) {
        result.parray->lLbound = source->parray->lLbound;
        result.parray->data.resize(source->parray->data.size());
        for (std::size_t i = 0; i < source->parray->data.size(); ++i) {
          // One element that cannot be converted fails the whole array; the elements already
          // converted are discarded with result.
          HRESULT hr = ChangeScalar(&result.parray->data[i], source->parray->data[i], flags, elementType);
          if (FAILED(hr)) return hr;
        }
      }
    } else if (source->IsArray()) {
      // There is no first element to return, so an empty array cannot be read as a scalar.
      if (!source->parray || source->parray->data.empty()) return DISP_E_BADINDEX;
      HRESULT hr = ChangeScalar(&result, source->parray->data.front(), flags, vartype);
      if (FAILED(hr)) return hr;
    } else if (wantArray) {
      result.vt = vartype;
      result.parray = std::make_unique<SAFEARRAY>();
      result.parray->vt = elementType;
      result.parray->data.resize(1);
      HRESULT hr = ChangeScalar(&result.parray->data[0], *source, flags, elementType);
      if (FAILED(hr)) return hr;
    } else {
      HRESULT hr = ChangeScalar(&result, *source, flags, vartype);
      if (FAILED(hr)) return hr;
    }
    *destination = std::move(result);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// Converting in place relies on ChangeType accepting the same variant as source and destination.
// On E_FAIL the value has already been replaced by the converted one.
HRESULT COPCTag::CoerceForClient(VARIANT* value, VARTYPE vartype) {
  if (value == nullptr) return E_POINTER;
  if (vartype == VT_EMPTY) return S_OK;
  HRESULT hr = ChangeType(value, value, readChangeFlags_.load(), vartype);
  if (FAILED(hr)) return hr;
  return value->vt == vartype ? S_OK : E_FAIL;
}

HRESULT COPCTag::CoerceForDevice(VARIANT* value, VARTYPE vartype) {
  if (value == nullptr) return E_POINTER;
  if (vartype == VT_EMPTY) return S_OK;
  return ChangeType(value, value, writeChangeFlags_.load(), vartype);
}

void COPCTag::SetReadChangeFlags(DWORD flags) { readChangeFlags_ = flags; }

void COPCTag::SetWriteChangeFlags(DWORD flags) { writeChangeFlags_ = flags; }

// Scaling comes first and the canonical type second, so that the type applies to the engineering
// value and not to the raw one.
HRESULT COPCTag::DeviceToClient(DWORD propertyId, const VARIANT* source, VARIANT* destination) {
  if (source == nullptr || destination == nullptr) return E_POINTER;
  VARIANT result;
  ComPtr<IOPCConversion> scaling;
  {
    // The counted copy keeps the conversion alive after the lock is released, so nameLock_ is not
    // held during the call into it.
    std::lock_guard<CLeafLock> guard(nameLock_);
    scaling = scaling_;
  }
  // Scaling needs the flag, the value property and an object together; if one is missing, the
  // value is copied as it is.
  HRESULT hr = hasScaling_ && propertyId == kTagPropertyValue && scaling
                   ? scaling->ToEngineering(source, &result)
                   : VariantCopy(&result, source);
  if (FAILED(hr)) return CountIfOutOfMemory(hr);
  VARTYPE canonical = VT_EMPTY;
  hr = GetCanonicalType(propertyId, &canonical);
  if (FAILED(hr)) return hr;
  // VT_EMPTY means that no type is prescribed, and the value then keeps the type it has.
  if (canonical != VT_EMPTY && canonical != result.vt) {
    // The flags are 0 here, not the tag's read flags, so a VARIANT_TRUE turned into a number gives
    // -1.
    hr = ChangeType(&result, &result, 0, canonical);
    if (FAILED(hr)) return hr;
  }
  *destination = std::move(result);
  return S_OK;
}

// Descaling works on the client's value as it came, and the device type is applied last.
// Converting to an integer device type first would drop a fraction before it could be scaled.
HRESULT COPCTag::ClientToDevice(DWORD propertyId, const VARIANT* source, VARIANT* destination) {
  if (source == nullptr || destination == nullptr) return E_POINTER;
  VARIANT result;
  ComPtr<IOPCConversion> scaling;
  {
    std::lock_guard<CLeafLock> guard(nameLock_);
    scaling = scaling_;
  }
  // A value provider takes engineering values: it is never descaled.
  HRESULT hr = hasScaling_ && propertyId == kTagPropertyValue && !hasProvider_ && scaling
                   ? scaling->ToDevice(source, &result)
                   : VariantCopy(&result, source);
  if (FAILED(hr)) return CountIfOutOfMemory(hr);
  VARTYPE deviceType = VT_EMPTY;
  hr = GetDeviceType(propertyId, &deviceType);
  if (FAILED(hr)) return hr;
  if (deviceType != VT_EMPTY && deviceType != result.vt) {
    hr = ChangeType(&result, &result, 0, deviceType);
    if (FAILED(hr)) return hr;
  }
  *destination = std::move(result);
  return S_OK;
}

HRESULT COPCTag::CanConvertTo(DWORD propertyId, VARTYPE requested) {
  VARTYPE canonical = VT_EMPTY;
  HRESULT hr = GetDataType(propertyId, &canonical);
  if (FAILED(hr)) return hr;
  // Without a known data type there is nothing to compare with, so any request is accepted at
  // every level.
  if (canonical == VT_EMPTY) return S_OK;
  bool allowed = false;
  switch (conversionStrictness_.load()) {
    case 0:
    case 5:
      allowed = true;
      break;
    case 1:
      // Level 1 also allows lossy pairs such as VT_R8 to VT_I2. This is a check of types only; a
      // value out of range shows up when it is converted.
      allowed = IsWidening(canonical, requested) || (IsNumeric(canonical) && IsNumeric(requested));
      break;
    case 2:
      allowed = IsWidening(canonical, requested) ||
                (OneOf(canonical, {VT_I4, VT_CY, VT_UI4}) && requested == VT_R4);
      break;
    case 3:
      allowed = IsWidening(canonical, requested);
      break;
    case 4:
      allowed = requested == canonical;
      break;
    // SetConversionStrictness stores any number, and a level not listed here refuses even the
    // canonical type.
    default:
      allowed = false;
      break;
  }
  return allowed ? S_OK : S_FALSE;
}

HRESULT COPCTag::SetConversionStrictness(DWORD level) {
  conversionStrictness_ = level;
  return S_OK;
}

DWORD COPCTag::GetConversionStrictness() { return conversionStrictness_.load(); }
