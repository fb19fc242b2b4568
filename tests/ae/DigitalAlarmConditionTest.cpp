// Digital alarm conditions: activation by the alarm state, the digital attributes, a disabled
// definition, and values of other types.
#include "AlarmTestFixture.h"
#include "server/ae/DigitalAlarmCondition.h"

// Feeds values into a digital condition and compares the events and the active flag that result. A
// harness holds the condition together with its event collector, and Take empties that collector,
// so a check sees only what was raised since the previous Take. The condition remembers its state
// between feeds, which makes the order of the steps part of each expectation: a repeated value
// raises nothing, and a return to normal needs an activation before it.
TEST(DigitalAlarmCondition, ValueAtTheAlarmStateActivatesAndTheOtherReturnsToNormal) {
  struct Step {
    bool value;
    bool event;
    // The defaults serve steps without an event, which stop after the count check and never read
    // these fields.
    WORD changeMask = 0;
    WORD state = 0;
    const char* message = "";
    bool ackRequired = false;
  };
  struct Case {
    bool alarmState;
    std::vector<Step> steps;
  };
  const WORD activation = OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_ACK_STATE | OPC_CHANGE_SUBCONDITION |
                          OPC_CHANGE_MESSAGE | OPC_CHANGE_SEVERITY;
  const WORD returnToNormal = OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_MESSAGE;
  // With alarm state false, the first true is already normal: its event reports only a message
  // change and the state stays acknowledged. After a real activation the return to normal lacks
  // kAcked, because the activation is still unacknowledged even though that event asks for no
  // acknowledgement.
  const Case cases[] = {
      {true,
       {{true, true, activation, kEnabled | kActive, "Tank 1 level tripped", true},
        {true, false},
        {false, true, returnToNormal, kEnabled, "Tank 1 level running again", false},
        {false, false}}},
      {false,
       {{true, true, OPC_CHANGE_MESSAGE, kEnabled | kAcked, "Tank 1 level running again", false},
        {false, true, activation, kEnabled | kActive, "Tank 1 level tripped", true},
        {true, true, returnToNormal, kEnabled, "Tank 1 level running again", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "alarm state " << c.alarmState);
    AlarmConditionHarness harness;
    ASSERT_EQ(harness.BuildDigital(PumpTrip(c.alarmState)), S_OK);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(testing::Message() << "value " << step.value);
      ASSERT_EQ(harness.Feed(MakeVariantBool(step.value)), S_OK);
      auto events = harness.events.Take();
      ASSERT_EQ(events.size(), step.event ? 1u : 0u);
      if (!step.event) continue;
      const ONEVENTSTRUCT& e = events[0].fields;
      EXPECT_EQ(e.wChangeMask, step.changeMask);
      EXPECT_EQ(e.wNewState, step.state);
      EXPECT_EQ(e.szMessage, step.message);
      EXPECT_EQ(e.bAckRequired, step.ackRequired ? TRUE : FALSE);
      EXPECT_EQ(e.szSubconditionName, (step.state & kActive) ? "Default" : "");
      EXPECT_EQ(e.szConditionName, kConditionDigitalException);
      EXPECT_EQ(e.dwEventCategory, kCategoryDigital);
      if (step.state & kActive) {
        EXPECT_EQ(e.dwSeverity, 800u);
        EXPECT_EQ(e.ftActiveTime, harness.lastTime);
      }
      // "NORMAL STATE" is the opposite of the alarm state; "CV" the value as -1 or 0.
      EXPECT_TRUE(
          VariantEqual(AttributeOf(events[0], kAttributeNormalState), MakeVariantBool(!c.alarmState)));
      EXPECT_TRUE(VariantEqual(AttributeOf(events[0], kAttributeCV), MakeVariantI4(step.value ? -1 : 0)));
    }
  }
}

TEST(DigitalAlarmCondition, DisabledDefinitionNeverActivates) {
  DigitalAlarmDefinitionsRow row = PumpTrip();
  row.Enabled = false;
  // With this flag off too, neither value may raise an event, so the collector must stay empty
  // over both transitions.
  row.ReturnToNormalMessage = false;
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.BuildDigital(row), S_OK);
  for (bool value : {true, false, true}) {
    EXPECT_EQ(harness.Feed(MakeVariantBool(value)), S_OK);
    EXPECT_FALSE(harness.record->GetActive());
  }
  EXPECT_TRUE(harness.events.Take().empty());
}

TEST(DigitalAlarmCondition, ValuesOfOtherTypesCountAsBooleans) {
  struct Case {
    const char* what;
    VARIANT value;
    bool active;
  };
  // Any nonzero number counts as true, so 0.5 must not be cut to the integer 0 first.
  const Case cases[] = {
      {"integer 0", MakeVariantI4(0), false},  {"integer 5", MakeVariantI4(5), true},
      {"real 0.5", MakeVariantR8(0.5), true},  {"text True", MakeVariantBstr("True"), true},
      {"text 0", MakeVariantBstr("0"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AlarmConditionHarness harness;
    ASSERT_EQ(harness.BuildDigital(), S_OK);
    EXPECT_EQ(harness.Feed(c.value), S_OK);
    EXPECT_EQ(harness.record->GetActive(), c.active);
  }
  // A text that is no boolean changes nothing.
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.BuildDigital(), S_OK);
  // The condition is made active first: if "maybe" were taken as false, it would show as a return
  // to normal.
  harness.Feed(MakeVariantBool(true));
  harness.events.Take();
  EXPECT_EQ(harness.Feed(MakeVariantBstr("maybe")), S_OK);
  EXPECT_TRUE(harness.events.Take().empty());
  EXPECT_TRUE(harness.record->GetActive());
}
