// The DA server object: its interfaces, group naming and filing, status, error texts, group
// enumerators, browsing, and that releasing server and groups in any order frees everything.
#include <cmath>
#include <limits>
#include <thread>

#include "DAServerFixture.h"
#include "server/engine/COPCScanner.h"

namespace datest {
namespace {

// Tests the server from the client's side: groups are added with good and bad arguments, then
// found, listed and removed, and the checks look at what is left in object counts and tag
// registrations. The server keeps a group filed until it is removed, even after the client has
// released it, and much of what is tested here follows from that. Outputs are often filled with
// stale values first, to show that a failing call clears them. The environment is registered
// during static initialization, before any test runs, and the test framework takes ownership of
// it.
[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DAEnvironment);

// {B196B284-BAB4-101A-B69C-00AA00341D07}
constexpr IID kIConnectionPointContainer =
    MakeGuid(0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07});

TEST_F(DAServerTest, TheServerAnswersItsTwoInterfacesAndNoOther) {
  struct Case {
    const char* name;
    IID iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {"IUnknown", IID_IUnknown, S_OK},
      {"IOPCServer", IID_IOPCServer, S_OK},
      {"IOPCBrowseServerAddressSpace", IID_IOPCBrowseServerAddressSpace, S_OK},
      {"IOPCCommon", IID_IOPCCommon, E_NOINTERFACE},
      {"IOPCServerPublicGroups", IID_IOPCServerPublicGroups, E_NOINTERFACE},
      {"IOPCItemProperties", IID_IOPCItemProperties, E_NOINTERFACE},
      {"IConnectionPointContainer", kIConnectionPointContainer, E_NOINTERFACE},
      {"IOPCItemMgt", IID_IOPCItemMgt, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // Starts as null for each row, so after a refused query nothing is released.
    void* raw = nullptr;
    EXPECT_EQ(server_->QueryInterface(c.iid, &raw), c.expected) << c.name;
    if (raw != nullptr) server_->Release();  // the query's reference, on the same object
  }
}

TEST_F(DAServerTest, UnnamedGroupsGetGeneratedNamesThatSkipNamesInUse) {
  auto first = AddGroup("");
  // Must be added before the generated numbers reach 2. The unnamed groups then get 0 and 1, and
  // the third passes over 2 to 3.
  auto taken = AddGroup("$Group_2");
  auto second = AddGroup("");
  auto third = AddGroup("");
  EXPECT_EQ(GroupName(first.Get()), "$Group_0");
  EXPECT_EQ(GroupName(second.Get()), "$Group_1");
  EXPECT_EQ(GroupName(third.Get()), "$Group_3");  // 2 is the client's own group
}

TEST_F(DAServerTest, AddGroupChecksTheDeadbandAndTheName) {
  struct Case {
    const char* name;
    FLOAT deadband;
    HRESULT expected;
  };
  // Both ends of the range are valid. NaN compares false with everything, so a check that only
  // asks whether the value is below 0 or above 100 would let it through. The row names are also
  // the group names.
  const Case cases[] = {
      {"zero", 0.0f, S_OK},
      {"hundred", 100.0f, S_OK},
      {"above", 100.5f, E_INVALIDARG},
      {"below", -0.1f, E_INVALIDARG},
      {"nan", std::numeric_limits<float>::quiet_NaN(), E_INVALIDARG},
  };
  DWORD groups = 0;
  for (const Case& c : cases) {
    IUnknown* group = nullptr;
    // The handle and the revised rate start at 99, so the zeros expected on failure must have been
    // written by the call.
    OPCHANDLE handle = 99;
    DWORD revised = 99;
    EXPECT_EQ(server_->AddGroup(c.name, TRUE, 1000, 0, nullptr, &c.deadband, 0, &handle, &revised,
                                IID_IOPCGroupStateMgt, &group),
              c.expected)
        << c.name;
    if (SUCCEEDED(c.expected)) {
      ++groups;
      EXPECT_NE(handle, 0u);
      // -1 is not a valid deadband, so it would show if GetState left the output untouched.
      FLOAT kept = -1;
      As<IOPCGroupStateMgt>(group, IID_IOPCGroupStateMgt)
          ->GetState(nullptr, nullptr, nullptr, nullptr, &kept, nullptr, nullptr, nullptr);
      EXPECT_EQ(kept, c.deadband);
      group->Release();
    } else {
      EXPECT_EQ(group, nullptr);
      EXPECT_EQ(handle, 0u);
      EXPECT_EQ(revised, 0u);
    }
  }
  OPCSERVERSTATUS status;
  ASSERT_EQ(server_->GetStatus(&status), S_OK);
  // Both accepted groups have already been released by the client, yet the server still counts 2,
  // because only a removal takes a group out.
  EXPECT_EQ(status.dwGroupCount, groups);

  IUnknown* duplicate = nullptr;
  OPCHANDLE handle = 0;
  // For the same reason the name "zero" is still in use.
  EXPECT_EQ(server_->AddGroup("zero", TRUE, 1000, 0, nullptr, nullptr, 0, &handle, nullptr, IID_IOPCItemMgt,
                              &duplicate),
            OPC_E_DUPLICATENAME);
  EXPECT_EQ(duplicate, nullptr);
  EXPECT_EQ(server_->AddGroup("x", TRUE, 1000, 0, nullptr, nullptr, 0, &handle, nullptr, IID_IOPCItemMgt, nullptr),
            E_INVALIDARG);
}

TEST_F(DAServerTest, ARevisedRateIsReportedWithAValidGroup) {
  struct Case {
    DWORD requested;
    DWORD revised;
    HRESULT expected;
  };
  // A revised rate still yields a usable group: 1 becomes 2 and 0 becomes 50, both with a success
  // code that is not S_OK.
  const Case cases[] = {{1000, 1000, S_OK}, {1, 2, OPC_S_UNSUPPORTEDRATE}, {0, 50, OPC_S_UNSUPPORTEDRATE}};
  for (const Case& c : cases) {
    IUnknown* raw = nullptr;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    EXPECT_EQ(server_->AddGroup("", TRUE, c.requested, 0, nullptr, nullptr, 0, &handle, &revised,
                                IID_IOPCGroupStateMgt, &raw),
              c.expected);
    auto group = ComPtr<IUnknown>::Adopt(raw);
    ASSERT_TRUE(group);
    EXPECT_EQ(revised, c.revised);
    DWORD rate = 0;
    // Asks the group itself, since the revised rate must be the one it runs with and not just the
    // one reported.
    As<IOPCGroupStateMgt>(group.Get(), IID_IOPCGroupStateMgt)
        ->GetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(rate, c.revised);
  }
}

TEST_F(DAServerTest, AGroupThatCannotGiveTheRequestedInterfaceIsNotKept) {
  IUnknown* group = nullptr;
  OPCHANDLE handle = 0;
  // Groups do not offer IOPCAsyncIO, so this creation must be undone completely: no pointer, no
  // group object and no name in use.
  EXPECT_EQ(server_->AddGroup("g", TRUE, 1000, 0, nullptr, nullptr, 0, &handle, nullptr, IID_IOPCAsyncIO, &group),
            E_NOINTERFACE);
  EXPECT_EQ(group, nullptr);
  // start_[1] is the number of COPCGroup objects at the start.
  EXPECT_EQ(ObjectCounter("COPCGroup").Current(), start_[1]);
  AddGroup("g");  // the name is free again
}

TEST_F(DAServerTest, GroupsAreFoundByNameAndRemovedByHandle) {
  OPCHANDLE handle = 0;
  auto group = AddGroup("Pumps", &handle);
  auto items = AddItems(group.Get(), {Item(kStaticItem)});
  EXPECT_EQ(TagClients(kStaticItem), 1u);

  IUnknown* found = nullptr;
  ASSERT_EQ(server_->GetGroupByName("Pumps", IID_IOPCGroupStateMgt, &found), S_OK);
  EXPECT_EQ(found, group.Get());  // the group's identity
  found->Release();
  // found still holds the pointer released above; the failed lookup has to clear it.
  EXPECT_EQ(server_->GetGroupByName("Tanks", IID_IOPCGroupStateMgt, &found), E_INVALIDARG);
  EXPECT_EQ(found, nullptr);
  // The name is known here, so the answer is E_NOINTERFACE and not the E_INVALIDARG of an unknown
  // name.
  EXPECT_EQ(server_->GetGroupByName("Pumps", IID_IOPCAsyncIO, &found), E_NOINTERFACE);

  EXPECT_EQ(server_->RemoveGroup(handle + 1000, FALSE), E_INVALIDARG);
  EXPECT_EQ(server_->RemoveGroup(handle, FALSE), S_OK);
  // A handle is good for one removal only; the second attempt is treated like an unknown handle.
  EXPECT_EQ(server_->RemoveGroup(handle, FALSE), E_INVALIDARG);
  // The client still holds the group: it answers E_FAIL and holds no tag any more.
  EXPECT_EQ(TagClients(kStaticItem), 0u);
  std::vector<HRESULT> errors;
  std::vector<OPCITEMRESULT> results;
  EXPECT_EQ(As<IOPCItemMgt>(group.Get(), IID_IOPCItemMgt)->AddItems({Item(kStaticItem)}, &results, &errors),
            E_FAIL);
  // Starts with a text so that the empty name below shows the output was cleared despite the
  // failure.
  std::string name = "x";
  EXPECT_EQ(As<IOPCGroupStateMgt>(group.Get(), IID_IOPCGroupStateMgt)
                ->GetState(nullptr, nullptr, &name, nullptr, nullptr, nullptr, nullptr, nullptr),
            E_FAIL);
  EXPECT_EQ(name, "");
  EXPECT_EQ(server_->GetGroupByName("Pumps", IID_IUnknown, &found), E_INVALIDARG);
}

TEST_F(DAServerTest, GetStatusReportsTheRunningServerAndIsCounted) {
  // The counter may have moved earlier, so only the increase by the two calls below is checked.
  const DWORD before = Counter(counters::kServerGetStatus);
  auto group = AddGroup("");
  OPCSERVERSTATUS status;
  ASSERT_EQ(server_->GetStatus(&status), S_OK);
  ASSERT_EQ(server_->GetStatus(&status), S_OK);
  EXPECT_EQ(Counter(counters::kServerGetStatus), before + 2);
  EXPECT_EQ(status.dwServerState, OPC_STATUS_RUNNING);
  EXPECT_EQ(status.dwGroupCount, 1u);
  // The version numbers and the vendor text repeat what the server reports and have to be changed
  // together with it.
  EXPECT_EQ(status.wMajorVersion, 3);
  EXPECT_EQ(status.wMinorVersion, 50);
  EXPECT_EQ(status.wBuildNumber, 1);
  EXPECT_EQ(status.szVendorInfo, "Dalmoret Tessaly35 DA and Tessaly35 AE");
  EXPECT_EQ(status.ftStartTime, application_->StartTime());
  // Equal times are allowed, since the test may run within one step of the clock.
  EXPECT_GE(status.ftCurrentTime, status.ftStartTime);
  EXPECT_EQ(server_->GetStatus(nullptr), E_INVALIDARG);
}

TEST_F(DAServerTest, GetErrorStringKnowsTheOpcAndCommonCodes) {
  for (HRESULT code : {OPC_E_INVALIDHANDLE, OPC_E_BADTYPE, OPC_E_UNKNOWNITEMID, OPC_E_INVALIDITEMID,
                       OPC_E_DUPLICATENAME, OPC_S_UNSUPPORTEDRATE, OPC_E_BADRIGHTS, E_INVALIDARG, E_FAIL,
                       E_NOINTERFACE, E_OUTOFMEMORY, S_OK}) {
    std::string text;
    EXPECT_EQ(server_->GetErrorString(code, 0, &text), S_OK) << FormatHResult(code);
    EXPECT_FALSE(text.empty()) << FormatHResult(code);
  }
  std::string text = "stale";
  // A code the server has no text for is refused, and the stale text must be cleared rather than
  // taken for an answer.
  EXPECT_EQ(server_->GetErrorString(MakeHResult(0x8123ABCD), 0, &text), E_INVALIDARG);
  EXPECT_EQ(text, "");
  EXPECT_EQ(server_->GetErrorString(E_FAIL, 0, nullptr), E_INVALIDARG);
}

TEST_F(DAServerTest, GroupEnumeratorsListTheGroupsOrTheirNames) {
  auto pumps = AddGroup("Pumps");
  auto tanks = AddGroup("Tanks");

  IUnknown* raw = nullptr;
  ASSERT_EQ(server_->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, &raw), S_OK);
  auto names = As<IEnumString>(raw, IID_IEnumString);
  raw->Release();
  std::string got[3];
  ULONG fetched = 0;
  // Three names are asked for and two exist, so the result is S_FALSE and fetched tells how many
  // entries of got are filled. The names come in the order the groups were added.
  EXPECT_EQ(names->Next(3, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(got[0], "Pumps");
  EXPECT_EQ(got[1], "Tanks");

  ASSERT_EQ(server_->CreateGroupEnumerator(OPC_ENUM_PRIVATE_CONNECTIONS, IID_IEnumUnknown, &raw), S_OK);
  auto groups = As<IEnumUnknown>(raw, IID_IEnumUnknown);
  raw->Release();
  // Steps over "Pumps", so the next call can deliver only "Tanks" although it asks for five.
  EXPECT_EQ(groups->Skip(1), S_OK);
  std::vector<ComPtr<IUnknown>> elements;
  EXPECT_EQ(groups->Next(5, &elements), S_FALSE);
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].Get(), tanks.Get());
  IEnumUnknown* cloned = nullptr;
  // A clone starts at the position of its source. Without the reset it would stand at the end and
  // deliver nothing.
  ASSERT_EQ(groups->Reset(), S_OK);
  ASSERT_EQ(groups->Clone(&cloned), S_OK);
  auto clone = ComPtr<IEnumUnknown>::Adopt(cloned);
  // Exactly as many as asked for gives S_OK. The vector held one element before, so a size of 2
  // shows that it is replaced and not added to.
  EXPECT_EQ(clone->Next(2, &elements), S_OK);
  EXPECT_EQ(elements.size(), 2u);

  // The public scopes have no groups here: an empty enumerator and S_FALSE.
  ASSERT_EQ(server_->CreateGroupEnumerator(OPC_ENUM_PUBLIC, IID_IEnumString, &raw), S_FALSE);
  ASSERT_NE(raw, nullptr);
  // S_FALSE is a success here, so the empty enumerator carries a reference that has to be
  // released.
  raw->Release();
  EXPECT_EQ(server_->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IOPCItemMgt, &raw), E_NOINTERFACE);
  EXPECT_EQ(raw, nullptr);
  // A scope outside the known values is refused, unlike the public scopes, which are valid but
  // empty.
  EXPECT_EQ(server_->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(7), IID_IEnumString, &raw), E_INVALIDARG);
}

