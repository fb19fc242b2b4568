// Fuzz target: the arguments of every call whose values the server or a client decodes from the bus
// (VARIANTs of every VARTYPE, item definitions, item states and attributes, group and subscription
// state, AE filters, acknowledgements, events and condition states). Each input is a message of
// one call's signature, with values a hostile peer could send; its arguments are read as the
// adaptors read them and decoded as they are. A refusal must be an error; whatever decodes must be
// a sound value that travels back and decodes to the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "fuzz/bus/FuzzMessage.h"
#include "interfaces/marshal/AeMarshal.h"
#include "interfaces/marshal/StructMarshal.h"
#include "interfaces/marshal/VariantMarshal.h"
#include "platform/ole/VariantTypes.h"

namespace {

using marshal::BusVariant;
using Handles = std::vector<std::uint32_t>;
using Strings = std::vector<std::string>;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// The arguments in order, as sdbus-c++ reads them for an adaptor; false when they are not there
// (the bus answers such a call with an error before any adaptor runs).
template <class... Args>
bool Read(sdbus::Message& message, Args&... args) {
  try {
    (message >> ... >> args);
    return static_cast<bool>(message);
  } catch (const sdbus::Error&) {
    return false;
  }
}

// A decoded VARIANT holds a type with a D-Bus form, and an array holds elements of its own type.
void RequireSound(const VARIANT& value) {
  Require(ole::IsValidType(value.vt) && !marshal::BusSignatureOf(value.vt).empty());
  if (!value.IsArray()) return;
  Require(value.parray != nullptr && value.parray->lLbound == 0);
  const VARTYPE element = static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
  Require(value.parray->vt == element);
  for (const VARIANT& item : value.parray->data) {
    if (element == VT_VARIANT) {
      Require(ole::IsScalarType(item.vt));
    } else {
      Require(item.vt == element);
    }
  }
}

const VARIANT& Sentinel() {
  static const VARIANT sentinel = MakeVariantBstr("untouched");
  return sentinel;
}

// One VARIANT through VariantFromBus: refused with E_INVALIDARG and the target untouched, or a
// sound value of the D-Bus type that came, which copies, clears and survives a round trip.
void CheckVariant(const BusVariant& bus) {
  VARIANT value = Sentinel();
  const HRESULT hr = marshal::VariantFromBus(bus, value);
  if (FAILED(hr)) {
    Require(hr == E_INVALIDARG && VariantEqual(value, Sentinel()));
    return;
  }
  Require(hr == S_OK);
  RequireSound(value);
  Require(marshal::BusSignatureOf(value.vt) == std::get<1>(bus).peekValueType());

  VARIANT again = Sentinel();
  Require(marshal::VariantFromBus(marshal::VariantToBus(value), again) == S_OK && VariantEqual(again, value));

  VARIANT copy;
  Require(VariantCopy(&copy, &value) == S_OK && VariantEqual(copy, value));
  Require(VariantClear(&copy) == S_OK && copy.vt == VT_EMPTY);
}

// The values of a write or a callback: one error per value, VT_EMPTY where refused; and what
// decoded goes back out through AppendVariants as it would through VariantsToBus.
void CheckVariants(const std::vector<BusVariant>& bus) {
  for (const BusVariant& one : bus) CheckVariant(one);

  std::vector<VARIANT> values;
  std::vector<HRESULT> errors;
  const HRESULT hr = marshal::VariantsFromBus(bus, values, errors);
  Require(values.size() == bus.size() && errors.size() == bus.size());
  bool all = true;
  for (std::size_t i = 0; i < bus.size(); ++i) {
    VARIANT single;
    Require(errors[i] == marshal::VariantFromBus(bus[i], single));
    if (FAILED(errors[i])) {
      Require(values[i].vt == VT_EMPTY);
      all = false;
    } else {
      Require(VariantEqual(values[i], single));
    }
  }
  Require(hr == (all ? S_OK : S_FALSE));

  sdbus::PlainMessage fast = fuzzbus::NewMessage();
  marshal::AppendVariants(fast, values);
  fast.seal();
  std::vector<BusVariant> back;
  Require(Read(fast, back) && back.size() == values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    VARIANT decoded;
    Require(marshal::VariantFromBus(back[i], decoded) == S_OK && VariantEqual(decoded, values[i]));
  }
}

// An optional [in] argument: more than one element refused, else the element or nothing; a number
// the argument's type cannot hold (a deadband of 1e300 as FLOAT) is refused, not converted with
// undefined behaviour.
template <class T, class BusT>
void CheckOptional(const std::vector<BusT>& bus) {
  std::optional<T> value = T{};
  const HRESULT hr = marshal::OptionalFromBus(bus, value);
  if (bus.size() > 1) {
    Require(hr == E_INVALIDARG);
    return;
  }
  if constexpr (std::is_floating_point_v<T>) {
    if (!bus.empty() && std::isfinite(bus.front()) &&
        std::fabs(bus.front()) > static_cast<double>(std::numeric_limits<T>::max())) {
      Require(hr == E_INVALIDARG);
      return;
    }
  }
  Require(hr == S_OK && value.has_value() == !bus.empty());
  if constexpr (!std::is_floating_point_v<T>) {
    if (value) Require(static_cast<BusT>(*value) == bus.front());
  }
}

void CheckItemDefs(const std::vector<marshal::BusItemDef>& bus) {
  for (const auto& one : bus) Require(marshal::ItemDefToBus(marshal::ItemDefFromBus(one)) == one);
}

// Decoded structures keep their fields; the one VARIANT inside decodes as on its own.
template <class Struct, class Bus, class Decode, class Encode, class Value>
void CheckWithVariant(const Bus& bus, const BusVariant& variant, Decode decode, Encode encode, Value value) {
  Struct decoded;
  const HRESULT hr = decode(bus, decoded);
  VARIANT alone;
  Require(hr == marshal::VariantFromBus(variant, alone));
  if (FAILED(hr)) return;
  Require(VariantEqual(value(decoded), alone));
  Struct again;
  Require(decode(encode(decoded), again) == S_OK && VariantEqual(value(again), alone));
}

void CheckEvents(const std::vector<marshal::BusEvent>& bus) {
  bool all = true;
  for (const auto& one : bus) {
    for (const auto& attribute : std::get<15>(one)) CheckVariant(attribute);
    ONEVENTSTRUCT event;
    event.szSource = "untouched";
    const HRESULT hr = marshal::EventFromBus(one, event);
    if (FAILED(hr)) {
      Require(hr == E_INVALIDARG && event.szSource == "untouched");
      all = false;
      continue;
    }
    Require(event.szSource == std::get<2>(one) && event.eventAttributes.size() == std::get<15>(one).size());
    ONEVENTSTRUCT again;
    Require(marshal::EventFromBus(marshal::EventToBus(event), again) == S_OK);
    for (std::size_t i = 0; i < event.eventAttributes.size(); ++i)
      Require(VariantEqual(again.eventAttributes[i], event.eventAttributes[i]));
  }
  std::vector<ONEVENTSTRUCT> events(1);
  const HRESULT hr = marshal::EventsFromBus(bus, events);
  Require(all ? (hr == S_OK && events.size() == bus.size()) : (FAILED(hr) && events.empty()));
}

void CheckConditionState(const marshal::BusConditionState& bus) {
  for (const auto& attribute : std::get<18>(bus)) CheckVariant(attribute);
  OPCCONDITIONSTATE state;
  state.szComment = "untouched";
  const HRESULT hr = marshal::ConditionStateFromBus(bus, state);
  const std::size_t names = std::get<14>(bus).size();
  const bool lengthsAgree = std::get<15>(bus).size() == names && std::get<16>(bus).size() == names &&
                            std::get<17>(bus).size() == names &&
                            std::get<18>(bus).size() == std::get<19>(bus).size();
  if (!lengthsAgree) Require(FAILED(hr));
  if (FAILED(hr)) {
    Require(hr == E_INVALIDARG && state.szComment == "untouched");
    return;
  }
  Require(state.szComment == std::get<13>(bus) && state.eventAttributes.size() == state.errors.size());
  OPCCONDITIONSTATE again;
  Require(marshal::ConditionStateFromBus(marshal::ConditionStateToBus(state), again) == S_OK);
  for (std::size_t i = 0; i < state.eventAttributes.size(); ++i)
    Require(VariantEqual(again.eventAttributes[i], state.eventAttributes[i]));
}

struct Call {
  const char* signature;
  void (*check)(sdbus::Message&);
};

// The server's side: what clients send.
void SyncWrite(sdbus::Message& m) {
  Handles handles;
  std::vector<BusVariant> values;
  if (Read(m, handles, values)) CheckVariants(values);
}
void AsyncWrite(sdbus::Message& m) {
  Handles handles;
  std::vector<BusVariant> values;
  std::uint32_t transaction = 0;
  if (Read(m, handles, values, transaction)) CheckVariants(values);
}
void AddItems(sdbus::Message& m) {
  std::vector<marshal::BusItemDef> items;
  if (Read(m, items)) CheckItemDefs(items);
}
void ValidateItems(sdbus::Message& m) {
  std::vector<marshal::BusItemDef> items;
  bool blobUpdate = false;
  if (Read(m, items, blobUpdate)) CheckItemDefs(items);
}
void GroupSetState(sdbus::Message& m) {
  Handles rate, locale, clientGroup;
  std::vector<bool> active;
  std::vector<std::int32_t> bias;
  std::vector<double> deadband;
  if (!Read(m, rate, active, bias, deadband, locale, clientGroup)) return;
  CheckOptional<DWORD>(rate);
  CheckOptional<BOOL>(active);
  CheckOptional<LONG>(bias);
  CheckOptional<FLOAT>(deadband);
  CheckOptional<LCID>(locale);
  CheckOptional<OPCHANDLE>(clientGroup);
}
void AddGroup(sdbus::Message& m) {
  std::string name, iid;
  bool active = false;
  std::uint32_t rate = 0, clientGroup = 0, lcid = 0;
  std::vector<std::int32_t> bias;
  std::vector<double> deadband;
  if (!Read(m, name, active, rate, clientGroup, bias, deadband, lcid, iid)) return;
  CheckOptional<LONG>(bias);
  CheckOptional<FLOAT>(deadband);
}
void SubscriptionSetState(sdbus::Message& m) {
  std::vector<bool> active;
  Handles bufferTime, maxSize;
  std::uint32_t clientSubscription = 0;
  if (!Read(m, active, bufferTime, maxSize, clientSubscription)) return;
  CheckOptional<BOOL>(active);
  CheckOptional<DWORD>(bufferTime);
  CheckOptional<DWORD>(maxSize);
}
void SetFilter(sdbus::Message& m) {
  std::uint32_t eventType = 0, low = 0, high = 0;
  Handles categories;
  Strings areas, sources;
  (void)Read(m, eventType, categories, low, high, areas, sources);
}
void AckCondition(sdbus::Message& m) {
  std::string acknowledger, comment;
  Strings sources, conditions;
  std::vector<std::uint64_t> activeTimes;
  Handles cookies;
  (void)Read(m, acknowledger, comment, sources, conditions, activeTimes, cookies);
}

// A client's side: what the server sends back and calls back.
void DataCallback(sdbus::Message& m) {  // OnDataChange and OnReadComplete
  std::uint32_t transaction = 0, group = 0;
  std::int32_t masterQuality = 0, masterError = 0;
  Handles clients;
  std::vector<BusVariant> values;
  std::vector<std::uint16_t> qualities;
  std::vector<std::uint64_t> times;
  std::vector<std::int32_t> errors;
  if (Read(m, transaction, group, masterQuality, masterError, clients, values, qualities, times, errors))
    CheckVariants(values);
}
void OnEvent(sdbus::Message& m) {
  std::uint32_t connection = 0;
  bool refresh = false, last = false;
  std::vector<marshal::BusEvent> events;
  if (Read(m, connection, refresh, last, events)) CheckEvents(events);
}
void ConditionStateReply(sdbus::Message& m) {
  std::int32_t hr = 0;
  marshal::BusConditionState state;
  if (Read(m, hr, state)) CheckConditionState(state);
}
void SyncReadReply(sdbus::Message& m) {
  std::int32_t hr = 0;
  std::vector<marshal::BusItemState> states;
  std::vector<std::int32_t> errors;
  if (!Read(m, hr, states, errors)) return;
  for (const auto& state : states) {
    CheckVariant(std::get<4>(state));
    CheckWithVariant<OPCITEMSTATE>(state, std::get<4>(state), marshal::ItemStateFromBus,
                                   marshal::ItemStateToBus, [](const OPCITEMSTATE& s) { return s.vDataValue; });
  }
}
void ItemAttributesReply(sdbus::Message& m) {
  std::int32_t hr = 0;
  std::vector<marshal::BusItemAttributes> attributes;
  if (!Read(m, hr, attributes)) return;
  for (const auto& one : attributes) {
    CheckVariant(std::get<10>(one));
    CheckWithVariant<OPCITEMATTRIBUTES>(one, std::get<10>(one), marshal::ItemAttributesFromBus,
                                        marshal::ItemAttributesToBus,
                                        [](const OPCITEMATTRIBUTES& a) { return a.vEUInfo; });
  }
}
void ItemResultsReply(sdbus::Message& m) {  // AddItems and ValidateItems
  std::int32_t hr = 0;
  std::vector<marshal::BusItemResult> results;
  std::vector<std::int32_t> errors;
  if (!Read(m, hr, results, errors)) return;
  for (const auto& one : results) Require(marshal::ItemResultToBus(marshal::ItemResultFromBus(one)) == one);
}
void ServerStatusReply(sdbus::Message& m) {
  std::int32_t hr = 0;
  marshal::BusServerStatus status;
  if (Read(m, hr, status)) Require(marshal::ServerStatusToBus(marshal::ServerStatusFromBus(status)) == status);
}
void EventServerStatusReply(sdbus::Message& m) {
  std::int32_t hr = 0;
  marshal::BusEventServerStatus status;
  if (Read(m, hr, status))
    Require(marshal::EventServerStatusToBus(marshal::EventServerStatusFromBus(status)) == status);
}
void LoneVariant(sdbus::Message& m) {  // every VARTYPE against every D-Bus type, on its own
  BusVariant value;
  if (Read(m, value)) CheckVariant(value);
}

// Chosen by the first input byte; the signatures are those of the interface XML.
constexpr Call kCalls[] = {
    {"(qv)", LoneVariant},
    {"aua(qv)", SyncWrite},
    {"aua(qv)u", AsyncWrite},
    {"a(ssbuayqq)", AddItems},
    {"a(ssbuayqq)b", ValidateItems},
    {"auabaiadauau", GroupSetState},
    {"sbuuaiadus", AddGroup},
    {"abauauu", SubscriptionSetState},
    {"uauuuasas", SetFilter},
    {"ssasasatau", AckCondition},
    {"uuiiaua(qv)aqatai", DataCallback},
    {"ubba(qqstsuuussqqbtua(qv)s)", OnEvent},
    {"i(qqssusqqttttssasasauasa(qv)ai)", ConditionStateReply},
    {"ia(utqq(qv))ai", SyncReadReply},
    {"ia(ssbuuuayqqu(qv))", ItemAttributesReply},
    {"i(tttuuuqqqqs)", ServerStatusReply},
    {"i(tttuqqqqs)", EventServerStatusReply},
    {"ia(uqquay)ai", ItemResultsReply},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Call& call = kCalls[data[0] % (sizeof kCalls / sizeof kCalls[0])];
  fuzzbus::FuzzInput input(data + 1, size - 1);
  std::optional<sdbus::PlainMessage> message = fuzzbus::BuildMessage(input, call.signature);
  if (message) call.check(*message);
  return 0;
}
