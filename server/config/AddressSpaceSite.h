// The site interface of the address space that every node holds as its owner.
#pragma once
#include <string>

#include "platform/com/Guid.h"
#include "platform/com/Unknown.h"

class COPCMemoryNode;
class COPCMemoryBranch;

// {6A0E39B2-5C1D-4F3E-9B7A-2D41C8E5F301}
inline constexpr IID IID_IOPCAddressSpaceSite =
    MakeGuid(0x6A0E39B2, 0x5C1D, 0x4F3E, {0x9B, 0x7A, 0x2D, 0x41, 0xC8, 0xE5, 0xF3, 0x01});

// Named collections (collection name -> 32-bit key -> node) and template attachment; configuration
// loading files the template root folders here ("Template1FoldersRoot", "Template2FoldersRoot").
struct IOPCAddressSpaceSite : public virtual IUnknown {
  virtual HRESULT AddToCollection(const std::string& collection, LONG key, COPCMemoryNode* node) = 0;
  virtual HRESULT RemoveFromCollection(const std::string& collection, LONG key) = 0;
  // The node filed under key, counted; fails when the collection or the key is not present.
  virtual HRESULT FindInCollection(const std::string& collection, LONG key, ComPtr<COPCMemoryNode>& node) = 0;
  // Sets branch's template to the node filed under key (replacing any earlier one). Nothing is
  // attached when the look-up fails.
  virtual HRESULT AttachTemplate(COPCMemoryBranch* branch, const std::string& collection, LONG key) = 0;
};
