// COPCDeviceTag: the tag of an item read from a device; the base of the driver's tag classes.
#pragma once
#include "server/engine/COPCTag.h"

// Without a driver it answers the item's properties and leaves the value itself unread
// (OPC_E_INVALID_PID from ReadValue and WriteValue), which the driver's class overrides.
class COPCDeviceTag : public COPCTag {
 public:
  COPCDeviceTag() = default;
};
