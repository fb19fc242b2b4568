// COPCProperty: an item property of a leaf, offered as a browse node when "ShowPropertyNodes" is on.
#pragma once
#include <string>

#include "platform/ole/Variant.h"
#include "server/config/COPCMemoryNode.h"

// {6A0E39B2-5C1D-4F3E-9B7A-2D41C8E5F313}
inline constexpr IID IID_COPCProperty =
    MakeGuid(0x6A0E39B2, 0x5C1D, 0x4F3E, {0x9B, 0x7A, 0x2D, 0x41, 0xC8, 0xE5, 0xF3, 0x13});

// The node's name is the property's description; its number is the property id. Its parent is the
// leaf that owns it, so its item ID is the leaf's item ID, the separator and the description.
class COPCProperty : public COPCMemoryNode, private CCountedObject<COPCProperty> {
 public:
  static constexpr const char* kObjectCounterName = "COPCProperty";

  COPCProperty(DWORD propertyId, std::string description, VARTYPE type);
  ~COPCProperty() override;

  DWORD PropertyId() const { return propertyId_; }
  VARTYPE Type() const { return type_; }
  // The property node's flags: those of a visible leaf, or hidden and not usable.
  DWORD GetFlags() override;

 protected:
  void* GetInterface(REFIID iid) override;

 private:
  const DWORD propertyId_;
  const VARTYPE type_;
};
