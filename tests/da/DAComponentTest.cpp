// The data-access component: its rate settings, the server objects it knows (internal ones
// included), the named group templates, and background polling over leaves that ask for it.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "DAServerFixture.h"
#include "platform/time/Time.h"
#include "server/app/CKoyoApplication.h"
#include "server/da/COPCGroup.h"
#include "server/da/COPCGroupTemplate.h"
#include "server/engine/IOPCItemValueSource.h"

namespace datest {
namespace {

constexpr const char* kFastGroup = "$BackgroundPoll_0000000250";
constexpr const char* kDefaultRateGroup = "$BackgroundPoll_0000000500";

// A leaf placed in the tree by a test: it answers the background properties it is given (VT_EMPTY:
// it does not know the property), or fails the read of 5006, and holds a fixed value so that the
// tag factory can make a tag for it.
struct TestLeaf {
  std::string branch;  // path below the root, made as needed
  std::string name;
  bool marked;  // carries the item mark its branches aggregate
  VARIANT poll;
  VARIANT rate;
  HRESULT pollError = S_OK;
};

class BackgroundLeaf : public COPCMemoryLeaf, public IOPCItemValueSource {
 public:
  explicit BackgroundLeaf(const TestLeaf& definition)
      : COPCMemoryLeaf(definition.name),
        poll_(definition.poll),
        rate_(definition.rate),
        pollError_(definition.pollError) {
    SetCanonicalType(VT_I2);
    if (definition.marked) SetItemMarks(COPCDAComponent::kBackgroundBranchMark);
  }

  HRESULT ReadProperty(DWORD propertyId, VARIANT* value) override {
    if (propertyId == COPCDAComponent::kBackgroundPollProperty && FAILED(pollError_)) return pollError_;
    const VARIANT* answer = propertyId == COPCDAComponent::kBackgroundPollProperty   ? &poll_
                            : propertyId == COPCDAComponent::kBackgroundRateProperty ? &rate_
                                                                                     : nullptr;
    if (answer == nullptr) return COPCMemoryLeaf::ReadProperty(propertyId, value);
    if (answer->vt == VT_EMPTY) return OPC_E_INVALID_PID;
    *value = *answer;
    return S_OK;
  }

  HRESULT GetStaticValue(VARIANT* value) override {
    *value = MakeVariantI2(7);
    return S_OK;
  }
  HRESULT GetValueProvider(ComPtr<IOPCValueProvider>&) override { return S_FALSE; }
  HRESULT GetScaling(ComPtr<IOPCConversion>&) override { return S_FALSE; }

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCItemValueSource) return static_cast<IOPCItemValueSource*>(this);
    return COPCMemoryLeaf::GetInterface(iid);
  }

 private:
  const VARIANT poll_;
  const VARIANT rate_;
  const HRESULT pollError_;
};

// The demo plant with the test's leaves added to each tree the component builds, and the item mark
// set on some of the plant's own data items, before the component starts.
class PlantWithLeaves : public CKoyoApplication {
 public:
  PlantWithLeaves(std::vector<TestLeaf> leaves, std::vector<std::string> markedItems)
      : leaves_(std::move(leaves)), markedItems_(std::move(markedItems)) {}

  COPCDAComponent* Component() {
    ComPtr<COPCComponentManager> manager;
    GetComponentManager(ComponentKind::DataAccess, manager);
    return dynamic_cast<COPCDAComponent*>(manager.Get());
  }

 protected:
  HRESULT FinalizeConfiguration() override {
    ComPtr<COPCAddressSpace> space = Component()->AddressSpace();
    if (!space) return E_FAIL;
    for (const TestLeaf& definition : leaves_) {
      ComPtr<COPCMemoryBranch> branch = space->Root();
      std::size_t start = 0;
      while (start < definition.branch.size()) {
        std::size_t end = definition.branch.find('.', start);
        if (end == std::string::npos) end = definition.branch.size();
        const std::string name = definition.branch.substr(start, end - start);
        ComPtr<COPCMemoryBranch> child;
        if (FAILED(branch->FindChildBranch(name, child))) {
          child = space->NewBranch(name);
          if (HRESULT hr = branch->AddChildBranch(child.Get()); FAILED(hr)) return hr;
        }
        branch = child;
        start = end + 1;
      }
      if (HRESULT hr = branch->AddChildLeaf(MakeCom<BackgroundLeaf>(definition).Get()); FAILED(hr)) return hr;
    }
    for (const std::string& itemId : markedItems_) {
      std::vector<ComPtr<COPCBranchPos>> path;
      ComPtr<COPCLeafPos> leaf;
      if (HRESULT hr = space->ResolveLeafPathPositions(itemId, path, leaf); FAILED(hr)) return hr;
      const DWORD marks = leaf->Node()->GetFlags() & kNodeFlagAggregated;
      leaf->Node()->SetItemMarks(marks | COPCDAComponent::kBackgroundBranchMark);
    }
    return CKoyoApplication::FinalizeConfiguration();
  }

