// Tests of the node classes: name rules, look-up, flags, templates, retirement, object counters.
#include <gtest/gtest.h>

#include <map>

#include "AddressSpaceFixture.h"
#include "server/config/AddressSpaceNames.h"
#include "server/config/COPCClassBranch.h"
#include "server/config/COPCProperty.h"
#include "server/engine/ObjectCounters.h"

namespace {

int Sign(int value) { return (value > 0) - (value < 0); }

TEST(NodeNames, ComparisonFollowsTheCaseRule) {
  struct Case {
    const char* a;
    const char* b;
    bool caseSensitive;
    int expected;
  };
  const Case cases[] = {
      {"Tank1", "TANK1", false, 0},
      {"Tank1", "TANK1", true, 1},  // 'a' (0x61) after 'A' (0x41)
      {"abc", "abcd", false, -1},   // a prefix sorts first
      {"", "", true, 0},
      // Folding goes to lower case: '_' (0x5F) sorts before 'b' but after 'B'.
      {"A_", "AB", false, -1},
      {"A_", "AB", true, 1},
      {"Ä", "ä", false, 0},
      {"Ä", "ä", true, -1},
      {"ПЛК", "плк", false, 0},
      // UTF-16 code unit order: a supplementary character (surrogates D800..) sorts before U+FF21,
      // although its code point is larger.
      {"\U0001F600", "\uFF21", true, -1},
      // A broken byte never equals a valid character; it sorts as a lone surrogate would.
      {"\xC3", "\xC3\x84", false, 1},
      {"\xC3", "\xC3", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sign(CompareNodeNames(c.a, c.b, c.caseSensitive)), c.expected)
        << c.a << " vs " << c.b << " caseSensitive=" << c.caseSensitive;
  }
}

TEST(NodeNames, LookUpFollowsTheCaseRuleInForceWhenTheBranchWasMade) {
  struct Case {
    bool caseSensitive;
    const char* wanted;
    bool found;
  };
  const Case cases[] = {
      {false, "plc1", true}, {false, "PLC1", true}, {true, "plc1", false}, {true, "PLC1", true}};
  for (const Case& c : cases) {
    CaseRuleGuard rule(c.caseSensitive);
    auto device = MakeCom<COPCMemoryBranch>("Port1");
    ASSERT_EQ(device->AddChildBranch(MakeCom<COPCMemoryBranch>("PLC1").Get()), S_OK);
    ASSERT_EQ(device->AddChildLeaf(MakeCom<COPCMemoryLeaf>("PLC1").Get()), S_OK);
    ComPtr<COPCMemoryBranch> branch;
    ComPtr<COPCMemoryLeaf> leaf;
    EXPECT_EQ(SUCCEEDED(device->FindChildBranch(c.wanted, branch)), c.found) << c.wanted;
    EXPECT_EQ(SUCCEEDED(device->FindChildLeaf(c.wanted, leaf)), c.found) << c.wanted;
    // A later change of the setting does not disturb the ordering of an existing branch.
    COPCAddressSpace::SetNamesCaseSensitive(!c.caseSensitive);
    EXPECT_EQ(SUCCEEDED(device->FindChildBranch(c.wanted, branch)), c.found) << c.wanted;
  }
}

TEST(NodeTree, EqualNamesAnswerTheFirstVisibleAndRetiringItUncoversTheNext) {
  auto parent = MakeCom<COPCMemoryBranch>("Folder");
  auto first = MakeCom<COPCMemoryBranch>("Tank");
  auto second = MakeCom<COPCMemoryBranch>("TANK");
  auto other = MakeCom<COPCMemoryBranch>("Alpha");
  ASSERT_EQ(parent->AddChildBranch(first.Get()), S_OK);
  ASSERT_EQ(parent->AddChildBranch(other.Get()), S_OK);
  ASSERT_EQ(parent->AddChildBranch(second.Get()), S_OK);

  ComPtr<COPCMemoryBranch> found;
  ASSERT_EQ(parent->FindChildBranch("tank", found), S_OK);
  EXPECT_EQ(found.Get(), first.Get());
  // Enumeration: name order, insertion order among equal names.
  std::vector<COPCMemoryBranch*> order;
  for (auto child = parent->NextOwnBranch(nullptr); child; child = parent->NextOwnBranch(child.Get())) {
    order.push_back(child.Get());
  }
  EXPECT_EQ(order, (std::vector<COPCMemoryBranch*>{other.Get(), first.Get(), second.Get()}));

  ASSERT_EQ(first->RetireNode(true, true), S_OK);
  ASSERT_EQ(parent->FindChildBranch("tank", found), S_OK);
  EXPECT_EQ(found.Get(), second.Get());
  ASSERT_EQ(second->RetireNode(true, true), S_OK);
  EXPECT_TRUE(FAILED(parent->FindChildBranch("tank", found)));
}

TEST(NodeTree, RetiredBranchKeepsItsChildrenButHidesThem) {
  PlantTree tree;
  tree.folder1->SetNumber(7);
  ASSERT_EQ(tree.folder1->RetireNode(true, true), S_OK);

  ComPtr<COPCMemoryBranch> branch;
  EXPECT_TRUE(FAILED(tree.plc1->FindChildBranch("Folder1", branch)));
  std::size_t branches = 0, leaves = 0;
  ASSERT_EQ(tree.folder1->GetChildCounts(branches, leaves), S_OK);
  EXPECT_EQ(leaves, 1u);  // still owned
  EXPECT_EQ(tree.folder1->GetFlags(), 0x40000001u);
  EXPECT_EQ(tree.temp->GetFlags(), 0xC0000001u);
  LONG number = 0;
  tree.folder1->GetNumber(number);
  EXPECT_EQ(number, -1);
  ComPtr<COPCMemoryLeaf> leaf;
  EXPECT_TRUE(FAILED(tree.folder1->FindChildLeaf("Temp", leaf)));

  // Without recursion only the node itself is retired (a replaced node whose children moved).
  ASSERT_EQ(tree.plc2->RetireNode(false, true), S_OK);
  EXPECT_FALSE(tree.templateRoot->IsHidden());
  EXPECT_FALSE(tree.speed->IsHidden());
}

TEST(NodeFlags, LeavesAndAggregatingBranches) {
  PlantTree tree;
  struct Case {
    const char* what;
    COPCMemoryNode* node;
    DWORD expected;
  };
  const Case cases[] = {
      {"plain leaf", tree.temp.Get(), 0x80000002},
      {"alarm-marked leaf", tree.level.Get(), 0x80000012},
      {"second-marked leaf", tree.speed.Get(), 0x80000006},
      {"branch without marks", tree.folder1.Get(), 0x80000000},
      {"template folder", tree.motor.Get(), 0x80000004},
      // Own alarm leaf plus the template's second mark.
      {"device attaching the template", tree.plc1.Get(), 0x80000014},
      {"device with the template only", tree.plc2.Get(), 0x80000004},
      {"port", tree.port1.Get(), 0x80000014},
      {"empty port", tree.port2.Get(), 0x80000000},
  };
  for (const Case& c : cases) EXPECT_EQ(c.node->GetFlags(), c.expected) << c.what;
}

TEST(NodeFlags, CachedAggregateFollowsLaterChangesOfTheTree) {
  PlantTree tree;
  ASSERT_EQ(tree.port1->GetFlags(), 0x80000014u);
  // Retiring the only alarm-marked leaf must drop the mark from the branches above it, or alarm
  // browsing would keep offering branches that contain no alarm item.
  ASSERT_EQ(tree.level->RetireNode(false, true), S_OK);
  EXPECT_EQ(tree.plc1->GetFlags(), 0x80000004u);
  EXPECT_EQ(tree.port1->GetFlags(), 0x80000004u);
  // A mark that appears later shows up too, also through the template.
  tree.run->SetItemMarks(kNodeFlagAlarmBrowse);
  EXPECT_EQ(tree.plc2->GetFlags(), 0x80000014u);
}

TEST(NodeTemplates, ChildrenOfTheTemplateAreFoundBelowEveryAttachingBranch) {
  PlantTree tree;
  for (COPCMemoryBranch* device : {tree.plc1.Get(), tree.plc2.Get()}) {
    ComPtr<COPCMemoryBranch> motor;
    ComPtr<COPCMemoryBranch> container;
    ASSERT_EQ(device->FindChildBranch("motor", motor, &container), S_OK);
    EXPECT_EQ(motor.Get(), tree.motor.Get());  // not copied
    EXPECT_EQ(container.Get(), tree.templateRoot.Get());
    ComPtr<COPCMemoryLeaf> run;
    ASSERT_EQ(device->FindChildLeaf("Run", run), S_OK);
  }
  // An own child of the same name comes first.
  auto ownMotor = tree.Branch(tree.plc1, "Motor");
  ComPtr<COPCMemoryBranch> found;
  ASSERT_EQ(tree.plc1->FindChildBranch("Motor", found), S_OK);
  EXPECT_EQ(found.Get(), ownMotor.Get());
  // The template's own nodes carry item IDs relative to the template root folder.
  EXPECT_EQ(ItemIdOf(tree.speed.Get()), "Motor.Speed");
  EXPECT_EQ(ItemIdOf(tree.temp.Get()), "Port1.PLC1.Folder1.Temp");
}

TEST(NodeTemplates, AttachmentThatWouldMakeACycleIsRefused) {
  PlantTree tree;
  EXPECT_EQ(tree.plc1->SetTemplate(tree.plc1.Get()), E_INVALIDARG);
  EXPECT_EQ(tree.folder1->SetTemplate(tree.port1.Get()), E_INVALIDARG);  // an ancestor
  // Motor lives in the template that PLC1 attaches; PLC1 under Motor would loop through it.
  auto port = tree.space->NewBranch("PortX");
  ASSERT_EQ(port->SetTemplate(tree.templateRoot.Get()), S_OK);
  EXPECT_EQ(tree.motor->SetTemplate(port.Get()), E_INVALIDARG);
  EXPECT_EQ(tree.motor->AddChildBranch(port.Get()), E_INVALIDARG);
  // Flags still compute (no endless recursion).
  EXPECT_EQ(tree.plc1->GetFlags(), 0x80000014u);
}

TEST(NodeTemplates, AttachTemplateNeedsAFiledBranch) {
  PlantTree tree;
  auto device = tree.Branch(tree.port2, "PLC9");
  EXPECT_TRUE(FAILED(tree.space->AttachTemplate(device.Get(), COPCAddressSpace::kTemplate1Collection, 6)));
  EXPECT_TRUE(FAILED(tree.space->AttachTemplate(device.Get(), COPCAddressSpace::kTemplate2Collection, 5)));
  ComPtr<COPCMemoryBranch> attached;
  EXPECT_EQ(device->GetTemplate(attached), S_FALSE);

  // A leaf filed under a key is no template root folder.
  ASSERT_EQ(tree.space->AddToCollection(COPCAddressSpace::kTemplate2Collection, 1, tree.temp.Get()), S_OK);
  EXPECT_EQ(tree.space->AttachTemplate(device.Get(), COPCAddressSpace::kTemplate2Collection, 1),
            E_INVALIDARG);

  // A second attachment replaces the first.
  auto other = tree.space->NewBranch("T2Root");
  ASSERT_EQ(tree.space->AddToCollection(COPCAddressSpace::kTemplate2Collection, 2, other.Get()), S_OK);
  ASSERT_EQ(tree.space->AttachTemplate(tree.plc1.Get(), COPCAddressSpace::kTemplate2Collection, 2), S_OK);
  ComPtr<COPCMemoryBranch> motor;
  EXPECT_TRUE(FAILED(tree.plc1->FindChildBranch("Motor", motor)));
}

TEST(NodeTree, RenameAndMoveKeepLookUpsAndItemIDsRight) {
  PlantTree tree;
  ASSERT_EQ(tree.folder1->SetName("Area"), S_OK);
  ComPtr<COPCMemoryBranch> found;
  EXPECT_TRUE(FAILED(tree.plc1->FindChildBranch("Folder1", found)));
  ASSERT_EQ(tree.plc1->FindChildBranch("area", found), S_OK);
  EXPECT_EQ(ItemIdOf(tree.temp.Get()), "Port1.PLC1.Area.Temp");

  // Replacing a row's node by one of another name: the children move, the old node retires alone.
  auto renamed = tree.Branch(tree.port1, "PLC1new");
  ASSERT_EQ(tree.plc1->MoveChildrenTo(renamed.Get()), S_OK);
  ASSERT_EQ(tree.plc1->RetireNode(false, true), S_OK);
  EXPECT_EQ(ItemIdOf(tree.level.Get()), "Port1.PLC1new.Level");
  EXPECT_FALSE(tree.level->IsHidden());
  ComPtr<COPCMemoryNode> parent;
  ASSERT_EQ(tree.temp->GetParent(parent), S_OK);
  EXPECT_EQ(parent.Get(), static_cast<COPCMemoryNode*>(tree.folder1.Get()));
}

TEST(NodeTree, AddingRefusesNodesThatAlreadyHaveAParent) {
  PlantTree tree;
  EXPECT_EQ(tree.port2->AddChildLeaf(tree.temp.Get()), E_INVALIDARG);
  EXPECT_EQ(tree.port2->AddChildBranch(tree.plc1.Get()), E_INVALIDARG);
  EXPECT_EQ(tree.port2->AddChildBranch(nullptr), E_INVALIDARG);
  EXPECT_EQ(tree.port2->RemoveChildBranch(tree.plc1.Get()), E_INVALIDARG);  // not its child
  ASSERT_EQ(tree.port1->RemoveChildBranch(tree.plc1.Get()), S_OK);
  EXPECT_EQ(tree.port2->AddChildBranch(tree.plc1.Get()), S_OK);
  EXPECT_EQ(ItemIdOf(tree.level.Get()), "Port2.PLC1.Level");
}

TEST(NodeTree, ClassBranchAnswersItsClassInterface) {
  constexpr CLSID kDeviceClass = MakeGuid(1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11});
  auto device = MakeCom<COPCClassBranch>("PLC1", kDeviceClass);
  ComPtr<IOPCClassBranch> classBranch;
  ASSERT_EQ(QueryInterfaceAs(device.Get(), IID_IOPCClassBranch, classBranch), S_OK);
  CLSID answered{};
  ASSERT_EQ(classBranch->GetBranchClass(answered), S_OK);
  EXPECT_EQ(answered, kDeviceClass);
  ComPtr<IUnknown> object;
  EXPECT_EQ(classBranch->GetClassObject(object), S_FALSE);
  ComPtr<COPCMemoryBranch> asBranch;
  EXPECT_EQ(QueryInterfaceAs(device.Get(), IID_COPCMemoryBranch, asBranch), S_OK);
}

