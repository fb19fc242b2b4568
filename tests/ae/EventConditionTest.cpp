// The condition record: acknowledgement and its checks, nested updates, the state record, the
// event record per subscription, and acknowledgements racing an evaluation.
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "AlarmTestFixture.h"
#include "platform/time/Time.h"

namespace {

// What the racing acknowledgement shows until its call returns.
constexpr HRESULT kNotReturned = MakeHResult(0x8000000A);

// A limit condition that went to HI_HI (acknowledgement required) and is waiting for it.
class AcknowledgementTest : public testing::Test {
 protected:
  // The activation event is taken out here, so each test starts with an empty collector. The time
  // of the activation is kept because an acknowledgement has to quote it.
  void SetUp() override {
    ASSERT_EQ(harness.BuildLimit(), S_OK);
    harness.Feed(95);
    harness.events.Take();
    activeTime = harness.lastTime;
  }
  // Passes the record's result through unchanged, so tests can tell the success code for a
  // repeated acknowledgement from S_OK.
  HRESULT Ack(FILETIME time, DWORD cookie, const std::string& comment = "seen") {
    return harness.record->AckCondition("operator 7", comment, time, cookie);
  }

  AlarmConditionHarness harness;
  FILETIME activeTime = 0;
};

}  // namespace

TEST_F(AcknowledgementTest, RightCookieAndTimeAcknowledgeOnceWithOneEvent) {
  // The two clock readings enclose the call: the event carries the time of the acknowledgement in
  // ftTime, while ftActiveTime stays at the activation.
  const FILETIME before = FileTimeNow();
  ASSERT_EQ(Ack(activeTime, harness.record->Cookie()), S_OK);
  const FILETIME after = FileTimeNow();
  auto events = harness.events.Take();
  ASSERT_EQ(events.size(), 1u);
  const ONEVENTSTRUCT& e = events[0].fields;
  EXPECT_EQ(e.wChangeMask, OPC_CHANGE_ACK_STATE);
  EXPECT_EQ(e.wNewState, kEnabled | kActive | kAcked);
  EXPECT_EQ(e.bAckRequired, FALSE);
  EXPECT_EQ(e.szActorID, "operator 7");
  EXPECT_EQ(e.ftActiveTime, activeTime);
  EXPECT_GE(e.ftTime, before);
  EXPECT_LE(e.ftTime, after);
  EXPECT_TRUE(VariantEqual(AttributeOf(events[0], kAttributeAckComment), MakeVariantBstr("seen")));

  // A repeat is answered with a success code but raises no second event.
  EXPECT_EQ(Ack(activeTime, harness.record->Cookie()), OPC_S_ALREADYACKED);
  EXPECT_TRUE(harness.events.Take().empty());
}

TEST_F(AcknowledgementTest, RefusedAcknowledgementsChangeNothing) {
  struct Case {
    const char* what;
    FILETIME time;
    DWORD cookie;
    HRESULT expected;
  };
  const DWORD cookie = harness.record->Cookie();
  // Each case has exactly one wrong argument, so the returned code shows which check refused it.
  // The cases can share one record because a refusal leaves it unacknowledged.
  const Case cases[] = {
      {"wrong cookie", activeTime, cookie + 1, E_INVALIDARG},
      {"cookie 0", activeTime, 0, E_INVALIDARG},
      {"time of no activation", activeTime - 1, cookie, OPC_E_INVALIDTIME},
      {"time 0", 0, cookie, OPC_E_INVALIDTIME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ack(c.time, c.cookie), c.expected);
    EXPECT_FALSE(harness.record->GetAcknowledged());
    EXPECT_TRUE(harness.events.Take().empty());
  }
}

