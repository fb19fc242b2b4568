// The OPC AE structures in their D-Bus form: every field in its place after a trip through a
// message, and the shapes a client must refuse.
#include <gtest/gtest.h>

#include "interfaces/marshal/AeMarshal.h"
#include "interfaces/marshal/VariantMarshal.h"

namespace {

// Building an sdbus::Variant serialises the structure into a message, and get reads it back by the
// D-Bus signature of T. The tests place this between a ToBus and a FromBus call, so that they
// compare what a peer would decode and not just the tuple in memory.
template <class T>
T OverTheWire(const T& bus) {
  return sdbus::Variant(bus).template get<T>();
}

// A fully filled event. Neighbouring fields of the same type get different values, so that two
// swapped fields show up in the comparison.
ONEVENTSTRUCT LimitEvent() {
  ONEVENTSTRUCT event;
  event.wChangeMask = OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_SUBCONDITION;
  event.wNewState = OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE;
  event.szSource = "Line1.TankFarm.Tank1.Level";
  // One more than ftActiveTime. The step is too small for a double at this size, so a swap of the
  // two times or a detour through floating point would be noticed.
  event.ftTime = 133000000000000001ull;
  event.szMessage = "Tank level Tank level high";
  event.dwEventType = OPC_CONDITION_EVENT;
  // The top bit is set, so the category must travel as an unsigned 32-bit value to compare equal.
  event.dwEventCategory = 0xEC000100;
  event.dwSeverity = 500;
  event.szConditionName = "LIMIT_EXCEEDED";
  event.szSubconditionName = "HI";
  event.wQuality = 0xC0;
  // Reserved fields are carried too; a value other than zero shows that it was copied and not just
  // left at its default.
  event.wReserved = 7;
  event.bAckRequired = TRUE;
  event.ftActiveTime = 133000000000000000ull;
  event.dwCookie = 42;
  // An empty VARIANT between two filled ones: it must keep its place in the list and not be
  // dropped.
  event.eventAttributes = {MakeVariantR8(87.5), VARIANT(), MakeVariantBstr("cleared by hand")};
  event.szActorID = "operator";
  return event;
}

TEST(AeMarshalTest, EventKeepsEveryFieldInOrder) {
  const ONEVENTSTRUCT event = LimitEvent();
  std::vector<ONEVENTSTRUCT> back;
  // The second event is default constructed, so the batch covers both a full structure and one
  // with no strings or attributes.
  ASSERT_EQ(marshal::EventsFromBus(OverTheWire(marshal::EventsToBus({event, ONEVENTSTRUCT{}})), back), S_OK);
  ASSERT_EQ(back.size(), 2u);
  const ONEVENTSTRUCT& got = back[0];
  EXPECT_EQ(got.wChangeMask, event.wChangeMask);
  EXPECT_EQ(got.wNewState, event.wNewState);
  EXPECT_EQ(got.szSource, event.szSource);
  EXPECT_EQ(got.ftTime, event.ftTime);
  EXPECT_EQ(got.szMessage, event.szMessage);
  EXPECT_EQ(got.dwEventType, event.dwEventType);
  EXPECT_EQ(got.dwEventCategory, event.dwEventCategory);
  EXPECT_EQ(got.dwSeverity, event.dwSeverity);
  EXPECT_EQ(got.szConditionName, event.szConditionName);
  EXPECT_EQ(got.szSubconditionName, event.szSubconditionName);
  EXPECT_EQ(got.wQuality, event.wQuality);
  EXPECT_EQ(got.wReserved, event.wReserved);
  EXPECT_EQ(got.bAckRequired, TRUE);
  EXPECT_EQ(got.ftActiveTime, event.ftActiveTime);
  EXPECT_EQ(got.dwCookie, event.dwCookie);
  // The size is asserted first because the loop indexes three elements.
  ASSERT_EQ(got.eventAttributes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(VariantEqual(got.eventAttributes[i], event.eventAttributes[i]));
  EXPECT_EQ(got.szActorID, "operator");
  // A simple event: the condition fields stay zero and empty.
  EXPECT_EQ(back[1].szConditionName, "");
  EXPECT_EQ(back[1].bAckRequired, FALSE);
  EXPECT_TRUE(back[1].eventAttributes.empty());
}

TEST(AeMarshalTest, ConditionStateAndServerStatusKeepEveryFieldInOrder) {
  // The structure holds two groups of parallel arrays: names, definitions, severities and
  // descriptions of the subconditions, two each here, and the attribute values with their errors,
  // also two each. Decoding accepts the state only while the lengths within a group agree.
  OPCCONDITIONSTATE state;
  state.wState = OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE;
  state.wReserved1 = 1;
  state.szActiveSubCondition = "HI_HI";
  state.szASCDefinition = "Default Definition Text";
  state.dwASCSeverity = 800;
  state.szASCDescription = "Tank level Tank nearly full";
  state.wQuality = 0xC0;
  state.wReserved2 = 2;
  // Four times in a row have the same type, so the consecutive numbers 11 to 14 tell which one
  // landed where.
  state.ftLastAckTime = 11;
  state.ftSubCondLastActive = 12;
  state.ftCondLastActive = 13;
  state.ftCondLastInactive = 14;
  state.szAcknowledgerID = "operator";
  state.szComment = "seen";
  state.subConditionNames = {"LO_LO", "HI_HI"};
  state.subConditionDefinitions = {"a", "b"};
  state.subConditionSeverities = {800, 801};
  state.subConditionDescriptions = {"low", "high"};
  state.eventAttributes = {MakeVariantR8(96.0), VARIANT()};
  state.errors = {S_OK, E_FAIL};
  OPCCONDITIONSTATE back;
  ASSERT_EQ(marshal::ConditionStateFromBus(OverTheWire(marshal::ConditionStateToBus(state)), back), S_OK);
  EXPECT_EQ(back.wState, state.wState);
  EXPECT_EQ(back.wReserved1, 1);
  EXPECT_EQ(back.szActiveSubCondition, "HI_HI");
  EXPECT_EQ(back.szASCDefinition, "Default Definition Text");
  EXPECT_EQ(back.dwASCSeverity, 800u);
  EXPECT_EQ(back.szASCDescription, "Tank level Tank nearly full");
  EXPECT_EQ(back.wQuality, 0xC0);
  EXPECT_EQ(back.wReserved2, 2);
  EXPECT_EQ(back.ftLastAckTime, 11u);
  EXPECT_EQ(back.ftSubCondLastActive, 12u);
  EXPECT_EQ(back.ftCondLastActive, 13u);
  EXPECT_EQ(back.ftCondLastInactive, 14u);
  EXPECT_EQ(back.szAcknowledgerID, "operator");
  EXPECT_EQ(back.szComment, "seen");
  EXPECT_EQ(back.subConditionNames, state.subConditionNames);
  EXPECT_EQ(back.subConditionDefinitions, state.subConditionDefinitions);
  EXPECT_EQ(back.subConditionSeverities, state.subConditionSeverities);
  EXPECT_EQ(back.subConditionDescriptions, state.subConditionDescriptions);
  ASSERT_EQ(back.eventAttributes.size(), 2u);
  EXPECT_TRUE(VariantEqual(back.eventAttributes[0], MakeVariantR8(96.0)));
  // The empty attribute comes back as VT_EMPTY in its own slot, still lined up with the E_FAIL at
  // index 1 of errors.
  EXPECT_EQ(back.eventAttributes[1].vt, VT_EMPTY);
  EXPECT_EQ(back.errors, state.errors);

  // Filled by position: three times, the state, major and minor version, build number, reserved
  // word and vendor text.
  OPCEVENTSERVERSTATUS status{1, 2, 3, OPCAE_STATUS_NOCONFIG, 3, 50, 1, 9, "Dalmoret"};
  // The status is returned by value, without an HRESULT as for events and condition states; its
  // fields are numbers and a string, with no VARIANT whose shape could be wrong.
  OPCEVENTSERVERSTATUS statusBack =
      marshal::EventServerStatusFromBus(OverTheWire(marshal::EventServerStatusToBus(status)));
  EXPECT_EQ(statusBack.ftStartTime, 1u);
  EXPECT_EQ(statusBack.ftCurrentTime, 2u);
  EXPECT_EQ(statusBack.ftLastUpdateTime, 3u);
  EXPECT_EQ(statusBack.dwServerState, OPCAE_STATUS_NOCONFIG);
  EXPECT_EQ(statusBack.wMajorVersion, 3);
  EXPECT_EQ(statusBack.wMinorVersion, 50);
  EXPECT_EQ(statusBack.wBuildNumber, 1);
  EXPECT_EQ(statusBack.wReserved, 9);
  EXPECT_EQ(statusBack.szVendorInfo, "Dalmoret");
}

TEST(AeMarshalTest, MisshapenStructuresAreRefusedAndLeaveTheTargetAlone) {
  // The tag says VT_R8 but the value is a string, which is a legal D-Bus message and still no
  // valid VARIANT.
  const marshal::BusVariant badValue(VT_R8, sdbus::Variant(std::string("x")));

  marshal::BusEvent event = marshal::EventToBus(LimitEvent());
  // Element 15 of the tuple is the attribute list. The good attributes stay in front of the bad
  // one, so the refusal comes after some values have already decoded.
  std::get<15>(event).push_back(badValue);
  ONEVENTSTRUCT untouched;
  untouched.szSource = "kept";
  EXPECT_EQ(marshal::EventFromBus(event, untouched), E_INVALIDARG);
  EXPECT_EQ(untouched.szSource, "kept");
  std::vector<ONEVENTSTRUCT> batch{untouched};
  // One bad event refuses the whole batch, even though the first one is good. Unlike the single
  // event, the target is not kept: it held one element before the call and is empty after it.
  EXPECT_EQ(marshal::EventsFromBus({marshal::EventToBus(LimitEvent()), event}, batch), E_INVALIDARG);
  EXPECT_TRUE(batch.empty());

  // The valid starting point for the cases below: two entries in each subcondition array and one
  // attribute with one error. Each case then breaks a single rule.
  OPCCONDITIONSTATE whole;
  whole.subConditionNames = whole.subConditionDefinitions = whole.subConditionDescriptions = {"LO", "HI"};
  whole.subConditionSeverities = {1, 2};
  whole.eventAttributes = {MakeVariantR8(1.0)};
  whole.errors = {S_OK};
  struct Case {
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    const char* name;
    void (*spoil)(marshal::BusConditionState&);
  };
  // Tuple elements 14 to 17 are the subcondition arrays and 18 and 19 the attributes and errors.
  // The spoiled lengths are 1 definition, 3 severities or 0 descriptions against 2 names, and 2
  // errors against 1 value.
  const Case cases[] = {
      {"a value of the wrong shape",
       [](marshal::BusConditionState& s) {
         // The only attribute is replaced, not added to, so the lengths still agree and the shape
         // alone causes the refusal.
         std::get<18>(s)[0] = marshal::BusVariant(VT_R8, sdbus::Variant(std::string("x")));
       }},
      {"fewer definitions than names", [](marshal::BusConditionState& s) { std::get<15>(s).pop_back(); }},
      {"more severities than names", [](marshal::BusConditionState& s) { std::get<16>(s).push_back(3); }},
      {"fewer descriptions than names", [](marshal::BusConditionState& s) { std::get<17>(s).clear(); }},
      {"errors without their values", [](marshal::BusConditionState& s) { std::get<19>(s).push_back(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Converted anew for each case, so that the damage of one case does not carry over into the
    // next.
    marshal::BusConditionState bus = marshal::ConditionStateToBus(whole);
    c.spoil(bus);
    OPCCONDITIONSTATE state;
    // The target starts with a comment that the bus form does not contain; a partial decode would
    // overwrite it.
    state.szComment = "kept";
    EXPECT_EQ(marshal::ConditionStateFromBus(bus, state), E_INVALIDARG);
    EXPECT_EQ(state.szComment, "kept");
  }
}

}  // namespace