TEST(NodeLeaf, PropertiesAnswerTypesRightsAndValues) {
  auto leaf = MakeCom<COPCMemoryLeaf>("Level");
  leaf->SetCanonicalType(VT_I2);
  leaf->SetAccessRights(OPC_READABLE | OPC_WRITEABLE);
  leaf->SetEngineeringUnits(OPC_ANALOG, -10.0, 90.0);
  ASSERT_EQ(leaf->SetPropertyText(OPC_PROPERTY_EU_UNITS, "mm"), S_OK);
  EXPECT_EQ(leaf->SetPropertyText(OPC_PROPERTY_HIGH_EU, "x"), E_INVALIDARG);

  VARIANT value;
  ASSERT_EQ(leaf->ReadProperty(OPC_PROPERTY_DATATYPE, &value), S_OK);
  EXPECT_EQ(value.vt, VT_I2);
  EXPECT_EQ(value.iVal, VT_I2);
  ASSERT_EQ(leaf->ReadProperty(OPC_PROPERTY_ACCESS_RIGHTS, &value), S_OK);
  EXPECT_EQ(value.lVal, 3);
  ASSERT_EQ(leaf->ReadProperty(OPC_PROPERTY_EU_UNITS, &value), S_OK);
  EXPECT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(value.bstrVal, "mm");
  ASSERT_EQ(leaf->ReadProperty(OPC_PROPERTY_EU_INFO, &value), S_OK);
  ASSERT_EQ(value.vt, VT_ARRAY | VT_R8);
  ASSERT_EQ(value.parray->data.size(), 2u);
  EXPECT_EQ(value.parray->data[0].dblVal, -10.0);
  EXPECT_EQ(value.parray->data[1].dblVal, 90.0);
  ASSERT_EQ(leaf->ReadProperty(OPC_PROPERTY_LOW_EU, &value), S_OK);
  EXPECT_EQ(value.vt, VT_R8);
  EXPECT_EQ(value.dblVal, -10.0);
  EXPECT_EQ(leaf->ReadProperty(OPC_PROPERTY_DESCRIPTION, &value), OPC_E_INVALID_PID);
  EXPECT_EQ(leaf->ReadProperty(OPC_PROPERTY_VALUE, &value), OPC_E_INVALID_PID);  // the tag's
  EXPECT_EQ(leaf->ReadProperty(OPC_PROPERTY_BACKGROUND_POLL, &value), OPC_E_INVALID_PID);
  DWORD rights = 0;
  ASSERT_EQ(leaf->GetPropertyRights(OPC_PROPERTY_VALUE, rights), S_OK);
  EXPECT_EQ(rights, OPC_READABLE);
  VARTYPE type = VT_EMPTY;
  ASSERT_EQ(leaf->GetDataType(1, type), S_OK);
  EXPECT_EQ(type, VT_I2);  // the device type follows the canonical type until it is set
  leaf->SetDeviceType(VT_UI2);
  ASSERT_EQ(leaf->GetDataType(1, type), S_OK);
  EXPECT_EQ(type, VT_UI2);
  EXPECT_EQ(leaf->GetDataType(2, type), E_INVALIDARG);
  std::vector<DWORD> ids;
  ASSERT_EQ(leaf->QueryAvailableProperties(ids), S_OK);
  EXPECT_EQ(ids, (std::vector<DWORD>{1, 2, 3, 4, 5, 6, 7, 8, 100, 102, 103, 104, 105}));
}

