// Names of VARIANT types and values as text for people (tools, traces, the management object).
#include <cstdio>

#include "platform/ole/DateText.h"
#include "platform/ole/NumberText.h"
#include "platform/ole/Variant.h"
#include "platform/ole/VariantTypes.h"

namespace {

// Turns a VARIANT's type and its value into readable text along two separate paths. Type names
// come from a switch; array types are built from the element's name, and hex is the fallback for
// whatever the switch does not know. Values are formatted by their type tag through the number and
// date helpers, and an array is shown by running its elements through the same function that was
// called for the whole.
const char* ScalarTypeName(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
      return "VT_EMPTY";
    case VT_NULL:
      return "VT_NULL";
    case VT_I2:
      return "VT_I2";
    case VT_I4:
      return "VT_I4";
    case VT_R4:
      return "VT_R4";
    case VT_R8:
      return "VT_R8";
    case VT_CY:
      return "VT_CY";
    case VT_DATE:
      return "VT_DATE";
    case VT_BSTR:
      return "VT_BSTR";
    case VT_ERROR:
      return "VT_ERROR";
    case VT_BOOL:
      return "VT_BOOL";
    case VT_VARIANT:
      return "VT_VARIANT";
    case VT_I1:
      return "VT_I1";
    case VT_UI1:
      return "VT_UI1";
    case VT_UI2:
      return "VT_UI2";
    case VT_UI4:
      return "VT_UI4";
    case VT_I8:
      return "VT_I8";
    case VT_UI8:
      return "VT_UI8";
    case VT_INT:
      return "VT_INT";
    case VT_UINT:
      return "VT_UINT";
    default:
      return nullptr;
  }
}

std::string HexType(VARTYPE vt) {
  // Seven characters are needed: "0x", four digits for a 16-bit type, and the terminator.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(vt));
  return text;
}

std::string ScalarDisplayText(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY:
      return "";
    case VT_NULL:
      return "null";
    case VT_BOOL:
      return v.boolVal ? "true" : "false";
    case VT_R4:
      return ole::FormatShortestReal(v.fltVal);
    case VT_R8:
      return ole::FormatShortestReal(v.dblVal);
    case VT_CY:
      return ole::FormatCurrencyText(v.cyVal.int64);
    case VT_DATE: {
      std::string text = ole::FormatDateIso(v.date);
      return text.empty() ? ole::FormatShortestReal(v.date) : text;  // out of the calendar's range
    }
    case VT_BSTR:
      return v.bstrVal;
    case VT_ERROR:
      return FormatHResult(v.scode);
    // Handles the integer types together. A tag that has no case above and is no integer type,
    // such as VT_VARIANT, shows as "?".
    default:
      if (ole::IsIntegerType(v.vt)) return ole::FormatIntegerText(ole::ReadInteger(v));
      return "?";
  }
}

}  // namespace

std::string VarTypeName(VARTYPE vt) {
  if (const char* name = ScalarTypeName(vt)) return name;
  // The first test rejects flags other than VT_ARRAY: 0x2008 gives "VT_ARRAY|VT_BSTR", while
  // 0x4008 has a bit outside both masks and ends as plain hex.
  if ((vt & ~(VT_ARRAY | VT_TYPEMASK)) == 0 && (vt & VT_ARRAY)) {
    VARTYPE element = static_cast<VARTYPE>(vt & VT_TYPEMASK);
    const char* name = ScalarTypeName(element);
    return std::string("VT_ARRAY|") + (name ? name : HexType(element));
  }
  return HexType(vt);
}

std::string VariantToDisplayText(const VARIANT& v) {
  if (!v.IsArray()) return ScalarDisplayText(v);
  std::string text = "[";
  // A null parray prints as "[]", the same as an array without elements.
  if (v.parray) {
    for (std::size_t i = 0; i < v.parray->data.size(); ++i) {
      if (i != 0) text += ", ";
      text += VariantToDisplayText(v.parray->data[i]);
    }
  }
  return text + "]";
}
