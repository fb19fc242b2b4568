// Limit alarm conditions: levels at and around the limits, the events of a value's path through them,
// quality changes, values that are no values, and the limit attributes.
#include <cmath>
#include <functional>
#include <limits>

#include "AlarmTestFixture.h"
#include "server/ae/LimitAlarmCondition.h"

namespace {

// The cast is unchecked, so the harness must already hold a limit condition, from BuildLimit or
// from Build with a limit definition. With a condition of another class the call would be
// undefined behaviour.
LimitLevel LevelOf(AlarmConditionHarness& harness) {
  return static_cast<LimitAlarmCondition*>(harness.condition.Get())->GetLevel();
}

// These are constexpr because the step table below ORs them inside braces. The OR yields an int,
// and narrowing that to the WORD member is allowed there only for a constant expression whose
// value fits.
constexpr WORD kChangeActive = OPC_CHANGE_ACTIVE_STATE;
constexpr WORD kChangeAck = OPC_CHANGE_ACK_STATE;
constexpr WORD kChangeSub = OPC_CHANGE_SUBCONDITION;
constexpr WORD kChangeMessage = OPC_CHANGE_MESSAGE;
constexpr WORD kChangeSeverity = OPC_CHANGE_SEVERITY;

}  // namespace

TEST(LimitAlarmCondition, LevelOfAValueAtAndAroundTheLimits) {
  // Ordered comparisons with NaN are false, so it reaches no limit on either side and is expected
  // to count as Normal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto none = [](LimitAlarmDefinitionsRow&) {};
  struct Case {
    const char* what;
    // Edits a fresh copy of the tank limits before the condition is built. Each lambda has its own
    // type, and std::function lets them share one table.
    std::function<void(LimitAlarmDefinitionsRow&)> change;
    double value;
    LimitLevel level;
  };
  // The expected levels rest on TankLimits giving 10, 20, 80 and 90. Limits are inclusive, and the
  // outer one wins over the inner: 10 is LO_LO although it is also below 20, while 10.5 has passed
  // 10 but not 20 and is LO. A disabled limit drops out of the comparison without moving the
  // others, so with LO_LO off a value of 5 still falls under LO, and with LO off 15 is Normal.
  const Case cases[] = {
      {"at LO_LO", none, 10, LimitLevel::LoLo},
      {"below LO_LO", none, -inf, LimitLevel::LoLo},
      {"just above LO_LO", none, 10.5, LimitLevel::Lo},
      {"at LO", none, 20, LimitLevel::Lo},
      {"just above LO", none, 20.001, LimitLevel::Normal},
      {"between", none, 50, LimitLevel::Normal},
      {"just below HI", none, 79.999, LimitLevel::Normal},
      {"at HI", none, 80, LimitLevel::Hi},
      {"just below HI_HI", none, 89.999, LimitLevel::Hi},
      {"at HI_HI", none, 90, LimitLevel::HiHi},
      {"above HI_HI", none, inf, LimitLevel::HiHi},
      {"NaN", none, nan, LimitLevel::Normal},
      {"LO disabled: between LO_LO and LO", [](auto& r) { r.Lo.Enabled = false; }, 15, LimitLevel::Normal},
      {"LO disabled: LO_LO still", [](auto& r) { r.Lo.Enabled = false; }, 10, LimitLevel::LoLo},
      {"LO_LO disabled: LO below it", [](auto& r) { r.LoLo.Enabled = false; }, 5, LimitLevel::Lo},
      {"HI_HI disabled: HI above it", [](auto& r) { r.HiHi.Enabled = false; }, 95, LimitLevel::Hi},
      {"HI disabled: between", [](auto& r) { r.Hi.Enabled = false; }, 85, LimitLevel::Normal},
      {"overlap: low limits first",
       [](auto& r) {
         // With LO at 50 and HI_HI at 40, the value 45 meets both. Expecting LO pins the order of
         // evaluation, which a rewrite that tested the high side first would break.
         r.Lo.Limit = 50;
         r.HiHi.Limit = 40;
       },
       45, LimitLevel::Lo},
      {"all disabled, low value",
       [](auto& r) { r.LoLo.Enabled = r.Lo.Enabled = r.Hi.Enabled = r.HiHi.Enabled = false; }, -1000,
       LimitLevel::Normal},
      {"all disabled, high value",
       [](auto& r) { r.LoLo.Enabled = r.Lo.Enabled = r.Hi.Enabled = r.HiHi.Enabled = false; }, 1000,
       LimitLevel::Normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LimitAlarmDefinitionsRow row = TankLimits();
    c.change(row);
    // A new harness for each case keeps the level and active state of one case from leaking into
    // the next.
    AlarmConditionHarness harness;
    ASSERT_EQ(harness.BuildLimit(row), S_OK);
    EXPECT_EQ(harness.Feed(c.value), S_OK);
    EXPECT_EQ(LevelOf(harness), c.level);
    // The active flag must agree with the level: set at each of the four limit levels and clear at
    // Normal, including for NaN.
    EXPECT_EQ(harness.record->GetActive(), c.level != LimitLevel::Normal);
  }
}

TEST(LimitAlarmCondition, ValueRisingAndFallingThroughEveryLevelRaisesOneEventPerChange) {
  struct Step {
    double value;
    bool event;  // the rest is the expected event
    // The defaults let a step without an event be written as {20, false}; the loop leaves these
    // members unread in that case.
    const char* subCondition = "";
    WORD changeMask = 0;
    WORD state = 0;
    DWORD severity = 0;
    const char* message = "";
    // This is a property of the level entered, not the acknowledge state: the LO step expects
    // false while its state still lacks kAcked.
    bool ackRequired = false;
  };
  // The order of the rows matters, as a mask names what differs from the state the earlier rows
  // left. Entering HI at 80 has no severity bit because the return to normal kept 500, which is
  // also HI's severity. Nothing acknowledges the alarm, so the ack bit appears once, at 10. A
  // return to normal has an empty sub-condition name but no sub-condition bit.
  const Step steps[] = {
      // The first value always changes state; into normal that only sets the return-to-normal message.
      {50, true, "", kChangeMessage, kEnabled | kAcked, 0, "Tank 1 level back to normal", false},
      {10, true, "LO_LO", kChangeActive | kChangeAck | kChangeSub | kChangeMessage | kChangeSeverity,
       kEnabled | kActive, 700, "Tank 1 level very low", true},
      {10.5, true, "LO", kChangeSub | kChangeMessage | kChangeSeverity, kEnabled | kActive, 500,
       "Tank 1 level low", false},
      {20, false},
      {15, false},
      // Back to normal keeps the last severity (no default severity) and stays unacknowledged.
      {50, true, "", kChangeActive | kChangeMessage, kEnabled, 500, "Tank 1 level back to normal", false},
      {79.9, false},
      {80, true, "HI", kChangeActive | kChangeSub | kChangeMessage, kEnabled | kActive, 500,
       "Tank 1 level high", false},
      // Straight from HI to HI_HI: one event, still active; already unacknowledged, so no ack change.
      {90, true, "HI_HI", kChangeSub | kChangeMessage | kChangeSeverity, kEnabled | kActive, 700,
       "Tank 1 level very high", true},
      {90, false},
      {89.9, true, "HI", kChangeSub | kChangeMessage | kChangeSeverity, kEnabled | kActive, 500,
       "Tank 1 level high", false},
      {5, true, "LO_LO", kChangeSub | kChangeMessage | kChangeSeverity, kEnabled | kActive, 700,
       "Tank 1 level very low", true},
      {50, true, "", kChangeActive | kChangeMessage, kEnabled, 700, "Tank 1 level back to normal", false},
  };
  // One harness serves all steps, since the path through the levels is what is being tested.
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.BuildLimit(), S_OK);
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "value " << step.value);
    ASSERT_EQ(harness.Feed(step.value), S_OK);
    auto events = harness.events.Take();
    // An assertion rather than an expectation, because events[0] is read below and must exist.
    ASSERT_EQ(events.size(), step.event ? 1u : 0u);
    if (!step.event) continue;
    const ONEVENTSTRUCT& e = events[0].fields;
    EXPECT_EQ(e.szSubconditionName, step.subCondition);
    EXPECT_EQ(e.wChangeMask, step.changeMask);
    EXPECT_EQ(e.wNewState, step.state);
    EXPECT_EQ(e.dwSeverity, step.severity);
    EXPECT_EQ(e.szMessage, step.message);
    EXPECT_EQ(e.bAckRequired, step.ackRequired ? TRUE : FALSE);
    // The event carries the time of the update that caused it.
    EXPECT_EQ(e.ftTime, harness.lastTime);
    EXPECT_EQ(e.szSource, kSourceName);
    EXPECT_EQ(e.szConditionName, kConditionLimitExceeded);
    EXPECT_EQ(e.dwEventType, OPC_CONDITION_EVENT);
    EXPECT_EQ(e.dwEventCategory, kCategoryLimit);
    EXPECT_EQ(e.dwCookie, harness.record->Cookie());
    EXPECT_EQ(e.wQuality, 0xC0);
    EXPECT_TRUE(VariantEqual(AttributeOf(events[0], kAttributeCV), MakeVariantR8(step.value)));
  }
}