TEST_F(AcknowledgementTest, ReactivationNeedsANewAcknowledgementWithItsOwnTime) {
  ASSERT_EQ(Ack(activeTime, harness.record->Cookie()), S_OK);
  harness.events.Take();
  // 50 returns the condition to normal and 5 activates it again, which gives the two events
  // expected below; the second one is the new activation.
  harness.Feed(50);
  harness.Feed(5);  // LO_LO: acknowledgement required again
  const FILETIME reactivated = harness.lastTime;
  auto events = harness.events.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].fields.wNewState, kEnabled | kActive);
  EXPECT_TRUE(events[1].fields.wChangeMask & OPC_CHANGE_ACK_STATE);
  // The comment of the earlier acknowledgement went with that activation.
  EXPECT_TRUE(VariantEqual(AttributeOf(events[1], kAttributeAckComment), MakeVariantBstr("")));

  // The cookie identifies the record and the time identifies the activation. The cookie is still
  // right here, but the earlier time no longer counts.
  EXPECT_EQ(Ack(activeTime, harness.record->Cookie()), OPC_E_INVALIDTIME);
  EXPECT_EQ(Ack(reactivated, harness.record->Cookie()), S_OK);
  EXPECT_EQ(Ack(reactivated, harness.record->Cookie()), OPC_S_ALREADYACKED);
}

TEST_F(AcknowledgementTest, AnInactiveUnacknowledgedConditionCanBeAcknowledged) {
  harness.Feed(50);
  harness.events.Take();
  // Returning to normal does not use up the activation time: it stays valid until the condition is
  // acknowledged or activated again.
  ASSERT_EQ(Ack(activeTime, harness.record->Cookie()), S_OK);
  auto events = harness.events.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields.wNewState, kEnabled | kAcked);
}

TEST(EventCondition, NothingToAcknowledgeBeforeAnyAlarm) {
  // Declared before the record, which is given its address, so that on leaving the test the record
  // is released first.
  EventCollector events;
  auto record = MakeCom<EventCondition>(kConditionLimitExceeded, kSourceName, &events);
  // A new record counts as acknowledged, so a valid cookie gets the answer for a repeat and no
  // event is raised.
  EXPECT_EQ(record->AckCondition("op", "", 0, record->Cookie()), OPC_S_ALREADYACKED);
  EXPECT_TRUE(events.Take().empty());
}

TEST(EventCondition, CookiesAreUniqueAmongLiveRecords) {
  // Holding a reference to each record keeps all 100 alive at once, which is the condition under
  // which their cookies must differ.
  std::vector<ComPtr<EventCondition>> records;
  std::set<DWORD> cookies;
  for (int i = 0; i < 100; ++i) {
    records.push_back(
        MakeCom<EventCondition>(kConditionLimitExceeded, "source" + std::to_string(i), nullptr));
    // 0 is never handed out, so a client that passes 0 cannot hit a record by accident.
    EXPECT_NE(records.back()->Cookie(), 0u);
    cookies.insert(records.back()->Cookie());
  }
  // The set drops duplicates, so equal sizes mean that no cookie occurred twice.
  EXPECT_EQ(cookies.size(), records.size());
}

