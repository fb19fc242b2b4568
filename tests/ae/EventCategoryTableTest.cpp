// The event categories and condition definitions the component registers, against the server's
// published tables, and the component's lookups of them.
#include <gtest/gtest.h>

#include "AeServerFixture.h"
#include "server/ae/EventCategoryTable.h"

namespace aetest {
namespace {

// One expected row. The event type and the ids are written as plain numbers, so a changed constant
// in the server shows up as a difference.
struct ExpectedCategory {
  DWORD id;
  DWORD type;
  const char* description;
  // Id, name and type in one tuple, compared in one step. The type belongs to the category's entry
  // and not to the id: 0xEA000002 is VT_R8 under "Limit" but VT_BOOL under "Digital".
  std::vector<std::tuple<DWORD, std::string, VARTYPE>> attributes;
  std::vector<std::string> conditions;
};

// Closes the attribute list of each category below. These tuples must stay above kExpected, which
// copies them: objects in one source file are initialized in the order of their definitions.
const std::tuple<DWORD, std::string, VARTYPE> kAck{0xEA000000, "ACK COMMENT", VT_BSTR};
// This and the next two open the attribute lists of the three tracking categories, in this order.
const std::tuple<DWORD, std::string, VARTYPE> kPrev{0xEA00000F, "PREV VALUE", VT_R8};
const std::tuple<DWORD, std::string, VARTYPE> kNew{0xEA000010, "NEW VALUE", VT_R8};
const std::tuple<DWORD, std::string, VARTYPE> kParameter{0xEA000011, "NAME OF PARAMETER", VT_BSTR};

// In registration order.
const ExpectedCategory kExpected[] = {
    {0xEC000102, 4, "Alarm Active", {kAck}, {"ALARM_ACTIVE"}},
    {0xEC000100,
     4,
     "Limit",
     {{0xEA000002, "CV", VT_R8},
      {0xEA000003, "LIMIT VALUE EXCEEDED", VT_R8},
      {0xEA000004, "NEXT LIM", VT_R8},
      {0xEA000005, "PREV LIM", VT_R8},
      {0xEA000006, "DEADBAND", VT_R8},
      {0xEA000007, "LOOP DESC", VT_BSTR},
      kAck},
     {"ALARM_ACTIVE", "DIGITAL_EXCEPTION", "LIMIT_EXCEEDED"}},
    {0xEC000101,
     4,
     "Digital",
     {{0xEA000008, "NORMAL STATE", VT_BOOL},
      {0xEA000002, "CV", VT_BOOL},
      {0xEA000007, "LOOP DESC", VT_BSTR},
      kAck},
     {"DIGITAL_EXCEPTION"}},
    {0xEC000008,
     2,
     "Operator Process Change",
     {kPrev, kNew, kParameter, {0xEA000012, "COMMENT", VT_BSTR}, kAck},
     {}},
    {0xEC000009, 2, "System Configuration", {kPrev, kNew, kParameter, kAck}, {}},
    {0xEC00000A, 2, "Advanced Control", {kPrev, kNew, kParameter, kAck}, {}},
    {0xEC000007, 1, "System Message", {kAck}, {}},
    {0xEC000006, 1, "Batch Status", {{0xEA00000D, "BATCHID", VT_R8}, kAck}, {}},
    {0xEC000005,
     1,
     "Device Failure",
     {{0xEA00000B, "DEVICE NAME", VT_BSTR}, {0xEA00000C, "ERROR CODE/STRING", VT_BSTR}, kAck},
     {}},
};

// A failed ASSERT leaves only this helper, so the caller goes on with its next category. The size
// check has to be fatal because the loop indexes both lists with the same i.
void ExpectCategory(const EventCategory& actual, const ExpectedCategory& expected) {
  SCOPED_TRACE(expected.description);
  EXPECT_EQ(actual.id, expected.id);
  EXPECT_EQ(actual.eventType, expected.type);
  EXPECT_EQ(actual.description, expected.description);
  ASSERT_EQ(actual.attributes.size(), expected.attributes.size());
  for (std::size_t i = 0; i < actual.attributes.size(); ++i) {
    EXPECT_EQ(std::make_tuple(actual.attributes[i].id, actual.attributes[i].name, actual.attributes[i].type),
              expected.attributes[i]);
  }
  EXPECT_EQ(actual.conditionNames, expected.conditions);
}

TEST(EventCategoryTableTest, TheNineCategoriesInTheirOrderWithTheirAttributesAndConditions) {
  std::vector<EventCategory> categories;
  ASSERT_EQ(BuildEventCategories(categories), S_OK);
  // Fatal, since a longer result would read past the end of kExpected.
  ASSERT_EQ(categories.size(), std::size(kExpected));
  for (std::size_t i = 0; i < categories.size(); ++i) ExpectCategory(categories[i], kExpected[i]);
}

TEST(EventCategoryTableTest, TheThreeConditionDefinitions) {
  const std::vector<ConditionDefinition> definitions = BuildConditionDefinitions();
  ASSERT_EQ(definitions.size(), 3u);
  EXPECT_EQ(definitions[0].name, "ALARM_ACTIVE");
  EXPECT_FALSE(definitions[0].multiState);
  EXPECT_EQ(definitions[1].name, "DIGITAL_EXCEPTION");
  EXPECT_FALSE(definitions[1].multiState);
  EXPECT_EQ(definitions[2].name, "LIMIT_EXCEEDED");
  EXPECT_TRUE(definitions[2].multiState);
  // The vector comparison fixes the order as well, from the lowest limit to the highest.
  EXPECT_EQ(definitions[2].subConditions, (std::vector<std::string>{"LO_LO", "LO", "HI", "HI_HI"}));
}

TEST(EventCategoryTableTest, ACategoryRefusesAnAttributeOrConditionNameTwice) {
  EventCategory category{1, OPC_SIMPLE_EVENT, "test", {}, {}};
  EXPECT_EQ(category.AddAttribute({7, "A", VT_R8}), S_OK);
  // Name and type differ from the first attribute, so the id alone causes the refusal. The sizes
  // checked below prove that a refused entry is not stored.
  EXPECT_EQ(category.AddAttribute({7, "B", VT_BSTR}), E_FAIL);
  EXPECT_EQ(category.AddConditionName("X"), S_OK);
  EXPECT_EQ(category.AddConditionName("X"), E_FAIL);
  EXPECT_EQ(category.attributes.size(), 1u);
  EXPECT_EQ(category.conditionNames.size(), 1u);
}

TEST_F(AeServerTest, TheRunningComponentAnswersForItsCategoriesByIdAndByType) {
  AttachEventServer();
  EventCategory category;
  ASSERT_EQ(component_->GetCategory(0xEC000101, category), S_OK);
  // Index 2 is the "Digital" row, whose id was asked for.
  ExpectCategory(category, kExpected[2]);
  EXPECT_EQ(component_->GetCategory(0xEC000103, category), E_INVALIDARG);

  std::vector<DWORD> simpleAndTracking;
  // The types are bits in a mask: 1 and 2 together select six rows and leave out the three
  // condition categories of type 4. The result keeps registration order, so 0xEC000008 comes
  // before 0xEC000007.
  for (const EventCategory& entry : component_->GetCategories(OPC_SIMPLE_EVENT | OPC_TRACKING_EVENT)) {
    simpleAndTracking.push_back(entry.id);
  }
  EXPECT_EQ(simpleAndTracking,
            (std::vector<DWORD>{0xEC000008, 0xEC000009, 0xEC00000A, 0xEC000007, 0xEC000006, 0xEC000005}));
  ConditionDefinition definition;
  ASSERT_EQ(component_->FindConditionDefinition("LIMIT_EXCEEDED", definition), S_OK);
  EXPECT_EQ(definition.subConditions.size(), 4u);
  // "HI" is a sub-condition of LIMIT_EXCEEDED; the lookup accepts condition names only.
  EXPECT_EQ(component_->FindConditionDefinition("HI", definition), E_INVALIDARG);
}

}  // namespace
}  // namespace aetest