TEST(LimitAlarmCondition, EventsCarryTheExceededNextAndPreviousLimits) {
  // An empty variant, expected where there is no limit to report.
  const VARIANT none;
  struct Case {
    double value;
    VARIANT exceeded, next, previous;
  };
  // Next is the limit further out on the same side, previous the one further in. At 5 the exceeded
  // limit is 10, nothing lies beyond it, and 20 was passed before; at 15 the exceeded limit is 20
  // and 10 comes next.
  const Case cases[] = {
      {5, MakeVariantR8(10), none, MakeVariantR8(20)},
      {15, MakeVariantR8(20), MakeVariantR8(10), none},
      {85, MakeVariantR8(80), MakeVariantR8(90), none},
      {95, MakeVariantR8(90), none, MakeVariantR8(80)},
      {50, none, none, none},
  };
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.BuildLimit(), S_OK);
  // Neighbouring cases lie in different levels, so each feed gives exactly one event. The closing
  // 50 raises one because it follows an alarm.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.value);
    harness.Feed(c.value);
    auto events = harness.events.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(VariantEqual(AttributeOf(events[0], kAttributeLimitExceeded), c.exceeded));
    EXPECT_TRUE(VariantEqual(AttributeOf(events[0], kAttributeNextLimit), c.next));
    EXPECT_TRUE(VariantEqual(AttributeOf(events[0], kAttributePreviousLimit), c.previous));
    EXPECT_TRUE(VariantEqual(AttributeOf(events[0], kAttributeDeadband), MakeVariantR8(2.5)));
    // The data items have no loop description: no "LOOP DESC", the event is raised all the same.
    EXPECT_EQ(events[0].attributes.count(kAttributeLoopDescription), 0u);
    EXPECT_TRUE(VariantEqual(AttributeOf(events[0], kAttributeAckComment), MakeVariantBstr("")));
  }

  // A neighbour whose limit is disabled is no neighbour.
  LimitAlarmDefinitionsRow row = TankLimits();
  // 85 is still HI, but the 90 that would have been its next limit must now be reported as empty.
  row.HiHi.Enabled = false;
  AlarmConditionHarness withoutHiHi;
  ASSERT_EQ(withoutHiHi.BuildLimit(row), S_OK);
  withoutHiHi.Feed(85);
  auto events = withoutHiHi.events.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(AttributeOf(events[0], kAttributeNextLimit).vt, VT_EMPTY);
}