TEST_F(DAServerTest, BrowsingShowsTheCounterBranchAndKeepsAPositionPerServer) {
  auto other = NewServer();
  auto browse = As<IOPCBrowseServerAddressSpace>(server_.Get(), IID_IOPCBrowseServerAddressSpace);
  auto otherBrowse = As<IOPCBrowseServerAddressSpace>(other.Get(), IID_IOPCBrowseServerAddressSpace);
  const std::string counters = "__Counters";
  ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, &counters), S_OK);
  std::string here;
  ASSERT_EQ(browse->GetItemID(nullptr, &here), S_OK);
  EXPECT_EQ(here, "__Counters");
  // The second server must not have moved along: each server object keeps a browse position of its
  // own.
  ASSERT_EQ(otherBrowse->GetItemID(nullptr, &here), S_OK);
  EXPECT_EQ(here, "");

  IEnumString* raw = nullptr;
  ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_LEAF, nullptr, VT_EMPTY, 0, &raw), S_OK);
  auto leaves = ComPtr<IEnumString>::Adopt(raw);
  std::string names[3];
  ULONG fetched = 0;
  // Browsing starts at the current position, so this gives just the two leaves directly in the
  // counter branch, one fewer than asked for.
  EXPECT_EQ(leaves->Next(3, names, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(names[0], "_ClearCounters");
  EXPECT_EQ(names[1], "_CountersClearedDateTime");
  // Starts as the other organization, so the expected value must have been written by the call.
  OPCNAMESPACETYPE organization = OPC_NS_FLAT;
  EXPECT_EQ(browse->QueryOrganization(&organization), S_OK);
  EXPECT_EQ(organization, OPC_NS_HIERARCHIAL);
  EXPECT_EQ(browse->BrowseAccessPaths(&here, &raw), E_NOTIMPL);
}

// The bus host drops a leaving client's references to the server and to each group it holds, in
// whatever order; every object must go, with every tag registration and the device side.
class ReleaseOrderTest : public DAServerTest, public ::testing::WithParamInterface<bool> {};

// The parameter is true when the server is released first and false when the groups go first.
TEST_P(ReleaseOrderTest, ReleasingServerAndGroupsInEitherOrderFreesEverything) {
  auto kept = AddGroup("kept");
  auto removed = AddGroup("removed");
  AddItems(kept.Get(), {Item(kStaticItem), Item(kRampItem), Item(kStaticItem, VT_BSTR)});
  AddItems(removed.Get(), {Item(kRampItem)});
  IUnknown* raw = nullptr;
  ASSERT_EQ(server_->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown, &raw), S_OK);
  // The enumerator is one more client reference that can outlive the server.
  auto enumerator = ComPtr<IUnknown>::Adopt(raw);
  // The kept group has two items on the static tag; the ramp tag has one item in each group. Both
  // add up to 2.
  EXPECT_EQ(TagClients(kStaticItem), 2u);
  EXPECT_EQ(TagClients(kRampItem), 2u);

  if (GetParam()) {
    server_ = nullptr;  // the groups and the enumerator remain with the client
    // The server object must go at once although groups and the enumerator are still held, so none
    // of them may keep it alive.
    EXPECT_EQ(ObjectCounter("COPCServer").Current(), start_[0]);
    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
    // A group that has outlived its server answers like a removed one.
    EXPECT_EQ(As<IOPCItemMgt>(kept.Get(), IID_IOPCItemMgt)->AddItems({Item(kStaticItem)}, &results, &errors),
              E_FAIL);
    // The enumerator goes between the two groups here and after both in the other branch, so its
    // place in the order varies too.
    kept = nullptr;
    enumerator = nullptr;
    removed = nullptr;
  } else {
    kept = nullptr;
    removed = nullptr;
    enumerator = nullptr;
    server_ = nullptr;
  }
  // TearDown checks every count against its start.
}

