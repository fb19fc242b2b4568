// Tests of the application object's life: attach, detach, configuration loading and server state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "RegistryFixture.h"
#include "platform/time/Time.h"
#include "server/app/CKoyoApplication.h"
#include "server/app/ProcessApplication.h"

namespace {

// What the fake store does when it is opened; shared with the test.
struct LoadScript {
  // The code handed back from Load. It is atomic because an attach can run on another thread while
  // the test holds the script.
  std::atomic<HRESULT> result{S_OK};
  std::atomic<int> loads{0};
  // Not atomic, unlike its neighbours, so a test may read it only once the attach that wrote it
  // has returned.
  std::string lastPath;
  std::atomic<bool> block{false};
  // Load sets this event before it waits on release, so a test that has seen it knows the first
  // attach is in the middle of its initialisation.
  CEvent entered{true};
  CEvent release{true};
};

// A store that is opened on a file, as the real one is.
class FakeStore : public COPCConfigStore, public IOPCPersistFile {
 public:
  explicit FakeStore(LoadScript& script) : script_(script) {}
  // Path and count are recorded before entered is set, so a test woken by that event finds both in
  // place. The result is read last, after any wait, so it can still be changed while Load is held.
  HRESULT Load(const std::string& path, DWORD mode) override {
    EXPECT_EQ(mode, STGM_READ);
    script_.lastPath = path;
    ++script_.loads;
    script_.entered.Set();
    // The wait has no time limit: a test that sets block must also set release, or the attach
    // never returns.
    if (script_.block) script_.release.Wait();
    return script_.result.load();
  }

 protected:
  // Answering for IOPCPersistFile is what marks this store as having a file to open; the plain
  // base store counts as loaded without one. The cast matters because the result is a void pointer
  // and the interface is the second base, which can lie at another address than the object itself.
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCPersistFile) return static_cast<IOPCPersistFile*>(this);
    return COPCConfigStore::GetInterface(iid);
  }

 private:
  LoadScript& script_;
};

// Fails before the base Start runs, so an attach gets as far as starting its manager and no
// further.
class FailingManager : public COPCComponentManager {
 public:
  using COPCComponentManager::COPCComponentManager;
  HRESULT Start() override { return E_ACCESSDENIED; }
};

// A manager that attaches one component of the other kind while it runs, as the alarms-and-events
// component does with its own data-access server.
class NestingManager : public COPCComponentManager {
 public:
  using COPCComponentManager::COPCComponentManager;
  // The nested attach comes first and its failure ends the start. The local reference is dropped
  // on return; the attach itself stays counted until Stop detaches it.
  HRESULT Start() override {
    ComPtr<COPCComponentManager> other;
    HRESULT hr = Application()->AttachComponent(ComponentKind::DataAccess, other);
    if (FAILED(hr)) return hr;
    return COPCComponentManager::Start();
  }
  // Gives back the one attach made in Start, so the two must stay paired or the data-access count
  // would never reach zero.
  HRESULT Stop() override {
    Application()->DetachComponent(ComponentKind::DataAccess, nullptr);
    return COPCComponentManager::Stop();
  }
};

class TestApplication : public CKoyoApplication {
 public:
  // Each store keeps a reference to this script, so the application has to outlive the stores it
  // creates, including one a test still holds.
  LoadScript script;
  // The tests set these two flags before Construct. If both were set, the failing manager would
  // win, as it is checked first.
  bool failAlarmsManager = false;
  bool nestingAlarmsManager = false;

 protected:
  HRESULT CreateConfigStore(ComPtr<COPCConfigStore>& store) override {
    store = MakeCom<FakeStore>(script);
    return S_OK;
  }
  // Only the alarms-and-events manager is ever replaced. Data access gets the real one in every
  // test, so its started state can be checked beside a failing or nesting neighbour.
  HRESULT CreateComponentManager(ComponentKind kind, ComPtr<COPCComponentManager>& manager) override {
    if (kind == ComponentKind::AlarmsAndEvents && failAlarmsManager) {
      manager = MakeCom<FailingManager>(kind);
      return S_OK;
    }
    if (kind == ComponentKind::AlarmsAndEvents && nestingAlarmsManager) {
      manager = MakeCom<NestingManager>(kind);
      return S_OK;
    }
    return CKoyoApplication::CreateComponentManager(kind, manager);
  }
};

