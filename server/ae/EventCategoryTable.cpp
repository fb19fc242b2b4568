// The tables of the event categories and condition definitions.
#include "server/ae/EventCategoryTable.h"

#include <initializer_list>
#include <new>

#include "interfaces/OpcAe.h"
#include "platform/com/TaskAllocator.h"
#include "server/ae/AeIdentifiers.h"

namespace {

// Holds the server's event categories and conditions as constant tables and turns them into the
// structures that are registered at start. BuildEventCategories walks the rows in order and has
// BuildCategory expand each one, adding the shared "ACK COMMENT" attribute last.
// BuildConditionDefinitions supplies the conditions separately; their names have to match the
// condition names in the rows, which no code here checks.
struct CategoryRow {
  DWORD id;
  DWORD eventType;
  const char* description;
  std::initializer_list<EventAttribute> attributes;  // "ACK COMMENT" follows them
  std::initializer_list<const char*> conditionNames;
};

// These shared attributes must stay above kCategoryRows: objects in one source file are
// initialized in order of definition, and the rows copy them.
const EventAttribute kPreviousValue{kAttributePreviousValue, "PREV VALUE", VT_R8};
const EventAttribute kNewValue{kAttributeNewValue, "NEW VALUE", VT_R8};
const EventAttribute kParameterName{kAttributeParameterName, "NAME OF PARAMETER", VT_BSTR};
const EventAttribute kAckComment{kAttributeAckComment, "ACK COMMENT", VT_BSTR};

// Row order is the registration order. An attribute id may recur in different categories, as
// kAttributeCV does, but not within one row, where AddAttribute would refuse it.
const CategoryRow kCategoryRows[] = {
    {kCategoryAlarmActive, OPC_CONDITION_EVENT, "Alarm Active", {}, {kConditionAlarmActive}},
    {kCategoryLimit,
     OPC_CONDITION_EVENT,
     "Limit",
     {{kAttributeCV, "CV", VT_R8},
      {kAttributeLimitExceeded, "LIMIT VALUE EXCEEDED", VT_R8},
      {kAttributeNextLimit, "NEXT LIM", VT_R8},
      {kAttributePreviousLimit, "PREV LIM", VT_R8},
      {kAttributeDeadband, "DEADBAND", VT_R8},
      {kAttributeLoopDescription, "LOOP DESC", VT_BSTR}},
     {kConditionAlarmActive, kConditionDigitalException, kConditionLimitExceeded}},
    {kCategoryDigital,
     OPC_CONDITION_EVENT,
     "Digital",
     {{kAttributeNormalState, "NORMAL STATE", VT_BOOL},
      {kAttributeCV, "CV", VT_BOOL},
      {kAttributeLoopDescription, "LOOP DESC", VT_BSTR}},
     {kConditionDigitalException}},
    {kCategoryOperatorProcessChange,
     OPC_TRACKING_EVENT,
     "Operator Process Change",
     {kPreviousValue, kNewValue, kParameterName, {kAttributeComment, "COMMENT", VT_BSTR}},
     {}},
    {kCategorySystemConfiguration,
     OPC_TRACKING_EVENT,
     "System Configuration",
     {kPreviousValue, kNewValue, kParameterName},
     {}},
    {kCategoryAdvancedControl,
     OPC_TRACKING_EVENT,
     "Advanced Control",
     {kPreviousValue, kNewValue, kParameterName},
     {}},
    {kCategorySystemMessage, OPC_SIMPLE_EVENT, "System Message", {}, {}},
    {kCategoryBatchStatus, OPC_SIMPLE_EVENT, "Batch Status", {{kAttributeBatchId, "BATCHID", VT_R8}}, {}},
    {kCategoryDeviceFailure,
     OPC_SIMPLE_EVENT,
     "Device Failure",
     {{kAttributeDeviceName, "DEVICE NAME", VT_BSTR}, {kAttributeErrorCode, "ERROR CODE/STRING", VT_BSTR}},
     {}},
};

// Overwrites category, then adds through the checking methods, so a duplicate in a row makes the
// build fail. "Digital" ends with four attributes, its own three and "ACK COMMENT"; "System
// Message" has only the last. On failure category is left partly filled.
HRESULT BuildCategory(const CategoryRow& row, EventCategory& category) {
  category = EventCategory{row.id, row.eventType, row.description, {}, {}};
  for (const EventAttribute& attribute : row.attributes) {
    if (HRESULT hr = category.AddAttribute(attribute); FAILED(hr)) return hr;
  }
  if (HRESULT hr = category.AddAttribute(kAckComment); FAILED(hr)) return hr;
  for (const char* name : row.conditionNames) {
    if (HRESULT hr = category.AddConditionName(name); FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

// Replaces the vector's contents. On failure it keeps the categories finished before the failing
// row, so the caller must go by the result and not by the size.
HRESULT BuildEventCategories(std::vector<EventCategory>& categories) {
  categories.clear();
  try {
    for (const CategoryRow& row : kCategoryRows) {
      EventCategory category;
      if (HRESULT hr = BuildCategory(row, category); FAILED(hr)) return hr;
      categories.push_back(std::move(category));
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// The conditions must use the same constants as the rows above. Only the multi-state one lists
// sub-conditions, from lowest limit to highest.
std::vector<ConditionDefinition> BuildConditionDefinitions() {
  return {
      {kConditionAlarmActive, false, {}},
      {kConditionDigitalException, false, {}},
      {kConditionLimitExceeded, true, {"LO_LO", "LO", "HI", "HI_HI"}},
  };
}
