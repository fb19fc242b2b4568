// Tests of the handle-based service: path resolution, template routes, walks, collections.
#include <gtest/gtest.h>

#include "AddressSpaceFixture.h"
#include "server/engine/ObjectCounters.h"

namespace {

class AddressSpaceService : public ::testing::Test {
 protected:
  PlantTree tree;
  // A shorthand bound to the tree's space, so it must stay declared after tree. It holds no
  // reference of its own.
  COPCAddressSpace& space = *tree.space.Get();

  // Resolves and returns the names of the branches collected (root as ""), releasing every handle.
  HRESULT Resolve(const std::string& itemId, std::vector<std::string>& names) {
    DWORD count = 0;
    BranchHandle* handles = nullptr;
    HRESULT hr = space.ResolvePath(itemId, &count, &handles);
    // Cleared on failure too, so a caller reusing the vector does not compare names from an
    // earlier call.
    names.clear();
    for (DWORD i = 0; i < count; ++i) {
      std::string name;
      EXPECT_EQ(space.GetBranchName(handles[i], &name), S_OK);
      names.push_back(name);
      // The handles and the array that carries them are released separately: each handle goes back
      // to the service, then the array to the task allocator. Freeing only the array would leave
      // the positions alive.
      EXPECT_EQ(space.ReleaseBranchHandle(handles[i]), S_OK);
    }
    CoTaskMemFree(handles);
    return hr;
  }

  std::string LeafItemId(LeafHandle leaf) {
    std::string id;
    // Base 0 asks for the item ID from the root, not relative to a branch.
    EXPECT_EQ(space.GetLeafItemID(0, leaf, &id), S_OK);
    return id;
  }
};

TEST_F(AddressSpaceService, ResolvePathAnswersTheBranchesFromTheRootDown) {
  struct Case {
    const char* itemId;
    bool succeeds;
    std::vector<std::string> names;
  };
  // The root comes first with an empty name, and the other names follow the tree's spelling, so
  // "port1.plc1" yields "", "Port1", "PLC1". A path that fails halfway yields no names at all, not
  // the part that matched.
  const Case cases[] = {
      {"", true, {""}},
      {"Port1", true, {"", "Port1"}},
      {"port1.plc1", true, {"", "Port1", "PLC1"}},
      {"Port1.PLC2.Motor", true, {"", "Port1", "PLC2", "Motor"}},  // through the template
      {"Port1.PLC1.Level", false, {}},                             // a leaf is no branch
      {"Port9", false, {}},
      {"Port1.PLC1.Folder1.Nothing", false, {}},
  };
  // Object counters are shared by the whole process, so the test compares with a starting value
  // instead of expecting zero.
  const long positionsBefore = ObjectCount("COPCBranchPos");
  for (const Case& c : cases) {
    std::vector<std::string> names;
    HRESULT hr = Resolve(c.itemId, names);
    EXPECT_EQ(SUCCEEDED(hr), c.succeeds) << c.itemId;
    EXPECT_EQ(names, c.names) << c.itemId;
  }
  // Nothing collected on the way to a failure stays behind.
  EXPECT_EQ(ObjectCount("COPCBranchPos"), positionsBefore);
}

TEST_F(AddressSpaceService, ResolveLeafPathEndsAtTheLeaf) {
  struct Case {
    const char* itemId;
    HRESULT expected;
    DWORD branches;
    const char* normalized;
  };
  // The branch count includes the root but not the leaf: Port1.PLC1.Level gives the root, Port1
  // and PLC1, hence 3. An item ID that ends at a branch, or goes on past a leaf, is unknown.
  const Case cases[] = {
      {"Port1.PLC1.Level", S_OK, 3, "Port1.PLC1.Level"},
      {"PORT1.plc1.folder1.TEMP", S_OK, 4, "Port1.PLC1.Folder1.Temp"},
      {"Port1.PLC2.Motor.Speed", S_OK, 4, "Port1.PLC2.Motor.Speed"},
      {"Port1.PLC2.Run", S_OK, 3, "Port1.PLC2.Run"},
      {"Port1.PLC1", OPC_E_UNKNOWNITEMID, 0, nullptr},
      {"Port1.PLC1.Nothing", OPC_E_UNKNOWNITEMID, 0, nullptr},
      {"Port1.PLC1.Level.More", OPC_E_UNKNOWNITEMID, 0, nullptr},
      {"", OPC_E_UNKNOWNITEMID, 0, nullptr},
  };
  const long leafPositionsBefore = ObjectCount("COPCLeafPos");
  for (const Case& c : cases) {
    DWORD count = 0;
    BranchHandle* handles = nullptr;
    LeafHandle leaf = 0;
    EXPECT_EQ(space.ResolveLeafPath(c.itemId, &count, &handles, &leaf), c.expected) << c.itemId;
    EXPECT_EQ(count, c.branches) << c.itemId;
    if (c.expected == S_OK) {
      EXPECT_EQ(LeafItemId(leaf), c.normalized);
      EXPECT_EQ(space.ReleaseLeafHandle(leaf), S_OK);
    } else {
      // A failed call must leave nothing to release: no leaf handle, no array and a count of zero,
      // which also makes the clean-up below harmless.
      EXPECT_EQ(leaf, 0u);
      EXPECT_EQ(handles, nullptr);
    }
    for (DWORD i = 0; i < count; ++i) space.ReleaseBranchHandle(handles[i]);
    CoTaskMemFree(handles);

    std::string normalized;
    // Normalizing has to accept and refuse the same item IDs as resolving, and gives the tree's
    // spelling without leaving a handle to release.
    HRESULT hr = space.NormalizeItemID(c.itemId, &normalized);
    EXPECT_EQ(SUCCEEDED(hr), c.expected == S_OK) << c.itemId;
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(normalized, c.normalized);
    }
  }
  EXPECT_EQ(ObjectCount("COPCLeafPos"), leafPositionsBefore);
}