// Bool() supplies false and true, so the test body runs once for each order.
INSTANTIATE_TEST_SUITE_P(ServerFirstOrGroupsFirst, ReleaseOrderTest, ::testing::Bool());

}  // namespace
}  // namespace datest

namespace datest {
namespace {

// Clients work on one server from several threads while groups come and go; nothing may be left.
TEST_F(DAServerTest, ConcurrentClientsLeaveNothingBehind) {
  // Up to 4 times 40, or 160, groups are created on the one server.
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads already run. Using the
    // fixture through this is possible because the threads are joined before the test ends.
    threads.emplace_back([this, t] {
      for (int round = 0; round < kRounds; ++round) {
        IUnknown* raw = nullptr;
        OPCHANDLE handle = 0;
        // The empty name lets the server generate one, so threads do not collide on names. The
        // test is for failure and not for S_OK, since a revised rate would also give a valid
        // group.
        if (FAILED(server_->AddGroup("", round % 2, 100, t, nullptr, nullptr, 0, &handle, nullptr, IID_IUnknown,
                                     &raw))) {
          continue;
        }
        auto group = ComPtr<IUnknown>::Adopt(raw);
        auto items = As<IOPCItemMgt>(group.Get(), IID_IOPCItemMgt);
        auto state = As<IOPCGroupStateMgt>(group.Get(), IID_IOPCGroupStateMgt);
        std::vector<OPCITEMRESULT> results;
        std::vector<HRESULT> errors;
        // "nothing" is refused by itself and leaves the other two in place, so results[0] still
        // belongs to the static item used below.
        items->AddItems({Item(kStaticItem), Item(kRampItem, VT_BSTR), Item("nothing")}, &results, &errors);
        DWORD revised = 0;
        // The rates run from 50 to 89, and every third round switches the group off, so tag rates
        // keep changing while other threads use the same tags.
        const DWORD rate = 50 + round;
        const BOOL active = round % 3 != 0;
        state->SetState(&rate, &revised, &active, nullptr, nullptr, nullptr, nullptr);
        std::vector<OPCITEMSTATE> states;
        As<IOPCSyncIO>(group.Get(), IID_IOPCSyncIO)->Read(OPC_DS_CACHE, {results[0].hServer}, &states, &errors);
        // Together with the removal below, four rounds cover each combination: round 0 removes
        // item and group, 1 only the group, 2 only the item, and 3 neither.
        if (round % 2 == 0) items->RemoveItems({results[0].hServer}, &errors);
        // Half the groups are removed by the client, the others only released.
        if (round % 4 < 2) server_->RemoveGroup(handle, FALSE);
      }
    });
  }
  // The threads use the server and the helpers of the fixture, so all must have ended before the
  // check below and the teardown.
  for (std::thread& thread : threads) thread.join();
  // If every AddGroup succeeds, 20 of the 40 rounds in each of the 4 threads leave a filed group
  // with its ramp item, 80 in all. The check asks just for more than 0, and the teardown then has
  // to find everything freed.
  EXPECT_GT(TagClients(kRampItem), 0u);  // the groups that were only released are still filed
}

}  // namespace
}  // namespace datest
