// Test support: building and describing the VARIANTs the conversion tables expect.
#pragma once
#include <string>
#include <vector>

#include "platform/ole/Variant.h"

template <class Make, class T>
VARIANT ArrayOf(VARTYPE type, const std::vector<T>& values, Make make) {
  VARIANT array = MakeVariantArray(type, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) array.parray->data[i] = make(values[i]);
  return array;
}

// "VT_I2 -1" style text, so that a failed comparison shows both sides readably.
inline std::string Describe(const VARIANT& v) { return VarTypeName(v.vt) + " " + VariantToDisplayText(v); }
