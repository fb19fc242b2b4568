// Alarm definitions: made from the configuration's row objects, their getters, and the conditions
// each kind makes.
#include "AlarmTestFixture.h"
#include "server/ae/DigitalAlarmCondition.h"
#include "server/ae/LimitAlarmCondition.h"
#include "server/config/DBExchangeDefinitions.h"

// Turns configuration row objects into alarm definitions, reads them back, and has the definitions
// make their conditions. FromConfiguration picks the kind from the row it is given, and the
// getters of one kind are reached by querying for its interface. Each getter returns a status and
// writes its value to an output argument, so the tests check both and reuse the same few locals.
TEST(AlarmDefinition, LimitDefinitionFromItsConfigurationRow) {
  auto rowObject = MakeCom<CLimitAlarmDefinitionRow>(ConfigTable::LimitAlarmDefinitions, TankLimits());
  ComPtr<AlarmDefinition> definition;
  ASSERT_EQ(AlarmDefinition::FromConfiguration(rowObject.Get(), definition), S_OK);
  // The locals start with values other than those expected first, so a getter that succeeds
  // without writing is noticed.
  LONG id = 0;
  std::string text;
  double number = 0;
  bool flag = false;
  EXPECT_EQ(definition->GetID(id), S_OK);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(definition->GetName(text), S_OK);
  EXPECT_EQ(text, "Tank level");
  // The condition name comes from the kind of definition, not from the row, whose own name is
  // "Tank level".
  EXPECT_EQ(definition->GetConditionName(text), S_OK);
  EXPECT_EQ(text, "LIMIT_EXCEEDED");
  EXPECT_EQ(definition->GetUpdateRate(number), S_OK);
  EXPECT_EQ(number, 0.5);
  EXPECT_EQ(definition->GetDeadband(number), S_OK);
  EXPECT_EQ(number, 2.5);
  EXPECT_EQ(definition->GetReturnToNormalMessage(flag), S_OK);
  EXPECT_TRUE(flag);
  EXPECT_EQ(definition->GetReturnToNormalText(text), S_OK);
  EXPECT_EQ(text, "back to normal");

  ComPtr<LimitAlarmDefinition> limits;
  ASSERT_EQ(QueryInterfaceAs(definition.Get(), IID_LimitAlarmDefinition, limits), S_OK);
  struct Expected {
    double value;
    const char* text;
    DWORD severity;
    bool ackRequired;
  };
  // Indexes run from the lowest limit to the highest: 0 is LoLo at 10, 3 is HiHi at 90.
  const Expected expected[] = {{10, "very low", 700, true},
                               {20, "low", 500, false},
                               {80, "high", 500, false},
                               {90, "very high", 700, true}};
  for (DWORD index = 0; index < LimitAlarmDefinition::kLimitCount; ++index) {
    SCOPED_TRACE(index);
    DWORD severity = 0;
    EXPECT_EQ(limits->GetLimitEnabled(index, flag), S_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(limits->GetLimitValue(index, number), S_OK);
    EXPECT_EQ(number, expected[index].value);
    EXPECT_EQ(limits->GetLimitMessageText(index, text), S_OK);
    EXPECT_EQ(text, expected[index].text);
    EXPECT_EQ(limits->GetLimitSeverity(index, severity), S_OK);
    EXPECT_EQ(severity, expected[index].severity);
    EXPECT_EQ(limits->GetLimitAckRequired(index, flag), S_OK);
    EXPECT_EQ(flag, expected[index].ackRequired);
  }
  // 4 is the first index past the end. 0xFFFFFFFF is -1 as a DWORD, which a signed upper-bound
  // check would let through.
  EXPECT_EQ(limits->GetLimitValue(4, number), E_INVALIDARG);
  EXPECT_EQ(limits->GetLimitEnabled(0xFFFFFFFF, flag), E_INVALIDARG);
}

TEST(AlarmDefinition, DigitalDefinitionFromItsConfigurationRow) {
  // The alarm state is false here, so this pump is in alarm while its bit is off.
  DigitalAlarmDefinitionsRow row = PumpTrip(false);
  auto rowObject = MakeCom<CDigitalAlarmDefinitionRow>(ConfigTable::DigitalAlarmDefinitions, row);
  ComPtr<AlarmDefinition> definition;
  ASSERT_EQ(AlarmDefinition::FromConfiguration(rowObject.Get(), definition), S_OK);
  ComPtr<DigitalAlarmDefinition> digital;
  ASSERT_EQ(QueryInterfaceAs(definition.Get(), IID_DigitalAlarmDefinition, digital), S_OK);
  std::string text;
  // Starts at -1 and the flag below at true, so the deadband of 0 and the false alarm state must
  // really have been written.
  double number = -1;
  bool flag = true;
  DWORD severity = 0;
  EXPECT_EQ(digital->GetConditionName(text), S_OK);
  EXPECT_EQ(text, "DIGITAL_EXCEPTION");
  // PumpTrip sets no deadband; the getter still succeeds and gives 0.
  EXPECT_EQ(digital->GetDeadband(number), S_OK);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(digital->GetAlarmState(flag), S_OK);
  EXPECT_FALSE(flag);
  EXPECT_EQ(digital->GetEnabled(flag), S_OK);
  EXPECT_TRUE(flag);
  EXPECT_EQ(digital->GetSeverity(severity), S_OK);
  EXPECT_EQ(severity, 800u);
  EXPECT_EQ(digital->GetAckRequired(flag), S_OK);
  EXPECT_TRUE(flag);
  EXPECT_EQ(digital->GetMessageText(text), S_OK);
  EXPECT_EQ(text, "tripped");
}

TEST(AlarmDefinition, OnlyAlarmDefinitionRowsBecomeDefinitions) {
  ComPtr<AlarmDefinition> definition;
  // A row from another table, a data item and a null pointer are all refused with the same code.
  auto parameters = MakeCom<CDeviceParametersSet>(ConfigTable::DeviceParameters, DeviceParametersRow{});
  EXPECT_EQ(AlarmDefinition::FromConfiguration(parameters.Get(), definition), E_INVALIDARG);
  EXPECT_EQ(AlarmDefinition::FromConfiguration(MakeSourceItem().Get(), definition), E_INVALIDARG);
  EXPECT_EQ(AlarmDefinition::FromConfiguration(nullptr, definition), E_INVALIDARG);
  // Checked after all three calls: a refusal leaves the output empty.
  EXPECT_FALSE(definition);
}

TEST(AlarmDefinition, EachKindMakesItsOwnConditionAndTheCommonClassNone) {
  // Overrides nothing, so the call below reaches the common class's own CreateAlarmCondition,
  // which fails and leaves the output empty.
  class PlainDefinition : public AlarmDefinition {
   public:
    PlainDefinition() : AlarmDefinition(CommonFields{}) {}
  };
  ComPtr<AlarmCondition> condition;
  EXPECT_EQ(MakeCom<PlainDefinition>()->CreateAlarmCondition(condition), E_FAIL);
  EXPECT_FALSE(condition);

  auto limits = MakeCom<LimitAlarmDefinition>(TankLimits());
  auto digital = MakeCom<DigitalAlarmDefinition>(PumpTrip());
  ASSERT_EQ(limits->CreateAlarmCondition(condition), S_OK);
  // The output has the common type, so a cast is needed to see which kind was made.
  ASSERT_NE(dynamic_cast<LimitAlarmCondition*>(condition.Get()), nullptr);
  // A condition takes a definition of its own kind only.
  EXPECT_EQ(condition->SetDefinition(digital.Get()), E_INVALIDARG);
  EXPECT_EQ(condition->SetDefinition(nullptr), E_INVALIDARG);
  // The same pointer now receives the digital condition in place of the limit one, and the refusal
  // is checked the other way round.
  ASSERT_EQ(digital->CreateAlarmCondition(condition), S_OK);
  ASSERT_NE(dynamic_cast<DigitalAlarmCondition*>(condition.Get()), nullptr);
  EXPECT_EQ(condition->SetDefinition(limits.Get()), E_INVALIDARG);
}
