// Tests of DA browsing: browse position, GetItemID, BrowseOPCItemIDs and the item ID enumerator.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "AddressSpaceFixture.h"
#include "server/config/AddressSpaceBrowser.h"
#include "server/config/COPCEnumItemID.h"
#include "server/config/COPCProperty.h"

namespace {

// Names are passed by pointer, and a null pointer is a different case from a name without
// characters: OPC_BROWSE_TO accepts the second and refuses the first. This object supplies the
// second.
const std::string kEmpty;

// Google Test builds a new fixture object for each test, so a position, setting or tree change
// made in one test does not reach the next.
class Browsing : public ::testing::Test {
 protected:
  PlantTree tree;
  // Made from tree.space, so it must stay declared after tree: members are initialized in
  // declaration order.
  ComPtr<CAddressSpaceBrowser> browser = MakeCom<CAddressSpaceBrowser>(tree.space.Get());
  std::vector<std::string> messages;

  void SetUp() override {
    // The sink appends from SetUp on, and two tests compare the exact number of messages. An extra
    // refused call placed before such a check shifts both the count and the index.
    browser->SetMessageSink([this](const std::string& text) { messages.push_back(text); });
  }

  std::string Position() {
    std::string id;
    // An empty name asks GetItemID for the position itself. The call goes through the browser like
    // any other, so a call counter, once set, would see it too.
    EXPECT_EQ(browser->GetItemID(&kEmpty, &id), S_OK);
    return id;
  }

  HRESULT MoveTo(const std::string& itemId) { return browser->ChangeBrowsePosition(OPC_BROWSE_TO, &itemId); }

  // Every string an enumerator delivers, fetched three at a time.
  static std::vector<std::string> Drain(IEnumString* items) {
    std::vector<std::string> all;
    for (;;) {
      std::string chunk[3];
      ULONG fetched = 0;
      // Next answers S_OK for a full chunk of three and S_FALSE for a short one. Seven items
      // arrive as 3, 3 and 1; six arrive as 3, 3 and 0.
      HRESULT hr = items->Next(3, chunk, &fetched);
      // Appending comes before the result check because the last, short chunk still carries items.
      // Only the fetched elements are copied; the rest of chunk holds nothing delivered.
      all.insert(all.end(), chunk, chunk + fetched);
      if (hr != S_OK) return all;
    }
  }

