// The rules that map every VARTYPE onto one D-Bus type, and the VARIANT conversions built on them.
#include "interfaces/marshal/VariantMarshal.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/ole/VariantTypes.h"

namespace marshal {

namespace {

// How the value of one scalar VARTYPE travels: as BusT, read out of a VARIANT by get and checked
// and stored into one by set.
template <class BusT>
struct Codec {
  using Bus = BusT;
  // Reads the field its codec stands for without looking at the VARIANT's vt, so the codec must
  // have been chosen by the value's own type.
  BusT (*get)(const VARIANT&);
  // The VARTYPE is passed in because one codec can serve several types, as the 16-bit one does for
  // VT_I1 and VT_I2.
  HRESULT (*set)(const BusT&, VARTYPE, VARIANT&);
};

// The cast loses nothing as long as BusT covers the whole range of the VARTYPE, which the pairs in
// WithCodec must ensure.
template <class BusT>
BusT GetInteger(const VARIANT& v) {
  return static_cast<BusT>(ole::ReadInteger(v));
}
template <class BusT>
HRESULT SetInteger(const BusT& bus, VARTYPE vt, VARIANT& v) {
  // 128 bits hold both the signed and the unsigned 64-bit range, so one signed comparison serves
  // all integer types. The check matters where the bus type is wider: 200 sent as VT_I1 fits the
  // 16-bit bus type but exceeds 127 and is refused, while as VT_I2 it passes.
  __int128 value = bus;
  if (value < ole::IntegerTypeMin(vt) || value > ole::IntegerTypeMax(vt)) return E_INVALIDARG;
  ole::WriteInteger(v, vt, value);
  return S_OK;
}

// A D-Bus variant must contain some value, so a string fills the place for types that have none.
// SetNothing ignores its text and keeps only the type.
std::string GetNothing(const VARIANT&) { return {}; }
HRESULT SetNothing(const std::string&, VARTYPE vt, VARIANT& v) {
  VariantInit(&v);
  v.vt = vt;
  return S_OK;
}

// D-Bus has no single-precision type. Widening a float to double is exact, so a finite value comes
// back from SetR4 unchanged.
double GetR4(const VARIANT& v) { return v.fltVal; }
HRESULT SetR4(const double& bus, VARTYPE, VARIANT& v) {
  // Infinities and NaN are floats too; a finite double beyond the float range is not.
  if (std::isfinite(bus) && std::fabs(bus) > std::numeric_limits<float>::max()) return E_INVALIDARG;
  v = MakeVariantR4(static_cast<float>(bus));
  return S_OK;
}
double GetR8(const VARIANT& v) { return v.dblVal; }
HRESULT SetR8(const double& bus, VARTYPE, VARIANT& v) {
  v = MakeVariantR8(bus);
  return S_OK;
}
double GetDate(const VARIANT& v) { return v.date; }
HRESULT SetDate(const double& bus, VARTYPE, VARIANT& v) {
  v = MakeVariantDate(bus);
  return S_OK;
}
// The raw 64-bit integer travels, not a floating-point amount. Currency is scaled by 10,000, so
// 1.25 is sent as 12500 and no rounding occurs.
std::int64_t GetCy(const VARIANT& v) { return v.cyVal.int64; }
HRESULT SetCy(const std::int64_t& bus, VARTYPE, VARIANT& v) {
  v = MakeVariantCY(CY{bus});
  return S_OK;
}
std::string GetBstr(const VARIANT& v) { return v.bstrVal; }
HRESULT SetBstr(const std::string& bus, VARTYPE, VARIANT& v) {
  v = MakeVariantBstr(bus);
  return S_OK;
}
// VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE and any other value counts as
// true.
bool GetBool(const VARIANT& v) { return v.boolVal != VARIANT_FALSE; }
HRESULT SetBool(const bool& bus, VARTYPE, VARIANT& v) {
  v = MakeVariantBool(bus);
  return S_OK;
}
std::int32_t GetError(const VARIANT& v) { return v.scode; }
HRESULT SetError(const std::int32_t& bus, VARTYPE, VARIANT& v) {
  v = MakeVariantError(bus);
  return S_OK;
}

// Calls fn with the codec of scalar type vt; vt must satisfy ole::IsScalarType.
template <class Fn>
auto WithCodec(VARTYPE vt, Fn&& fn) {
  // The codecs differ in type, so fn is a generic lambda instantiated once per case, and it must
  // return the same type for all of them. VT_I1 shares the 16-bit codec because the only 8-bit
  // D-Bus type is unsigned.
  switch (vt) {
    case VT_I1:
    case VT_I2:
      return fn(Codec<std::int16_t>{&GetInteger<std::int16_t>, &SetInteger<std::int16_t>});
    case VT_UI1:
      return fn(Codec<std::uint8_t>{&GetInteger<std::uint8_t>, &SetInteger<std::uint8_t>});
    case VT_UI2:
      return fn(Codec<std::uint16_t>{&GetInteger<std::uint16_t>, &SetInteger<std::uint16_t>});
    case VT_I4:
    case VT_INT:
      return fn(Codec<std::int32_t>{&GetInteger<std::int32_t>, &SetInteger<std::int32_t>});
    case VT_ERROR:
      return fn(Codec<std::int32_t>{&GetError, &SetError});
    case VT_UI4:
    case VT_UINT:
      return fn(Codec<std::uint32_t>{&GetInteger<std::uint32_t>, &SetInteger<std::uint32_t>});
    case VT_I8:
      return fn(Codec<std::int64_t>{&GetInteger<std::int64_t>, &SetInteger<std::int64_t>});
    case VT_UI8:
      return fn(Codec<std::uint64_t>{&GetInteger<std::uint64_t>, &SetInteger<std::uint64_t>});
    case VT_R4:
      return fn(Codec<double>{&GetR4, &SetR4});
    case VT_R8:
      return fn(Codec<double>{&GetR8, &SetR8});
    case VT_DATE:
      return fn(Codec<double>{&GetDate, &SetDate});
    case VT_CY:
      return fn(Codec<std::int64_t>{&GetCy, &SetCy});
    case VT_BSTR:
      return fn(Codec<std::string>{&GetBstr, &SetBstr});
    case VT_BOOL:
      return fn(Codec<bool>{&GetBool, &SetBool});
    // A type newly admitted by ole::IsScalarType needs its own case above; without one it would
    // land here and lose its value.
    default:  // VT_EMPTY, VT_NULL
      return fn(Codec<std::string>{&GetNothing, &SetNothing});
  }
}

template <class BusT>
std::string SignatureOf() {
  return sdbus::signature_of<BusT>::str();
}

// Guards the use of WithCodec: a type without the array bit must be scalar, which is exactly what
// WithCodec requires.
bool HasBusForm(VARTYPE vt) { return (vt & VT_ARRAY) ? ole::IsValidType(vt) : ole::IsScalarType(vt); }

// Has the same shape the VT_EMPTY codec produces, so the receiver decodes it as an ordinary empty
// value.
BusVariant EmptyOnBus() { return BusVariant(std::uint16_t{VT_EMPTY}, sdbus::Variant(std::string())); }

HRESULT ScalarFromBus(VARTYPE vt, const sdbus::Variant& bus, const std::string& signature, VARIANT& value) {
  return WithCodec(vt, [&](auto codec) -> HRESULT {
    using BusT = typename decltype(codec)::Bus;
    // The match is exact, with no conversion between number types: VT_I4 with an unsigned 32-bit
    // payload is refused. It also keeps get<BusT> from being called for a type the payload does
    // not hold.
    if (signature != SignatureOf<BusT>()) return E_INVALIDARG;
    VARIANT decoded;
    HRESULT hr = codec.set(bus.get<BusT>(), vt, decoded);
    if (SUCCEEDED(hr)) value = std::move(decoded);
    return hr;
  });
}

HRESULT ArrayFromBus(VARTYPE element, const sdbus::Variant& bus, const std::string& signature,
                     VARIANT& value) {
  if (element == VT_VARIANT) {
    if (signature != "a(qv)") return E_INVALIDARG;
    auto list = bus.get<std::vector<BusVariant>>();
    // The list has already been read at this point; the limit is applied before a VARIANT is built
    // for each element.
    if (list.size() > kMaxArrayElements) return E_INVALIDARG;
    VARIANT array = MakeVariantArray(VT_VARIANT, list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Refusing arrays inside arrays bounds the recursion: VariantFromBus may call this function,
      // which calls VariantFromBus again, but that second call can only reach ScalarFromBus.
      if (std::get<0>(list[i]) & VT_ARRAY) return E_INVALIDARG;
      if (FAILED(VariantFromBus(list[i], array.parray->data[i]))) return E_INVALIDARG;
    }
    value = std::move(array);
    return S_OK;
  }
  return WithCodec(element, [&](auto codec) -> HRESULT {
    using BusT = typename decltype(codec)::Bus;
    if (signature != "a" + SignatureOf<BusT>()) return E_INVALIDARG;
    auto list = bus.get<std::vector<BusT>>();
    if (list.size() > kMaxArrayElements) return E_INVALIDARG;
    VARIANT array = MakeVariantArray(element, list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Elements are written straight into the local array, which is dropped on failure, so value
      // stays as it was. For VT_BOOL list[i] is a std::vector<bool> proxy, converted to a
      // temporary bool for the call.
      if (FAILED(codec.set(list[i], element, array.parray->data[i]))) return E_INVALIDARG;
    }
    value = std::move(array);
    return S_OK;
  });
}

}  // namespace

// The signature follows the codec, not the VARTYPE's own width: VT_R4 gives "d" and an array of
// VT_I1 gives "an". An empty result means the type has no bus form.
std::string BusSignatureOf(VARTYPE vt) {
  if (!HasBusForm(vt)) return {};
  if (vt == (VT_ARRAY | VT_VARIANT)) return "a(qv)";
  VARTYPE scalar = static_cast<VARTYPE>(vt & ~VT_ARRAY);
  std::string prefix = (vt & VT_ARRAY) ? "a" : "";
  return prefix + WithCodec(scalar, [](auto codec) { return SignatureOf<typename decltype(codec)::Bus>(); });
}

BusVariant VariantToBus(const VARIANT& value) {
  if (!HasBusForm(value.vt)) return EmptyOnBus();
  if (!value.IsArray()) {
    // The original type number goes along because signatures are shared: a 16-bit signed payload
    // may be VT_I1 or VT_I2, and a double may be VT_R4, VT_R8 or VT_DATE.
    return BusVariant(value.vt,
                      WithCodec(value.vt, [&](auto codec) { return sdbus::Variant(codec.get(value)); }));
  }
  // An array type without an array behind it arrives as VT_EMPTY, not as an array of length zero.
  if (!value.parray) return EmptyOnBus();
  const VARTYPE element = static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
  if (element == VT_VARIANT) {
    std::vector<BusVariant> list;
    list.reserve(value.parray->data.size());
    for (const VARIANT& item : value.parray->data) {
      // An inner array is replaced by an empty value, because ArrayFromBus would refuse the whole
      // outer array for it. The other elements keep their positions.
      list.push_back(item.IsArray() ? EmptyOnBus() : VariantToBus(item));
    }
    return BusVariant(value.vt, sdbus::Variant(list));
  }
  return BusVariant(value.vt, WithCodec(element, [&](auto codec) {
                      std::vector<typename decltype(codec)::Bus> list;
                      list.reserve(value.parray->data.size());
                      // The codec is chosen once from the array's type, so elements are read as
                      // that type whatever their own vt says.
                      for (const VARIANT& item : value.parray->data) list.push_back(codec.get(item));
                      return sdbus::Variant(list);
                    }));
}

HRESULT VariantFromBus(const BusVariant& bus, VARIANT& value) {
  const VARTYPE vt = std::get<0>(bus);
  const sdbus::Variant& payload = std::get<1>(bus);
  // The type is checked before the payload is touched, because the conversions below pass it on to
  // WithCodec.
  if (!HasBusForm(vt) || payload.isEmpty()) return E_INVALIDARG;
  try {
    const std::string signature = payload.peekValueType();
    if (vt & VT_ARRAY) return ArrayFromBus(static_cast<VARTYPE>(vt & ~VT_ARRAY), payload, signature, value);
    return ScalarFromBus(vt, payload, signature, value);
  } catch (const sdbus::Error&) {
    return E_INVALIDARG;  // a payload sd-bus itself cannot read
  }
}

// Each value succeeds or fails alone, so values and errors keep the length and order of bus. The
// result is S_OK or S_FALSE, and S_OK for an empty list.
HRESULT VariantsFromBus(const std::vector<BusVariant>& bus, std::vector<VARIANT>& values,
                        std::vector<HRESULT>& errors) {
  values.assign(bus.size(), VARIANT());
  errors.assign(bus.size(), S_OK);
  HRESULT result = S_OK;
  std::size_t elements = 0;
  for (std::size_t i = 0; i < bus.size(); ++i) {
    errors[i] = VariantFromBus(bus[i], values[i]);
    if (SUCCEEDED(errors[i]) && (values[i].vt & VT_ARRAY)) {
      const std::size_t count = values[i].parray->data.size();
      // Subtracting from the limit cannot wrap, since elements never exceeds it, whereas adding
      // count to the sum first might. Were the limit 1000 with 900 used, an array of 150 would be
      // refused and a later one of 100 would still fit, as refused arrays are not counted.
      if (count > kMaxArrayElementsPerCall - elements) {
        // The array decoded well, so it must be emptied here for the failed entry to carry no
        // value.
        VariantClear(&values[i]);
        errors[i] = E_INVALIDARG;
      } else {
        elements += count;
      }
    }
    if (FAILED(errors[i])) result = S_FALSE;
  }
  return result;
}

std::vector<BusVariant> VariantsToBus(const std::vector<VARIANT>& values) {
  std::vector<BusVariant> bus;
  bus.reserve(values.size());
  for (const VARIANT& value : values) bus.push_back(VariantToBus(value));
  return bus;
}

// Writes the same a(qv) form that VariantsToBus builds, but puts scalars directly into the message
// without a separate sdbus::Variant for each.
void AppendVariants(sdbus::Message& message, const std::vector<VARIANT>& values) {
  message.openContainer("(qv)");
  for (const VARIANT& value : values) {
    if (!ole::IsScalarType(value.vt)) {
      message << VariantToBus(value);  // arrays, and types that travel as VT_EMPTY
      continue;
    }
    // Open and close calls must nest exactly: array, struct, type number, variant, value, then the
    // closes in reverse.
    message.openStruct("qv");
    message << std::uint16_t{value.vt};
    WithCodec(value.vt, [&](auto codec) {
      // The variant's signature is written before its value, so it must name the very type
      // codec.get returns; both come from the same codec.
      message.openVariant(SignatureOf<typename decltype(codec)::Bus>());
      message << codec.get(value);
      message.closeVariant();
    });
    message.closeStruct();
  }
  message.closeContainer();
}

}  // namespace marshal
