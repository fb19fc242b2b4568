// COPCMemoryNode: names, item IDs, parent and owner links, retirement of a single node.
#include "server/config/COPCMemoryNode.h"

#include <new>
#include <vector>

#include "platform/com/TaskAllocator.h"
#include "server/config/AddressSpaceLock.h"
#include "server/config/AddressSpaceNames.h"
#include "server/engine/Locks.h"

// Keeps a node's identity and its place in the tree, and derives item IDs by walking the parent
// links upward. One process-wide lock guards all of this state: public methods take it themselves,
// while the Locked accessors, the rename hooks and MarkRetired expect the caller to hold it.
// Renaming runs through hooks so that a derived node can prepare and its parent can re-file it.
// Retiring only marks the node, which stays linked where it was.
COPCMemoryNode::COPCMemoryNode(std::string name) : name_(std::move(name)) {}

COPCMemoryNode::~COPCMemoryNode() = default;

void* COPCMemoryNode::GetInterface(REFIID iid) {
  if (iid == IID_COPCMemoryNode) return static_cast<COPCMemoryNode*>(this);
  return CUnknown::GetInterface(iid);
}

HRESULT COPCMemoryNode::BuildItemID(const COPCMemoryNode* base, std::string& itemId) {
  CReadLock lock(AddressSpaceTreeLock());
  try {
    std::vector<const COPCMemoryNode*> chain;
    // The walk goes from the node up and stops below base. For a node B under A under the root, a
    // null base collects B, A, while base A collects B only. If base is the node itself, the loop
    // does not run and the ID is empty.
    for (const COPCMemoryNode* node = this; node != nullptr && node != base; node = node->parent_) {
      if (node->parent_ == nullptr) break;  // the root or a template root folder: no name
      chain.push_back(node);
    }
    std::string result;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // The chain is read backwards to put the topmost name first, and the separator goes before
      // each name except the first.
      if (it != chain.rbegin()) result += kAddressSpaceSeparator;
      result += kAddressSpaceChildPrefix;
      result += (*it)->name_;
      result += kAddressSpaceChildSuffix;
    }
    // The output is assigned only once the whole ID exists, so a failed allocation leaves the
    // caller's string unchanged.
    itemId = std::move(result);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

HRESULT COPCMemoryNode::GetName(std::string& name) {
  CReadLock lock(AddressSpaceTreeLock());
  name = name_;
  return S_OK;
}

HRESULT COPCMemoryNode::GetParent(ComPtr<COPCMemoryNode>& parent) {
  CReadLock lock(AddressSpaceTreeLock());
  parent = parent_;
  return parent_ != nullptr ? S_OK : S_FALSE;
}

HRESULT COPCMemoryNode::SetName(const std::string& name) {
  CWriteLock lock(AddressSpaceTreeLock());
  try {
    // The order matters: the hook must still see the old name, and the parent needs the old name
    // as well as the new one to find the entry it filed. A node without a parent is just renamed.
    BeforeRenameLocked();
    std::string oldName = std::exchange(name_, name);
    if (parent_ != nullptr) parent_->RefileChild(this, oldName);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

void COPCMemoryNode::SetParent(COPCMemoryNode* parent) {
  CWriteLock lock(AddressSpaceTreeLock());
  // Only the upward link changes. Putting the node into the parent's own collection is left to the
  // caller, as AddPropertyNode does for a leaf.
  parent_ = parent;
}

HRESULT COPCMemoryNode::GetNumber(LONG& number) {
  CReadLock lock(AddressSpaceTreeLock());
  number = number_;
  return S_OK;
}

void COPCMemoryNode::SetNumber(LONG number) {
  CWriteLock lock(AddressSpaceTreeLock());
  number_ = number;
}

HRESULT COPCMemoryNode::SetText(const std::string& text) {
  CWriteLock lock(AddressSpaceTreeLock());
  try {
    if (text.empty()) {
      // An empty text is stored as no text at all, so GetText answers both cases with an empty
      // string and S_OK.
      text_.reset();
    } else if (text_) {
      *text_ = text;
    } else {
      text_ = std::make_unique<std::string>(text);
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCMemoryNode::GetText(std::string& text) {
  CReadLock lock(AddressSpaceTreeLock());
  if (text_) {
    text = *text_;
  } else {
    text.clear();
  }
  return S_OK;
}

HRESULT COPCMemoryNode::GetItemID(std::string& itemId) { return BuildItemID(nullptr, itemId); }

HRESULT COPCMemoryNode::GetOwner(ComPtr<IOPCAddressSpaceSite>& owner) {
  CReadLock lock(AddressSpaceTreeLock());
  owner = owner_;
  return owner_ != nullptr ? S_OK : S_FALSE;
}

void COPCMemoryNode::SetOwner(IOPCAddressSpaceSite* owner) {
  CWriteLock lock(AddressSpaceTreeLock());
  owner_ = owner;
}

bool COPCMemoryNode::IsHidden() {
  CReadLock lock(AddressSpaceTreeLock());
  return hidden_ != FALSE;
}

DWORD COPCMemoryNode::GetFlags() {
  CReadLock lock(AddressSpaceTreeLock());
  return hidden_ ? (kNodeFlagHidden | kNodeFlagNotUsable) : 0;
}

HRESULT COPCMemoryNode::RetireNode(bool /*recursive*/, bool self) {
  CWriteLock lock(AddressSpaceTreeLock());
  // A single node has no subtree, so the recursive flag has no effect here, and with self false
  // the call changes nothing.
  if (self) MarkRetired();
  return S_OK;
}

void COPCMemoryNode::MarkRetired() {
  // The former number is lost, and nothing in this class sets hidden_ back, so retirement is
  // final.
  number_ = -1;
  hidden_ = TRUE;
  BumpAddressSpaceGeneration();
}