TEST(LimitAlarmCondition, DeadbandIsReportedButDoesNotHoldALevel) {
  LimitAlarmDefinitionsRow row = TankLimits();
  // If the deadband held the level, HI would last until the value fell below 70. Here 79.99
  // already ends the alarm.
  row.Deadband = 10;
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.BuildLimit(row), S_OK);
  harness.Feed(80);
  harness.Feed(79.99);
  auto events = harness.events.Take();
  // Both feeds are collected by one Take: the first event is the alarm at 80, the second the
  // return to normal.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].fields.wNewState & kActive, 0);
  EXPECT_TRUE(VariantEqual(AttributeOf(events[1], kAttributeDeadband), MakeVariantR8(10)));
}

TEST(LimitAlarmCondition, FirstValueIntoNormalRaisesNothingWhenNothingChanged) {
  LimitAlarmDefinitionsRow row = TankLimits();
  // The message was the sole change of a first normal value, so without it the change mask is
  // empty and no event is due.
  row.ReturnToNormalMessage = false;
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.BuildLimit(row), S_OK);
  EXPECT_EQ(harness.Feed(50), S_OK);
  EXPECT_TRUE(harness.events.Take().empty());
  // Evaluated all the same: the next normal value is no change, an alarm is.
  harness.Feed(55);
  EXPECT_TRUE(harness.events.Take().empty());
  harness.Feed(95);
  EXPECT_EQ(harness.events.Take().size(), 1u);
}

