// COPCMemoryBranch: a node with ordered child branches and leaves and an optional template link.
#pragma once
#include <map>
#include <string>
#include <string_view>

#include "server/config/AddressSpaceNames.h"
#include "server/config/COPCMemoryNode.h"

class COPCMemoryLeaf;

// {6A0E39B2-5C1D-4F3E-9B7A-2D41C8E5F311}
inline constexpr IID IID_COPCMemoryBranch =
    MakeGuid(0x6A0E39B2, 0x5C1D, 0x4F3E, {0x9B, 0x7A, 0x2D, 0x41, 0xC8, 0xE5, 0xF3, 0x11});

// Children are kept in two multimaps ordered by the name rule the branch was built with; names
// that compare equal keep their insertion order. The template root folder attached to a branch
// lends its children to the branch: they are found, enumerated and counted in the flags as if
// they were the branch's own, without being copied.
class COPCMemoryBranch : public COPCMemoryNode, private CCountedObject<COPCMemoryBranch> {
 public:
  static constexpr const char* kObjectCounterName = "COPCMemoryBranch";
  using BranchMap = std::multimap<std::string, ComPtr<COPCMemoryBranch>, CNodeNameLess>;
  using LeafMap = std::multimap<std::string, ComPtr<COPCMemoryLeaf>, CNodeNameLess>;

  explicit COPCMemoryBranch(std::string name = {});
  ~COPCMemoryBranch() override;

  bool IsBranch() const override { return true; }
  bool CaseSensitive() const { return caseSensitive_; }

  // The first visible child of that name: own children first (in insertion order among equal
  // names), then the template's (which may ask its own template). container receives the branch
  // whose map holds the child. E_FAIL when there is none.
  HRESULT FindChildBranch(std::string_view name, ComPtr<COPCMemoryBranch>& child,
                          ComPtr<COPCMemoryBranch>* container = nullptr);
  HRESULT FindChildLeaf(std::string_view name, ComPtr<COPCMemoryLeaf>& child,
                        ComPtr<COPCMemoryBranch>* container = nullptr);

  // The first visible child of the branch's own map after `after` (from the start when null);
  // null when there is none. A child that was removed meanwhile continues after its name.
  ComPtr<COPCMemoryBranch> NextOwnBranch(const COPCMemoryBranch* after);
  ComPtr<COPCMemoryLeaf> NextOwnLeaf(const COPCMemoryLeaf* after);

  // Adding takes the child into this branch (its parent becomes this branch, its owner this
  // branch's owner when it has none). E_INVALIDARG for a null child, a child that already has a
  // parent, or a child that would make the tree a cycle.
  HRESULT AddChildBranch(COPCMemoryBranch* child);
  HRESULT AddChildLeaf(COPCMemoryLeaf* child);
  // E_INVALIDARG when the child is not this branch's own.
  HRESULT RemoveChildBranch(COPCMemoryBranch* child);
  HRESULT RemoveChildLeaf(COPCMemoryLeaf* child);
  HRESULT RemoveAllChildren();
  // Moves every child (both maps) to target, keeping their order; used when a configuration row's
  // node is replaced by one of another name.
  HRESULT MoveChildrenTo(COPCMemoryBranch* target);
  HRESULT GetChildCounts(std::size_t& branches, std::size_t& leaves);

  HRESULT GetSeparator(std::string& separator);
  DWORD GetFlags() override;
  // Attaches a template root folder (null detaches). E_INVALIDARG when it would make a cycle.
  HRESULT SetTemplate(COPCMemoryBranch* templateRoot);
  HRESULT GetTemplate(ComPtr<COPCMemoryBranch>& templateRoot);
  COPCMemoryBranch* TemplateLocked() const { return template_.Get(); }
  HRESULT RetireNode(bool recursive, bool self) override;

 protected:
  void* GetInterface(REFIID iid) override;
  void RefileChild(COPCMemoryNode* child, const std::string& oldName) override;

 private:
  // True when target can be reached from `from` through child branches and templates.
  static bool Reaches(COPCMemoryBranch* from, const COPCMemoryBranch* target);
  DWORD ComputeFlagsLocked();

  const bool caseSensitive_;
  BranchMap branches_;
  LeafMap leaves_;
  ComPtr<COPCMemoryBranch> template_;
  DWORD cachedFlags_ = 0;
  std::uint64_t cachedGeneration_ = 0;
};
