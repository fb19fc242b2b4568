// OPC DA structures, optional [in] arguments and per-item arrays to and from their D-Bus form.
#pragma once
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "interfaces/OpcDa.h"
#include "interfaces/marshal/BusTypes.h"

namespace marshal {

OPCITEMDEF ItemDefFromBus(const BusItemDef& bus);
BusItemDef ItemDefToBus(const OPCITEMDEF& def);

OPCITEMRESULT ItemResultFromBus(const BusItemResult& bus);
BusItemResult ItemResultToBus(const OPCITEMRESULT& result);

// The FromBus forms that carry a VARIANT fail as VariantFromBus does (E_INVALIDARG).
HRESULT ItemAttributesFromBus(const BusItemAttributes& bus, OPCITEMATTRIBUTES& attributes);
BusItemAttributes ItemAttributesToBus(const OPCITEMATTRIBUTES& attributes);

HRESULT ItemStateFromBus(const BusItemState& bus, OPCITEMSTATE& state);
BusItemState ItemStateToBus(const OPCITEMSTATE& state);

OPCSERVERSTATUS ServerStatusFromBus(const BusServerStatus& bus);
BusServerStatus ServerStatusToBus(const OPCSERVERSTATUS& status);

// Every element of a vector through one conversion.
template <class To, class From, class Convert>
std::vector<To> ConvertAll(const std::vector<From>& from, Convert convert) {
  std::vector<To> to;
  to.reserve(from.size());
  for (const From& element : from) to.push_back(convert(element));
  return to;
}

// An [in] pointer the standard lets be null travels as an array of zero or one element: value is
// empty for none, the element for one; E_INVALIDARG for more, and for a finite double beyond the
// range of a FLOAT argument (its conversion would be undefined), with value untouched.
template <class T, class BusT>
HRESULT OptionalFromBus(const std::vector<BusT>& bus, std::optional<T>& value) {
  if (bus.size() > 1) return E_INVALIDARG;
  if constexpr (std::is_floating_point_v<T> && sizeof(T) < sizeof(BusT)) {
    if (!bus.empty() && std::isfinite(bus.front()) &&
        std::fabs(bus.front()) > static_cast<BusT>(std::numeric_limits<T>::max())) {
      return E_INVALIDARG;
    }
  }
  value.reset();
  if (!bus.empty()) value = static_cast<T>(bus.front());
  return S_OK;
}

// The inverse, for clients: no element for nullopt.
template <class BusT, class T>
std::vector<BusT> OptionalToBus(const std::optional<T>& value) {
  if (!value) return {};
  return {static_cast<BusT>(*value)};
}

// A pointer to an optional's value, or nullptr: the COM form of a given or missing argument.
template <class T>
const T* PointerTo(const std::optional<T>& value) {
  return value ? &*value : nullptr;
}

// For array calls whose arrays had to be filtered before the call: errors of the elements that were
// passed on, placed back between those that were refused. refused[i] fails for an element not
// passed on; passedErrors holds, in order, one error per element that was. When the call failed as a
// whole (passedErrors empty for a non-empty call) the result is empty.
std::vector<HRESULT> MergeItemErrors(const std::vector<HRESULT>& refused,
                                     const std::vector<HRESULT>& passedErrors);

}  // namespace marshal
