// VARIANT value semantics: construction, copy, clear and equality with OLE Automation's rules.
#include "platform/ole/Variant.h"

#include <cmath>
#include <cstring>
#include <new>

#include "platform/ole/VariantTypes.h"

namespace {

// The union is read and written as raw bytes so that copying never depends on which member is
// active; every member starts at the same address and none is wider than llVal.
void CopyUnion(VARIANT& dest, const VARIANT& src) { std::memcpy(&dest.llVal, &src.llVal, sizeof dest.llVal); }

void CopyPayload(VARIANT& dest, const VARIANT& src) {
  dest.vt = src.vt;
  CopyUnion(dest, src);
  if (src.vt == VT_BSTR)
    dest.bstrVal = src.bstrVal;
  else
    dest.bstrVal.clear();  // keeps capacity: no allocation for scalars
  if (src.IsArray() && src.parray)
    dest.parray = std::make_unique<SAFEARRAY>(*src.parray);
  else
    dest.parray.reset();
}

bool RealsEqual(double a, double b) {
  // Two NaNs hold the same (absent) value; treating them as different would report a change
  // every time an unchanged NaN is compared.
  return a == b || (std::isnan(a) && std::isnan(b));
}

bool ArraysEqual(const SAFEARRAY* a, const SAFEARRAY* b) {
  static const SAFEARRAY kEmpty{};
  const SAFEARRAY& left = a ? *a : kEmpty;
  const SAFEARRAY& right = b ? *b : kEmpty;
  if (left.lLbound != right.lLbound || left.data.size() != right.data.size()) return false;
  for (std::size_t i = 0; i < left.data.size(); ++i)
    if (!VariantEqual(left.data[i], right.data[i])) return false;
  return true;
}

VARIANT MakeTyped(VARTYPE vt) {
  VARIANT v;
  v.vt = vt;
  return v;
}

}  // namespace

VARIANT::VARIANT(const VARIANT& other) : llVal(0) { CopyPayload(*this, other); }

VARIANT::VARIANT(VARIANT&& other) noexcept
    : vt(other.vt), llVal(0), bstrVal(std::move(other.bstrVal)), parray(std::move(other.parray)) {
  CopyUnion(*this, other);
  other.vt = VT_EMPTY;
  other.llVal = 0;
  other.bstrVal.clear();
}

VARIANT& VARIANT::operator=(const VARIANT& other) {
  if (this != &other) {
    if (other.IsArray() && other.parray) {
      // Copy first, so that assigning an element of our own array to us stays valid.
      auto copy = std::make_unique<SAFEARRAY>(*other.parray);
      vt = other.vt;
      CopyUnion(*this, other);
      bstrVal.clear();
      parray = std::move(copy);
    } else {
      CopyPayload(*this, other);
    }
  }
  return *this;
}

VARIANT& VARIANT::operator=(VARIANT&& other) noexcept {
  if (this != &other) {
    auto old = std::move(parray);  // other may live inside our own array: free it last
    vt = other.vt;
    CopyUnion(*this, other);
    bstrVal = std::move(other.bstrVal);
    parray = std::move(other.parray);
    other.vt = VT_EMPTY;
    other.llVal = 0;
    other.bstrVal.clear();
  }
  return *this;
}

VARIANT MakeVariantI1(std::int8_t v) {
  VARIANT r = MakeTyped(VT_I1);
  r.cVal = v;
  return r;
}
VARIANT MakeVariantUI1(std::uint8_t v) {
  VARIANT r = MakeTyped(VT_UI1);
  r.bVal = v;
  return r;
}
VARIANT MakeVariantI2(std::int16_t v) {
  VARIANT r = MakeTyped(VT_I2);
  r.iVal = v;
  return r;
}
VARIANT MakeVariantUI2(std::uint16_t v) {
  VARIANT r = MakeTyped(VT_UI2);
  r.uiVal = v;
  return r;
}
VARIANT MakeVariantI4(std::int32_t v) {
  VARIANT r = MakeTyped(VT_I4);
  r.lVal = v;
  return r;
}
VARIANT MakeVariantUI4(std::uint32_t v) {
  VARIANT r = MakeTyped(VT_UI4);
  r.ulVal = v;
  return r;
}
VARIANT MakeVariantR4(float v) {
  VARIANT r = MakeTyped(VT_R4);
  r.fltVal = v;
  return r;
}
VARIANT MakeVariantR8(double v) {
  VARIANT r = MakeTyped(VT_R8);
  r.dblVal = v;
  return r;
}
VARIANT MakeVariantCY(CY v) {
  VARIANT r = MakeTyped(VT_CY);
  r.cyVal = v;
  return r;
}
VARIANT MakeVariantDate(DATE v) {
  VARIANT r = MakeTyped(VT_DATE);
  r.date = v;
  return r;
}
VARIANT MakeVariantBstr(std::string_view v) {
  VARIANT r = MakeTyped(VT_BSTR);
  r.bstrVal.assign(v);
  return r;
}
VARIANT MakeVariantBool(bool v) {
  VARIANT r = MakeTyped(VT_BOOL);
  r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}
VARIANT MakeVariantError(SCODE v) {
  VARIANT r = MakeTyped(VT_ERROR);
  r.scode = v;
  return r;
}

VARIANT MakeVariantArray(VARTYPE elementType, std::size_t count, LONG lowerBound) {
  VARIANT r;
  if (!ole::IsArrayElementType(elementType)) return r;
  r.vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
  r.parray = std::make_unique<SAFEARRAY>();
  r.parray->vt = elementType;
  r.parray->lLbound = lowerBound;
  // All-zero bits are the zero of every scalar type (0, 0.0, false, S_OK); strings start empty.
  r.parray->data.resize(count, elementType == VT_VARIANT ? VARIANT() : MakeTyped(elementType));
  return r;
}

void VariantInit(VARIANT* v) {
  if (!v) return;
  v->vt = VT_EMPTY;
  v->llVal = 0;
  v->bstrVal.clear();
  v->parray.reset();
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!ole::IsValidType(v->vt)) return DISP_E_BADVARTYPE;
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (!ole::IsValidType(src->vt)) return DISP_E_BADVARTYPE;
  try {
    *dest = *src;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

bool VariantEqual(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  if (a.IsArray()) return ArraysEqual(a.parray.get(), b.parray.get());
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_R4:
      return RealsEqual(a.fltVal, b.fltVal);
    case VT_R8:
      return RealsEqual(a.dblVal, b.dblVal);
    case VT_DATE:
      return RealsEqual(a.date, b.date);
    case VT_CY:
      return a.cyVal == b.cyVal;
    case VT_BSTR:
      return a.bstrVal == b.bstrVal;
    case VT_ERROR:
      return a.scode == b.scode;
    default:
      if (ole::IsIntegerType(a.vt) || a.vt == VT_BOOL) return ole::ReadInteger(a) == ole::ReadInteger(b);
      return false;  // a type this VARIANT does not know holds no comparable value
  }
}