TEST(EventCondition, NestedUpdatesRaiseOneEventAtTheOutermostEnd) {
  EventCollector events;
  auto record = MakeCom<EventCondition>(kConditionLimitExceeded, kSourceName, &events);
  // Severity and description are stored ahead of the activation, which takes them over as the
  // event's severity and message. Storing them raises no event: the first Take below finds
  // nothing.
  record->SetSubConditionSeverity("HI", 500);
  record->SetSubConditionDescription("HI", "high");
  ASSERT_EQ(record->BeginUpdate(), S_OK);
  record->SetQuality(0x40);
  ASSERT_EQ(record->BeginUpdate(), S_OK);
  record->SetActive("HI", 42);
  // Ends the inner level only. The quality set at the outer level and the activation set at the
  // inner one are held back and later leave in a single event.
  EXPECT_EQ(record->EndUpdate(), S_OK);
  EXPECT_TRUE(events.Take().empty());
  EXPECT_EQ(record->EndUpdate(), S_OK);
  auto raised = events.Take();
  ASSERT_EQ(raised.size(), 1u);
  // The acknowledgement bit is absent because this record was not told to require an
  // acknowledgement.
  EXPECT_EQ(raised[0].fields.wChangeMask, OPC_CHANGE_QUALITY | OPC_CHANGE_ACTIVE_STATE |
                                              OPC_CHANGE_SUBCONDITION | OPC_CHANGE_MESSAGE |
                                              OPC_CHANGE_SEVERITY);
  // The event carries the time handed to SetActive, not the clock time of EndUpdate.
  EXPECT_EQ(raised[0].fields.ftTime, 42u);

  // An update that changes nothing raises nothing; attributes alone are no change.
  record->BeginUpdate();
  record->SetAttribute(kAttributeCV, MakeVariantR8(1));
  // The activation already made the description "high" the message, so setting the same text again
  // is no change.
  record->SetMessage("high");
  EXPECT_EQ(record->EndUpdate(), S_OK);
  EXPECT_TRUE(events.Take().empty());
  // Both levels are closed by now, so one more EndUpdate has no BeginUpdate to match.
  EXPECT_EQ(record->EndUpdate(), E_UNEXPECTED);
}

TEST(EventCondition, ConditionStateReportsTheActiveSubConditionAndTheAskedAttributes) {
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.BuildLimit(), S_OK);
  harness.Feed(5);
  const FILETIME activeTime = harness.lastTime;

  OPCCONDITIONSTATE state;
  // The last id is one that the limit condition does not have; it must fail alone without spoiling
  // the other three.
  const std::vector<DWORD> ids = {kAttributeCV, kAttributeNextLimit, kAttributeAckComment, 0xEA001234};
  ASSERT_EQ(harness.record->GetConditionState(ids, state), S_OK);
  EXPECT_EQ(state.wState, kEnabled | kActive);
  EXPECT_EQ(state.szActiveSubCondition, "LO_LO");
  EXPECT_EQ(state.szASCDefinition, "Default Definition Text");
  EXPECT_EQ(state.dwASCSeverity, 700u);
  EXPECT_EQ(state.szASCDescription, "Tank 1 level very low");
  EXPECT_EQ(state.wQuality, 0xC0);
  EXPECT_EQ(state.ftSubCondLastActive, activeTime);
  EXPECT_EQ(state.ftCondLastActive, activeTime);
  // Still 0 because the condition has not yet gone from active to inactive.
  EXPECT_EQ(state.ftCondLastInactive, 0u);
  EXPECT_EQ(state.subConditionNames, (std::vector<std::string>{"LO_LO", "LO", "HI", "HI_HI"}));
  // Names, severities and descriptions are parallel lists, so index 3 is HI_HI in each of them.
  EXPECT_EQ(state.subConditionSeverities, (std::vector<DWORD>{700, 500, 500, 700}));
  EXPECT_EQ(state.subConditionDescriptions[3], "Tank 1 level very high");
  ASSERT_EQ(state.eventAttributes.size(), 4u);
  EXPECT_TRUE(VariantEqual(state.eventAttributes[0], MakeVariantR8(5)));
  // An empty value has two meanings that only the error list separates: S_OK for a known attribute
  // without a value, as here, and E_FAIL for an unknown one.
  EXPECT_EQ(state.eventAttributes[1].vt, VT_EMPTY);  // LO_LO has no next limit
  EXPECT_TRUE(VariantEqual(state.eventAttributes[2], MakeVariantBstr("")));
  EXPECT_EQ(state.errors, (std::vector<HRESULT>{S_OK, S_OK, S_OK, E_FAIL}));

  ASSERT_EQ(harness.record->AckCondition("op", "noted", activeTime, harness.record->Cookie()), S_OK);
  harness.Feed(50);
  // The same state object is filled again, so sub-condition and severity must be cleared actively.
  // The acknowledgement data, by contrast, outlives the return to normal.
  ASSERT_EQ(harness.record->GetConditionState({}, state), S_OK);
  EXPECT_EQ(state.wState, kEnabled | kAcked);
  EXPECT_EQ(state.szActiveSubCondition, "");
  EXPECT_EQ(state.dwASCSeverity, 0u);
  EXPECT_EQ(state.ftCondLastInactive, harness.lastTime);
  EXPECT_NE(state.ftLastAckTime, 0u);
  EXPECT_EQ(state.szAcknowledgerID, "op");
  EXPECT_EQ(state.szComment, "noted");
}