// SetUp creates the application but leaves Construct to the test, which may first write registry
// values or choose a special manager.
class ApplicationTest : public RegistryFixture {
 protected:
  void SetUp() override {
    // The base SetUp points the registry at a fresh database and has to run before the application
    // exists, so that no values of another test are seen.
    RegistryFixture::SetUp();
    app_ = MakeCom<TestApplication>();
  }
  void Construct() { ASSERT_EQ(app_->Construct(), S_OK); }
  // Drops the manager reference at once. What keeps the component attached is the application's
  // count, so each success needs a later Detach.
  HRESULT Attach(ComponentKind kind) {
    ComPtr<COPCComponentManager> manager;
    return app_->AttachComponent(kind, manager);
  }
  // The result tells how much is left: S_FALSE while any attach of either kind remains, S_OK for
  // the last one, E_FAIL if there was nothing to detach.
  HRESULT Detach(ComponentKind kind) { return app_->DetachComponent(kind, nullptr); }
  // Works for a kind that is not attached too, which lets the tests ask a stopped manager whether
  // it is started.
  ComPtr<COPCComponentManager> Manager(ComponentKind kind) {
    ComPtr<COPCComponentManager> manager;
    EXPECT_EQ(app_->GetComponentManager(kind, manager), S_OK);
    return manager;
  }
  // Asks for all three pools and expects all or none. With two of three present, all would be
  // false and any true, and the check fails.
  bool HasPools() {
    ComPtr<COPCScheduler> pool;
    bool all = true;
    bool any = false;
    for (WorkerPool kind : {WorkerPool::Shared, WorkerPool::DataAccess, WorkerPool::AlarmsAndEvents}) {
      bool has = SUCCEEDED(app_->GetWorkerPool(kind, pool));
      all = all && has;
      any = any || has;
    }
    EXPECT_EQ(all, any) << "the three pools live and die together";
    return all;
  }

  ComPtr<TestApplication> app_;
};

