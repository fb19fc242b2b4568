// The alarms-and-events component on a real address space: alarm conditions of browsable items
// raised and cleared from item values through the sampling groups, and the events they dispatch.
#include <gtest/gtest.h>

#include <algorithm>

#include "AeServerFixture.h"

namespace aetest {
namespace {

// Runs the alarms-and-events component through the server objects a client would create. A
// data-access client writes item values, the sampling groups pass them to the alarm conditions,
// and a recorder in the subscription set collects the dispatched events. AttachEventServer finds
// the component and installs the recorder, and AttachDataAccessClient must come before a Write,
// which needs its group and handles. Sampling runs on its own schedule, so the alarm tests wait
// for a matching event, while events generated by a direct call are read at once.
TEST_F(AeServerTest, ALimitAlarmIsRaisedAndClearedFromTheItemsValues) {
  AttachEventServer();
  AttachDataAccessClient();
  ASSERT_EQ(Write(kLevel, MakeVariantR8(95)), S_OK);
  // 95 lies beyond both HI at 80 and HI_HI at 90; the event awaited is the one for the outer
  // limit.
  auto raised = recorder_->WaitFor(ConditionEvent(kLevel, "HI_HI", true));
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->dwEventCategory, kCategoryLimit);
  EXPECT_EQ(raised->szConditionName, kConditionLimitExceeded);
  EXPECT_EQ(raised->dwSeverity, 700u);
  EXPECT_EQ(raised->szMessage, "Level text Level very high");
  EXPECT_EQ(raised->wNewState,
            OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);  // HI_HI needs an acknowledgement
  EXPECT_TRUE(raised->bAckRequired);
  // Other change bits may be set in the same event, so only this one is tested.
  EXPECT_NE(raised->wChangeMask & OPC_CHANGE_ACTIVE_STATE, 0);

  ASSERT_EQ(Write(kLevel, MakeVariantR8(50)), S_OK);
  auto cleared = recorder_->WaitFor([&](const ONEVENTSTRUCT& event) {
    // The recorder keeps all its events and searches from the oldest, so the time check stops an
    // inactive event from before the alarm from matching. A cleared condition has no sub-condition
    // name, hence the empty string.
    return ConditionEvent(kLevel, "", false)(event) && event.ftTime > raised->ftTime;
  });
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->szMessage, "Level text Level normal");
  EXPECT_EQ(cleared->wNewState, OPC_CONDITION_ENABLED);  // inactive, still unacknowledged
  // Clearing keeps the time at which the alarm became active.
  EXPECT_EQ(cleared->ftActiveTime, raised->ftActiveTime);

  // The condition the client sees is the one that raised the events.
  OPCCONDITIONSTATE state;
  // One attribute is requested, so exactly one comes back: the current value, 50 after the second
  // write.
  ASSERT_EQ(eventServer_->GetConditionState(kLevel, kConditionLimitExceeded, {kAttributeCV}, &state), S_OK);
  EXPECT_EQ(state.wState, OPC_CONDITION_ENABLED);
  ASSERT_EQ(state.eventAttributes.size(), 1u);
  EXPECT_EQ(state.eventAttributes[0].vt, VT_R8);
  EXPECT_EQ(state.eventAttributes[0].dblVal, 50.0);
  EXPECT_EQ(state.subConditionNames, (std::vector<std::string>{"LO_LO", "LO", "HI", "HI_HI"}));
}

TEST_F(AeServerTest, AnItemWithoutTheAlarmBrowseFlagHasNoConditionAndRaisesNothing) {
  AttachEventServer();
  AttachDataAccessClient();
  // The hidden item uses the same limits as the level, so 95 would raise HI_HI here too if it had
  // a condition.
  ASSERT_EQ(Write(kHidden, MakeVariantR8(95)), S_OK);
  ASSERT_EQ(Write(kLevel, MakeVariantR8(95)), S_OK);
  // Both items are in the same sampling group and the hidden one changed first.
  ASSERT_TRUE(recorder_->WaitFor(ConditionEvent(kLevel, "HI_HI", true)));
  for (const ONEVENTSTRUCT& event : recorder_->Events()) EXPECT_NE(event.szSource, kHidden);
  EXPECT_EQ(component_->SourceNames(), (std::vector<std::string>{kFault, kLevel}));
}

TEST_F(AeServerTest, TheDemoPlantsAlarmItemsAreSourcesTemplateInstancesIncluded) {
  // The configuration path is process-wide. A destructor puts the alarm plant back even when a
  // failed ASSERT leaves the test early; otherwise later tests would start on the demo plant.
  struct BackToTheAlarmPlant {
    ~BackToTheAlarmPlant() { WriteConfigurationFile(AeEnvironment::AlarmPlantPath()); }
  } restore;
  // Switched before anything attaches, because the conditions are built from the configuration at
  // the start.
  WriteConfigurationFile(configtext::PlantPath());
  AttachEventServer();
  std::vector<std::string> sources = component_->SourceNames();
  // Sorted so that the comparison does not depend on the order in which the component lists its
  // sources.
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{
                         "Line1.PumpStation.Fault",
                         "Line1.PumpStation.Running",
                         "Line1.TankFarm.Tanks.Tank1.Alarms.HighSwitch",
                         "Line1.TankFarm.Tanks.Tank1.Level",
                         "Line1.TankFarm.Tanks.Tank2.Alarms.HighSwitch",
                         "Line1.TankFarm.Tanks.Tank2.Level",
                         "Line2.Boiler.Burner.Flame.Sensors.FlameDetected",
                         "Line2.Boiler.Burner.Flame.Sensors.SteamPressure",
                         "Line2.BoosterStation.Fault",
                         "Line2.BoosterStation.Running",
                     }));
  OPCCONDITIONSTATE state;
  ASSERT_EQ(eventServer_->GetConditionState("Line1.TankFarm.Tanks.Tank2.Level", kConditionLimitExceeded, {},
                                            &state),
            S_OK);
  // Each description is the item's text, a space and the limit's message, from the lowest limit to
  // the highest: "Tank level" and "Tank level low" give "Tank level Tank level low".
  EXPECT_EQ(state.subConditionDescriptions,
            (std::vector<std::string>{"Tank level Tank nearly empty", "Tank level Tank level low",
                                      "Tank level Tank level high", "Tank level Tank nearly full"}));
  EXPECT_EQ(
      eventServer_->GetConditionState("Line1.PumpStation.Running", kConditionDigitalException, {}, &state),
      S_OK);
}