// Every counted class of the tree.
std::map<std::string, long> TreeObjectCounts() {
  std::map<std::string, long> counts;
  for (const char* name : {"COPCMemoryNode", "COPCMemoryBranch", "COPCMemoryLeaf", "COPCClassBranch",
                           "COPCProperty", "COPCBranchPos", "COPCLeafPos"}) {
    counts[name] = ObjectCount(name);
  }
  return counts;
}

TEST(NodeCounters, EveryObjectIsGoneOnceTheTreeIsReleased) {
  const auto before = TreeObjectCounts();
  ComPtr<COPCMemoryLeaf> survivor;
  {
    PlantTree tree;
    auto counted = tree.space->NewLeaf("Extra");
    ASSERT_EQ(counted->AddPropertyNode(MakeCom<COPCProperty>(101, "Description", VT_BSTR).Get()), S_OK);
    ASSERT_EQ(tree.folder1->AddChildLeaf(counted.Get()), S_OK);
    auto device = MakeCom<COPCClassBranch>("PLC3", GUID_NULL);
    ASSERT_EQ(tree.port2->AddChildBranch(device.Get()), S_OK);
    BranchHandle root = 0;
    LeafHandle leaf = 0;
    ASSERT_EQ(tree.space->GetRootHandle(&root), S_OK);
    DWORD count = 0;
    BranchHandle* path = nullptr;
    ASSERT_EQ(tree.space->ResolveLeafPath("Port1.PLC2.Motor.Speed", &count, &path, &leaf), S_OK);
    CoTaskMemFree(path);  // handles left unreleased on purpose: the service frees them
    EXPECT_GT(ObjectCount("COPCMemoryBranch"), before.at("COPCMemoryBranch"));
    EXPECT_GT(ObjectCount("COPCLeafPos"), before.at("COPCLeafPos"));
    survivor = tree.temp;  // a node held beyond its tree
  }
  ComPtr<COPCMemoryNode> parent;
  EXPECT_EQ(survivor->GetParent(parent), S_FALSE);  // its parent went away: no dangling link
  ComPtr<IOPCAddressSpaceSite> owner;
  EXPECT_EQ(survivor->GetOwner(owner), S_FALSE);
  survivor = nullptr;
  EXPECT_EQ(TreeObjectCounts(), before);
}

}  // namespace
