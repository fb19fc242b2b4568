// LimitAlarmDefinition: the limits of a limit alarm definition row and the conditions made from it.
#include "server/ae/LimitAlarmDefinition.h"

#include "server/ae/AeIdentifiers.h"
#include "server/ae/LimitAlarmCondition.h"

namespace {

// Turns one configuration row into four limit records and serves their fields by index. The
// constructor files the records in the order LO_LO, LO, HI, HI_HI, which has to match
// kLoLo..kHiHi, because the getters and LimitAlarmCondition pick a limit by that number alone. The
// getters go through CopyLimitField, which answers E_INVALIDARG for an index of 4 or more and then
// leaves the output as it was.
LimitAlarmDefinition::Limit LimitOf(const LimitAlarmLevel& level) {
  return {level.Enabled, level.Limit, level.MessageText, static_cast<DWORD>(level.Severity),
          level.AckRequired};
}

}  // namespace

LimitAlarmDefinition::LimitAlarmDefinition(const LimitAlarmDefinitionsRow& row)
    : AlarmDefinition(CommonFieldsOf(row, kConditionLimitExceeded, row.Deadband)),
      limits_{LimitOf(row.LoLo), LimitOf(row.Lo), LimitOf(row.Hi), LimitOf(row.HiHi)} {}

void* LimitAlarmDefinition::GetInterface(REFIID iid) {
  // LimitAlarmCondition::SetDefinition asks for this IID to get from a plain AlarmDefinition to
  // the limit getters, and refuses a definition that does not answer it.
  if (iid == IID_LimitAlarmDefinition) return static_cast<LimitAlarmDefinition*>(this);
  return AlarmDefinition::GetInterface(iid);
}

HRESULT LimitAlarmDefinition::GetLimitEnabled(DWORD index, bool& enabled) {
  return CopyLimitField(index, &Limit::enabled, enabled);
}

HRESULT LimitAlarmDefinition::GetLimitValue(DWORD index, double& value) {
  return CopyLimitField(index, &Limit::value, value);
}

HRESULT LimitAlarmDefinition::GetLimitMessageText(DWORD index, std::string& text) {
  return CopyLimitField(index, &Limit::messageText, text);
}

HRESULT LimitAlarmDefinition::GetLimitSeverity(DWORD index, DWORD& severity) {
  return CopyLimitField(index, &Limit::severity, severity);
}

HRESULT LimitAlarmDefinition::GetLimitAckRequired(DWORD index, bool& required) {
  return CopyLimitField(index, &Limit::ackRequired, required);
}

HRESULT LimitAlarmDefinition::CreateAlarmCondition(ComPtr<AlarmCondition>& condition) {
  return CreateBoundCondition<LimitAlarmCondition>(condition);
}