TEST_F(ApplicationTest, FirstAttachLoadsTheConfigurationAndLastDetachUninitialises) {
  WriteDword("DAComponentNumThreads", 3);
  WriteDword("CreateCounters", 1);
  Construct();
  EXPECT_EQ(app_->ServerState(), kServerStateNoConfiguration);
  EXPECT_FALSE(HasPools());

  // Taken before the attach, so the start time must be set by the attach and not left at an
  // earlier value.
  const FILETIME before = FileTimeNow();
  ComPtr<COPCComponentManager> daManager;
  ASSERT_EQ(app_->AttachComponent(ComponentKind::DataAccess, daManager), S_OK);
  EXPECT_EQ(daManager, Manager(ComponentKind::DataAccess));
  EXPECT_EQ(app_->ServerState(), kServerStateRunning);
  EXPECT_GE(app_->StartTime(), before);
  EXPECT_EQ(app_->script.loads.load(), 1);
  std::string expectedPath;
  app_->GetConfigurationFileName(expectedPath);
  EXPECT_EQ(app_->script.lastPath, expectedPath);

  ASSERT_TRUE(HasPools());
  ComPtr<COPCScheduler> daPool;
  app_->GetWorkerPool(WorkerPool::DataAccess, daPool);
  // Three is the value written above; the default of two would show that the registry was not read
  // before the pools were made.
  EXPECT_EQ(daPool->ThreadCount(), 3u);

  ComPtr<COPCConfigStore> store;
  ASSERT_EQ(app_->GetConfigStore(store), S_OK);
  EXPECT_TRUE(store->CreateCounters());
  ComPtr<COPCApplication> storeApplication;
  EXPECT_EQ(store->GetApplication(storeApplication), S_OK);
  ComPtr<COPCScanner> scanner;
  ASSERT_EQ(app_->GetScanner(scanner), S_OK);
  EXPECT_TRUE(scanner->IsInitialized());
  ComPtr<COPCConfigStore> handed;
  EXPECT_EQ(scanner->GetConfiguration(handed), S_OK);
  EXPECT_EQ(handed, store);
  // Both managers have the store after the first attach, although only data access is started.
  // Handing out the configuration belongs to the initialisation, not to the start of a manager.
  for (ComponentKind kind : kComponentKinds) {
    EXPECT_EQ(Manager(kind)->GetConfiguration(handed), S_OK);
    EXPECT_EQ(handed, store);
  }
  EXPECT_TRUE(Manager(ComponentKind::DataAccess)->IsStarted());
  EXPECT_FALSE(Manager(ComponentKind::AlarmsAndEvents)->IsStarted());

  ASSERT_EQ(Attach(ComponentKind::AlarmsAndEvents), S_OK);
  // The counts are now two for data access and one for alarms and events.
  ASSERT_EQ(Attach(ComponentKind::DataAccess), S_OK);
  EXPECT_TRUE(Manager(ComponentKind::AlarmsAndEvents)->IsStarted());
  EXPECT_EQ(app_->script.loads.load(), 1) << "only the first attach of all loads";

  EXPECT_EQ(Detach(ComponentKind::DataAccess), S_FALSE);
  EXPECT_TRUE(Manager(ComponentKind::DataAccess)->IsStarted());
  // The data-access count falls to zero here and its manager stops, yet the result is still
  // S_FALSE because alarms and events holds the application up.
  EXPECT_EQ(Detach(ComponentKind::DataAccess), S_FALSE);
  EXPECT_FALSE(Manager(ComponentKind::DataAccess)->IsStarted());
  EXPECT_EQ(app_->ServerState(), kServerStateRunning);
  EXPECT_EQ(Detach(ComponentKind::AlarmsAndEvents), S_OK);
  EXPECT_FALSE(Manager(ComponentKind::AlarmsAndEvents)->IsStarted());
  // After the last detach the state is failed, not the no-configuration state seen before the
  // first attach.
  EXPECT_EQ(app_->ServerState(), kServerStateFailed);
  EXPECT_FALSE(HasPools());
  // The test's own references keep the scanner and the store alive, so this shows that they were
  // cut off from the application rather than merely destroyed.
  EXPECT_FALSE(scanner->IsInitialized());
  EXPECT_EQ(scanner->GetConfiguration(handed), E_FAIL);
  EXPECT_EQ(store->GetApplication(storeApplication), E_FAIL);
  EXPECT_EQ(app_->GetConfigStore(store), E_FAIL);
  EXPECT_EQ(Detach(ComponentKind::AlarmsAndEvents), E_FAIL) << "more detaches than attaches";
}

TEST_F(ApplicationTest, FailedLoadFailsTheAttachAndTheNextAttachTriesAgain) {
  Construct();
  const HRESULT missing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  app_->script.result = missing;
  EXPECT_EQ(Attach(ComponentKind::DataAccess), missing);
  EXPECT_EQ(app_->ServerState(), kServerStateFailed);
  EXPECT_FALSE(HasPools());
  // A failed attach leaves no count behind, so the caller owes no detach for it.
  EXPECT_EQ(app_->TotalAttachCount(), 0u);
  EXPECT_FALSE(Manager(ComponentKind::DataAccess)->IsStarted());
  ComPtr<COPCConfigStore> store;
  EXPECT_EQ(app_->GetConfigStore(store), E_FAIL);

  app_->script.result = S_OK;
  EXPECT_EQ(Attach(ComponentKind::DataAccess), S_OK);
  // One load for the failed attach and one for this: the failure is not remembered.
  EXPECT_EQ(app_->script.loads.load(), 2);
  EXPECT_EQ(app_->ServerState(), kServerStateRunning);
  EXPECT_TRUE(HasPools());
  EXPECT_EQ(Detach(ComponentKind::DataAccess), S_OK);
}

