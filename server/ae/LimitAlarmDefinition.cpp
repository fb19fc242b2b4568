// LimitAlarmDefinition: the limits of a limit alarm definition row and the conditions made from it.
#include "server/ae/LimitAlarmDefinition.h"

#include "server/ae/AeIdentifiers.h"
#include "server/ae/LimitAlarmCondition.h"

namespace {

LimitAlarmDefinition::Limit LimitOf(const LimitAlarmLevel& level) {
  return {level.Enabled, level.Limit, level.MessageText, static_cast<DWORD>(level.Severity),
          level.AckRequired};
}

}  // namespace

LimitAlarmDefinition::LimitAlarmDefinition(const LimitAlarmDefinitionsRow& row)
    : AlarmDefinition(CommonFieldsOf(row, kConditionLimitExceeded, row.Deadband)),
      limits_{LimitOf(row.LoLo), LimitOf(row.Lo), LimitOf(row.Hi), LimitOf(row.HiHi)} {}

void* LimitAlarmDefinition::GetInterface(REFIID iid) {
  if (iid == IID_LimitAlarmDefinition) return static_cast<LimitAlarmDefinition*>(this);
  return AlarmDefinition::GetInterface(iid);
}

HRESULT LimitAlarmDefinition::GetLimitEnabled(DWORD index, bool& enabled) {
  const Limit* limit = Find(index);
  if (limit == nullptr) return E_INVALIDARG;
  enabled = limit->enabled;
  return S_OK;
}

HRESULT LimitAlarmDefinition::GetLimitValue(DWORD index, double& value) {
  const Limit* limit = Find(index);
  if (limit == nullptr) return E_INVALIDARG;
  value = limit->value;
  return S_OK;
}

HRESULT LimitAlarmDefinition::GetLimitMessageText(DWORD index, std::string& text) {
  const Limit* limit = Find(index);
  if (limit == nullptr) return E_INVALIDARG;
  text = limit->messageText;
  return S_OK;
}

HRESULT LimitAlarmDefinition::GetLimitSeverity(DWORD index, DWORD& severity) {
  const Limit* limit = Find(index);
  if (limit == nullptr) return E_INVALIDARG;
  severity = limit->severity;
  return S_OK;
}

HRESULT LimitAlarmDefinition::GetLimitAckRequired(DWORD index, bool& required) {
  const Limit* limit = Find(index);
  if (limit == nullptr) return E_INVALIDARG;
  required = limit->ackRequired;
  return S_OK;
}

HRESULT LimitAlarmDefinition::CreateAlarmCondition(ComPtr<AlarmCondition>& condition) {
  return CreateBoundCondition<LimitAlarmCondition>(condition);
}