TEST(LimitAlarmCondition, BadQualityIsAQualityChangeNotAnAlarm) {
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.BuildLimit(), S_OK);
  harness.Feed(95);
  // Discards the HI_HI alarm so that the steps below count their own events alone.
  harness.events.Take();

  // Bad with a value that would be normal, then uncertain, then good again with the same value.
  struct Step {
    double value;
    WORD quality;
    WORD expectedQuality;
  };
  // Had the values been evaluated, 50 would have ended the alarm and 0 would have moved it to
  // LO_LO. The return to good brings 95, which is still HI_HI, so the quality is again the one
  // change.
  const Step steps[] = {{50, 0x18, 0x18}, {0, 0x40, 0x40}, {95, 0xC0, 0xC0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "quality " << step.quality);
    harness.Feed(step.value, step.quality);
    auto events = harness.events.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields.wChangeMask, OPC_CHANGE_QUALITY);
    EXPECT_EQ(events[0].fields.wQuality, step.expectedQuality);
    EXPECT_EQ(events[0].fields.wNewState, kEnabled | kActive);
    EXPECT_EQ(events[0].fields.szSubconditionName, "HI_HI");
    EXPECT_EQ(events[0].fields.ftTime, harness.lastTime);
  }
  EXPECT_EQ(LevelOf(harness), LimitLevel::HiHi);

  // A good quality with limit bits is good: the value is evaluated after the quality event.
  harness.Feed(50, 0xC1);
  auto events = harness.events.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fields.wChangeMask, OPC_CHANGE_QUALITY);
  // Masked to the active bit, as the return to normal sets the message bit too.
  EXPECT_EQ(events[1].fields.wChangeMask & kChangeActive, kChangeActive);
  EXPECT_EQ(events[1].fields.wQuality, 0xC1);
}

TEST(LimitAlarmCondition, ASourceThatStartsBadIsReportedBad) {
  // 0x00 is the engine's own bad quality, so a PLC that is off line from the start gives it first.
  for (WORD quality : {WORD(0x00), WORD(0x18), WORD(0x40)}) {
    SCOPED_TRACE(testing::Message() << "quality " << quality);
    AlarmConditionHarness harness;
    ASSERT_EQ(harness.BuildLimit(), S_OK);
    harness.Feed(95, quality);
    auto events = harness.events.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields.wChangeMask, OPC_CHANGE_QUALITY);
    EXPECT_EQ(events[0].fields.wQuality, quality);
    // 95 would be HI_HI, yet the condition stays inactive and acknowledged because a value of bad
    // or uncertain quality is not evaluated.
    EXPECT_EQ(events[0].fields.wNewState, kEnabled | kAcked);
    OPCCONDITIONSTATE state;
    ASSERT_EQ(harness.record->GetConditionState({}, state), S_OK);
    EXPECT_EQ(state.wQuality, quality);
  }
}