TEST(EventCondition, RecordsCarryTheSelectedAttributesInTheirOrder) {
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.BuildLimit(), S_OK);
  harness.Feed(85);
  auto events = harness.events.Take();
  ASSERT_EQ(events.size(), 1u);
  ONEVENTSTRUCT record;
  // The order asked for decides the order in the record. 85 lies in HI, so the next limit is 90;
  // the loop description has no value and comes back empty without failing the call.
  ASSERT_EQ(events[0].FillRecord({kAttributeLoopDescription, kAttributeCV, kAttributeNextLimit}, record),
            S_OK);
  ASSERT_EQ(record.eventAttributes.size(), 3u);
  EXPECT_EQ(record.eventAttributes[0].vt, VT_EMPTY);
  EXPECT_TRUE(VariantEqual(record.eventAttributes[1], MakeVariantR8(85)));
  EXPECT_TRUE(VariantEqual(record.eventAttributes[2], MakeVariantR8(90)));
  EXPECT_EQ(record.szSubconditionName, "HI");
  // Filling the same record with an empty selection must drop the three attributes of the previous
  // call.
  ASSERT_EQ(events[0].FillRecord({}, record), S_OK);
  EXPECT_TRUE(record.eventAttributes.empty());

  // The current state as an event, as a refresh sends it: no change of its own.
  CAeEvent current;
  ASSERT_EQ(harness.record->BuildEvent(current), S_OK);
  EXPECT_EQ(current.fields.wChangeMask, 0);
  // Acknowledged although active: HI, unlike HI_HI and LO_LO in this definition, requires no
  // acknowledgement.
  EXPECT_EQ(current.fields.wNewState, kEnabled | kActive | kAcked);
  EXPECT_EQ(current.fields.szSubconditionName, "HI");
}

TEST(EventCondition, AnAcknowledgementWaitsForAnEvaluationInProgress) {
  EventCollector events;
  auto record = MakeCom<EventCondition>(kConditionLimitExceeded, kSourceName, &events);
  record->SetAckRequired(true);
  // Keeps other threads out of the record until the matching EndUpdate, so a client cannot
  // acknowledge a half-finished activation.
  ASSERT_EQ(record->BeginUpdate(), S_OK);
  record->SetActive("HI_HI", 77);

  std::atomic<HRESULT> ackResult{kNotReturned};
  std::thread client([&] { ackResult = record->AckCondition("op", "", 77, record->Cookie()); });
  // Gives the client thread time to reach the record. If it starts later than this, the next check
  // still holds, so a slow machine cannot make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Still inside the update: the client's call cannot have gone through.
  EXPECT_EQ(ackResult.load(), kNotReturned);
  // Must come before join. The client is waiting for this update to end, so joining first would
  // block forever.
  EXPECT_EQ(record->EndUpdate(), S_OK);
  client.join();
  EXPECT_EQ(ackResult.load(), S_OK);

  // Two events in order: the activation, unacknowledged, then the acknowledgement.
  auto raised = events.Take();
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0].fields.wNewState, kEnabled | kActive);
  EXPECT_EQ(raised[1].fields.wChangeMask, OPC_CHANGE_ACK_STATE);
  EXPECT_EQ(raised[1].fields.wNewState, kEnabled | kActive | kAcked);
}
