// Type table of the VARIANT: valid types, integer ranges and the union member of each.
#include "platform/ole/VariantTypes.h"

#include <cstdint>
#include <limits>

namespace ole {

// Decides which type tags a VARIANT may carry, and moves integers between its union and one wide
// type. The validity checks build on each other, from scalar to array element to complete tag. A
// caller storing a number compares it with the target type's minimum and maximum before
// WriteInteger, which narrows without checking. The wide type is __int128 because it holds the
// full range of both signed and unsigned 64-bit integers.
bool IsScalarType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_BOOL:
    case VT_ERROR:
      return true;
    default:
      return false;
  }
}

bool IsArrayElementType(VARTYPE vt) {
  return vt == VT_VARIANT || (IsScalarType(vt) && vt != VT_EMPTY && vt != VT_NULL);
}

bool IsValidType(VARTYPE vt) {
  // Only the array bit is removed, so any other flag stays and fails the lookup: 0x6008 becomes
  // 0x4008, which matches no case. A bare VT_ARRAY becomes VT_EMPTY, which is no element type.
  if (vt & VT_ARRAY) return IsArrayElementType(static_cast<VARTYPE>(vt & ~VT_ARRAY));
  return IsScalarType(vt);
}

bool IsIntegerType(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

namespace {
template <class T>
constexpr __int128 Min() {
  return std::numeric_limits<T>::min();
}
template <class T>
constexpr __int128 Max() {
  return std::numeric_limits<T>::max();
}
}  // namespace

__int128 IntegerTypeMin(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
      return Min<std::int8_t>();
    case VT_I2:
      return Min<std::int16_t>();
    case VT_I4:
    case VT_INT:
      return Min<std::int32_t>();
    case VT_I8:
      return Min<std::int64_t>();
    // Zero is the true minimum of the unsigned types, but it is also the answer for a type that is
    // no integer, so test IsIntegerType first.
    default:
      return 0;
  }
}

__int128 IntegerTypeMax(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
      return Max<std::int8_t>();
    case VT_UI1:
      return Max<std::uint8_t>();
    case VT_I2:
      return Max<std::int16_t>();
    case VT_UI2:
      return Max<std::uint16_t>();
    case VT_I4:
    case VT_INT:
      return Max<std::int32_t>();
    case VT_UI4:
    case VT_UINT:
      return Max<std::uint32_t>();
    case VT_I8:
      return Max<std::int64_t>();
    case VT_UI8:
      return Max<std::uint64_t>();
    default:
      return 0;
  }
}

__int128 ReadInteger(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1:
      return v.cVal;
    case VT_UI1:
      return v.bVal;
    case VT_I2:
      return v.iVal;
    case VT_UI2:
      return v.uiVal;
    case VT_I4:
    case VT_INT:
      return v.lVal;
    case VT_UI4:
    case VT_UINT:
      return v.ulVal;
    case VT_I8:
      return v.llVal;
    case VT_UI8:
      return v.ullVal;
    case VT_BOOL:
      return v.boolVal;
    // A type without an integer reads as 0, which the caller cannot tell from a stored zero.
    default:
      return 0;
  }
}

void WriteInteger(VARIANT& v, VARTYPE vt, __int128 value) {
  v.vt = vt;
  // Clears 64 bits before the store, so a narrower type does not leave upper bytes of an earlier
  // value behind.
  v.llVal = 0;
  switch (vt) {
    case VT_I1:
      v.cVal = static_cast<std::int8_t>(value);
      break;
    case VT_UI1:
      // The cast keeps only the low bits: an unchecked 300 would be stored as 44.
      v.bVal = static_cast<std::uint8_t>(value);
      break;
    case VT_I2:
      v.iVal = static_cast<std::int16_t>(value);
      break;
    case VT_UI2:
      v.uiVal = static_cast<std::uint16_t>(value);
      break;
    case VT_I4:
    case VT_INT:
      v.lVal = static_cast<std::int32_t>(value);
      break;
    case VT_UI4:
    case VT_UINT:
      v.ulVal = static_cast<std::uint32_t>(value);
      break;
    case VT_I8:
      v.llVal = static_cast<std::int64_t>(value);
      break;
    case VT_UI8:
      v.ullVal = static_cast<std::uint64_t>(value);
      break;
    default:
      break;
  }
}

}  // namespace ole
