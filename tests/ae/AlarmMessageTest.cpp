// Alarm messages: the message format with its substitutions, its length limit, formats that are not
// ours to trust, a format set after initialisation, sources without text and loop descriptions.
#include <string>

#include "AlarmTestFixture.h"
#include "server/ae/AlarmMessageFormat.h"
#include "server/ae/IOPCLoopDescription.h"
#include "server/config/COPCMemoryLeaf.h"

// Tests how a message is built from a format and two texts, first on the formatting function
// alone, then through conditions set up by the harness. A condition uses its format for the events
// it raises and for the descriptions of its sub-conditions. The last two tests concern the source
// item: one without settings makes initialisation fail, and one with a loop description has it
// added to the event.
TEST(AlarmMessageFormat, SubstitutesTheTwoTextsAndNothingElse) {
  struct Case {
    const char* format;
    const char* expected;
  };
  // Precision applies before width: "%5.1s" cuts "Tank" to "T" and pads it to five. A conversion
  // kept as written uses up no text, so in "%*s %s" the second one still gets "Tank".
  const Case cases[] = {
      {"%s %s", "Tank high"},
      {"%s: %s!", "Tank: high!"},
      {"Alarm", "Alarm"},
      {"", ""},
      {"%s", "Tank"},
      {"%s %s %s %s", "Tank high  "},  // no third text: nothing is read beyond the two
      {"100%% %s", "100% Tank"},
      {"%-6s|%6s|", "Tank  |  high|"},
      {"%.2s %.10s", "Ta high"},
      {"%ls %S %hs", "Tank high "},
      {"%d %s %n %x %p", "%d Tank %n %x %p"},  // other conversions are kept as written
      {"%*s %s", "%*s Tank"},
      {"end %", "end %"},
      {"%5.1s|", "    T|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // The limit of 1000 is far above these results, so cutting plays no part.
    EXPECT_EQ(FormatAlarmMessage(c.format, "Tank", "high", 1000), c.expected);
  }
}

TEST(AlarmMessageFormat, CutsAtTheLimitWithoutBreakingACharacter) {
  EXPECT_EQ(FormatAlarmMessage(std::string(300, 'x'), "", "", 240), std::string(240, 'x'));
  // The limit covers the whole message, not each text: "ab" and "cd" cut at 3 give "abc".
  EXPECT_EQ(FormatAlarmMessage("%s%s", "ab", "cd", 3), "abc");
  // "é" is two bytes and one character.
  EXPECT_EQ(FormatAlarmMessage("%s", "ééé", "", 2), "éé");
  // Width counts characters, not bytes, so two blanks are added before the "é".
  EXPECT_EQ(FormatAlarmMessage("%3s|", "é", "", 10), "  é|");
  EXPECT_EQ(CharacterCount("aéb"), 3u);
  // A huge width cannot grow the message past the limit.
  EXPECT_EQ(FormatAlarmMessage("%99999999s", "a", "", 5), "     ");
}

TEST(AlarmMessageFormat, ConditionsLeave240CharactersBeyondTheirTexts) {
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.BuildLimit(), S_OK);
  std::string message;
  ASSERT_EQ(harness.condition->SetMessageFormat(std::string(300, 'x')), S_OK);
  ASSERT_EQ(harness.condition->FormatMessage("", "", message), S_OK);
  EXPECT_EQ(message, std::string(240, 'x'));
  ASSERT_EQ(harness.condition->SetMessageFormat(std::string(300, 'x') + "%s%s"), S_OK);
  ASSERT_EQ(harness.condition->FormatMessage("abc", "de", message), S_OK);
  // 240 plus the 3 and 2 characters of the texts allows 245. The 300 leading characters fill that,
  // so neither text appears.
  EXPECT_EQ(message, std::string(245, 'x'));
  ASSERT_EQ(harness.condition->SetMessageFormat("Alarm without texts"), S_OK);
  ASSERT_EQ(harness.condition->FormatMessage("Tank", "high", message), S_OK);
  EXPECT_EQ(message, "Alarm without texts");
}

TEST(AlarmMessageFormat, AFormatSetAfterInitialisationReachesEveryMessage) {
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.BuildLimit(), S_OK);
  ASSERT_EQ(harness.condition->SetMessageFormat("[%s] %s"), S_OK);
  // 5 is below the LO_LO limit of 10 and raises "very low"; 50 is then between 20 and 80, well
  // clear of the 2.5 deadband, and brings the return to normal.
  harness.Feed(5);
  harness.Feed(50);
  auto events = harness.events.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fields.szMessage, "[Tank 1 level] very low");
  EXPECT_EQ(events[1].fields.szMessage, "[Tank 1 level] back to normal");
  OPCCONDITIONSTATE state;
  ASSERT_EQ(harness.record->GetConditionState({}, state), S_OK);
  // Index 2 is HI, which was never active here: descriptions follow the new format too.
  EXPECT_EQ(state.subConditionDescriptions[2], "[Tank 1 level] high");
}

TEST(AlarmMessageFormat, ASourceWithoutItemSettingsCannotBeInitialised) {
  AlarmConditionHarness harness;
  // A plain memory leaf does not offer the item settings that a condition needs from its source.
  auto leaf = MakeCom<COPCMemoryLeaf>("Level");
  EXPECT_EQ(
      harness.Build(MakeCom<LimitAlarmDefinition>(TankLimits()).Get(), leaf.Get(), kConditionLimitExceeded),
      E_NOINTERFACE);
  // Never usable: values are refused and raise nothing.
  EXPECT_EQ(harness.Feed(95), E_UNEXPECTED);
  EXPECT_TRUE(harness.events.Take().empty());
}

TEST(AlarmMessageFormat, ALoopDescriptionOfTheSourceIsReportedWithEveryStateChange) {
  class LoopItem : public CDBExchangeDataItem, public IOPCLoopDescription {
   public:
    LoopItem() : CDBExchangeDataItem("Level", ConfigTable::DataItems) {}
    HRESULT GetLoopDescription(std::string& description) override {
      description = "Tank 1 fill loop";
      return S_OK;
    }

   protected:
    void* GetInterface(REFIID iid) override {
      // The result is a void pointer, so the cast must select the right base first; a plain this
      // would give the address of the whole object.
      if (iid == IID_IOPCLoopDescription) return static_cast<IOPCLoopDescription*>(this);
      return CDBExchangeDataItem::GetInterface(iid);
    }
  };
  auto item = MakeCom<LoopItem>();
  DataItemsRow row;
  row.DataFormat = 4;
  row.ItemText = kSourceText;
  ASSERT_EQ(item->ApplyRow(row, {}), S_OK);
  AlarmConditionHarness harness;
  ASSERT_EQ(harness.Build(MakeCom<DigitalAlarmDefinition>(PumpTrip()).Get(),
                          static_cast<CDBExchangeDataItem*>(item.Get()), kConditionDigitalException),
            S_OK);
  // PumpTrip is in alarm when its bit is true, so this single value raises one event.
  harness.Feed(MakeVariantBool(true));
  auto events = harness.events.Take();
  ASSERT_EQ(events.size(), 1u);
  // A missing attribute reads as VT_EMPTY, so the comparison fails cleanly.
  EXPECT_TRUE(
      VariantEqual(AttributeOf(events[0], kAttributeLoopDescription), MakeVariantBstr("Tank 1 fill loop")));
}