TEST_F(AddressSpaceService, TemplateLeafBelowTwoDevicesHasTwoRoutes) {
  DWORD count = 0;
  BranchHandle* handles = nullptr;
  LeafHandle first = 0, second = 0;
  ASSERT_EQ(space.ResolveLeafPath("Port1.PLC1.Motor.Speed", &count, &handles, &first), S_OK);
  // The branch handles are given back at once, while the leaf handle is used further down: a leaf
  // position does not depend on the handles returned with it.
  for (DWORD i = 0; i < count; ++i) space.ReleaseBranchHandle(handles[i]);
  CoTaskMemFree(handles);
  ASSERT_EQ(space.ResolveLeafPath("Port1.PLC2.Motor.Speed", &count, &handles, &second), S_OK);
  for (DWORD i = 0; i < count; ++i) space.ReleaseBranchHandle(handles[i]);
  CoTaskMemFree(handles);

  // Both handles lead to the same leaf node, so it is the route that tells them apart.
  EXPECT_NE(first, second);
  EXPECT_EQ(LeafItemId(first), "Port1.PLC1.Motor.Speed");
  EXPECT_EQ(LeafItemId(second), "Port1.PLC2.Motor.Speed");
  // The driver walks the route upwards to find the device of each instance.
  for (auto [handle, device] : {std::pair{first, tree.plc1.Get()}, std::pair{second, tree.plc2.Get()}}) {
    std::vector<ComPtr<COPCMemoryBranch>> route;
    ComPtr<COPCMemoryLeaf> node;
    ASSERT_EQ(space.GetLeafRoute(handle, &route, &node), S_OK);
    // The route leaves out the root: Port1, the device and Motor. ResolveLeafPath counts 4
    // branches for the same item because it includes the root.
    ASSERT_EQ(route.size(), 3u);
    EXPECT_EQ(route[0].Get(), tree.port1.Get());
    EXPECT_EQ(route[1].Get(), device);
    EXPECT_EQ(route[2].Get(), tree.motor.Get());
    EXPECT_EQ(node.Get(), tree.speed.Get());  // one node serves both
  }
  // Item IDs relative to a base on the route.
  BranchHandle root = 0, port = 0, plc = 0;
  // Each look-up goes down one level from the handle before it and yields a handle of its own,
  // which has to be released separately.
  ASSERT_EQ(space.GetRootHandle(&root), S_OK);
  ASSERT_EQ(space.FindChildBranch(root, "Port1", &port), S_OK);
  ASSERT_EQ(space.FindChildBranch(port, "PLC2", &plc), S_OK);
  std::string relative;
  // The part of the route up to and including the base is cut off, so Port1.PLC2.Motor.Speed
  // relative to PLC2 is "Motor.Speed".
  ASSERT_EQ(space.GetLeafItemID(plc, second, &relative), S_OK);
  EXPECT_EQ(relative, "Motor.Speed");
  ASSERT_EQ(space.GetLeafItemID(plc, first, &relative), S_OK);  // base not on this route
  EXPECT_EQ(relative, "Port1.PLC1.Motor.Speed");
  // The base comes first and the branch to be named second.
  ASSERT_EQ(space.GetBranchItemID(port, plc, &relative), S_OK);
  EXPECT_EQ(relative, "PLC2");
  for (BranchHandle h : {root, port, plc}) EXPECT_EQ(space.ReleaseBranchHandle(h), S_OK);
  EXPECT_EQ(space.ReleaseLeafHandle(first), S_OK);
  EXPECT_EQ(space.ReleaseLeafHandle(second), S_OK);
}