 private:
  const std::vector<TestLeaf> leaves_;
  const std::vector<std::string> markedItems_;
};

// Each test has its own registry and its own application objects, so that settings read on the
// first attach are the test's.
class DAComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> sequence{0};
    if (const char* previous = getenv("TESSALY_REGISTRY")) previousRegistry_ = previous;
    registry_ = ::testing::TempDir() + "tessaly-dacomponent-" + std::to_string(getpid()) + "-" +
                std::to_string(sequence++) + ".db";
    unlink(registry_.c_str());
    setenv("TESSALY_REGISTRY", registry_.c_str(), 1);
    RegisterDAComponent();
    WriteConfigurationFile(std::string(TESSALY_SOURCE_DIR) + "/examples/plant.txt");
    WriteDword("DormantTime", 0);
    WriteDword("ScannerStopDelay", 0);
  }

  void TearDown() override {
    client_ = nullptr;
    application_ = nullptr;
    unlink(registry_.c_str());
    setenv("TESSALY_REGISTRY", previousRegistry_.c_str(), 1);
  }

  // A new application with the leaves, attached by one client-like server object.
  void Attach(std::vector<TestLeaf> leaves = {}, std::vector<std::string> markedItems = {}) {
    client_ = nullptr;
    application_ = MakeCom<PlantWithLeaves>(std::move(leaves), std::move(markedItems));
    ASSERT_EQ(application_->Construct(), S_OK);
    ASSERT_EQ(COPCServer::CreateInternal(application_.Get(), client_), S_OK);
    component_ = application_->Component();
    ASSERT_NE(component_, nullptr);
  }

  // Until the background start has run (it clears its task under the component's lock and runs
  // whole under it); false after a minute.
  bool WaitForBackgroundStart() {
    for (int attempt = 0; attempt < 3000 && component_->BackgroundStartPending(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !component_->BackgroundStartPending();
  }

  // The item IDs of a group of the internal server.
  std::vector<std::string> InternalGroupItems(const std::string& name) {
    std::vector<std::string> itemIds;
    ComPtr<IOPCServer> server = component_->InternalServer();
    IUnknown* raw = nullptr;
    if (!server || server->GetGroupByName(name, IID_COPCGroup, &raw) != S_OK) return itemIds;
    ComPtr<IUnknown> group = ComPtr<IUnknown>::Adopt(raw);
    for (const ComPtr<COPCItem>& item : As<COPCGroup>(raw, IID_COPCGroup)->Subscription()->Items()) {
      OPCITEMATTRIBUTES attributes;
      item->GetAttributes(attributes);
      itemIds.push_back(attributes.szItemID);
    }
    return itemIds;
  }

  DWORD TagRate(const std::string& itemId) {
    ComPtr<COPCScanner> scanner;
    application_->GetScanner(scanner);
    ComPtr<COPCTag> tag;
    if (!scanner || scanner->FindTag(itemId, tag) != S_OK) return 0;
    return tag->GetUpdateRate();
  }

  std::string previousRegistry_;
  std::string registry_;
  ComPtr<PlantWithLeaves> application_;
  ComPtr<COPCServer> client_;
  COPCDAComponent* component_ = nullptr;
};

// Leaves that ask for polling at 250 ms and at the default rate, one nested deeper, and leaves that
// do not ask: a zero flag, an item that does not know the property, and an asking leaf below a
// branch without the mark.
std::vector<TestLeaf> PolledLeaves() {
  return {
      {"Background", "Fast", true, MakeVariantBool(true), MakeVariantI4(250)},
      {"Background", "Slow", true, MakeVariantI2(1), MakeVariantI4(0)},
      {"Background", "Zero", true, MakeVariantI2(0), MakeVariantI4(250)},
      {"Background", "Unknown", true, VARIANT(), VARIANT()},
      {"Background.Nested", "Deep", true, MakeVariantI2(-1), MakeVariantUI4(250)},
      {"Unmarked", "Asks", false, MakeVariantI2(1), MakeVariantI4(250)},
  };
}

TEST_F(DAComponentTest, RatesAreReadOnTheFirstAttachAndRevisedGroupsTakeThem) {
  struct Case {
    const char* name;
    bool written;
    DWORD minRate;
    DWORD defaultRate;
  };
  const Case cases[] = {
      {"defaults", false, 2, 50},
      {"registry", true, 20, 300},
  };
  for (const Case& c : cases) {
    if (c.written) {
      WriteDword("MinUpdateRate", c.minRate);
      WriteDword("DefaultUpdateRate", c.defaultRate);
    }
    Attach();
    DWORD minRate = 0;
    DWORD defaultRate = 0;
    EXPECT_EQ(component_->GetMinUpdateRate(minRate), S_OK);
    EXPECT_EQ(component_->GetDefaultUpdateRate(defaultRate), S_OK);
    EXPECT_EQ(minRate, c.minRate) << c.name;
    EXPECT_EQ(defaultRate, c.defaultRate) << c.name;

    // A group asking for less than the minimum, or for no rate, gets the component's rates.
    const struct {
      DWORD requested;
      DWORD revised;
    } requests[] = {{1, c.minRate}, {0, c.defaultRate}};
    for (const auto& request : requests) {
      IUnknown* group = nullptr;
      OPCHANDLE handle = 0;
      DWORD revised = 0;
      EXPECT_EQ(client_->AddGroup("", TRUE, request.requested, 0, nullptr, nullptr, 0, &handle, &revised,
                                  IID_IOPCItemMgt, &group),
                OPC_S_UNSUPPORTEDRATE)
          << c.name;
      EXPECT_EQ(revised, request.revised) << c.name << " " << request.requested;
      if (group != nullptr) group->Release();
    }
  }
}

TEST_F(DAComponentTest, InternalServersAttachLikeClientsAndHearTheShutdownRequest) {
  Attach();
  EXPECT_EQ(application_->AttachCount(ComponentKind::DataAccess), 1u);
  EXPECT_EQ(component_->ServerCount(), 1u);
  // The server objects of this server cannot tell their clients.
  EXPECT_EQ(component_->NotifyShutdown("maintenance"), S_FALSE);

  ComPtr<COPCServer> second;
  ASSERT_EQ(COPCServer::CreateInternal(application_.Get(), second), S_OK);
  EXPECT_EQ(application_->AttachCount(ComponentKind::DataAccess), 2u);
  EXPECT_EQ(component_->ServerCount(), 2u);
  OPCSERVERSTATUS status;
  EXPECT_EQ(second->GetStatus(&status), S_OK);
  EXPECT_EQ(status.dwServerState, OPC_STATUS_RUNNING);

  second = nullptr;
  client_ = nullptr;
  EXPECT_EQ(application_->AttachCount(ComponentKind::DataAccess), 0u);
  EXPECT_EQ(component_->ServerCount(), 0u);
  EXPECT_EQ(application_->ServerState(), DWORD{kServerStateFailed});  // the last detach ends the run
  EXPECT_EQ(component_->NotifyShutdown("maintenance"), S_OK);
}

TEST_F(DAComponentTest, PublicGroupsAreRegisteredByNameAndOnlyRemovableOnesRemoved) {
  ComPtr<COPCDAComponent> component = MakeCom<COPCDAComponent>();
  auto removable = MakeCom<COPCGroupTemplate>("Shift");
  auto fixed = MakeCom<COPCGroupTemplate>("Fixed");
  fixed->SetRemovable(false);
  ASSERT_EQ(component->AddPublicGroup(removable.Get()), S_OK);
  ASSERT_EQ(component->AddPublicGroup(fixed.Get()), S_OK);

  struct Step {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT expected;
  };
  ComPtr<COPCGroupTemplate> found;
  const Step steps[] = {
      {"same name again",
       [&] { return component->AddPublicGroup(MakeCom<COPCGroupTemplate>("Shift").Get()); },
       OPC_E_DUPLICATENAME},
      {"name differing in case", [&] { return component->FindPublicGroup("shift", found); }, E_FAIL},
      {"unknown name", [&] { return component->RemovePublicGroup("Night"); }, E_FAIL},
      {"not removable", [&] { return component->RemovePublicGroup("Fixed"); }, E_FAIL},
      {"still there", [&] { return component->FindPublicGroup("Fixed", found); }, S_OK},
      {"removable", [&] { return component->RemovePublicGroup("Shift"); }, S_OK},
      {"gone", [&] { return component->FindPublicGroup("Shift", found); }, E_FAIL},
      {"name free again",
       [&] { return component->AddPublicGroup(MakeCom<COPCGroupTemplate>("Shift").Get()); }, S_OK},
  };
  for (const Step& step : steps) EXPECT_EQ(step.call(), step.expected) << step.what;
  ASSERT_EQ(component->FindPublicGroup("Fixed", found), S_OK);
  EXPECT_EQ(found.Get(), fixed.Get());

  // Stop drops every registered group.
  EXPECT_EQ(component->Stop(), S_OK);
  EXPECT_EQ(component->FindPublicGroup("Fixed", found), E_FAIL);
}

TEST_F(DAComponentTest, ATemplateCreatesItsGroupWithItsValuesAndTheItemsTheServerKnows) {
  Attach();
  auto line = MakeCom<COPCGroupTemplate>("Line");
  line->SetRequestedUpdateRate(700);
  line->SetActive(false);
  line->SetTimeBias(-60);
  line->SetPercentDeadband(5.0f);
  line->SetLocale(1031);
  line->AddItemDefinition(kStaticItem);
  line->AddItemDefinition("No.Such.Item");

  ComPtr<IUnknown> group;
  ASSERT_EQ(line->CreateOnServer(client_.Get(), group), S_OK);
  DWORD rate = 0;
  BOOL active = TRUE;
  std::string name;
  LONG bias = 0;
  FLOAT deadband = 0;
  LCID locale = 0;
  OPCHANDLE clientGroup = 99;
  ASSERT_EQ(As<IOPCGroupStateMgt>(group.Get(), IID_IOPCGroupStateMgt)
                ->GetState(&rate, &active, &name, &bias, &deadband, &locale, &clientGroup, nullptr),
            S_OK);
  EXPECT_EQ(rate, 700u);
  EXPECT_EQ(active, FALSE);
  EXPECT_EQ(name, "Line");
  EXPECT_EQ(bias, -60);
  EXPECT_EQ(deadband, 5.0f);
  EXPECT_EQ(locale, 1031u);
  EXPECT_EQ(clientGroup, 0u);
  auto items = As<COPCGroup>(group.Get(), IID_COPCGroup)->Subscription()->Items();
  ASSERT_EQ(items.size(), 1u);

  ComPtr<IUnknown> again;
  EXPECT_EQ(line->CreateOnServer(client_.Get(), again), OPC_E_DUPLICATENAME);
  EXPECT_FALSE(again);
}

TEST_F(DAComponentTest, WithBackgroundPollOffNothingIsScheduledOrBuilt) {
  Attach(PolledLeaves());
  EXPECT_FALSE(component_->BackgroundStartPending());
  EXPECT_FALSE(component_->InternalServer());
  EXPECT_TRUE(component_->BackgroundGroupNames().empty());
  ComPtr<COPCGroupTemplate> found;
  EXPECT_EQ(component_->FindPublicGroup(kDefaultRateGroup, found), E_FAIL);
  EXPECT_EQ(component_->ServerCount(), 1u);
}

TEST_F(DAComponentTest, BackgroundPollingPollsTheAskingLeavesInOneGroupPerRateUntilStop) {
  WriteDword("BackgroundPoll", 1);
  WriteDword("BackgroundPollDelay", 50);
  // A configured data item in a marked branch is looked at, but does not know the property.
  Attach(PolledLeaves(), {kStaticItem});
  ASSERT_TRUE(WaitForBackgroundStart());
  std::vector<ComPtr<COPCBranchPos>> path;
  ASSERT_EQ(component_->AddressSpace()->ResolvePathPositions("Line1.TankFarm", path), S_OK);
  EXPECT_NE(path.back()->Node()->GetFlags() & COPCDAComponent::kBackgroundBranchMark, 0u);

  const std::vector<std::string> expectedGroups = {kFastGroup, kDefaultRateGroup};
  EXPECT_EQ(component_->BackgroundGroupNames(), expectedGroups);
  ASSERT_TRUE(component_->InternalServer());
  EXPECT_EQ(InternalGroupItems(kFastGroup),
            (std::vector<std::string>{"Background.Fast", "Background.Nested.Deep"}));
  EXPECT_EQ(InternalGroupItems(kDefaultRateGroup), std::vector<std::string>{"Background.Slow"});
  // The items poll at their group's rate like any client's.
  EXPECT_EQ(TagRate("Background.Fast"), 250u);
  EXPECT_EQ(TagRate("Background.Slow"), 500u);
  EXPECT_EQ(component_->ServerCount(), 2u);  // the client's and the internal one

  // The background groups belong to the component: no one removes them, and no one takes their names.
  EXPECT_EQ(component_->RemovePublicGroup(kFastGroup), E_FAIL);
  EXPECT_EQ(component_->AddPublicGroup(MakeCom<COPCGroupTemplate>(kFastGroup).Get()), OPC_E_DUPLICATENAME);
  ComPtr<COPCGroupTemplate> fast;
  ASSERT_EQ(component_->FindPublicGroup(kFastGroup, fast), S_OK);
  EXPECT_TRUE(fast->IsBackground());
  EXPECT_EQ(fast->RequestedUpdateRate(), 250u);

  // The internal server holds no attach: the client's release is the last detach and stops it all.
  client_ = nullptr;
  EXPECT_EQ(application_->AttachCount(ComponentKind::DataAccess), 0u);
  EXPECT_FALSE(component_->InternalServer());
  EXPECT_TRUE(component_->BackgroundGroupNames().empty());
  EXPECT_EQ(component_->FindPublicGroup(kFastGroup, fast), E_FAIL);
  EXPECT_EQ(component_->ServerCount(), 0u);
}

TEST_F(DAComponentTest, TheLastDetachBeforeTheDelayCancelsTheStartAndTheNextAttachSchedulesItAgain) {
  WriteDword("BackgroundPoll", 1);
  WriteDword("BackgroundPollDelay", 600000);
  Attach(PolledLeaves());
  EXPECT_TRUE(component_->BackgroundStartPending());
  client_ = nullptr;
  EXPECT_FALSE(component_->BackgroundStartPending());
  EXPECT_FALSE(component_->InternalServer());

  ASSERT_EQ(COPCServer::CreateInternal(application_.Get(), client_), S_OK);
  EXPECT_TRUE(component_->BackgroundStartPending());
}

TEST_F(DAComponentTest, AFailingBackgroundStartLeavesNoGroupsNoServerAndServesTheClient) {
  WriteDword("BackgroundPoll", 1);
  WriteDword("BackgroundPollDelay", 0);
  // The failing leaf is scanned after the fast one has made its group.
  Attach({{"Background", "Fast", true, MakeVariantI2(1), MakeVariantI4(250)},
          {"Background.Nested", "Broken", true, VARIANT(), VARIANT(), E_FAIL}});
  ASSERT_TRUE(WaitForBackgroundStart());
  EXPECT_FALSE(component_->InternalServer());
  EXPECT_TRUE(component_->BackgroundGroupNames().empty());
  ComPtr<COPCGroupTemplate> found;
  EXPECT_EQ(component_->FindPublicGroup(kFastGroup, found), E_FAIL);
  EXPECT_EQ(component_->ServerCount(), 1u);
  OPCSERVERSTATUS status;
  EXPECT_EQ(client_->GetStatus(&status), S_OK);
  EXPECT_EQ(status.dwServerState, OPC_STATUS_RUNNING);
}

TEST_F(DAComponentTest, BackgroundGroupNamesCarryTheRateInTenDigits) {
  const struct {
    DWORD rate;
    const char* name;
  } cases[] = {
      {0, "$BackgroundPoll_0000000000"},
      {500, "$BackgroundPoll_0000000500"},
      {2147483647, "$BackgroundPoll_2147483647"},
  };
  for (const auto& c : cases) EXPECT_EQ(COPCDAComponent::BackgroundGroupName(c.rate), c.name);
}

TEST_F(DAComponentTest, TheTimeBiasIsTheZonesOffsetInMinutesWestOfUtc) {
  std::string previous;
  const bool hadZone = getenv("TZ") != nullptr;
  if (hadZone) previous = getenv("TZ");
  const struct {
    const char* zone;
    LONG bias;
  } cases[] = {{"UTC0", 0}, {"EST5", 300}, {"IST-5:30", -330}};
  ComPtr<COPCDAComponent> component = MakeCom<COPCDAComponent>();
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    LONG bias = 12345;
    EXPECT_EQ(component->GetTimeBias(bias), S_OK) << c.zone;
    EXPECT_EQ(bias, c.bias) << c.zone;
  }
  if (hadZone) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace datest
