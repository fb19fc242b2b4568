// COPCStaticTag: the tag of an item that holds a fixed value in memory instead of reading a device.
#pragma once
#include "server/engine/COPCTag.h"

class COPCStaticTag : public COPCTag {
 public:
  // The item always reads value, with good quality and the current time.
  explicit COPCStaticTag(const VARIANT& value = VARIANT());

 protected:
  // A write of the value replaces the fixed value; other properties are answered by the base.
  HRESULT WriteValue(COPCWriteOperation* operation, DWORD propertyId, const VARIANT* value) override;
};
