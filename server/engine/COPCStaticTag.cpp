// COPCStaticTag: the tag of an item with a fixed value.
#include "server/engine/COPCStaticTag.h"

#include "server/engine/Locks.h"

COPCStaticTag::COPCStaticTag(const VARIANT& value) {
  SetStatic(true);
  SetStaticValue(&value);
}

HRESULT COPCStaticTag::WriteValue(COPCWriteOperation* operation, DWORD propertyId, const VARIANT* value) {
  CWriteLock lock(channelLock_);
  if (IsRetired()) return E_ABORT;
  if (FoldValueProperty(propertyId) != kTagPropertyValue) {
    return COPCTag::WriteValue(operation, propertyId, value);
  }
  return SetStaticValue(value);
}
