// OPC AE structures to and from their D-Bus form: the event server's status, a condition's state and
// the events of IOPCEventSink.OnEvent.
#pragma once
#include <vector>

#include "interfaces/OpcAe.h"
#include "interfaces/marshal/BusTypes.h"

namespace marshal {

// OPCEVENTSERVERSTATUS (tttuqqqqs): start, current and last update time, state, major, minor and
// build number, reserved, vendor.
using BusEventServerStatus =
    sdbus::Struct<std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t, std::uint16_t, std::uint16_t,
                  std::uint16_t, std::uint16_t, std::string>;
// OPCCONDITIONSTATE (qqssusqqttttssasasauasa(qv)ai) without its two counts: state, reserved, active
// sub-condition, its definition, severity and description, quality, reserved, last ack time,
// sub-condition last active, condition last active, condition last inactive, acknowledger,
// comment, the sub-conditions' names, definitions, severities and descriptions, the requested
// attribute values and their errors.
using BusConditionState =
    sdbus::Struct<std::uint16_t, std::uint16_t, std::string, std::string, std::uint32_t, std::string,
                  std::uint16_t, std::uint16_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                  std::string, std::string, std::vector<std::string>, std::vector<std::string>,
                  std::vector<std::uint32_t>, std::vector<std::string>, std::vector<BusVariant>,
                  std::vector<std::int32_t>>;
// ONEVENTSTRUCT (qqstsuuussqqbtua(qv)s) without its count: change mask, new state, source, time,
// message, event type, category, severity, condition, sub-condition, quality, reserved, ack
// required, active time, cookie, attribute values, actor id.
using BusEvent =
    sdbus::Struct<std::uint16_t, std::uint16_t, std::string, std::uint64_t, std::string, std::uint32_t,
                  std::uint32_t, std::uint32_t, std::string, std::string, std::uint16_t, std::uint16_t, bool,
                  std::uint64_t, std::uint32_t, std::vector<BusVariant>, std::string>;

OPCEVENTSERVERSTATUS EventServerStatusFromBus(const BusEventServerStatus& bus);
BusEventServerStatus EventServerStatusToBus(const OPCEVENTSERVERSTATUS& status);

// E_INVALIDARG, with state untouched, when an attribute value does not decode (as VariantFromBus),
// when the four sub-condition lists differ in length, or when the values and errors do.
HRESULT ConditionStateFromBus(const BusConditionState& bus, OPCCONDITIONSTATE& state);
BusConditionState ConditionStateToBus(const OPCCONDITIONSTATE& state);

// E_INVALIDARG, with event untouched, when an attribute value does not decode.
HRESULT EventFromBus(const BusEvent& bus, ONEVENTSTRUCT& event);
BusEvent EventToBus(const ONEVENTSTRUCT& event);

// A batch of OnEvent: every event decoded, or the first failure with events empty.
HRESULT EventsFromBus(const std::vector<BusEvent>& bus, std::vector<ONEVENTSTRUCT>& events);
std::vector<BusEvent> EventsToBus(const std::vector<ONEVENTSTRUCT>& events);

}  // namespace marshal
