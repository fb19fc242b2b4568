// Field-by-field conversions of the OPC AE structures to and from their D-Bus structs.
#include "interfaces/marshal/AeMarshal.h"

#include "interfaces/marshal/StructMarshal.h"
#include "interfaces/marshal/VariantMarshal.h"

namespace marshal {

namespace {

// Every value decoded, or E_INVALIDARG with values untouched.
HRESULT AllVariantsFromBus(const std::vector<BusVariant>& bus, std::vector<VARIANT>& values) {
  // Each element is decoded into the slot of the same index in a scratch vector. The first one
  // that fails ends the loop, so later elements are not looked at, and the caller's vector is
  // written only by the move at the end.
  std::vector<VARIANT> decoded(bus.size());
  for (std::size_t i = 0; i < bus.size(); ++i) {
    if (HRESULT hr = VariantFromBus(bus[i], decoded[i]); FAILED(hr)) return hr;
  }
  values = std::move(decoded);
  return S_OK;
}

}  // namespace

// The get<> indices are positions in the bus struct, so this function, EventServerStatusToBus and
// the alias in the header have to change together. Neighbouring fields often share a type, so a
// swapped index still compiles. There is no failure path, as every field is a plain number or
// string.
OPCEVENTSERVERSTATUS EventServerStatusFromBus(const BusEventServerStatus& bus) {
  OPCEVENTSERVERSTATUS status;
  status.ftStartTime = std::get<0>(bus);
  status.ftCurrentTime = std::get<1>(bus);
  status.ftLastUpdateTime = std::get<2>(bus);
  status.dwServerState = static_cast<OPCEVENTSERVERSTATE>(std::get<3>(bus));
  status.wMajorVersion = std::get<4>(bus);
  status.wMinorVersion = std::get<5>(bus);
  status.wBuildNumber = std::get<6>(bus);
  status.wReserved = std::get<7>(bus);
  status.szVendorInfo = std::get<8>(bus);
  return status;
}

BusEventServerStatus EventServerStatusToBus(const OPCEVENTSERVERSTATUS& status) {
  return BusEventServerStatus(status.ftStartTime, status.ftCurrentTime, status.ftLastUpdateTime,
                              static_cast<std::uint32_t>(status.dwServerState), status.wMajorVersion,
                              status.wMinorVersion, status.wBuildNumber, status.wReserved,
                              status.szVendorInfo);
}

// Checks the list lengths, decodes the attribute values, then copies the plain fields. The first
// two steps can fail, so both come before state is written.
HRESULT ConditionStateFromBus(const BusConditionState& bus, OPCCONDITIONSTATE& state) {
  const auto& names = std::get<14>(bus);
  // The bus struct carries no counts, so entries belong together by index alone. With three names,
  // three definitions and two severities the third entry would have no severity, and the struct is
  // refused. Empty lists pass, since all lengths are then 0.
  if (std::get<15>(bus).size() != names.size() || std::get<16>(bus).size() != names.size() ||
      std::get<17>(bus).size() != names.size() || std::get<18>(bus).size() != std::get<19>(bus).size()) {
    return E_INVALIDARG;
  }
  OPCCONDITIONSTATE decoded;
  // Index 18 is decoded ahead of the lower indices because it is the last step that can fail;
  // everything after it is plain copying.
  if (HRESULT hr = AllVariantsFromBus(std::get<18>(bus), decoded.eventAttributes); FAILED(hr)) return hr;
  decoded.wState = std::get<0>(bus);
  decoded.wReserved1 = std::get<1>(bus);
  decoded.szActiveSubCondition = std::get<2>(bus);
  decoded.szASCDefinition = std::get<3>(bus);
  decoded.dwASCSeverity = std::get<4>(bus);
  decoded.szASCDescription = std::get<5>(bus);
  decoded.wQuality = std::get<6>(bus);
  decoded.wReserved2 = std::get<7>(bus);
  decoded.ftLastAckTime = std::get<8>(bus);
  decoded.ftSubCondLastActive = std::get<9>(bus);
  decoded.ftCondLastActive = std::get<10>(bus);
  decoded.ftCondLastInactive = std::get<11>(bus);
  decoded.szAcknowledgerID = std::get<12>(bus);
  decoded.szComment = std::get<13>(bus);
  decoded.subConditionNames = names;
  decoded.subConditionDefinitions = std::get<15>(bus);
  // Copied through iterators, which works even where the structure's element type is not the very
  // type used on the bus.
  decoded.subConditionSeverities.assign(std::get<16>(bus).begin(), std::get<16>(bus).end());
  decoded.subConditionDescriptions = std::get<17>(bus);
  // These codes are data. A failing code for one attribute is copied like any other and does not
  // make the conversion fail.
  decoded.errors.assign(std::get<19>(bus).begin(), std::get<19>(bus).end());
  state = std::move(decoded);
  return S_OK;
}

// The lists go out without a length check, so the caller must keep them even:
// ConditionStateFromBus refuses a state whose lists differ. VariantsToBus yields one element per
// value, even for a value that has no bus form, so values and errors stay paired.
BusConditionState ConditionStateToBus(const OPCCONDITIONSTATE& state) {
  return BusConditionState(
      state.wState, state.wReserved1, state.szActiveSubCondition, state.szASCDefinition, state.dwASCSeverity,
      state.szASCDescription, state.wQuality, state.wReserved2, state.ftLastAckTime,
      state.ftSubCondLastActive, state.ftCondLastActive, state.ftCondLastInactive, state.szAcknowledgerID,
      state.szComment, state.subConditionNames, state.subConditionDefinitions,
      std::vector<std::uint32_t>(state.subConditionSeverities.begin(), state.subConditionSeverities.end()),
      state.subConditionDescriptions, VariantsToBus(state.eventAttributes),
      std::vector<std::int32_t>(state.errors.begin(), state.errors.end()));
}

HRESULT EventFromBus(const BusEvent& bus, ONEVENTSTRUCT& event) {
  ONEVENTSTRUCT decoded;
  // The attribute values sit at index 15, before the actor id at 16, but are decoded first so that
  // a bad value ends the call before any copying.
  if (HRESULT hr = AllVariantsFromBus(std::get<15>(bus), decoded.eventAttributes); FAILED(hr)) return hr;
  decoded.wChangeMask = std::get<0>(bus);
  decoded.wNewState = std::get<1>(bus);
  decoded.szSource = std::get<2>(bus);
  decoded.ftTime = std::get<3>(bus);
  decoded.szMessage = std::get<4>(bus);
  decoded.dwEventType = std::get<5>(bus);
  decoded.dwEventCategory = std::get<6>(bus);
  decoded.dwSeverity = std::get<7>(bus);
  decoded.szConditionName = std::get<8>(bus);
  decoded.szSubconditionName = std::get<9>(bus);
  decoded.wQuality = std::get<10>(bus);
  decoded.wReserved = std::get<11>(bus);
  // BOOL is an integer and the bus type a real bool. EventToBus sends any non-zero value as true,
  // so a 2 put in there comes out here as TRUE.
  decoded.bAckRequired = std::get<12>(bus) ? TRUE : FALSE;
  decoded.ftActiveTime = std::get<13>(bus);
  decoded.dwCookie = std::get<14>(bus);
  decoded.szActorID = std::get<16>(bus);
  event = std::move(decoded);
  return S_OK;
}

// Arguments are matched to the bus struct by position only. Event type, category and severity are
// three 32-bit numbers in a row, so exchanging two of them would compile and change their meaning
// for the receiver.
BusEvent EventToBus(const ONEVENTSTRUCT& event) {
  return BusEvent(event.wChangeMask, event.wNewState, event.szSource, event.ftTime, event.szMessage,
                  event.dwEventType, event.dwEventCategory, event.dwSeverity, event.szConditionName,
                  event.szSubconditionName, event.wQuality, event.wReserved, event.bAckRequired != FALSE,
                  event.ftActiveTime, event.dwCookie, VariantsToBus(event.eventAttributes), event.szActorID);
}

HRESULT EventsFromBus(const std::vector<BusEvent>& bus, std::vector<ONEVENTSTRUCT>& events) {
  // Unlike the single conversions, which leave their target alone on failure, this one empties it
  // before decoding. If the fourth of ten events is bad, the three already decoded are dropped
  // with the scratch vector and the caller gets none.
  events.clear();
  std::vector<ONEVENTSTRUCT> decoded(bus.size());
  for (std::size_t i = 0; i < bus.size(); ++i) {
    if (HRESULT hr = EventFromBus(bus[i], decoded[i]); FAILED(hr)) return hr;
  }
  events = std::move(decoded);
  return S_OK;
}

// EventToBus cannot report a failure, so the result has one element per event, in the same order.
std::vector<BusEvent> EventsToBus(const std::vector<ONEVENTSTRUCT>& events) {
  return ConvertAll<BusEvent>(events, EventToBus);
}

}  // namespace marshal