TEST_F(AddressSpaceService, WalksListOwnChildrenThenTheTemplatesAndSkipHiddenOnes) {
  // Both additions are hidden below but remain children of PLC1, so the walks have to step over
  // them and not merely fail to find them.
  auto spare = tree.Branch(tree.plc1, "Spare");
  auto old = tree.Leaf(tree.plc1, "Old", VT_I4, OPC_READABLE);
  ASSERT_EQ(spare->RetireNode(true, true), S_OK);
  ASSERT_EQ(old->RetireNode(false, true), S_OK);

  DWORD count = 0;
  BranchHandle* path = nullptr;
  ASSERT_EQ(space.ResolvePath("Port1.PLC1", &count, &path), S_OK);
  // The last handle is the branch asked for. It still belongs to path and is released with the
  // others at the end.
  const BranchHandle plc = path[count - 1];

  std::vector<std::string> branches;
  BranchHandle branch = 0;
  // The loop has no step expression: the body fetches the sibling, releases the current handle and
  // moves on. When no sibling is left hr is no longer S_OK and branch ends as 0, so nothing
  // remains to be released.
  for (HRESULT hr = space.GetFirstChildBranch(plc, &branch); hr == S_OK;) {
    std::string name;
    space.GetBranchName(branch, &name);
    branches.push_back(name);
    BranchHandle next = 0;
    // Must come before the release, since the current handle is what the service continues from.
    hr = space.GetNextSiblingBranch(branch, &next);
    space.ReleaseBranchHandle(branch);
    branch = next;
  }
  EXPECT_EQ(branches, (std::vector<std::string>{"Folder1", "Motor"}));

  std::vector<std::string> leaves;
  LeafHandle leaf = 0;
  // The same pattern for leaves: Level is PLC1's own and Run comes from the template.
  for (HRESULT hr = space.GetFirstLeaf(plc, &leaf); hr == S_OK;) {
    std::string name;
    space.GetLeafName(leaf, &name);
    leaves.push_back(name);
    LeafHandle next = 0;
    hr = space.GetNextLeaf(leaf, &next);
    space.ReleaseLeafHandle(leaf);
    leaf = next;
  }
  EXPECT_EQ(leaves, (std::vector<std::string>{"Level", "Run"}));

  BranchHandle none = 0;
  EXPECT_EQ(space.GetFirstChildBranch(path[0], &branch), S_OK);  // Port1
  EXPECT_EQ(space.GetNextSiblingBranch(branch, &none), S_OK);    // Port2
  // Starts with a value other than zero to show that reaching the end clears the output.
  BranchHandle end = 7;
  EXPECT_EQ(space.GetNextSiblingBranch(none, &end), S_FALSE);
  EXPECT_EQ(end, 0u);
  for (BranchHandle h : {branch, none}) space.ReleaseBranchHandle(h);
  for (DWORD i = 0; i < count; ++i) space.ReleaseBranchHandle(path[i]);
  CoTaskMemFree(path);
}

