// The application's LoadConfiguration on a real configuration file named in the registry.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "ConfigText.h"
#include "platform/com/TaskAllocator.h"
#include "platform/registry/Registry.h"
#include "server/app/CKoyoApplication.h"
#include "server/config/CKoyoConfigStore.h"
#include "server/config/COPCAddressSpaceLoader.h"
#include "server/da/COPCDAComponent.h"

namespace {

class ApplicationLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = ::testing::TempDir() + "tessaly-config-app-" + std::to_string(getpid()) + ".db";
    unlink(registry_.c_str());
    setenv("TESSALY_REGISTRY", registry_.c_str(), 1);
    ResetOutOfMemoryCount();
  }
  void TearDown() override { unlink(registry_.c_str()); }

  static void SetConfigurationFile(const std::string& path) {
    CRegKey key;
    ASSERT_EQ(
        key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE\\Configuration"),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(key.Get(), "FileName", path, REG_SZ), ERROR_SUCCESS);
  }

  std::string registry_;
};

TEST_F(ApplicationLoadTest, TheFirstDataAccessAttachLoadsThePlantAndRuns) {
  SetConfigurationFile(configtext::PlantPath());
  ComPtr<CKoyoApplication> application;
  ASSERT_EQ(CKoyoApplication::CreateInstance(application), S_OK);
  EXPECT_EQ(application->ServerState(), DWORD{kServerStateNoConfiguration});
  ComPtr<COPCComponentManager> manager;
  ASSERT_EQ(application->AttachComponent(ComponentKind::DataAccess, manager), S_OK);
  EXPECT_EQ(application->ServerState(), DWORD{kServerStateRunning});

  // The store the application holds and hands to the data-access side is this server's, opened on
  // the configured file; the tree builds from it.
  ComPtr<COPCConfigStore> store;
  ASSERT_EQ(manager->GetConfiguration(store), S_OK);
  ComPtr<CKoyoConfigStore> koyoStore;
  ASSERT_EQ(QueryInterfaceAs(store.Get(), IID_CKoyoConfigStore, koyoStore), S_OK);
  EXPECT_TRUE(koyoStore->IsOpen());
  EXPECT_EQ(koyoStore->Path(), configtext::PlantPath());
  ComPtr<COPCAddressSpace> space;
  ASSERT_EQ(koyoStore->CreateAddressSpace(space), S_OK);
  EXPECT_EQ(LoadAddressSpace(store.Get(), space.Get()), S_OK);

  EXPECT_EQ(application->DetachComponent(ComponentKind::DataAccess, manager.Get()), S_OK);
}

TEST_F(ApplicationLoadTest, ABrokenConfigurationFailsTheAttachAndTheServerState) {
  configtext::TempFile file(configtext::ConfigBuilder().Omit(ConfigTable::SimulationSignals).Text());
  SetConfigurationFile(file.Path());
  ComPtr<CKoyoApplication> application;
  ASSERT_EQ(CKoyoApplication::CreateInstance(application), S_OK);
  ComPtr<COPCComponentManager> manager;
  EXPECT_EQ(application->AttachComponent(ComponentKind::DataAccess, manager), E_FAIL);
  EXPECT_EQ(application->ServerState(), DWORD{kServerStateFailed});
  ComPtr<COPCConfigStore> store;
  EXPECT_EQ(application->GetConfigStore(store), E_FAIL);
}

// The store opens, but its tree does not build: the load fails, and neither the scanner nor the
// data-access side keeps the store of the failed load.
TEST_F(ApplicationLoadTest, ATreeThatDoesNotBuildLeavesNoOneHoldingTheStore) {
  // The data-access component builds the tree; the other tests run with the plain manager.
  RegisterDAComponent();
  struct PlainManagerAgain {
    ~PlainManagerAgain() { RegisterComponentManagerFactory(ComponentKind::DataAccess, nullptr); }
  } plainManagerAgain;
  configtext::TempFile file(configtext::ConfigBuilder()
                                .Rows(ConfigTable::Ports, {configtext::PortRow(1, "P")})
                                .Rows(ConfigTable::Devices, {configtext::DeviceRow(1, 9, "D")})
                                .Text());
  SetConfigurationFile(file.Path());
  ComPtr<CKoyoApplication> application;
  ASSERT_EQ(CKoyoApplication::CreateInstance(application), S_OK);
  ComPtr<COPCComponentManager> manager;
  EXPECT_EQ(application->AttachComponent(ComponentKind::DataAccess, manager), E_INVALIDARG);
  EXPECT_EQ(application->ServerState(), DWORD{kServerStateFailed});
  ComPtr<COPCConfigStore> store;
  EXPECT_EQ(application->GetConfigStore(store), E_FAIL);
  ComPtr<COPCScanner> scanner;
  ASSERT_EQ(application->GetScanner(scanner), S_OK);
  EXPECT_EQ(scanner->GetConfiguration(store), E_FAIL);
  EXPECT_FALSE(store);
}

}  // namespace