TEST_F(AeServerTest, ADigitalAlarmFollowsItsBit) {
  AttachEventServer();
  AttachDataAccessClient();
  ASSERT_EQ(Write(kFault, MakeVariantBool(true)), S_OK);
  // The digital alarm is raised under the default sub-condition name; its return to normal,
  // awaited below, carries an empty one.
  auto raised = recorder_->WaitFor(ConditionEvent(kFault, kSubConditionDefault, true));
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->dwEventCategory, kCategoryDigital);
  EXPECT_EQ(raised->szConditionName, kConditionDigitalException);
  EXPECT_EQ(raised->dwSeverity, 800u);
  EXPECT_EQ(raised->szMessage, "Fault text Pump fault");
  ASSERT_EQ(Write(kFault, MakeVariantBool(false)), S_OK);
  EXPECT_TRUE(recorder_->WaitFor(ConditionEvent(kFault, "", false)));
}

TEST_F(AeServerTest, AlarmStatesDoNotOutliveATimeWithNothingAttached) {
  AttachEventServer();
  AttachDataAccessClient();
  ASSERT_EQ(Write(kLevel, MakeVariantR8(95)), S_OK);
  ASSERT_TRUE(recorder_->WaitFor(ConditionEvent(kLevel, "HI_HI", true)));
  // The recorder leaves while component_ is still held. Releasing the group and both servers then
  // leaves nothing attached, and the reference in component_ is kept so that the stopped component
  // can still be asked.
  StopRecording();
  group_ = nullptr;
  daServer_ = nullptr;
  eventServer_ = nullptr;
  EXPECT_FALSE(component_->IsRunning());
  EXPECT_TRUE(component_->SourceNames().empty());

  // A new start builds the conditions again from the configuration: inactive until sampled.
  component_ = nullptr;
  AttachEventServer();
  OPCCONDITIONSTATE state;
  ASSERT_EQ(eventServer_->GetConditionState(kLevel, kConditionLimitExceeded, {}, &state), S_OK);
  // HI_HI was active before the stop, so a set bit here would mean that the old state had
  // survived.
  EXPECT_EQ(state.wState & OPC_CONDITION_ACTIVE, 0);
}

TEST_F(AeServerTest, GeneratedEventsCarryTheirCategorysTypeAndOnlyItsAttributes) {
  AttachEventServer();
  const DWORD batchId = kAttributeBatchId;
  const VARIANT batch = MakeVariantR8(17);
  // The count of 1 goes with the pointers to a single attribute id and its value.
  ASSERT_EQ(component_->GenerateSimpleEvent("Line.Unit", 5, "batch started", kCategoryBatchStatus, 300, 1,
                                            &batchId, &batch),
            S_OK);
  ASSERT_EQ(component_->GenerateTrackingEvent("Line.Unit", 6, "changed", kCategoryOperatorProcessChange, 200,
                                              0, nullptr, nullptr, "operator"),
            S_OK);
  // This attribute is valid for limit conditions but not for the batch category, so the call is
  // refused.
  const DWORD foreign = kAttributeCV;
  EXPECT_EQ(
      component_->GenerateSimpleEvent("Line.Unit", 7, "x", kCategoryBatchStatus, 300, 1, &foreign, &batch),
      E_INVALIDARG);
  // No attributes are passed, which leaves the category as the only difference that can cause the
  // refusal.
  EXPECT_EQ(component_->GenerateSimpleEvent("Line.Unit", 8, "x", 0xEC0000FF, 300, 0, nullptr, nullptr),
            E_INVALIDARG);

  // The plant's own alarm conditions may report beside them: only this source's events count.
  std::vector<ONEVENTSTRUCT> events;
  // Read without waiting: a generated event must have reached the subscriptions before its call
  // returns.
  for (const ONEVENTSTRUCT& event : recorder_->Events()) {
    if (event.szSource == "Line.Unit") events.push_back(event);
  }
  ASSERT_EQ(events.size(), 2u);  // the refused ones were not sent
  EXPECT_EQ(events[0].dwEventType, OPC_SIMPLE_EVENT);
  EXPECT_EQ(events[0].szMessage, "batch started");
  EXPECT_EQ(events[1].dwEventType, OPC_TRACKING_EVENT);
  EXPECT_EQ(events[1].szActorID, "operator");
  EXPECT_EQ(events[1].dwSeverity, 200u);
}

TEST_F(AeServerTest, NothingIsGeneratedWhileNoAlarmsAndEventsComponentIsAttached) {
  // With no event server created, Record gets the component from the application's manager. A
  // subscription is therefore present although nothing is attached.
  Record();
  // The call still succeeds; the event is dropped, not reported as an error.
  EXPECT_EQ(
      component_->GenerateSimpleEvent("Line.Unit", 5, "x", kCategorySystemMessage, 100, 0, nullptr, nullptr),
      S_OK);
  EXPECT_TRUE(recorder_->Events().empty());
}

}  // namespace
}  // namespace aetest