  HRESULT Browse(OPCBROWSETYPE type, const std::string* criteria, VARTYPE dataType, DWORD rights,
                 std::vector<std::string>& found) {
    IEnumString* raw = nullptr;
    HRESULT hr = browser->BrowseOPCItemIDs(type, criteria, dataType, rights, &raw);
    // The out pointer carries a reference that the caller owns, so it is adopted at once and
    // released when items goes out of scope.
    auto items = ComPtr<IEnumString>::Adopt(raw);
    // The pointer is tested instead of hr because a browse that finds nothing answers S_FALSE and
    // still delivers an enumerator. After a failure found is emptied, so results of an earlier
    // call cannot linger.
    found = items ? Drain(items.Get()) : std::vector<std::string>{};
    return hr;
  }
};

// The rows form one continuous walk: each starts where the row before it ended, and a refused move
// must leave the position alone. Inserting or reordering rows therefore changes what the later
// ones should expect.
TEST_F(Browsing, ChangeBrowsePositionMovesUpDownAndTo) {
  auto hidden = tree.Branch(tree.port2, "Retired");
  // Retired but not removed from Port2, so the two rows naming it show that a hidden branch is
  // refused by both a relative and an absolute move.
  ASSERT_EQ(hidden->RetireNode(true, true), S_OK);
  struct Step {
    OPCBROWSEDIRECTION direction;
    const char* name;  // nullptr: a null name
    HRESULT expected;
    const char* position;
  };
  // Moving down to "port1" gives the position "Port1", the tree's own spelling. Moving up from
  // Port1.PLC2.Motor must lead to Port1.PLC2, although Motor's parent node is the template root,
  // so the way down decides the way up and not the node's parent link.
  const Step steps[] = {
      {OPC_BROWSE_UP, "", E_FAIL, ""},
      {OPC_BROWSE_DOWN, "port1", S_OK, "Port1"},
      {OPC_BROWSE_DOWN, "PLC1", S_OK, "Port1.PLC1"},
      {OPC_BROWSE_DOWN, "Level", E_INVALIDARG, "Port1.PLC1"},  // a leaf, not a branch
      {OPC_BROWSE_DOWN, nullptr, E_INVALIDARG, "Port1.PLC1"},
      {OPC_BROWSE_DOWN, "Motor", S_OK, "Port1.PLC1.Motor"},  // template child
      {OPC_BROWSE_UP, "", S_OK, "Port1.PLC1"},
      {OPC_BROWSE_TO, "", S_OK, ""},
      {OPC_BROWSE_TO, "Port1.PLC2.Motor", S_OK, "Port1.PLC2.Motor"},
      {OPC_BROWSE_TO, "Port1.Nothing", E_INVALIDARG, "Port1.PLC2.Motor"},
      {OPC_BROWSE_TO, "Port2.Retired", E_INVALIDARG, "Port1.PLC2.Motor"},
      {OPC_BROWSE_TO, nullptr, E_INVALIDARG, "Port1.PLC2.Motor"},
      {static_cast<OPCBROWSEDIRECTION>(4), "Port1", E_INVALIDARG, "Port1.PLC2.Motor"},
      {OPC_BROWSE_UP, "", S_OK, "Port1.PLC2"},
      {OPC_BROWSE_UP, "", S_OK, "Port1"},
      {OPC_BROWSE_DOWN, "Port2", E_INVALIDARG, "Port1"},
      {OPC_BROWSE_TO, "Port2", S_OK, "Port2"},
      {OPC_BROWSE_DOWN, "Retired", E_INVALIDARG, "Port2"},
      {OPC_BROWSE_UP, "", S_OK, ""},
      {OPC_BROWSE_UP, "", E_FAIL, ""},
  };
  int index = 0;
  for (const Step& step : steps) {
    // A std::string cannot be built from a null pointer, so a null row gets a placeholder here and
    // the call below passes nullptr in its place.
    std::string name = step.name ? step.name : "";
    EXPECT_EQ(browser->ChangeBrowsePosition(step.direction, step.name ? &name : nullptr), step.expected)
        << "step " << index;
    // Checked after refused steps as well, which is what proves that a failure does not move the
    // browser.
    EXPECT_EQ(Position(), step.position) << "step " << index;
    ++index;
  }
}

TEST_F(Browsing, GetItemIDAnswersChildrenPositionAndKnownItemIDs) {
  ASSERT_EQ(MoveTo("Port1.PLC1"), S_OK);
  struct Case {
    const char* name;  // nullptr: a null name
    HRESULT expected;
    const char* itemId;
  };
  // A child's name is completed and takes the tree's spelling: "level" gives "Port1.PLC1.Level". A
  // full leaf item ID comes back exactly as typed. "Speed" fails because it is neither a child of
  // PLC1, being one level further down in Motor, nor a full item ID.
  const Case cases[] = {
      {nullptr, S_OK, "Port1.PLC1"},
      {"", S_OK, "Port1.PLC1"},
      {"level", S_OK, "Port1.PLC1.Level"},
      {"Folder1", S_OK, "Port1.PLC1.Folder1"},
      {"Motor", S_OK, "Port1.PLC1.Motor"},
      {"Run", S_OK, "Port1.PLC1.Run"},
      {"port1.plc2.motor.speed", S_OK, "port1.plc2.motor.speed"},  // a leaf's item ID, unchanged
      {"Port2", E_INVALIDARG, ""},                                 // a branch elsewhere
      {"Speed", E_INVALIDARG, ""},
  };
  for (const Case& c : cases) {
    std::string name = c.name ? c.name : "";
    std::string id;
    EXPECT_EQ(browser->GetItemID(c.name ? &name : nullptr, &id), c.expected) << name;
    if (c.expected == S_OK) {
      EXPECT_EQ(id, c.itemId) << name;
    }
  }
  // One message for each refused row, "Port2" and then "Speed"; the successful rows add none. The
  // count is taken before the call with a null result pointer, so that call cannot affect it.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "COPCInternalServer::_GetItemID: invalid szItemDataID \"Speed\"");
  EXPECT_EQ(browser->GetItemID(&kEmpty, nullptr), E_INVALIDARG);
  ASSERT_EQ(MoveTo(""), S_OK);
  EXPECT_EQ(Position(), "");
}

TEST_F(Browsing, BrowseOPCItemIDsFiltersByKindCriteriaRightsAndType) {
  // These additions give Folder1 a marked leaf one level further down, so the alarm rows test
  // marks collected from below and not just those of direct leaves.
  auto alarmFolder = tree.Branch(tree.folder1, "Alarms");
  auto trip = tree.Leaf(alarmFolder, "Trip", VT_BOOL, OPC_READABLE);
  trip->SetItemMarks(kNodeFlagAlarmBrowse);
  auto retired = tree.Leaf(tree.plc1, "Gone", VT_I2, OPC_READABLE);
  // Gone stays a child of PLC1 but is hidden, so no row may list it, not even those without a
  // filter.
  ASSERT_EQ(retired->RetireNode(false, true), S_OK);

  const std::string alarm = "$$ALARM:";
  const std::string pattern = "xyz*";
  struct Case {
    const char* position;
    OPCBROWSETYPE type;
    const std::string* criteria;
    VARTYPE dataType;
    DWORD rights;
    std::vector<std::string> expected;
  };
  // With the alarm criteria PLC1 offers Folder1, because of Trip below it, but not Motor, whose
  // Speed carries only the other mark. Rights and type look at the leaves: Temp is read only, so
  // asking for OPC_WRITEABLE in Folder1 finds nothing. Flat browsing gives full item IDs even when
  // it starts at Port1.PLC2, and lists the shared Speed node once per device.
  const std::vector<Case> cases = {
      {"", OPC_BRANCH, nullptr, VT_EMPTY, 0, {"Port1", "Port2"}},
      {"Port1.PLC1", OPC_BRANCH, &pattern, VT_EMPTY, 0, {"Folder1", "Motor"}},  // criteria ignored
      {"Port1.PLC1", OPC_BRANCH, &alarm, VT_EMPTY, 0, {"Folder1"}},
      {"Port1.PLC2", OPC_BRANCH, &alarm, VT_EMPTY, 0, {}},
      {"Port1.PLC1", OPC_LEAF, nullptr, VT_EMPTY, 0, {"Level", "Run"}},
      {"Port1.PLC1", OPC_LEAF, &pattern, VT_EMPTY, 0, {"Level", "Run"}},  // every name matches
      {"Port1.PLC1", OPC_LEAF, &alarm, VT_EMPTY, 0, {"Level"}},
      {"Port1.PLC1", OPC_LEAF, nullptr, VT_BOOL, 0, {"Run"}},
      {"Port1.PLC1.Folder1", OPC_LEAF, nullptr, VT_EMPTY, OPC_WRITEABLE, {}},
      {"Port1.PLC1", OPC_LEAF, nullptr, VT_EMPTY, OPC_READABLE | OPC_WRITEABLE, {"Level", "Run"}},
      {"",
       OPC_FLAT,
       nullptr,
       VT_EMPTY,
       0,
       // A branch's leaves (its own, then its template's) come before its sub-branches.
       {"Port1.PLC1.Level", "Port1.PLC1.Run", "Port1.PLC1.Folder1.Temp", "Port1.PLC1.Folder1.Alarms.Trip",
        "Port1.PLC1.Motor.Speed", "Port1.PLC2.Run", "Port1.PLC2.Motor.Speed"}},
      {"", OPC_FLAT, &alarm, VT_EMPTY, 0, {"Port1.PLC1.Level", "Port1.PLC1.Folder1.Alarms.Trip"}},
      {"", OPC_FLAT, nullptr, VT_UI2, OPC_WRITEABLE, {"Port1.PLC1.Motor.Speed", "Port1.PLC2.Motor.Speed"}},
      {"Port1.PLC2", OPC_FLAT, nullptr, VT_EMPTY, 0, {"Port1.PLC2.Run", "Port1.PLC2.Motor.Speed"}},
  };
  for (const Case& c : cases) {
    // An absolute move, so each row is independent of the ones before it.
    ASSERT_EQ(MoveTo(c.position), S_OK);
    std::vector<std::string> found;
    HRESULT hr = Browse(c.type, c.criteria, c.dataType, c.rights, found);
    const std::string label = std::string(c.position) + " type " + std::to_string(c.type) + " " +
                              (c.criteria ? *c.criteria : "(null)");
    EXPECT_EQ(found, c.expected) << label;
    // Finding nothing is a success with its own code, S_FALSE, not an error.
    EXPECT_EQ(hr, c.expected.empty() ? S_FALSE : S_OK) << label;
  }
}

TEST_F(Browsing, EmptyBranchAndBadBrowseType) {
  ASSERT_EQ(MoveTo("Port2"), S_OK);
  IEnumString* raw = nullptr;
  // The empty result still comes with a usable enumerator, so callers need no special case before
  // calling Next.
  ASSERT_EQ(browser->BrowseOPCItemIDs(OPC_BRANCH, nullptr, VT_EMPTY, 0, &raw), S_FALSE);
  auto items = ComPtr<IEnumString>::Adopt(raw);
  ASSERT_TRUE(items);
  std::string element = "untouched";
  // Both outputs start with values the call would not produce, to show that the count is set to
  // zero while the element is left alone.
  ULONG fetched = 5;
  EXPECT_EQ(items->Next(1, &element, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(element, "untouched");

  for (DWORD type : {0u, 4u}) {
    // The address serves only as a non-null value and is never dereferenced. Overwriting raw loses
    // nothing, since items already holds the first enumerator.
    raw = reinterpret_cast<IEnumString*>(&element);  // must be cleared
    EXPECT_EQ(browser->BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(type), nullptr, VT_EMPTY, 0, &raw),
              E_INVALIDARG);
    EXPECT_EQ(raw, nullptr);
  }
  // One message for each bad type; the browse of the empty branch added none.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "COPCEnumItemID::SetBrowseFilterType: invalid BrowseFilterType (4)");
  EXPECT_EQ(browser->BrowseAccessPaths(&kEmpty, &raw), E_NOTIMPL);
  OPCNAMESPACETYPE organization{};
  EXPECT_EQ(browser->QueryOrganization(nullptr), E_INVALIDARG);
  ASSERT_EQ(browser->QueryOrganization(&organization), S_OK);
  EXPECT_EQ(organization, OPC_NS_HIERARCHIAL);
}

TEST_F(Browsing, EnumeratorIsLazyAndResetAndCloneReplayWhatItProduced) {
  ASSERT_EQ(MoveTo("Port1.PLC1"), S_OK);
  IEnumString* raw = nullptr;
  ASSERT_EQ(browser->BrowseOPCItemIDs(OPC_BRANCH, nullptr, VT_EMPTY, 0, &raw), S_OK);
  auto items = ComPtr<IEnumString>::Adopt(raw);

  std::string first;
  // A null count is allowed when exactly one element is requested.
  ASSERT_EQ(items->Next(1, &first, nullptr), S_OK);
  EXPECT_EQ(first, "Folder1");
  // The walk has not gone past Folder1 yet: a branch added now after it is still met, one added
  // before it is not.
  tree.Branch(tree.plc1, "Aaa");
  tree.Branch(tree.plc1, "Gauges");

  IEnumString* rawClone = nullptr;
  // Cloned after one element has been produced and before the original walks on, so the two can be
  // seen to continue separately.
  ASSERT_EQ(items->Clone(&rawClone), S_OK);
  auto clone = ComPtr<IEnumString>::Adopt(rawClone);

  EXPECT_EQ(Drain(items.Get()), (std::vector<std::string>{"Gauges", "Motor"}));
  // Run out: later changes add nothing.
  tree.Branch(tree.plc1, "Zzz");
  // Having reached the end, the enumerator does not walk again, so Zzz is not picked up.
  EXPECT_EQ(Drain(items.Get()), std::vector<std::string>{});
  // Reset goes back to the start of what was already produced and does not walk the tree anew;
  // otherwise Aaa and Zzz would turn up in the next list.
  ASSERT_EQ(items->Reset(), S_OK);
  EXPECT_EQ(Drain(items.Get()), (std::vector<std::string>{"Folder1", "Gauges", "Motor"}));

  // The clone starts at the beginning with what had been produced, then walks on by itself (and
  // meets Zzz, an own child, before the template's Motor).
  EXPECT_EQ(Drain(clone.Get()), (std::vector<std::string>{"Folder1", "Gauges", "Zzz", "Motor"}));

  ASSERT_EQ(items->Reset(), S_OK);
  // Passes Folder1 and Gauges, which leaves Motor as the next element. After that nothing remains,
  // so skipping five more answers S_FALSE.
  EXPECT_EQ(items->Skip(2), S_OK);
  std::string third;
  ASSERT_EQ(items->Next(1, &third, nullptr), S_OK);
  EXPECT_EQ(third, "Motor");
  EXPECT_EQ(items->Skip(5), S_FALSE);
  EXPECT_EQ(items->Next(2, nullptr, nullptr), E_INVALIDARG);
  std::string two[2];
  EXPECT_EQ(items->Next(2, two, nullptr), E_INVALIDARG);  // more than one needs a count
}

TEST_F(Browsing, EnumeratorOutlivesThePositionItWasMadeAt) {
  ASSERT_EQ(MoveTo("Port1.PLC2.Motor"), S_OK);
  IEnumString* raw = nullptr;
  ASSERT_EQ(browser->BrowseOPCItemIDs(OPC_LEAF, nullptr, VT_EMPTY, 0, &raw), S_OK);
  auto items = ComPtr<IEnumString>::Adopt(raw);
  ASSERT_EQ(MoveTo(""), S_OK);
  // Drops the fixture's reference to the browser. The tree stays alive in the fixture, so the test
  // shows independence from the browser and its position, not from the address space.
  browser = nullptr;
  EXPECT_EQ(Drain(items.Get()), std::vector<std::string>{"Speed"});
}

TEST_F(Browsing, CallsAreCountedUnderTheirIds) {
  std::vector<DWORD> ids;
  // Set before the browse so that calls on the enumerator are recorded as well. The lambda refers
  // to a local vector while the browser belongs to the fixture, so counted calls must end with the
  // test body.
  browser->SetCallCounter([&ids](DWORD id) { ids.push_back(id); });
  OPCNAMESPACETYPE organization{};
  browser->QueryOrganization(&organization);
  // Fails at the root, yet is counted, as is BrowseAccessPaths with its E_NOTIMPL: the counter
  // records calls, not successes.
  browser->ChangeBrowsePosition(OPC_BROWSE_UP, &kEmpty);
  IEnumString* raw = nullptr;
  browser->BrowseOPCItemIDs(OPC_FLAT, nullptr, VT_EMPTY, 0, &raw);
  // Adopted before raw is passed again to BrowseAccessPaths, which may overwrite it.
  auto items = ComPtr<IEnumString>::Adopt(raw);
  std::string id;
  browser->GetItemID(&kEmpty, &id);
  browser->BrowseAccessPaths(&kEmpty, &raw);
  items->Next(1, &id, nullptr);
  items->Skip(1);
  items->Reset();
  IEnumString* clone = nullptr;
  items->Clone(&clone);
  ComPtr<IEnumString>::Adopt(clone)->Reset();
  // Browser calls take 0x39 to 0x3D and enumerator calls 0x56 to 0x59. The closing 0x58 is Reset
  // on the clone, which shows that a clone inherits the counter.
  EXPECT_EQ(ids, (std::vector<DWORD>{0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x56, 0x57, 0x58, 0x59, 0x58}));
}

TEST_F(Browsing, ShowPropertyNodesListsPropertiesAfterTheirLeafInFlatBrowsing) {
  ASSERT_EQ(tree.temp->AddPropertyNode(MakeCom<COPCProperty>(100, "EU Units", VT_BSTR).Get()), S_OK);
  ASSERT_EQ(MoveTo("Port1.PLC1.Folder1"), S_OK);
  std::vector<std::string> found;
  ASSERT_EQ(Browse(OPC_FLAT, nullptr, VT_EMPTY, 0, found), S_OK);
  EXPECT_EQ(found, std::vector<std::string>{"Port1.PLC1.Folder1.Temp"});
  // Affects browses started afterwards. The property is then listed under its leaf's item ID with
  // its own name appended.
  browser->SetShowPropertyNodes(true);
  ASSERT_EQ(Browse(OPC_FLAT, nullptr, VT_EMPTY, 0, found), S_OK);
  EXPECT_EQ(found, (std::vector<std::string>{"Port1.PLC1.Folder1.Temp", "Port1.PLC1.Folder1.Temp.EU Units"}));
}

// A flat browse running while another thread changes the tree sees each node before or after the
// change and never trips over a child that was removed under its feet.
TEST_F(Browsing, BrowsingWhileTheTreeChangesIsSafe) {
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int round = 0; round < 300; ++round) {
      // Seven names are used in turn, and each folder is removed in the round that adds it, so at
      // most one of them is in the tree at a time.
      auto folder = tree.Branch(tree.plc1, "Churn" + std::to_string(round % 7));
      tree.Leaf(folder, "Value", VT_I4, OPC_READABLE);
      // Every third round hides the folder before removing it, so the browser meets both retired
      // and plainly removed nodes.
      if (round % 3 == 0) folder->RetireNode(true, true);
      tree.plc1->RemoveChildBranch(folder.Get());
    }
    done = true;
  });
  int browses = 0;
  // The second condition forces at least one browse even if the other thread finishes first.
  while (!done || browses == 0) {
    std::vector<std::string> found;
    ASSERT_TRUE(SUCCEEDED(Browse(OPC_FLAT, nullptr, VT_EMPTY, 0, found)));
    // A starts-with test. An ID built from a folder already cut off from its parent would lack the
    // prefix, for example "Churn3.Value".
    for (const std::string& id : found) ASSERT_EQ(id.rfind("Port1.", 0), 0u) << id;
    ++browses;
  }
  // The tree must be still before the final count is taken.
  changer.join();
  std::vector<std::string> found;
  ASSERT_EQ(Browse(OPC_FLAT, nullptr, VT_EMPTY, 0, found), S_OK);
  // Level, Run, Folder1's Temp and Motor's Speed below PLC1, then Run and Speed below PLC2:
  // nothing of the churn is left.
  EXPECT_EQ(found.size(), 6u);
}

}  // namespace
