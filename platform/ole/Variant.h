// VARIANT, SAFEARRAY and BSTR with OLE Automation's value rules, as a C++ value type.
//
// A VARIANT owns what it holds: copying copies strings and arrays deeply (VariantCopy), and
// clearing (VariantClear) frees them and leaves VT_EMPTY. Copying a scalar never allocates.
// Strings (BSTR) are UTF-8 std::string. Arrays are one-dimensional SAFEARRAYs with a lower bound;
// their elements are VARIANTs of the array's element type, or any scalars for VT_ARRAY|VT_VARIANT.
// Besides the types below VT_I8, VT_UI8, VT_INT and VT_UINT hold integers and VT_NULL holds none.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/time/Time.h"

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_TYPEMASK = 0x0FFF,
};

// Currency: a 64-bit integer scaled by 10000.
struct CY {
  std::int64_t int64 = 0;
  friend bool operator==(const CY&, const CY&) = default;
};

using BSTR = std::string;

struct VARIANT;

struct SAFEARRAY {
  VARTYPE vt = VT_EMPTY;      // element type (never VT_ARRAY)
  LONG lLbound = 0;           // lower bound of the one dimension
  std::vector<VARIANT> data;  // every element has type vt
};

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  union {
    std::int8_t cVal;
    std::uint8_t bVal;
    std::int16_t iVal;
    std::uint16_t uiVal;
    std::int32_t lVal;
    std::uint32_t ulVal;
    std::int64_t llVal;
    std::uint64_t ullVal;
    float fltVal;
    double dblVal;
    CY cyVal;
    DATE date;
    VARIANT_BOOL boolVal;
    SCODE scode;
  };
  BSTR bstrVal;                       // VT_BSTR
  std::unique_ptr<SAFEARRAY> parray;  // VT_ARRAY | element type

  VARIANT() : llVal(0) {}
  VARIANT(const VARIANT& other);
  VARIANT(VARIANT&& other) noexcept;
  VARIANT& operator=(const VARIANT& other);
  VARIANT& operator=(VARIANT&& other) noexcept;
  ~VARIANT() = default;

  bool IsArray() const { return (vt & VT_ARRAY) != 0; }
};

// Constructors of typed values.
VARIANT MakeVariantI1(std::int8_t v);
VARIANT MakeVariantUI1(std::uint8_t v);
VARIANT MakeVariantI2(std::int16_t v);
VARIANT MakeVariantUI2(std::uint16_t v);
VARIANT MakeVariantI4(std::int32_t v);
VARIANT MakeVariantUI4(std::uint32_t v);
VARIANT MakeVariantR4(float v);
VARIANT MakeVariantR8(double v);
VARIANT MakeVariantCY(CY v);
VARIANT MakeVariantDate(DATE v);
VARIANT MakeVariantBstr(std::string_view v);
VARIANT MakeVariantBool(bool v);
VARIANT MakeVariantError(SCODE v);
// An array of elementType with count elements, each elementType's zero (0, false, "", S_OK;
// VT_EMPTY for VT_VARIANT). VT_EMPTY when elementType cannot be an array element.
VARIANT MakeVariantArray(VARTYPE elementType, std::size_t count, LONG lowerBound = 0);

// OLE Automation calls.
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

// VariantChangeType flags.
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;  // booleans to text as "True"/"False"
constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
constexpr USHORT VARIANT_LOCALBOOL = 0x10;

// Converts src to type vt into dest (dest may equal src), as OLE Automation does under an English
// locale: DISP_E_OVERFLOW when a number does not fit, DISP_E_TYPEMISMATCH when no conversion
// exists, DISP_E_BADVARTYPE for an unknown type. Reals round half to even when they become
// integers; booleans are 0 and -1 as numbers (so true overflows every unsigned type); text parses
// numbers, dates and "True"/"False" (and formats booleans as "True"/"False" with VARIANT_ALPHABOOL
// or VARIANT_LOCALBOOL, else "-1"/"0"); VT_EMPTY is 0, "" or false; VT_ERROR and VT_NULL convert
// only to themselves. Arrays convert element by element to an array of the new element type with
// the same lower bound; arrays and scalars never convert into each other. On failure dest is left
// unchanged.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

// Same type and same value (arrays: same element type, bounds and elements). Reals compare by value
// (0.0 equals -0.0), and a NaN equals a NaN, so an unchanged NaN never reads as a change.
bool VariantEqual(const VARIANT& a, const VARIANT& b);

// "VT_I2", "VT_ARRAY|VT_UI2", ...; a type without a name as "0x0063".
std::string VarTypeName(VARTYPE vt);
// The value as text for people (arrays as "[a, b, c]", reals in their shortest exact form,
// booleans as "true"/"false", strings as they are, dates as "2024-03-05T14:30:00[.250]", currency
// as "12.5", errors as "0x80020005", empty as "").
std::string VariantToDisplayText(const VARIANT& v);
