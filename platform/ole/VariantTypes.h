// Which VARTYPEs a VARIANT may hold, and how each scalar type is stored.
#pragma once
#include "platform/ole/Variant.h"

namespace ole {

// A scalar type this VARIANT knows (VT_EMPTY and VT_NULL included).
bool IsScalarType(VARTYPE vt);
// A type an array element may have: a scalar type with a value, or VT_VARIANT (each element then
// carries its own scalar type).
bool IsArrayElementType(VARTYPE vt);
// A scalar type or VT_ARRAY with a valid element type.
bool IsValidType(VARTYPE vt);

bool IsIntegerType(VARTYPE vt);  // VT_I1 .. VT_UI8, VT_INT, VT_UINT
// Smallest and largest value of an integer type.
__int128 IntegerTypeMin(VARTYPE vt);
__int128 IntegerTypeMax(VARTYPE vt);
// Reads an integer-typed value (VT_BOOL reads as 0 / -1).
__int128 ReadInteger(const VARIANT& v);
// Stores value, which the caller has checked to fit, as type vt.
void WriteInteger(VARIANT& v, VARTYPE vt, __int128 value);

}  // namespace ole
