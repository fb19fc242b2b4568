// An event server and a data-access server on a small alarm plant of static items, created as
// clients create them, with a private registry for the test program; an event subscription stand-in
// that collects what the component dispatches.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../config_load/ConfigText.h"
#include "interfaces/OpcAe.h"
#include "interfaces/OpcDa.h"
#include "platform/registry/Registry.h"
#include "server/ae/AEComponent.h"
#include "server/ae/AeIdentifiers.h"
#include "server/ae/COPCEventServer.h"
#include "server/app/ProcessApplication.h"
#include "server/da/COPCDAComponent.h"
#include "server/da/COPCServer.h"
#include "server/engine/ObjectCounters.h"
#include "tests/da/ServerTestSupport.h"

namespace aetest {

using servertest::As;
using servertest::kServerKey;
using servertest::WriteConfigurationFile;
using servertest::WriteDword;

// The alarm plant: one device "Line.Unit" with static items.
inline constexpr const char* kLevel = "Line.Unit.Level";        // limit alarm, browsable
inline constexpr const char* kHidden = "Line.Unit.Hidden";      // limit alarm, not browsable
inline constexpr const char* kFault = "Line.Unit.Fault";        // digital alarm, browsable
inline constexpr const char* kSetpoint = "Line.Unit.Setpoint";  // no alarm

// LO_LO 10 (700, ack), LO 20 (500), HI 80 (500), HI_HI 90 (700, ack); sampled every 100 ms.
inline std::string AlarmPlantText() {
  using namespace configtext;
  auto item = [](int id, const std::string& name, const std::string& value) {
    return ItemRow(id, 1, name).Static(value).Format(10).Set(34, name + " text");
  };
  return ConfigBuilder()
      .Rows(ConfigTable::Ports, {PortRow(1, "Line")})
      .Rows(ConfigTable::Devices, {DeviceRow(1, 1, "Unit")})
      .Rows(
          ConfigTable::LimitAlarmDefinitions,
          {"1,0,Level,0,0.1,True,Level normal,0,True,10,Level very low,700,True,True,20,Level low,500,False,"
           "True,80,Level high,500,False,True,90,Level very high,700,True"})
      .Rows(ConfigTable::DigitalAlarmDefinitions,
            {"1,0,Fault,0,0.1,True,Fault cleared,True,True,Pump fault,800,True"})
      .Rows(ConfigTable::DataItemsRoot, {item(1, "Level", "50").Set(33, "True").Set(36, 1),
                                         item(2, "Hidden", "50").Set(33, "False").Set(36, 1),
                                         ItemRow(3, 1, "Fault")
                                             .Static("False")
                                             .Format(1)
                                             .Area(2)
                                             .Set(33, "True")
                                             .Set(34, "Fault text")
                                             .Set(35, 1),
                                         item(4, "Setpoint", "10")})
      .Text();
}

// The registry, the configuration file and both component kinds are process-wide, as in the server.
class AeEnvironment : public ::testing::Environment {
 public:
  static const std::string& AlarmPlantPath() { return plantPath_; }

  void SetUp() override {
    registry_ = servertest::UseFreshRegistry("tessaly-ae");
    RegisterDAComponent();
    RegisterAEComponent();
    plant_ = std::make_unique<configtext::TempFile>(AlarmPlantText());
    plantPath_ = plant_->Path();
    WriteConfigurationFile(plantPath_);
    WriteDword("DormantTime", 0);
    WriteDword("ScannerStopDelay", 0);
  }
  void TearDown() override {
    plant_.reset();
    unlink(registry_.c_str());
  }

 private:
  std::string registry_;
  std::unique_ptr<configtext::TempFile> plant_;
  static inline std::string plantPath_;
};

// Takes every event the component dispatches, in place of a client's event subscription.
class EventRecorder : public CUnknown, public IEventSubscriptionInternal {
 public:
  HRESULT SetApplication(COPCApplication*) override { return S_OK; }
  HRESULT SetServer(IEventServerInternal*) override { return S_OK; }
  HRESULT SetBufferTime(DWORD) override { return S_OK; }
  HRESULT SetMaxSize(DWORD) override { return S_OK; }
  HRESULT SetClientHandle(OPCHANDLE) override { return S_OK; }
  HRESULT SetActive(BOOL) override { return S_OK; }
  HRESULT GetActive(BOOL* active) override { return *active = TRUE, S_OK; }
  HRESULT GetBufferTime(DWORD* ms) override { return *ms = 0, S_OK; }
  HRESULT GetMaxSize(DWORD* size) override { return *size = 0, S_OK; }
  HRESULT GetClientHandle(OPCHANDLE* handle) override { return *handle = 0, S_OK; }
  HRESULT PostEvent(const CAeEvent& event) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event.fields);
    return S_OK;
  }

  std::vector<ONEVENTSTRUCT> Events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  // Waits (about 10 s at most) for an event that matches; the first one that does.
  std::optional<ONEVENTSTRUCT> WaitFor(const std::function<bool(const ONEVENTSTRUCT&)>& match) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      for (const ONEVENTSTRUCT& event : Events()) {
        if (match(event)) return event;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<ONEVENTSTRUCT> events_;
};

class AeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(GetApplication(application_), S_OK); }

  void TearDown() override {
    StopRecording();
    group_ = nullptr;
    daServer_ = nullptr;
    eventServer_ = nullptr;
    component_ = nullptr;
    EXPECT_EQ(application_->TotalAttachCount(), 0u);
    application_ = nullptr;
  }

  // The event server as a client creates it, and a recorder in the component's subscription set.
  void AttachEventServer() {
    void* raw = nullptr;
    ASSERT_EQ(COPCEventServer::CreateInstance(nullptr, IID_IOPCEventServer, &raw), S_OK);
    eventServer_ = ComPtr<IOPCEventServer>::Adopt(static_cast<IOPCEventServer*>(raw));
    component_ = dynamic_cast<COPCEventServer*>(eventServer_.Get())->Component();
    ASSERT_TRUE(component_);
    Record();
  }
  void Record() {
    if (!component_) {
      ComPtr<COPCComponentManager> manager;
      ASSERT_EQ(application_->GetComponentManager(ComponentKind::AlarmsAndEvents, manager), S_OK);
      component_ = dynamic_cast<AEComponent*>(manager.Get());
      ASSERT_TRUE(component_);
    }
    recorder_ = MakeCom<EventRecorder>();
    ASSERT_EQ(component_->AddSubscription(recorder_.Get()), S_OK);
  }

  // The component does not count its subscriptions: a recorder leaves the set before it goes.
  void StopRecording() {
    if (recorder_ && component_) component_->RemoveSubscription(recorder_.Get());
    recorder_ = nullptr;
  }

  // A data-access client with one active group of every item of the plant (client handle i + 1).
  void AttachDataAccessClient() {
    void* raw = nullptr;
    ASSERT_EQ(COPCServer::CreateInstance(nullptr, IID_IOPCServer, &raw), S_OK);
    daServer_ = ComPtr<IOPCServer>::Adopt(static_cast<IOPCServer*>(raw));
    IUnknown* group = nullptr;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    ASSERT_EQ(daServer_->AddGroup("writer", TRUE, 1000, 1, nullptr, nullptr, 0, &handle, &revised,
                                  IID_IOPCItemMgt, &group),
              S_OK);
    group_ = ComPtr<IUnknown>::Adopt(group);
    std::vector<OPCITEMDEF> items;
    for (const char* id : {kLevel, kHidden, kFault, kSetpoint}) {
      OPCITEMDEF item;
      item.szItemID = id;
      item.bActive = TRUE;
      item.hClient = static_cast<OPCHANDLE>(items.size() + 1);
      items.push_back(item);
    }
    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(As<IOPCItemMgt>(group_.Get(), IID_IOPCItemMgt)->AddItems(items, &results, &errors), S_OK);
    for (std::size_t i = 0; i < items.size(); ++i) handles_[items[i].szItemID] = results[i].hServer;
  }

  // Writes one value synchronously; the item's result.
  HRESULT Write(const std::string& itemId, const VARIANT& value) {
    std::vector<HRESULT> errors;
    As<IOPCSyncIO>(group_.Get(), IID_IOPCSyncIO)->Write({handles_.at(itemId)}, {value}, &errors);
    return errors.empty() ? E_FAIL : errors[0];
  }

  ComPtr<COPCApplication> application_;
  ComPtr<IOPCEventServer> eventServer_;
  ComPtr<AEComponent> component_;
  ComPtr<EventRecorder> recorder_;
  ComPtr<IOPCServer> daServer_;
  ComPtr<IUnknown> group_;
  std::map<std::string, OPCHANDLE> handles_;
};

// Matchers of recorded events.
inline std::function<bool(const ONEVENTSTRUCT&)> ConditionEvent(const std::string& source,
                                                                const std::string& subCondition,
                                                                bool active) {
  return [=](const ONEVENTSTRUCT& event) {
    return event.dwEventType == OPC_CONDITION_EVENT && event.szSource == source &&
           event.szSubconditionName == subCondition &&
           ((event.wNewState & OPC_CONDITION_ACTIVE) != 0) == active;
  };
}

}  // namespace aetest
