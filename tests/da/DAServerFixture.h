// A DA server object on the demo plant, created as a client creates it, with a private registry
// for the test program; the object counters are checked back at their start when a test ends.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/registry/Registry.h"
#include "server/app/ProcessApplication.h"
#include "server/da/COPCDAComponent.h"
#include "server/da/COPCServer.h"
#include "server/engine/ObjectCounters.h"
#include "server/mgmt/CounterTable.h"
#include "tests/da/ServerTestSupport.h"

namespace datest {

using servertest::As;
using servertest::kServerKey;
using servertest::WriteConfigurationFile;
using servertest::WriteDword;

// Items of the demo plant: a static value (VT_I2, 2), two simulated values, a device word.
inline constexpr const char* kStaticItem = "Line1.TankFarm.TankCount";
inline constexpr const char* kRampItem = "Line2.Boiler.Simulation.Ramp";
inline constexpr const char* kReadCounterItem = "Line2.Boiler.Simulation.ReadCounter";
inline constexpr const char* kDeviceItem = "Line1.PumpStation.StationStatus";
inline constexpr const char* kGetStatusCounterItem = "__Counters.OPC_DA_calls.OPCServer_IOPCServer_GetStatus";

// The counts that every test must give back.
inline constexpr const char* kCountedClasses[] = {"COPCServer", "COPCGroup", "COPCSubscriptionGroup", "COPCItem",
                                                  "COPCTag"};

// The registry and the data-access component are process-wide, as in the server.
class DAEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    path_ = servertest::UseFreshRegistry("tessaly-da");
    RegisterDAComponent();
  }
  void TearDown() override { unlink(path_.c_str()); }

 private:
  std::string path_;
};

class DAServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteConfigurationFile(std::string(TESSALY_SOURCE_DIR) + "/examples/plant.txt");
    // Released tags go at once, so the tag count comes back when the items go.
    WriteDword("DormantTime", 0);
    WriteDword("CreateCounters", 1);
    WriteDword("ScannerStopDelay", 0);
    for (const char* name : kCountedClasses) start_.push_back(ObjectCounter(name).Current());
    server_ = NewServer();
    ASSERT_TRUE(server_);
    ASSERT_EQ(GetApplication(application_), S_OK);
  }

  void TearDown() override {
    server_ = nullptr;
    application_ = nullptr;
    for (std::size_t i = 0; i < std::size(kCountedClasses); ++i) {
      EXPECT_EQ(ObjectCounter(kCountedClasses[i]).Current(), start_[i]) << kCountedClasses[i];
    }
  }

  static ComPtr<IOPCServer> NewServer() {
    void* raw = nullptr;
    EXPECT_EQ(COPCServer::CreateInstance(nullptr, IID_IOPCServer, &raw), S_OK);
    return ComPtr<IOPCServer>::Adopt(static_cast<IOPCServer*>(raw));
  }

  // An active group at 1000 ms; fails the test when AddGroup does not succeed.
  ComPtr<IUnknown> AddGroup(const std::string& name, OPCHANDLE* serverHandle = nullptr, BOOL active = TRUE,
                            DWORD rate = 1000) {
    IUnknown* group = nullptr;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    EXPECT_EQ(server_->AddGroup(name, active, rate, 7, nullptr, nullptr, 0, &handle, &revised,
                                IID_IOPCItemMgt, &group),
              S_OK);
    if (serverHandle != nullptr) *serverHandle = handle;
    return ComPtr<IUnknown>::Adopt(group);
  }

  static std::string GroupName(IUnknown* group) {
    std::string name;
    As<IOPCGroupStateMgt>(group, IID_IOPCGroupStateMgt)
        ->GetState(nullptr, nullptr, &name, nullptr, nullptr, nullptr, nullptr, nullptr);
    return name;
  }

  static OPCITEMDEF Item(const std::string& itemId, VARTYPE requested = VT_EMPTY, OPCHANDLE client = 1,
                         BOOL active = TRUE) {
    OPCITEMDEF definition;
    definition.szItemID = itemId;
    definition.vtRequestedDataType = requested;
    definition.hClient = client;
    definition.bActive = active;
    return definition;
  }

  // Adds items that must all be accepted; their server handles.
  static std::vector<OPCHANDLE> AddItems(IUnknown* group, const std::vector<OPCITEMDEF>& items) {
    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
    EXPECT_EQ(As<IOPCItemMgt>(group, IID_IOPCItemMgt)->AddItems(items, &results, &errors), S_OK);
    std::vector<OPCHANDLE> handles;
    for (const OPCITEMRESULT& result : results) handles.push_back(result.hServer);
    return handles;
  }

  DWORD Counter(DWORD id) {
    DWORD value = 0;
    EXPECT_EQ(application_->ReadCounter(id, &value), S_OK);
    return value;
  }

  // The scanner's tag of an item and its registrations; 0 when there is no tag.
  DWORD TagClients(const std::string& itemId) {
    ComPtr<COPCScanner> scanner;
    application_->GetScanner(scanner);
    ComPtr<COPCTag> tag;
    if (!scanner || scanner->FindTag(itemId, tag) != S_OK) return 0;
    return tag->GetTotalClientCount();
  }
  DWORD TagRate(const std::string& itemId) {
    ComPtr<COPCScanner> scanner;
    application_->GetScanner(scanner);
    ComPtr<COPCTag> tag;
    if (!scanner || scanner->FindTag(itemId, tag) != S_OK) return 0;
    return tag->GetUpdateRate();
  }

  // Reads from cache until the item's quality is good or about 10 s have passed.
  static OPCITEMSTATE ReadGoodFromCache(IUnknown* group, OPCHANDLE item, HRESULT* error = nullptr) {
    auto sync = As<IOPCSyncIO>(group, IID_IOPCSyncIO);
    std::vector<OPCITEMSTATE> states;
    std::vector<HRESULT> errors;
    for (int attempt = 0; attempt < 200; ++attempt) {
      sync->Read(OPC_DS_CACHE, {item}, &states, &errors);
      if (!states.empty() && (states[0].wQuality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (error != nullptr) *error = errors.empty() ? E_FAIL : errors[0];
    return states.empty() ? OPCITEMSTATE() : std::move(states[0]);
  }

  ComPtr<IOPCServer> server_;
  ComPtr<COPCApplication> application_;
  std::vector<long> start_;
};

}  // namespace datest