TEST_F(ApplicationTest, AStoreWithoutAFileCountsAsLoaded) {
  ComPtr<FileLessApplication> plain = FileLessApplication::Create();
  ComPtr<COPCComponentManager> manager;
  ASSERT_EQ(plain->AttachComponent(ComponentKind::DataAccess, manager), S_OK);
  EXPECT_EQ(plain->ServerState(), kServerStateRunning);
  EXPECT_EQ(plain->DetachComponent(ComponentKind::DataAccess, manager.Get()), S_OK);
}

TEST_F(ApplicationTest, AnOutOfMemoryAnywhereMakesTheStateReadFailed) {
  Construct();
  ASSERT_EQ(Attach(ComponentKind::DataAccess), S_OK);
  // The count is kept for the whole process, not per application, and overrides the state only
  // while it is set. Resetting it brings the running state back without a new attach.
  CountIfOutOfMemory(E_OUTOFMEMORY);
  EXPECT_EQ(app_->ServerState(), kServerStateFailed);
  ResetOutOfMemoryCount();
  EXPECT_EQ(app_->ServerState(), kServerStateRunning);
  EXPECT_EQ(Detach(ComponentKind::DataAccess), S_OK);
}

TEST_F(ApplicationTest, ASecondAttachWaitsWhileTheFirstInitialises) {
  Construct();
  app_->script.block = true;
  auto first = std::async(std::launch::async, [&] { return Attach(ComponentKind::DataAccess); });
  // Waits until the first attach is inside Load; otherwise the second could get there first and
  // become the one that initialises.
  ASSERT_TRUE(app_->script.entered.Wait(20000));
  auto second = std::async(std::launch::async, [&] {
    HRESULT hr = Attach(ComponentKind::DataAccess);
    // The state is read on the same thread straight after the attach, so it shows what a caller
    // sees the moment the second attach returns.
    return std::make_pair(hr, app_->ServerState());
  });
  // A timeout is the wanted outcome: the second attach must not return while Load is held.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  app_->script.release.Set();
  EXPECT_EQ(first.get(), S_OK);
  auto [hr, stateSeen] = second.get();
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(stateSeen, kServerStateRunning);
  EXPECT_EQ(app_->script.loads.load(), 1);
  EXPECT_EQ(app_->AttachCount(ComponentKind::DataAccess), 2u);
  EXPECT_EQ(Detach(ComponentKind::DataAccess), S_FALSE);
  EXPECT_EQ(Detach(ComponentKind::DataAccess), S_OK);
}

TEST_F(ApplicationTest, AManagerThatCannotStartFailsItsAttachOnly) {
  app_->failAlarmsManager = true;
  Construct();
  // Alone, the failure takes the application down again.
  EXPECT_EQ(Attach(ComponentKind::AlarmsAndEvents), E_ACCESSDENIED);
  // The failed alarms start leaves the state failed even though the load itself succeeded.
  EXPECT_EQ(app_->ServerState(), kServerStateFailed);
  EXPECT_FALSE(HasPools());

  // With data access attached, the application stays up for it.
  ASSERT_EQ(Attach(ComponentKind::DataAccess), S_OK);
  EXPECT_EQ(Attach(ComponentKind::AlarmsAndEvents), E_ACCESSDENIED);
  // The state reads failed although data access is still served, so it is no measure of whether
  // the pools and the other manager are up.
  EXPECT_EQ(app_->ServerState(), kServerStateFailed);
  EXPECT_TRUE(HasPools());
  EXPECT_TRUE(Manager(ComponentKind::DataAccess)->IsStarted());
  // S_OK means this was the last attach, which proves that the failed one was not counted.
  EXPECT_EQ(Detach(ComponentKind::DataAccess), S_OK);
  EXPECT_FALSE(HasPools());
}

