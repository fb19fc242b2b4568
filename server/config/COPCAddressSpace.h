// COPCAddressSpace: the address space service: root, handles, path resolution, named collections.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"
#include "platform/sync/Sync.h"
#include "server/config/AddressSpaceSite.h"
#include "server/config/COPCBranchPos.h"
#include "server/config/COPCLeafPos.h"
#include "server/config/COPCMemoryBranch.h"
#include "server/config/COPCMemoryLeaf.h"

// Handles are 32-bit numbers that the service maps to its position records; 0 is never a handle.
// Every handle given out must be released with the release operation of its kind.
using BranchHandle = DWORD;
using LeafHandle = DWORD;

// {6A0E39B2-5C1D-4F3E-9B7A-2D41C8E5F320}
inline constexpr IID IID_COPCAddressSpace =
    MakeGuid(0x6A0E39B2, 0x5C1D, 0x4F3E, {0x9B, 0x7A, 0x2D, 0x41, 0xC8, 0xE5, 0xF3, 0x20});

// The configuration store creates one service per configuration; tags hold it as their definition
// node with a leaf handle as their definition handle. The driver derives from it to create tags.
class COPCAddressSpace : public CUnknown, public virtual IOPCAddressSpaceSite {
 public:
  static constexpr const char* kTemplate1Collection = "Template1FoldersRoot";
  static constexpr const char* kTemplate2Collection = "Template2FoldersRoot";

  // Process-wide "NamesCaseSensitive" (default false); set once at start-up, before any tree is
  // built: each branch keeps the rule that was in force when it was made.
  static void SetNamesCaseSensitive(bool caseSensitive);
  static bool NamesCaseSensitive();

  COPCAddressSpace();
  ~COPCAddressSpace() override;

  // The tree lock (process-wide; see AddressSpaceTreeLock).
  static CCriticalSection& TreeLock();
  ComPtr<COPCMemoryBranch> Root() const { return root_; }
  ComPtr<COPCBranchPos> RootPosition() const { return rootPosition_; }

  // Handle-based service.
  HRESULT GetRootHandle(BranchHandle* root);
  HRESULT GetOrganization(OPCNAMESPACETYPE* organization);
  HRESULT FindChildBranch(BranchHandle parent, std::string_view name, BranchHandle* child);
  HRESULT FindChildLeaf(BranchHandle parent, std::string_view name, LeafHandle* leaf);
  // The branch handles from the root down to the branch the item ID names, in task memory that
  // the caller frees with CoTaskMemFree (after releasing the handles). On failure nothing is given.
  HRESULT ResolvePath(std::string_view itemId, DWORD* count, BranchHandle** handles);
  // The same for an item ID that names a leaf: the branch handles collected and the leaf's handle.
  // OPC_E_UNKNOWNITEMID when the item ID names no leaf.
  HRESULT ResolveLeafPath(std::string_view itemId, DWORD* count, BranchHandle** handles, LeafHandle* leaf);
  // Walks in enumeration order: S_OK with a new handle, S_FALSE and 0 at the end.
  HRESULT GetFirstChildBranch(BranchHandle parent, BranchHandle* child);
  HRESULT GetNextSiblingBranch(BranchHandle branch, BranchHandle* next);
  HRESULT GetFirstLeaf(BranchHandle parent, LeafHandle* leaf);
  HRESULT GetNextLeaf(LeafHandle leaf, LeafHandle* next);
  HRESULT GetBranchFlags(BranchHandle branch, DWORD* flags);
  HRESULT GetLeafFlags(LeafHandle leaf, DWORD* flags);
  HRESULT GetBranchName(BranchHandle branch, std::string* name);
  HRESULT GetLeafName(LeafHandle leaf, std::string* name);
  // Item IDs relative to base (0 for the root).
  HRESULT GetBranchItemID(BranchHandle base, BranchHandle branch, std::string* itemId);
  HRESULT GetLeafItemID(BranchHandle base, LeafHandle leaf, std::string* itemId);
  HRESULT GetAccessRights(LeafHandle leaf, DWORD* rights);
  // which 0: canonical type; 1: device type.
  HRESULT GetDataType(LeafHandle leaf, DWORD which, VARTYPE* type);
  HRESULT GetPropertyRights(LeafHandle leaf, DWORD propertyId, DWORD* rights);
  HRESULT GetPropertyType(LeafHandle leaf, DWORD propertyId, VARTYPE* type);
  HRESULT ReadProperty(LeafHandle leaf, DWORD propertyId, VARIANT* value);
  // The nodes on a leaf's route, from the top level down (the root excluded), and the leaf: what
  // the driver walks upwards to find a template instance's device and offset.
  HRESULT GetLeafRoute(LeafHandle leaf, std::vector<ComPtr<COPCMemoryBranch>>* branches,
                       ComPtr<COPCMemoryLeaf>* node);
  // Resolves an item ID to a leaf and answers that leaf's own item ID.
  HRESULT NormalizeItemID(std::string_view itemId, std::string* normalized);
  // Name filter of browsing: this server accepts every name.
  HRESULT MatchName(std::string_view name, std::string_view pattern);
  HRESULT ReleaseBranchHandle(BranchHandle branch);
  HRESULT ReleaseLeafHandle(LeafHandle leaf);

