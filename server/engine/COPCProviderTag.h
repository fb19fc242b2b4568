// COPCProviderTag: the tag of an item whose value comes from a value provider (a simulation signal).
#pragma once
#include "server/engine/COPCTag.h"

class COPCProviderTag : public COPCTag {
 public:
  // Reads and writes of the value go to provider; without one the item reads quality 0x04
  // (configuration error) and refuses writes.
  explicit COPCProviderTag(IOPCValueProvider* provider);
};
