// COPCMemoryNode: the base of every node of the address space (name, parent, owner, number, hidden).
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "platform/com/Unknown.h"
#include "server/config/AddressSpaceSite.h"
#include "server/engine/ObjectCounters.h"

// {6A0E39B2-5C1D-4F3E-9B7A-2D41C8E5F310}
inline constexpr IID IID_COPCMemoryNode =
    MakeGuid(0x6A0E39B2, 0x5C1D, 0x4F3E, {0x9B, 0x7A, 0x2D, 0x41, 0xC8, 0xE5, 0xF3, 0x10});

// Every operation takes the process-wide tree lock (AddressSpaceTreeLock). The parent and the owner
// are not counted: the parent holds the node, and the owner outlives the nodes it serves; both are
// cleared when they go away first.
class COPCMemoryNode : public CUnknown, private CCountedObject<COPCMemoryNode> {
 public:
  static constexpr const char* kObjectCounterName = "COPCMemoryNode";

  explicit COPCMemoryNode(std::string name = {});
  ~COPCMemoryNode() override;

  // The node's item ID relative to base: the names from below base down to this node joined by the
  // separator. A parentless node (the root, a template root folder) contributes no name; when base
  // is null or not an ancestor the ID runs from the top of the node's tree.
  HRESULT BuildItemID(const COPCMemoryNode* base, std::string& itemId);
  HRESULT GetName(std::string& name);
  HRESULT GetParent(ComPtr<COPCMemoryNode>& parent);
  // Renames the node; a node held by a branch is re-filed under its new name.
  HRESULT SetName(const std::string& name);
  void SetParent(COPCMemoryNode* parent);
  HRESULT GetNumber(LONG& number);
  void SetNumber(LONG number);
  HRESULT SetText(const std::string& text);
  HRESULT GetText(std::string& text);
  HRESULT GetItemID(std::string& itemId);
  HRESULT GetOwner(ComPtr<IOPCAddressSpaceSite>& owner);
  void SetOwner(IOPCAddressSpaceSite* owner);

  virtual bool IsBranch() const { return false; }
  bool IsHidden();
  // The node's flag word (hidden nodes: 0x40000001).
  virtual DWORD GetFlags();
  // Marks the node hidden with number -1 (when self); branches retire their subtree first when
  // recursive. A hidden node keeps its place and its children but is no longer found or browsed.
  virtual HRESULT RetireNode(bool recursive, bool self);

  // Unlocked accessors for code that already holds the tree lock.
  const std::string& NameLocked() const { return name_; }
  COPCMemoryNode* ParentLocked() const { return parent_; }
  bool HiddenLocked() const { return hidden_ != FALSE; }
  IOPCAddressSpaceSite* OwnerLocked() const { return owner_; }

 protected:
  void* GetInterface(REFIID iid) override;
  // A branch re-files a renamed child; the node's name is already the new one.
  virtual void RefileChild(COPCMemoryNode* /*child*/, const std::string& /*oldName*/) {}
  // The node's own preparation for a rename, under the tree lock; the name is still the old one.
  virtual void BeforeRenameLocked() {}
  void MarkRetired();

 private:
  std::string name_;
  COPCMemoryNode* parent_ = nullptr;
  IOPCAddressSpaceSite* owner_ = nullptr;
  LONG number_ = 0;
  BOOL hidden_ = FALSE;
  std::unique_ptr<std::string> text_;  // null: no text (few nodes have one)
};