  // The same service on position records, for in-process users that hold positions themselves.
  HRESULT ResolvePathPositions(std::string_view itemId, std::vector<ComPtr<COPCBranchPos>>& path);
  HRESULT ResolveLeafPathPositions(std::string_view itemId, std::vector<ComPtr<COPCBranchPos>>& path,
                                   ComPtr<COPCLeafPos>& leaf);
  HRESULT BranchPosition(BranchHandle branch, ComPtr<COPCBranchPos>& position);
  HRESULT LeafPosition(LeafHandle leaf, ComPtr<COPCLeafPos>& position);
  HRESULT AddBranchHandle(COPCBranchPos* position, BranchHandle* branch);
  HRESULT AddLeafHandle(COPCLeafPos* position, LeafHandle* leaf);

  // Site: named collections and template attachment.
  HRESULT AddToCollection(const std::string& collection, LONG key, COPCMemoryNode* node) override;
  HRESULT RemoveFromCollection(const std::string& collection, LONG key) override;
  HRESULT FindInCollection(const std::string& collection, LONG key, ComPtr<COPCMemoryNode>& node) override;
  HRESULT AttachTemplate(COPCMemoryBranch* branch, const std::string& collection, LONG key) override;

  // Configuration loading: empties the tree below the root and every named collection.
  HRESULT EmptyTree();
  // Makes a node owned by this service; the loader builds its nodes with these.
  ComPtr<COPCMemoryBranch> NewBranch(const std::string& name);
  ComPtr<COPCMemoryLeaf> NewLeaf(const std::string& name);

  // Tag creation hook for a data item; the driver's derived service overrides it.
  virtual HRESULT CreateTag(LeafHandle leaf, REFIID iid, void** tag);
  // Why the driver cannot serve a data item placed in the tree, for the loader's note; empty when
  // nothing is wrong or the service cannot tell (the driver's derived service overrides it).
  virtual std::string DataItemProblem(COPCMemoryLeaf* item);

 protected:
  void* GetInterface(REFIID iid) override;

 private:
  DWORD NextHandleLocked();
  template <class Position>
  HRESULT AddHandle(std::unordered_map<DWORD, ComPtr<Position>>& table, Position* position, DWORD* handle);
  HRESULT CopyHandles(const std::vector<ComPtr<COPCBranchPos>>& path, DWORD* count, BranchHandle** handles);
  void ClearOwners(COPCMemoryBranch* branch);

  ComPtr<COPCMemoryBranch> root_;
  ComPtr<COPCBranchPos> rootPosition_;
  std::map<std::string, std::map<LONG, ComPtr<COPCMemoryNode>>> collections_;  // tree lock

  CCriticalSection handleLock_;  // taken after the tree lock, never before it
  DWORD nextHandle_ = 1;
  std::unordered_map<DWORD, ComPtr<COPCBranchPos>> branchHandles_;
  std::unordered_map<DWORD, ComPtr<COPCLeafPos>> leafHandles_;
};
