// The D-Bus form of the OPC DA values and structures, as the interface XML in interfaces/ spells them.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <string>
#include <vector>

namespace marshal {

// VARIANT (qv): the VARTYPE, then the value.
using BusVariant = sdbus::Struct<std::uint16_t, sdbus::Variant>;
// OPCITEMDEF (ssbuayqq): access path, item ID, active, client handle, blob, requested type, reserved.
using BusItemDef = sdbus::Struct<std::string, std::string, bool, std::uint32_t, std::vector<std::uint8_t>,
                                 std::uint16_t, std::uint16_t>;
// OPCITEMRESULT (uqquay): server handle, canonical type, reserved, access rights, blob.
using BusItemResult =
    sdbus::Struct<std::uint32_t, std::uint16_t, std::uint16_t, std::uint32_t, std::vector<std::uint8_t>>;
// OPCITEMATTRIBUTES (ssbuuuayqqu(qv)): access path, item ID, active, client handle, server handle,
// access rights, blob, requested type, canonical type, EU type, EU info.
using BusItemAttributes =
    sdbus::Struct<std::string, std::string, bool, std::uint32_t, std::uint32_t, std::uint32_t,
                  std::vector<std::uint8_t>, std::uint16_t, std::uint16_t, std::uint32_t, BusVariant>;
// OPCITEMSTATE (utqq(qv)): client handle, time stamp, quality, reserved, value.
using BusItemState = sdbus::Struct<std::uint32_t, std::uint64_t, std::uint16_t, std::uint16_t, BusVariant>;
// OPCSERVERSTATUS (tttuuuqqqqs): start, current and last update time, state, group count, band
// width, major, minor and build number, reserved, vendor.
using BusServerStatus =
    sdbus::Struct<std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t,
                  std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::string>;

}  // namespace marshal