TEST_F(ApplicationTest, AManagerThatAttachesTheOtherKindAsItStartsFindsTheApplicationInitialised) {
  app_->nestingAlarmsManager = true;
  Construct();
  ASSERT_EQ(Attach(ComponentKind::AlarmsAndEvents), S_OK);
  EXPECT_EQ(app_->script.loads.load(), 1);  // loaded once, not again for the nested attach
  // This attach was made by the manager's own Start; the test never attached data access.
  EXPECT_EQ(app_->AttachCount(ComponentKind::DataAccess), 1u);
  EXPECT_EQ(app_->ServerState(), kServerStateRunning);
  EXPECT_TRUE(Manager(ComponentKind::DataAccess)->IsStarted());

  // Its stop lets go of the other kind without taking the application down under it.
  EXPECT_EQ(Detach(ComponentKind::AlarmsAndEvents), S_OK);
  // The total was two, one per kind. Stop gives back the nested one and the detach itself the
  // other, so one call from the test brings it to zero.
  EXPECT_EQ(app_->TotalAttachCount(), 0u);
  EXPECT_FALSE(Manager(ComponentKind::DataAccess)->IsStarted());
  EXPECT_EQ(app_->ServerState(), kServerStateFailed);
  EXPECT_FALSE(HasPools());
}

TEST_F(ApplicationTest, AnUnknownKindFailsWithoutInitialising) {
  Construct();
  // The kind is rejected before the store is opened, which the load count of zero shows.
  EXPECT_EQ(Attach(static_cast<ComponentKind>(7)), E_FAIL);
  EXPECT_EQ(app_->script.loads.load(), 0);
  EXPECT_FALSE(HasPools());
  EXPECT_EQ(Detach(static_cast<ComponentKind>(7)), E_FAIL);
}

TEST_F(ApplicationTest, TheProcessApplicationIsCreatedOnceAndFoundOnlyWhileInUse) {
  ComPtr<COPCApplication> found;
  EXPECT_EQ(FindApplication(found), E_FAIL);
  COPCApplication* first = nullptr;
  ASSERT_EQ(GetApplication(&first), S_OK);
  // The raw-pointer form hands over a reference, so it is adopted; taking another one here would
  // leak the object.
  ComPtr<COPCApplication> application = ComPtr<COPCApplication>::Adopt(first);
  ComPtr<COPCApplication> again;
  ASSERT_EQ(GetApplication(again), S_OK);
  EXPECT_EQ(again, application);
  EXPECT_EQ(application->CompanyName(), "Dalmoret");
  // Nothing uses it: it is not running (no configuration yet, or failed since its last detach when
  // an earlier test of this process used it).
  EXPECT_NE(application->ServerState(), DWORD{kServerStateRunning});

  // No configuration file beside the test program: the attach fails and nothing is in use.
  ComPtr<COPCComponentManager> manager;
  // The registry is empty for this test, so the default file name applies.
  EXPECT_TRUE(FAILED(application->AttachComponent(ComponentKind::DataAccess, manager)));
  EXPECT_EQ(application->ServerState(), kServerStateFailed);
  EXPECT_EQ(FindApplication(found), E_FAIL);

  // The next attach tries again, here with the demo plant configured.
  WriteConfigurationString("FileName", TESSALY_SOURCE_DIR "/examples/plant.txt");
  ASSERT_EQ(application->AttachComponent(ComponentKind::DataAccess, manager), S_OK);
  EXPECT_EQ(application->ServerState(), kServerStateRunning);
  ASSERT_EQ(FindApplication(found), S_OK);
  EXPECT_EQ(found, application);
  EXPECT_EQ(application->DetachComponent(ComponentKind::DataAccess, manager.Get()), S_OK);
  // The test still holds a reference to the object, so being found depends on an attach and not on
  // the object being alive.
  EXPECT_EQ(FindApplication(found), E_FAIL);
  // The cast picks the raw-pointer overload; a bare nullptr would not say which one is meant.
  EXPECT_EQ(GetApplication(static_cast<COPCApplication**>(nullptr)), E_POINTER);
}

}  // namespace
