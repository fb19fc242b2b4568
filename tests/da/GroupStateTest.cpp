// The group's COM identity and state methods: SetState, GetState, SetName, CloneGroup.
#include "DAServerFixture.h"
#include "interfaces/ComConnection.h"

namespace datest {
namespace {

// Drives one group through its state interface and checks the effects from outside, with GetState,
// the tag registrations and the server's lookup by name. SetUp creates the group with fixed
// values, such as rate 1000, client handle 7 and deadband 5, and several tests compare against
// them, so a change there has to be carried into their expectations. StateOf reads all eight
// values in one call and serves clones as well as the fixture's own group. Later steps of a test
// often build on the state that earlier ones left behind.
struct GroupState {
  DWORD rate = 0;
  BOOL active = FALSE;
  std::string name;
  LONG timeBias = 0;
  FLOAT deadband = 0;
  LCID locale = 0;
  OPCHANDLE client = 0;
  OPCHANDLE server = 0;
};

// A failing GetState is reported but does not stop the test, so the caller's own comparisons still
// run on whatever the call left in the struct.
GroupState StateOf(IUnknown* group) {
  GroupState state;
  EXPECT_EQ(As<IOPCGroupStateMgt>(group, IID_IOPCGroupStateMgt)
                ->GetState(&state.rate, &state.active, &state.name, &state.timeBias, &state.deadband,
                           &state.locale, &state.client, &state.server),
            S_OK);
  return state;
}

class GroupStateTest : public DAServerTest {
 protected:
  void SetUp() override {
    DAServerTest::SetUp();
    LONG bias = 60;
    FLOAT deadband = 5;
    IUnknown* raw = nullptr;
    ASSERT_EQ(server_->AddGroup("g", TRUE, 1000, 7, &bias, &deadband, 1033, &serverHandle_, nullptr,
                                IID_IOPCGroupStateMgt, &raw),
              S_OK);
    // Adopt takes over the reference AddGroup handed out, while the next line queries a second one
    // of its own.
    group_ = ComPtr<IUnknown>::Adopt(raw);
    state_ = As<IOPCGroupStateMgt>(raw, IID_IOPCGroupStateMgt);
  }
  void TearDown() override {
    // Both references have to go before the base TearDown, which compares the object counts with
    // those at the start; one still held here would count as a leak.
    state_ = nullptr;
    group_ = nullptr;
    DAServerTest::TearDown();
  }