TEST(LimitAlarmCondition, UpdatesWithoutAUsableValueLeaveTheStateAlone) {
  VARIANT array = MakeVariantArray(VT_R8, 2);
  struct Case {
    const char* what;
    VARIANT value;
    HRESULT result;
  };
  // Each case would show up if its value were used. The failed update carries 50, which would end
  // the alarm, and an empty variant converted to a number gives 0, which would be LO_LO.
  const Case cases[] = {
      {"failed update", MakeVariantR8(50), E_FAIL},
      {"text that is no number", MakeVariantBstr("overflow"), S_OK},
      {"empty value", VARIANT(), S_OK},
      {"array", array, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AlarmConditionHarness harness;
    ASSERT_EQ(harness.BuildLimit(), S_OK);
    harness.Feed(95);
    harness.events.Take();
    // An update that is passed over is no error for the caller, even when the update itself
    // reports E_FAIL.
    EXPECT_EQ(harness.Feed(c.value, 0xC0, c.result), S_OK);
    EXPECT_TRUE(harness.events.Take().empty());
    EXPECT_EQ(LevelOf(harness), LimitLevel::HiHi);
  }
  // A failed update does not even record its quality.
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.BuildLimit(), S_OK);
  // The same quality on a successful update raises a quality event, so silence here shows that the
  // failure is checked first.
  harness.Feed(MakeVariantR8(50), 0x00, E_FAIL);
  EXPECT_TRUE(harness.events.Take().empty());
  // Numbers of other types and number texts are evaluated.
  harness.Feed(MakeVariantI2(95));
  EXPECT_EQ(LevelOf(harness), LimitLevel::HiHi);
  harness.Feed(MakeVariantBstr("5"));
  EXPECT_EQ(LevelOf(harness), LimitLevel::LoLo);
}

TEST(LimitAlarmCondition, AFailingDefinitionGetterAbortsTheEvaluation) {
  // Inherits the constructors, so it is built from the same row as a working definition and
  // differs in one getter.
  class BrokenLimits : public LimitAlarmDefinition {
   public:
    using LimitAlarmDefinition::LimitAlarmDefinition;
    // The output is left unset, so the condition must stop at the error instead of comparing with
    // it.
    HRESULT GetLimitValue(DWORD, double&) override { return E_ACCESSDENIED; }
  };
  AlarmConditionHarness harness;
  // Building succeeds despite the broken getter; the failure surfaces when a value is evaluated.
  ASSERT_EQ(harness.Build(MakeCom<BrokenLimits>(TankLimits()).Get(), MakeSourceItem().Get(),
                          kConditionLimitExceeded),
            S_OK);
  // The getter's own code must come back unchanged, with no event raised and no state changed,
  // although 95 would be HI_HI.
  EXPECT_EQ(harness.Feed(95), E_ACCESSDENIED);
  EXPECT_TRUE(harness.events.Take().empty());
  EXPECT_FALSE(harness.record->GetActive());
}

TEST(LimitAlarmCondition, DispatchFailureIsTheUpdatesResult) {
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.BuildLimit(), S_OK);
  // Makes the receiver return a failure while it still records the event, which is why one event
  // is found below.
  harness.events.result = E_FAIL;
  EXPECT_EQ(harness.Feed(95), E_FAIL);
  EXPECT_EQ(harness.events.Take().size(), 1u);
  // The state has changed all the same; the same value again is no change.
  harness.events.result = S_OK;
  // Delivery would succeed now, so the empty list shows that the event whose dispatch failed is
  // not raised again.
  EXPECT_EQ(harness.Feed(95), S_OK);
  EXPECT_TRUE(harness.events.Take().empty());
}
