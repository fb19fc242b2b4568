// VARIANT to and from its D-Bus form (qv).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "interfaces/marshal/BusTypes.h"
#include "platform/com/HResult.h"
#include "platform/ole/Variant.h"

namespace marshal {

// The D-Bus signature that carries a value of type vt ("n" for VT_I2, "a(qv)" for
// VT_ARRAY|VT_VARIANT), or "" for a type that has no D-Bus form.
std::string BusSignatureOf(VARTYPE vt);

// Never fails: a VARIANT of a type without a D-Bus form travels as VT_EMPTY. An array's lower bound
// is not carried (arrays arrive with lower bound 0).
BusVariant VariantToBus(const VARIANT& value);

// Every element of a decoded array is a whole VARIANT, so a message of a few bytes per element
// would grow fifty-fold in memory: a 32 MB message of bytes would take close to 2 GB. An array
// from the bus may hold at most kMaxArrayElements elements (a device item covers at most 65535,
// its element count being 16 bits), and the arrays of one call together kMaxArrayElementsPerCall.
constexpr std::size_t kMaxArrayElements = 65535;
constexpr std::size_t kMaxArrayElementsPerCall = std::size_t{1} << 20;

// E_INVALIDARG, with value untouched, when the VARTYPE has no D-Bus form, when the D-Bus type of the
// value is not the one of its VARTYPE, when the number does not fit the VARTYPE (VT_I1 travels
// as a 16-bit integer, VT_R4 as a double), or when an array has more than kMaxArrayElements
// elements. Elements of a VT_ARRAY|VT_VARIANT must be scalars.
HRESULT VariantFromBus(const BusVariant& bus, VARIANT& value);

// The values of an array call, one error per element (S_OK or E_INVALIDARG); values[i] is VT_EMPTY
// where errors[i] failed, which includes an array that would take the call's arrays past
// kMaxArrayElementsPerCall elements. S_OK when every element decoded, else S_FALSE.
HRESULT VariantsFromBus(const std::vector<BusVariant>& bus, std::vector<VARIANT>& values,
                        std::vector<HRESULT>& errors);
std::vector<BusVariant> VariantsToBus(const std::vector<VARIANT>& values);

// Appends values to message as a(qv), the same bytes as message << VariantsToBus(values), without
// building an sd-bus message for each value on the way: a callback of a thousand items would
// otherwise allocate, fill, copy and free a thousand of them.
void AppendVariants(sdbus::Message& message, const std::vector<VARIANT>& values);

}  // namespace marshal