  ComPtr<IUnknown> group_;
  ComPtr<IOPCGroupStateMgt> state_;
  OPCHANDLE serverHandle_ = 0;
};

TEST_F(GroupStateTest, TheGroupAnswersItsInterfacesAndNoOther) {
  // {39C13A4C-...} IDataObject and the later versions' interfaces are not offered either.
  const IID offered[] = {IID_IUnknown, IID_IOPCItemMgt, IID_IOPCGroupStateMgt, IID_IOPCSyncIO,
                         IID_IOPCAsyncIO2, IID_IConnectionPointContainer};
  const IID refused[] = {IID_IOPCAsyncIO, IID_IOPCPublicGroupStateMgt, IID_IOPCServer,
                         IID_IOPCBrowseServerAddressSpace};
  for (const IID& iid : offered) {
    void* raw = nullptr;
    EXPECT_EQ(group_->QueryInterface(iid, &raw), S_OK) << FormatGuid(iid);
    // Gives back the reference the query added, through group_ because it is the same object. raw
    // starts as null for each interface, so a refused one leads to no release.
    if (raw != nullptr) group_->Release();
  }
  for (const IID& iid : refused) {
    void* raw = nullptr;
    EXPECT_EQ(group_->QueryInterface(iid, &raw), E_NOINTERFACE) << FormatGuid(iid);
  }
}

TEST_F(GroupStateTest, GetStateReportsTheCreationValues) {
  const GroupState state = StateOf(group_.Get());
  EXPECT_EQ(state.rate, 1000u);
  EXPECT_EQ(state.active, TRUE);
  EXPECT_EQ(state.name, "g");
  EXPECT_EQ(state.timeBias, 60);
  EXPECT_EQ(state.deadband, 5.0f);
  EXPECT_EQ(state.locale, 1033u);
  EXPECT_EQ(state.client, 7u);
  EXPECT_EQ(state.server, serverHandle_);
}

TEST_F(GroupStateTest, SetStateAppliesWhatIsGivenAndChecksFirst) {
  DWORD revised = 0;
  // Only the revised-rate pointer: nothing changes.
  EXPECT_EQ(state_->SetState(nullptr, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(revised, 1000u);
  // The revised-rate pointer is mandatory: without it even a call that changes nothing is refused.
  EXPECT_EQ(state_->SetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);

  // A deadband out of range refuses the whole call: the rate given with it is not applied either.
  const DWORD rate = 250;
  // One value just beyond each end of the range 0 to 100. The rate of 250 is acceptable by itself,
  // as the later call shows, so only the deadband can cause the refusal.
  for (FLOAT bad : {100.5f, -0.1f}) {
    EXPECT_EQ(state_->SetState(&rate, &revised, nullptr, nullptr, &bad, nullptr, nullptr), E_INVALIDARG);
  }
  EXPECT_EQ(StateOf(group_.Get()).rate, 1000u);
  EXPECT_EQ(StateOf(group_.Get()).deadband, 5.0f);

  const BOOL inactive = FALSE;
  const LONG bias = -120;
  const FLOAT deadband = 100.0f;
  const LCID locale = 1031;
  const OPCHANDLE client = 42;
  // Each value differs from the one set at creation, so an input that is ignored shows up in the
  // comparisons below.
  EXPECT_EQ(state_->SetState(&rate, &revised, &inactive, &bias, &deadband, &locale, &client), S_OK);
  EXPECT_EQ(revised, 250u);
  const GroupState state = StateOf(group_.Get());
  EXPECT_EQ(state.rate, 250u);
  EXPECT_EQ(state.active, FALSE);
  EXPECT_EQ(state.timeBias, -120);
  EXPECT_EQ(state.deadband, 100.0f);
  EXPECT_EQ(state.locale, 1031u);
  EXPECT_EQ(state.client, 42u);
}

TEST_F(GroupStateTest, ARateTheGroupCannotKeepIsRevised) {
  DWORD revised = 0;
  // A rate of 1 is raised to 2, but 0 becomes 50, so 0 is not simply treated as the fastest
  // request. OPC_S_UNSUPPORTEDRATE is a success code: the call took effect, with another rate than
  // the one asked for.
  const DWORD tooFast = 1;
  EXPECT_EQ(state_->SetState(&tooFast, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
            OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(revised, 2u);
  const DWORD none = 0;
  EXPECT_EQ(state_->SetState(&none, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(revised, 50u);
  EXPECT_EQ(StateOf(group_.Get()).rate, 50u);
}

TEST_F(GroupStateTest, RateAndActiveStateReachTheTagsOfTheItems) {
  // The handles come back in the order of the items, so handles[1] is the inactive static item
  // that is switched on below.
  auto handles = AddItems(group_.Get(), {Item(kRampItem), Item(kStaticItem, VT_EMPTY, 2, FALSE)});
  EXPECT_EQ(TagRate(kRampItem), 1000u);
  EXPECT_EQ(TagRate(kStaticItem), kTagNoRate);  // an inactive item asks for no rate

  DWORD revised = 0;
  const DWORD rate = 500;
  ASSERT_EQ(state_->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(TagRate(kRampItem), 500u);

  std::vector<HRESULT> errors;
  auto items = As<IOPCItemMgt>(group_.Get(), IID_IOPCItemMgt);
  // The item was added while the group ran at 1000, but on activation its tag must get the group's
  // present rate, 500.
  ASSERT_EQ(items->SetActiveState({handles[1]}, TRUE, &errors), S_OK);
  EXPECT_EQ(TagRate(kStaticItem), 500u);

  const BOOL inactive = FALSE;
  // Neither item is deactivated here; the group's own state alone withdraws the rate from both
  // tags.
  ASSERT_EQ(state_->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(TagRate(kRampItem), kTagNoRate);
  EXPECT_EQ(TagRate(kStaticItem), kTagNoRate);
}

TEST_F(GroupStateTest, SetNameRefilesTheGroupUnderItsNewName) {
  auto other = AddGroup("other");
  EXPECT_EQ(state_->SetName("other"), OPC_E_DUPLICATENAME);
  EXPECT_EQ(state_->SetName(""), E_INVALIDARG);
  // The group's own current name is not a duplicate, so the check for names in use has to leave
  // the group itself out.
  EXPECT_EQ(state_->SetName("g"), S_OK);
  ASSERT_EQ(state_->SetName("renamed"), S_OK);
  EXPECT_EQ(StateOf(group_.Get()).name, "renamed");
  IUnknown* found = nullptr;
  EXPECT_EQ(server_->GetGroupByName("g", IID_IUnknown, &found), E_INVALIDARG);
  ASSERT_EQ(server_->GetGroupByName("renamed", IID_IUnknown, &found), S_OK);
  EXPECT_EQ(found, group_.Get());
  // The lookup returned a reference of its own in a raw pointer, which has to be released by hand.
  found->Release();
  AddGroup("g");  // the old name is free
}

TEST_F(GroupStateTest, ACloneIsAnInactiveCopyWithItsOwnItems) {
  AddItems(group_.Get(), {Item(kStaticItem, VT_BSTR, 11), Item(kRampItem, VT_EMPTY, 12, FALSE)});
  IUnknown* raw = nullptr;
  ASSERT_EQ(state_->CloneGroup("copy", IID_IOPCItemMgt, &raw), S_OK);
  auto clone = ComPtr<IUnknown>::Adopt(raw);
  const GroupState state = StateOf(clone.Get());
  EXPECT_EQ(state.name, "copy");
  EXPECT_EQ(state.active, FALSE);
  EXPECT_EQ(state.rate, 1000u);
  EXPECT_EQ(state.deadband, 5.0f);
  EXPECT_EQ(state.client, 7u);
  EXPECT_NE(state.server, serverHandle_);
  // One registration comes from the original's item and one from the clone's, although the clone
  // is inactive.
  EXPECT_EQ(TagClients(kStaticItem), 2u);

  IUnknown* enumRaw = nullptr;
  ASSERT_EQ(As<IOPCItemMgt>(clone.Get(), IID_IOPCItemMgt)->CreateEnumerator(IID_IEnumOPCItemAttributes, &enumRaw),
            S_OK);
  auto attributes = As<IEnumOPCItemAttributes>(enumRaw, IID_IEnumOPCItemAttributes);
  // As took its own reference, so the one from CreateEnumerator can go at once.
  enumRaw->Release();
  std::vector<OPCITEMATTRIBUTES> copied;
  ASSERT_EQ(attributes->Next(2, &copied), S_OK);
  EXPECT_EQ(copied[0].szItemID, kStaticItem);
  EXPECT_EQ(copied[0].hClient, 11u);
  EXPECT_EQ(copied[0].vtRequestedDataType, VT_BSTR);
  EXPECT_EQ(copied[1].bActive, FALSE);

  EXPECT_EQ(state_->CloneGroup("copy", IID_IOPCItemMgt, &raw), OPC_E_DUPLICATENAME);
  // A clone that cannot give the requested interface must leave nothing behind: the pointer is
  // cleared, and the lookup below finds no group filed as "other".
  EXPECT_EQ(state_->CloneGroup("other", IID_IOPCAsyncIO, &raw), E_NOINTERFACE);
  EXPECT_EQ(raw, nullptr);
  IUnknown* found = nullptr;
  EXPECT_EQ(server_->GetGroupByName("other", IID_IUnknown, &found), E_INVALIDARG);
  // Unlike SetName, CloneGroup accepts an empty name and generates one that begins with "$$".
  ASSERT_EQ(state_->CloneGroup("", IID_IUnknown, &raw), S_OK);
  auto unnamed = ComPtr<IUnknown>::Adopt(raw);
  EXPECT_EQ(StateOf(unnamed.Get()).name.substr(0, 2), "$$");
}

TEST_F(GroupStateTest, ARemovedGroupRefusesStateChangesAndReportsNothing) {
  // The references held by the fixture keep the group object alive after its removal, so its
  // methods can still be called and must answer E_FAIL.
  ASSERT_EQ(server_->RemoveGroup(serverHandle_, FALSE), S_OK);
  DWORD revised = 0;
  EXPECT_EQ(state_->SetState(nullptr, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), E_FAIL);
  // Starting from 5 shows that a failing GetState sets its outputs to 0 instead of leaving them
  // untouched.
  DWORD rate = 5;
  OPCHANDLE server = 5;
  EXPECT_EQ(state_->GetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &server), E_FAIL);
  EXPECT_EQ(rate, 0u);
  EXPECT_EQ(server, 0u);
  EXPECT_EQ(state_->SetName("new"), E_FAIL);
  IUnknown* raw = nullptr;
  EXPECT_EQ(state_->CloneGroup("c", IID_IUnknown, &raw), E_FAIL);
}

}  // namespace
}  // namespace datest
