// The management object and the application's management interface, in the process: holds and what
// they attach, the component tokens, counters, status and the load figure, the shutdown request.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/Registry.h"
#include "server/app/CKoyoApplication.h"
#include "server/app/ProcessApplication.h"
#include "server/app/ProcessSettings.h"
#include "server/mgmt/CDebugWatch.h"
#include "server/mgmt/COPCManager.h"
#include "server/mgmt/CounterTable.h"
#include "tests/app/RegistryFixture.h"

namespace {

// CreateInstance hands out a pointer that already carries a reference. Adopt takes that reference
// over; an ordinary ComPtr construction would add a second one that nobody releases.
ComPtr<IOPCTKManager> NewManager() {
  void* raw = nullptr;
  EXPECT_EQ(COPCManager::CreateInstance(nullptr, IID_IOPCTKManager, &raw), S_OK);
  return ComPtr<IOPCTKManager>::Adopt(static_cast<IOPCTKManager*>(raw));
}

ComPtr<COPCApplication> ProcessApplication() {
  ComPtr<COPCApplication> application;
  EXPECT_EQ(GetApplication(application), S_OK);
  return application;
}

// The process-wide application over the demo plant, whose lines lead nowhere.
class HoldTest : public RegistryFixture {
 protected:
  // The base fixture comes first, because the writes after it go into the registry it sets up.
  void SetUp() override {
    RegistryFixture::SetUp();
    WriteConfigurationString("FileName", std::string(TESSALY_SOURCE_DIR) + "/examples/plant.txt");
    // The serial ports of the demo plant are mapped to paths in the temporary directory, so its
    // lines open no real port of the machine running the test.
    const std::string nowhere = ::testing::TempDir() + "tessaly-no-line";
    WriteString("COM1:", nowhere + "1", REG_SZ, "HARDWARE\\DEVICEMAP\\SERIALCOMM");
    WriteString("COM2:", nowhere + "2", REG_SZ, "HARDWARE\\DEVICEMAP\\SERIALCOMM");
  }
  void TearDown() override {
    // No test may leave the process application in use for the next one.
    EXPECT_EQ(ProcessApplication()->TotalAttachCount(), 0u);
    RegistryFixture::TearDown();
  }
};

// One hold is followed through its whole life: refused questions before it, the loaded
// configuration during it, and the same refusals again after it.
TEST_F(HoldTest, HoldingDataAccessLoadsTheConfigurationAndReleasingUninitialisesIt) {
  ComPtr<IOPCTKManager> manager = NewManager();
  IOPCTKComponentManager* componentManager = nullptr;
  IOPCTKDAComponentManager* daToken = nullptr;
  // Before any hold the object has no application to hand out, and it sets the result to null
  // besides failing.
  EXPECT_EQ(manager->GetComponentManager(&componentManager), E_FAIL);
  EXPECT_EQ(componentManager, nullptr);
  EXPECT_EQ(manager->GetDAComponentManager(&daToken), E_FAIL);

  ASSERT_EQ(manager->put_HoldDA(1), S_OK);
  ComPtr<COPCApplication> application = ProcessApplication();
  EXPECT_EQ(application->AttachCount(ComponentKind::DataAccess), 1u);
  EXPECT_EQ(application->ServerState(), DWORD{kServerStateRunning});
  ComPtr<COPCConfigStore> store;
  EXPECT_EQ(application->GetConfigStore(store), S_OK);

  // Puts of the same truth change nothing; the value read is the one that attached.
  for (LONG again : {1, -1, 7}) {
    EXPECT_EQ(manager->put_HoldDA(again), S_OK) << again;
    EXPECT_EQ(application->AttachCount(ComponentKind::DataAccess), 1u) << again;
  }
  // 7 was the last value put, yet 1 is read: puts that do not change the truth of the hold are not
  // stored.
  LONG held = 0;
  EXPECT_EQ(manager->get_HoldDA(&held), S_OK);
  EXPECT_EQ(held, 1);

  ASSERT_EQ(manager->GetComponentManager(&componentManager), S_OK);
  ComPtr<IOPCTKComponentManager> held1 = ComPtr<IOPCTKComponentManager>::Adopt(componentManager);
  // The pointer is the application's own interface, not a wrapper around it.
  EXPECT_EQ(static_cast<IOPCTKComponentManager*>(application.Get()), componentManager);
  LONG scanners = 0;
  EXPECT_EQ(componentManager->get_Counter(0xC8, &scanners), S_OK);  // "COPCScanner"
  // The count covers the process, so an exact 1 also shows that no scanner of another application
  // is still alive.
  EXPECT_EQ(scanners, 1);

  ASSERT_EQ(manager->GetDAComponentManager(&daToken), S_OK);
  ComPtr<IOPCTKDAComponentManager> token = ComPtr<IOPCTKDAComponentManager>::Adopt(daToken);
  ComPtr<COPCComponentManager> daManager;
  ASSERT_EQ(application->GetComponentManager(ComponentKind::DataAccess, daManager), S_OK);
  EXPECT_EQ(static_cast<IOPCTKDAComponentManager*>(daManager.Get()), daToken);
  ComPtr<IUnknown> other;
  // The token stands for one kind of component; asking it for the other kind's interface must
  // fail, or a caller could mistake one for the other.
  EXPECT_EQ(QueryInterfaceAs(daToken, IID_IOPCTKAEComponentManager, other), E_NOINTERFACE);

  EXPECT_EQ(manager->put_HoldDA(0), S_OK);
  EXPECT_EQ(application->AttachCount(ComponentKind::DataAccess), 0u);
  // With the last attachment gone, the state reads as failed and the store is no longer handed
  // out; there is no separate state for "not loaded".
  EXPECT_EQ(application->ServerState(), DWORD{kServerStateFailed});
  EXPECT_EQ(application->GetConfigStore(store), E_FAIL);
  EXPECT_EQ(manager->put_HoldDA(0), S_OK);  // nothing held: nothing to detach
  EXPECT_EQ(manager->GetComponentManager(&componentManager), E_FAIL);
}

TEST_F(HoldTest, HoldsOfBothKindsAreIndependentAndEachTokenAnswersItsOwnKind) {
  ComPtr<IOPCTKManager> manager = NewManager();
  ASSERT_EQ(manager->put_HoldAE(1), S_OK);
  ComPtr<COPCApplication> application = ProcessApplication();
  EXPECT_EQ(application->AttachCount(ComponentKind::AlarmsAndEvents), 1u);
  EXPECT_EQ(application->AttachCount(ComponentKind::DataAccess), 0u);
  IOPCTKAEComponentManager* aeToken = nullptr;
  ASSERT_EQ(manager->GetAEComponentManager(&aeToken), S_OK);
  ComPtr<IOPCTKAEComponentManager> token = ComPtr<IOPCTKAEComponentManager>::Adopt(aeToken);
  ComPtr<IUnknown> other;
  EXPECT_EQ(QueryInterfaceAs(aeToken, IID_IOPCTKDAComponentManager, other), E_NOINTERFACE);
  // The DA manager exists with the application, attached or not.
  IOPCTKDAComponentManager* daToken = nullptr;
  ASSERT_EQ(manager->GetDAComponentManager(&daToken), S_OK);
  // The question was whether a token is given at all, so its reference is returned at once.
  daToken->Release();

  // The DA hold is taken before the AE hold is dropped, so the attach count never reaches zero
  // between them and the configuration is not unloaded and loaded again.
  ASSERT_EQ(manager->put_HoldDA(1), S_OK);
  EXPECT_EQ(manager->put_HoldAE(0), S_OK);
  EXPECT_EQ(application->ServerState(), DWORD{kServerStateRunning});  // the DA hold keeps it loaded
  EXPECT_EQ(manager->put_HoldDA(0), S_OK);
  EXPECT_EQ(application->TotalAttachCount(), 0u);
}

TEST_F(HoldTest, AHoldOnAConfigurationThatFailsAnswersTheFailureAndKeepsTheOldValue) {
  WriteConfigurationString("FileName", ::testing::TempDir() + "tessaly-no-such-configuration.txt");
  ComPtr<IOPCTKManager> manager = NewManager();
  HRESULT hr = manager->put_HoldDA(1);
  EXPECT_TRUE(FAILED(hr)) << FormatHResult(hr);
  // Starts at 1, so the 0 below must have been written by the call.
  LONG held = 1;
  EXPECT_EQ(manager->get_HoldDA(&held), S_OK);
  EXPECT_EQ(held, 0);
  EXPECT_EQ(ProcessApplication()->ServerState(), DWORD{kServerStateFailed});
  IOPCTKComponentManager* componentManager = nullptr;
  // A failed hold leaves the object as if it had never been tried: no component manager is given
  // out.
  EXPECT_EQ(manager->GetComponentManager(&componentManager), E_FAIL);

  // Mended, the same object holds.
  WriteConfigurationString("FileName", std::string(TESSALY_SOURCE_DIR) + "/examples/plant.txt");
  // The failure is not remembered. Since the value stayed 0, this put is again a change from 0 to
  // 1 and makes a new attempt at loading the configuration.
  ASSERT_EQ(manager->put_HoldDA(1), S_OK);
  EXPECT_EQ(ProcessApplication()->ServerState(), DWORD{kServerStateRunning});
  EXPECT_EQ(manager->put_HoldDA(0), S_OK);
}

TEST_F(HoldTest, AHoldOutlivesItsManagementObjectButNotTheAttachOfAnotherObject) {
  ComPtr<COPCApplication> application = ProcessApplication();
  ComPtr<COPCComponentManager> kept;
  {
    ComPtr<IOPCTKManager> manager = NewManager();
    ASSERT_EQ(manager->put_HoldDA(1), S_OK);
  }  // released with the hold in force
  // Releasing the object does not detach: the attachment belongs to the application and outlasts
  // the object that made it.
  EXPECT_EQ(application->AttachCount(ComponentKind::DataAccess), 1u);
  EXPECT_EQ(application->ServerState(), DWORD{kServerStateRunning});

  // A new object starts at 0 and so cannot release what the first one held.
  ComPtr<IOPCTKManager> next = NewManager();
  LONG held = 1;
  EXPECT_EQ(next->get_HoldDA(&held), S_OK);
  EXPECT_EQ(held, 0);
  // Putting 0 where the object's own value is already 0 is no change, so it succeeds without
  // detaching. The count of 1 afterwards still belongs to the first object.
  EXPECT_EQ(next->put_HoldDA(0), S_OK);
  EXPECT_EQ(application->AttachCount(ComponentKind::DataAccess), 1u);

  // The end of the process ends such a hold; here the test takes it back itself.
  ASSERT_EQ(application->DetachComponent(ComponentKind::DataAccess, nullptr), S_OK);
}

// Eight threads put the same value at once. If the test for a change and the attach were not one
// step, several threads could see the old value and the count could end anywhere up to 8.
TEST_F(HoldTest, PutsRacingOnOneObjectAttachOnceAndDetachOnce) {
  ComPtr<IOPCTKManager> manager = NewManager();
  ComPtr<COPCApplication> application = ProcessApplication();
  for (LONG value : {1, 0}) {
    std::vector<std::thread> puts;
    for (int i = 0; i < 8; ++i) puts.emplace_back([&] { EXPECT_EQ(manager->put_HoldDA(value), S_OK); });
    // All threads are joined before the count is read and before `value`, which they use by
    // reference, goes out of scope.
    for (auto& put : puts) put.join();
    EXPECT_EQ(application->AttachCount(ComponentKind::DataAccess), DWORD(value)) << value;
  }
}

TEST(ManagementObjectTest, CreationRefusesAggregationAndANullResult) {
  void* raw = nullptr;
  // The result pointer is checked even though everything else about the call is in order.
  EXPECT_EQ(COPCManager::CreateInstance(nullptr, IID_IOPCTKManager, nullptr), E_POINTER);
  ComPtr<IOPCTKManager> outer = NewManager();
  EXPECT_EQ(COPCManager::CreateInstance(outer.Get(), IID_IOPCTKManager, &raw), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(raw, nullptr);
  // An interface that the application offers is not one of this object's: it is reached through
  // GetComponentManager, not by a query here.
  EXPECT_EQ(COPCManager::CreateInstance(nullptr, IID_IOPCTKComponentManager, &raw), E_NOINTERFACE);
  LONG held = 0;
  EXPECT_EQ(outer->get_HoldDA(nullptr), E_POINTER);
  EXPECT_EQ(outer->get_HoldAE(&held), S_OK);
  EXPECT_EQ(held, 0);
}

// ---- the application's management interface ----

// A component manager that records the shutdown calls and answers them as told.
class ShutdownManager : public COPCComponentManager {
 public:
  using COPCComponentManager::COPCComponentManager;
  // Both answers start as S_OK, so a test sets just the one it wants to go wrong.
  HRESULT notifyResult = S_OK;
  HRESULT afterResult = S_OK;
  std::vector<std::string> reasons;
  int afterCalls = 0;

  // Neither override calls the base class, so the test sees the calls themselves and decides their
  // results.
  HRESULT NotifyShutdown(const std::string& reason) override {
    reasons.push_back(reason);
    return notifyResult;
  }
  HRESULT AfterShutdown() override {
    ++afterCalls;
    return afterResult;
  }
};

// The application keeps using its own way of creating managers, but gets these recording ones, and
// the test keeps a reference to each: slot 0 for Data Access, slot 1 for the other kind.
class ManagedApplication : public FileLessApplication {
 public:
  ComPtr<ShutdownManager> managers[2];

 protected:
  HRESULT CreateComponentManager(ComponentKind kind, ComPtr<COPCComponentManager>& manager) override {
    auto& made = managers[kind == ComponentKind::DataAccess ? 0 : 1];
    // The slot is filled before the application gets its copy, so both refer to the same object
    // and a result set through the slot takes effect in the application.
    made = MakeCom<ShutdownManager>(kind);
    manager = made;
    return S_OK;
  }
};

class ComponentManagerTest : public RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    application_ = MakeCom<ManagedApplication>();
    ASSERT_EQ(application_->Construct(), S_OK);
    ComPtr<COPCComponentManager> attached;
    // Data Access alone is attached. That is enough for the running state the status test expects,
    // while the manager of the other kind exists unattached.
    ASSERT_EQ(application_->AttachComponent(ComponentKind::DataAccess, attached), S_OK);
    // The application has several interfaces; the cast picks one of them to start the query from.
    ASSERT_EQ(QueryInterfaceAs(static_cast<IOPCCounterSource*>(application_.Get()),
                               IID_IOPCTKComponentManager, manager_),
              S_OK);
  }
  // The interface is let go first, then the attachment. The debug watch belongs to the process, so
  // it is switched off and emptied, or its samples would count in the next test.
  void TearDown() override {
    manager_ = nullptr;
    application_->DetachComponent(ComponentKind::DataAccess, nullptr);
    SetDebugWatchEnable(false);
    DebugWatch().Clear();
    RegistryFixture::TearDown();
  }

