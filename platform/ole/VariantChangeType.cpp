// VariantChangeType: OLE Automation's coercion between VARIANT types under an English locale.
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>

#include "platform/ole/DateText.h"
#include "platform/ole/NumberText.h"
#include "platform/ole/Variant.h"
#include "platform/ole/VariantTypes.h"

namespace {

using namespace ole;

// Each conversion passes through an intermediate form chosen by the target: a wide integer, a
// double, a scaled currency amount, a bool or text. VariantChangeType checks the types and
// separates arrays from scalars; ConvertArray passes elements to ConvertScalar, or copies them
// when the target elements are VT_VARIANT. ConvertScalar calls the From function for the target
// and builds the result once that has succeeded. Failures travel up as HRESULTs, and when the type
// changes, dest is written after the entire conversion has worked.
constexpr std::int64_t kCurrencyScale = 10000;

// Reals beyond this cannot be any VARIANT integer; the bound keeps the cast to __int128 defined.
constexpr double kRealIntegerLimit = 1e30;

// The limit here protects the cast alone; the target's own range is left to ConvertScalar and
// CurrencyFrom.
HRESULT RoundRealToInteger(double real, __int128& value) {
  if (!std::isfinite(real)) return DISP_E_OVERFLOW;
  double rounded = RoundHalfEven(real);
  if (std::fabs(rounded) >= kRealIntegerLimit) return DISP_E_OVERFLOW;
  value = static_cast<__int128>(rounded);
  return S_OK;
}

// A currency amount rounded half to even to whole units.
__int128 RoundCurrency(std::int64_t scaled) {
  // Division truncates towards zero, so the remainder has the sign of scaled and at most one
  // adjustment applies. 25000 gives 2 and 5000, a tie with an even quotient, and stays 2; -35000
  // gives -3 and -5000 and becomes -4.
  std::int64_t quotient = scaled / kCurrencyScale, remainder = scaled % kCurrencyScale;
  const std::int64_t half = kCurrencyScale / 2;
  if (remainder > half || (remainder == half && quotient % 2 != 0)) ++quotient;
  if (remainder < -half || (remainder == -half && quotient % 2 != 0)) --quotient;
  return quotient;
}

bool IsIntegerLike(VARTYPE vt) { return IsIntegerType(vt) || vt == VT_BOOL; }

// The value may lie far outside the target type, whose range ConvertScalar checks. Text goes from
// decimal digits straight to the integer, so "9007199254740993" keeps its last digit, which a
// double could not hold.
HRESULT IntegerFrom(const VARIANT& src, __int128& value) {
  if (IsIntegerLike(src.vt)) {
    value = ReadInteger(src);
    return S_OK;
  }
  switch (src.vt) {
    case VT_EMPTY:
      value = 0;
      return S_OK;
    case VT_R4:
      return RoundRealToInteger(src.fltVal, value);
    case VT_R8:
      return RoundRealToInteger(src.dblVal, value);
    case VT_DATE:
      return RoundRealToInteger(src.date, value);
    case VT_CY:
      value = RoundCurrency(src.cyVal.int64);
      return S_OK;
    case VT_BSTR: {
      ParsedNumber number;
      HRESULT hr = ParseNumberText(src.bstrVal, number);
      return FAILED(hr) ? hr : ParsedToInteger(number, 0, value);
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT RealFrom(const VARIANT& src, double& value) {
  if (IsIntegerLike(src.vt)) {
    // Integers beyond 2^53 may lose their low digits here.
    value = static_cast<double>(ReadInteger(src));
    return S_OK;
  }
  switch (src.vt) {
    case VT_EMPTY:
      value = 0.0;
      return S_OK;
    case VT_R4:
      value = src.fltVal;
      return S_OK;
    case VT_R8:
      value = src.dblVal;
      return S_OK;
    case VT_DATE:
      value = src.date;
      return S_OK;
    case VT_CY:
      value = static_cast<double>(src.cyVal.int64) / kCurrencyScale;
      return S_OK;
    case VT_BSTR: {
      ParsedNumber number;
      HRESULT hr = ParseNumberText(src.bstrVal, number);
      return FAILED(hr) ? hr : ParsedToDouble(number, value);
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT CurrencyFrom(const VARIANT& src, std::int64_t& scaled) {
  constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  __int128 value = 0;
  HRESULT hr = S_OK;
  if (src.vt == VT_CY) {
    value = src.cyVal.int64;
  } else if (IsIntegerLike(src.vt) || src.vt == VT_EMPTY) {
    // Held in __int128 until the range test at the end, so an amount too large for 64 bits is
    // reported rather than wrapped. This path relies on ReadInteger giving 0 for VT_EMPTY.
    value = ReadInteger(src) * kCurrencyScale;
  } else if (src.vt == VT_BSTR) {
    ParsedNumber number;
    hr = ParseNumberText(src.bstrVal, number);
    // Scaling shifts the decimal exponent, so rounding is a single exact step: "0.00015" is 1.5
    // units of 1/10000 and becomes 2.
    if (SUCCEEDED(hr)) hr = ParsedToInteger(number, 4, value);
  } else {
    double real = 0;
    hr = RealFrom(src, real);
    if (SUCCEEDED(hr)) hr = RoundRealToInteger(real * kCurrencyScale, value);
  }
  if (FAILED(hr)) return hr;
  if (value < kMin || value > kMax) return DISP_E_OVERFLOW;
  scaled = static_cast<std::int64_t>(value);
  return S_OK;
}

// word must consist of lower-case ASCII letters, since just text is folded. Setting bit 0x20 maps
// 'T' (0x54) onto 't' (0x74), and no other byte lands there.
bool EqualsIgnoringCase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((text[i] | 0x20) != word[i]) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HRESULT BoolFrom(const VARIANT& src, bool& value) {
  if (src.vt == VT_BSTR) {
    std::string_view text = TrimBlanks(src.bstrVal);
    if (EqualsIgnoringCase(text, "true") || EqualsIgnoringCase(text, "false")) {
      value = (text[0] | 0x20) == 't';
      return S_OK;
    }
    ParsedNumber number;
    HRESULT hr = ParseNumberText(text, number);
    if (FAILED(hr)) return hr;
    // "0.00" has no digits left after parsing and is false; "0.4" is true, because nothing is
    // rounded to an integer first.
    value = !number.digits.empty();
    return S_OK;
  }
  if (src.vt == VT_CY) {
    value = src.cyVal.int64 != 0;
    return S_OK;
  }
  if (IsIntegerLike(src.vt) || src.vt == VT_EMPTY) {
    value = ReadInteger(src) != 0;
    return S_OK;
  }
  double real = 0;
  HRESULT hr = RealFrom(src, real);
  if (FAILED(hr)) return hr;
  value = real != 0.0;  // NaN is not zero, so it is true
  return S_OK;
}

HRESULT DateFrom(const VARIANT& src, double& date) {
  if (src.vt == VT_BSTR) return ParseDateText(src.bstrVal, date);
  double real = 0;
  HRESULT hr = RealFrom(src, real);
  if (FAILED(hr)) return hr;
  // Tested before date is assigned, so a rejected number leaves the caller's variable alone.
  if (!IsDateInRange(real)) return DISP_E_OVERFLOW;
  date = real;
  return S_OK;
}

HRESULT TextFrom(const VARIANT& src, USHORT flags, std::string& text) {
  switch (src.vt) {
    case VT_EMPTY:
      text.clear();
      return S_OK;
    case VT_BOOL:
      // Either flag selects the words; the other flag bits do not affect the text.
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
        text = src.boolVal ? "True" : "False";
      else
        text = src.boolVal ? "-1" : "0";
      return S_OK;
    case VT_R4:
      // The float is widened to double on the way in, and seven digits hide the extra ones: 0.1f
      // becomes "0.1".
      text = FormatRealText(src.fltVal, 7);
      return S_OK;
    case VT_R8:
      text = FormatRealText(src.dblVal, 15);
      return S_OK;
    case VT_DATE:
      return FormatDateText(src.date, text);
    case VT_CY:
      text = FormatCurrencyText(src.cyVal.int64);
      return S_OK;
    case VT_BSTR:
      text = src.bstrVal;
      return S_OK;
    default:
      if (!IsIntegerType(src.vt)) return DISP_E_TYPEMISMATCH;
      text = FormatIntegerText(ReadInteger(src));
      return S_OK;
  }
}

HRESULT ConvertScalar(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT& out) {
  // Has to come first: it lets VT_NULL and VT_ERROR convert to their own type before the next test
  // turns them away.
  if (src.vt == vt) {
    out = src;
    return S_OK;
  }
  // Null and error values carry no number; they convert only to themselves.
  if (src.vt == VT_NULL || src.vt == VT_ERROR || src.IsArray()) return DISP_E_TYPEMISMATCH;
  HRESULT hr = S_OK;
  if (IsIntegerType(vt)) {
    __int128 value = 0;
    hr = IntegerFrom(src, value);
    if (FAILED(hr)) return hr;
    // Ensures that WriteInteger gets a value that fits. True reads as -1, below the minimum of 0
    // of the unsigned types.
    if (value < IntegerTypeMin(vt) || value > IntegerTypeMax(vt)) return DISP_E_OVERFLOW;
    WriteInteger(out, vt, value);
    return S_OK;
  }
  switch (vt) {
    case VT_EMPTY:
      out = VARIANT();
      return S_OK;
    case VT_R4: {
      double real = 0;
      hr = RealFrom(src, real);
      if (FAILED(hr)) return hr;
      // Compared as a double, because casting a value outside the float range is undefined.
      if (std::fabs(real) > FLT_MAX) return DISP_E_OVERFLOW;  // NaN passes, as a NaN
      out = MakeVariantR4(static_cast<float>(real));
      return S_OK;
    }
    case VT_R8: {
      double real = 0;
      hr = RealFrom(src, real);
      if (SUCCEEDED(hr)) out = MakeVariantR8(real);
      return hr;
    }
    case VT_DATE: {
      double date = 0;
      hr = DateFrom(src, date);
      if (SUCCEEDED(hr)) out = MakeVariantDate(date);
      return hr;
    }
    case VT_CY: {
      std::int64_t scaled = 0;
      hr = CurrencyFrom(src, scaled);
      if (SUCCEEDED(hr)) out = MakeVariantCY(CY{scaled});
      return hr;
    }
    case VT_BOOL: {
      bool value = false;
      hr = BoolFrom(src, value);
      if (SUCCEEDED(hr)) out = MakeVariantBool(value);
      return hr;
    }
    case VT_BSTR: {
      std::string text;
      hr = TextFrom(src, flags, text);
      if (FAILED(hr)) return hr;
      out = VARIANT();
      out.vt = VT_BSTR;
      out.bstrVal = std::move(text);
      return S_OK;
    }
    default:
      // VT_NULL and VT_ERROR as targets end here when the source has another type.
      return DISP_E_TYPEMISMATCH;
  }
}

// Element by element into a new array with the same lower bound; the first failure is the result.
HRESULT ConvertArray(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT& out) {
  const VARTYPE elementType = static_cast<VARTYPE>(vt & ~VT_ARRAY);
  out = VARIANT();
  out.vt = vt;
  // An array VARIANT without a SAFEARRAY converts successfully and stays without one.
  if (!src.parray) return S_OK;
  out.parray = std::make_unique<SAFEARRAY>();
  out.parray->vt = elementType;
  out.parray->lLbound = src.parray->lLbound;
  out.parray->data.resize(src.parray->data.size());
  for (std::size_t i = 0; i < src.parray->data.size(); ++i) {
    const VARIANT& element = src.parray->data[i];
    if (elementType == VT_VARIANT) {
      // Elements keep their own types and are copied as they are, but an array may not sit inside
      // another.
      if (element.IsArray()) return DISP_E_TYPEMISMATCH;
      out.parray->data[i] = element;
      continue;
    }
    // Each element converts from its own type, so a VT_VARIANT source may mix them: 2.5 and "7"
    // become 2 and 7 as VT_I4.
    HRESULT hr = ConvertScalar(element, flags, elementType, out.parray->data[i]);
    // out stays partly filled; VariantChangeType discards it on failure.
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  if (!IsValidType(src->vt) || !IsValidType(vt)) return DISP_E_BADVARTYPE;
  // VariantCopy deals with dest == src and reports failed allocations itself, so it can stay
  // outside the try block.
  if (src->vt == vt) return VariantCopy(dest, src);
  try {
    // Built apart from dest, because dest may be src and must keep its value on failure. The
    // closing move assignment is noexcept, so it cannot fail halfway.
    VARIANT result;
    HRESULT hr;
    if (src->IsArray() && (vt & VT_ARRAY))
      hr = ConvertArray(*src, flags, vt, result);
    else if (src->IsArray() || (vt & VT_ARRAY))
      hr = DISP_E_TYPEMISMATCH;
    else
      hr = ConvertScalar(*src, flags, vt, result);
    if (FAILED(hr)) return hr;
    *dest = std::move(result);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