TEST_F(AddressSpaceService, LeafQuestionsAnsweredThroughHandlesAndStaleHandlesRefused) {
  DWORD count = 0;
  BranchHandle* path = nullptr;
  LeafHandle leaf = 0;
  ASSERT_EQ(space.ResolveLeafPath("Port1.PLC1.Folder1.Temp", &count, &path, &leaf), S_OK);
  DWORD rights = 0, flags = 0;
  VARTYPE type = VT_EMPTY;
  ASSERT_EQ(space.GetAccessRights(leaf, &rights), S_OK);
  EXPECT_EQ(rights, OPC_READABLE);
  ASSERT_EQ(space.GetDataType(leaf, 0, &type), S_OK);
  EXPECT_EQ(type, VT_R4);
  ASSERT_EQ(space.GetLeafFlags(leaf, &flags), S_OK);
  // The same value as for a plain leaf without marks.
  EXPECT_EQ(flags, 0x80000002u);
  ASSERT_EQ(space.GetBranchFlags(path[1], &flags), S_OK);
  // path[1] is Port1, whose flags gather the marks below it: 0x10 from the alarm-marked Level and
  // 0x04 from the template's Speed.
  EXPECT_EQ(flags, 0x80000014u);
  VARIANT value;
  ASSERT_EQ(space.ReadProperty(leaf, OPC_PROPERTY_DATATYPE, &value), S_OK);
  // The data type property is itself a value: the type code, held in the 16-bit member.
  EXPECT_EQ(value.iVal, VT_R4);

  ASSERT_EQ(space.ReleaseLeafHandle(leaf), S_OK);
  // A released handle is refused from then on, both for a second release and for questions.
  EXPECT_EQ(space.ReleaseLeafHandle(leaf), E_INVALIDARG);
  EXPECT_EQ(space.GetAccessRights(leaf, &rights), E_INVALIDARG);
  EXPECT_EQ(space.GetAccessRights(path[0], &rights), E_INVALIDARG);  // a branch handle is no leaf
  EXPECT_EQ(space.GetBranchFlags(0, &flags), E_INVALIDARG);
  for (DWORD i = 0; i < count; ++i) space.ReleaseBranchHandle(path[i]);
  CoTaskMemFree(path);
  // The name does not fit the pattern and is accepted all the same, in line with browsing, where
  // such criteria filter nothing out.
  EXPECT_EQ(space.MatchName("anything", "xyz*"), S_OK);
  OPCNAMESPACETYPE organization{};
  ASSERT_EQ(space.GetOrganization(&organization), S_OK);
  EXPECT_EQ(organization, OPC_NS_HIERARCHIAL);
}

TEST_F(AddressSpaceService, CollectionsAndEmptyingTheTree) {
  ComPtr<COPCMemoryNode> node;
  ASSERT_EQ(space.FindInCollection(COPCAddressSpace::kTemplate1Collection, 5, node), S_OK);
  // The cast brings both sides to the same base class pointer for the comparison.
  EXPECT_EQ(node.Get(), static_cast<COPCMemoryNode*>(tree.templateRoot.Get()));
  EXPECT_TRUE(FAILED(space.FindInCollection(COPCAddressSpace::kTemplate1Collection, 4, node)));
  EXPECT_TRUE(FAILED(space.FindInCollection("Unknown", 5, node)));
  // Removing a key that was never filed is an error, and the entry under 5 stays in place.
  EXPECT_EQ(space.RemoveFromCollection(COPCAddressSpace::kTemplate1Collection, 4), E_INVALIDARG);

  // A handle taken before the tree is emptied stays usable; the tree itself is gone.
  DWORD count = 0;
  BranchHandle* path = nullptr;
  LeafHandle leaf = 0;
  ASSERT_EQ(space.ResolveLeafPath("Port1.PLC1.Level", &count, &path, &leaf), S_OK);
  ASSERT_EQ(space.EmptyTree(), S_OK);
  // The full item ID can still be built, so the position keeps what it needs of its route after
  // the tree has let go of it.
  EXPECT_EQ(LeafItemId(leaf), "Port1.PLC1.Level");
  std::vector<std::string> names;
  EXPECT_TRUE(FAILED(Resolve("Port1", names)));
  // Emptying the tree also clears the collections, so templates have to be filed again before they
  // can be attached.
  EXPECT_TRUE(FAILED(space.FindInCollection(COPCAddressSpace::kTemplate1Collection, 5, node)));
  // Handles taken earlier still have to be given back after the tree has been emptied.
  space.ReleaseLeafHandle(leaf);
  for (DWORD i = 0; i < count; ++i) space.ReleaseBranchHandle(path[i]);
  CoTaskMemFree(path);
}

}  // namespace