  ComPtr<ManagedApplication> application_;
  ComPtr<IOPCTKComponentManager> manager_;
};

TEST_F(ComponentManagerTest, CountersAreReadAndClearedByIdWithTheirLimits) {
  // Counted on the object and read through the interface, so the two must share one set of
  // counters.
  application_->AddToCounter(0x2F, 2);
  application_->AddToCounter(0x5A, 3);
  LONG value = 0;
  EXPECT_EQ(manager_->get_Counter(0x2F, &value), S_OK);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(manager_->get_Counter(counters::kLastCounterId, &value), S_OK);
  for (LONG bad : {LONG{counters::kLastCounterId + 1}, LONG{-1}, LONG{1000}}) {
    // Set to 5 before each try to show that a refused read still writes a 0 into the result.
    value = 5;
    EXPECT_EQ(manager_->get_Counter(bad, &value), E_INVALIDARG) << bad;
    EXPECT_EQ(value, 0) << bad;
  }
  struct Clear {
    DWORD first, count;
    HRESULT expected;
  };
  // Clearing accepts slots beyond the last readable id, up to 999. The last entry clears 0x5A
  // alone, and the count at 0x2F must survive all five calls.
  for (const Clear& clear : {Clear{0, 0, E_INVALIDARG}, Clear{999, 2, E_INVALIDARG},
                             Clear{0xFFFFFFFF, 2, E_INVALIDARG}, Clear{999, 1, S_OK}, Clear{0x5A, 1, S_OK}}) {
    EXPECT_EQ(manager_->ClearCounters2(clear.first, clear.count), clear.expected)
        << clear.first << "," << clear.count;
  }
  EXPECT_EQ(manager_->get_Counter(0x5A, &value), S_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(manager_->get_Counter(0x2F, &value), S_OK);
  EXPECT_EQ(value, 2);

  DATE before = 0, after = 0;
  EXPECT_EQ(manager_->get_CountersClearedDateTime(&before), S_OK);
  EXPECT_EQ(manager_->ClearCounters(), S_OK);
  EXPECT_EQ(manager_->get_Counter(0x2F, &value), S_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(manager_->get_CountersClearedDateTime(&after), S_OK);
  // The two clearings may fall on the same clock reading, so the time may be equal but must not go
  // back.
  EXPECT_GE(after, before);
  EXPECT_EQ(manager_->ConfigurationChanged(), S_OK);
  EXPECT_EQ(manager_->ClearTagPerformanceCounts(), S_OK);
}

TEST_F(ComponentManagerTest, StatusAndNamesAreTheApplicationsAndEveryStatusPointerIsNeeded) {
  DWORD state = 0, bandWidth = 0;
  DATE now = 0, start = 0;
  WORD major = 0, minor = 0, build = 0;
  BSTR vendor;
  ASSERT_EQ(manager_->GetServerStatus(&state, &now, &start, &bandWidth, &major, &minor, &build, &vendor),
            S_OK);
  EXPECT_EQ(state, DWORD{kServerStateRunning});
  EXPECT_GE(now, start);
  EXPECT_GT(start, 0);
  // The same "no figure" that get_BandWidth gives as -1, here in an unsigned field.
  EXPECT_EQ(bandWidth, 0xFFFFFFFFu);  // no load figure
  EXPECT_EQ(std::make_tuple(major, minor, build), std::make_tuple(3, 50, 1));
  EXPECT_EQ(vendor, "Dalmoret Tessaly35 DA and Tessaly35 AE");
  BSTR name;
  EXPECT_EQ(manager_->GetCompanyName(&name), S_OK);
  EXPECT_EQ(name, "Dalmoret");
  EXPECT_EQ(manager_->GetApplicationName(&name), S_OK);
  EXPECT_EQ(name, "Tessaly35 DA and Tessaly35 AE");

  // One pointer at a time is made null while the other seven stay good, so each of the eight is
  // shown to be checked by itself. The array holds them as void pointers, and the casts give each
  // its own type back.
  for (int missing = 0; missing < 8; ++missing) {
    void* outs[8] = {&state, &now, &start, &bandWidth, &major, &minor, &build, &vendor};
    outs[missing] = nullptr;
    EXPECT_EQ(manager_->GetServerStatus(static_cast<DWORD*>(outs[0]), static_cast<DATE*>(outs[1]),
                                        static_cast<DATE*>(outs[2]), static_cast<DWORD*>(outs[3]),
                                        static_cast<WORD*>(outs[4]), static_cast<WORD*>(outs[5]),
                                        static_cast<WORD*>(outs[6]), static_cast<BSTR*>(outs[7])),
              E_INVALIDARG)
        << missing;
  }
}

TEST_F(ComponentManagerTest, BandWidthIsTheLoadOverTheNominalLoadOnceTheWatchHasTwentySamples) {
  LONG figure = 0;
  EXPECT_EQ(manager_->get_BandWidth(&figure), S_OK);
  EXPECT_EQ(figure, -1);
  SetDebugWatchEnable(true);
  // 19 samples of 7 over 1900 ms: too few.
  for (std::uint32_t i = 0; i < 19; ++i) DebugWatch().AddSample(0xFFFFFF00u + i * 100, 7);
  EXPECT_EQ(manager_->get_BandWidth(&figure), S_OK);
  EXPECT_EQ(figure, -1);
  // The 20th: 140 over 1900 ms (across the tick count's wrap) is 0.0737 of 0.7, so 10.
  DebugWatch().AddSample(0xFFFFFF00u + 19 * 100, 7);
  EXPECT_EQ(manager_->get_BandWidth(&figure), S_OK);
  // 140 / 1900 / 0.7 * 100 is about 10.53, and the cast cuts it off instead of rounding it to 11.
  // The check after this one states the number itself, so a mistake in the formula would not pass
  // unnoticed.
  EXPECT_EQ(figure, static_cast<LONG>(140.0 / 1900 / 0.7 * 100));
  EXPECT_EQ(figure, 10);
  SetDebugWatchEnable(false);
  EXPECT_EQ(manager_->get_BandWidth(&figure), S_OK);
  // The twenty samples have not been cleared at this point; switching the watch off is enough to
  // take the figure away.
  EXPECT_EQ(figure, -1);
}

TEST_F(ComponentManagerTest, AShutdownRequestReachesEveryManagerAndAnyRefusalMakesItSFalse) {
  struct Case {
    HRESULT daNotify, aeNotify, daAfter;
    HRESULT expected;
  };
  // A refusal (S_FALSE), a failure (E_NOTIMPL) and a failure after the shutdown (E_FAIL) all come
  // out as S_FALSE: the caller learns that something did not go along, not what. The first case
  // shows that S_OK needs the agreement of both managers at both steps.
  for (const Case& c : {Case{S_OK, S_OK, S_OK, S_OK}, Case{S_FALSE, S_OK, S_OK, S_FALSE},
                        Case{E_NOTIMPL, S_OK, S_OK, S_FALSE}, Case{S_OK, S_OK, E_FAIL, S_FALSE}}) {
    // The managers live through all four cases, so their records are emptied before each one.
    for (auto& manager : application_->managers) {
      manager->reasons.clear();
      manager->afterCalls = 0;
    }
    application_->managers[0]->notifyResult = c.daNotify;
    application_->managers[1]->notifyResult = c.aeNotify;
    application_->managers[0]->afterResult = c.daAfter;
    // The steady clock is used since a change of the system time must not shorten or lengthen the
    // measured pause. With four cases of at least two seconds, this test takes eight seconds or
    // more.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(manager_->ShutdownOPCServerRequest("plant stop"), c.expected);
    // The clients get their pause before the request is answered.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    for (auto& manager : application_->managers) {
      // Each manager gets the reason once and is called once afterwards, even when the first one
      // refuses, so one refusal does not stop the round. The second manager is told as well,
      // although nothing is attached to it.
      EXPECT_EQ(manager->reasons, std::vector<std::string>{"plant stop"});
      EXPECT_EQ(manager->afterCalls, 1);
    }
  }
}

}  // namespace
