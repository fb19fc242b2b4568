// COPCProperty: the item property node.
#include "server/config/COPCProperty.h"

#include "server/config/AddressSpaceLock.h"
#include "server/config/AddressSpaceNames.h"
#include "server/engine/Locks.h"

// Represents one item property as a browsable leaf node, using the base node's name for the
// description and its number for the property id.
COPCProperty::COPCProperty(DWORD propertyId, std::string description, VARTYPE type)
    : COPCMemoryNode(std::move(description)), propertyId_(propertyId), type_(type) {
  // Retirement sets the node's number to -1, while PropertyId still returns the original id.
  SetNumber(static_cast<LONG>(propertyId));
}

COPCProperty::~COPCProperty() = default;

void* COPCProperty::GetInterface(REFIID iid) {
  if (iid == IID_COPCProperty) return static_cast<COPCProperty*>(this);
  return COPCMemoryNode::GetInterface(iid);
}

DWORD COPCProperty::GetFlags() {
  CReadLock lock(AddressSpaceTreeLock());
  return HiddenLocked() ? (kNodeFlagHidden | kNodeFlagNotUsable) : (kNodeFlagValid | kNodeFlagLeaf);
}
