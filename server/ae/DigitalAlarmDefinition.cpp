// DigitalAlarmDefinition: the fields of a digital alarm definition row and the conditions made from it.
#include "server/ae/DigitalAlarmDefinition.h"

#include "server/ae/AeIdentifiers.h"
#include "server/ae/DigitalAlarmCondition.h"

// Keeps a constant copy of one configuration row and serves it to the conditions made from it. The
// fields never change after construction, so the getters need no lock and always succeed here;
// they return HRESULT through virtual methods that DigitalAlarmCondition checks on every read.
DigitalAlarmDefinition::DigitalAlarmDefinition(const DigitalAlarmDefinitionsRow& row)
    : AlarmDefinition(CommonFieldsOf(row, kConditionDigitalException, 0)),
      alarmState_(row.AlarmState),
      enabled_(row.Enabled),
      severity_(static_cast<DWORD>(row.Severity)),
      ackRequired_(row.AckRequired),
      messageText_(row.MessageText) {}

void* DigitalAlarmDefinition::GetInterface(REFIID iid) {
  // DigitalAlarmCondition::SetDefinition relies on this answer to tell a digital definition from
  // other kinds. Other interface ids go to the base class.
  if (iid == IID_DigitalAlarmDefinition) return static_cast<DigitalAlarmDefinition*>(this);
  return AlarmDefinition::GetInterface(iid);
}

HRESULT DigitalAlarmDefinition::GetAlarmState(bool& state) {
  state = alarmState_;
  return S_OK;
}

HRESULT DigitalAlarmDefinition::GetEnabled(bool& enabled) {
  enabled = enabled_;
  return S_OK;
}

HRESULT DigitalAlarmDefinition::GetSeverity(DWORD& severity) {
  severity = severity_;
  return S_OK;
}

HRESULT DigitalAlarmDefinition::GetAckRequired(bool& required) {
  required = ackRequired_;
  return S_OK;
}

HRESULT DigitalAlarmDefinition::GetMessageText(std::string& text) {
  text = messageText_;
  return S_OK;
}

HRESULT DigitalAlarmDefinition::CreateAlarmCondition(ComPtr<AlarmCondition>& condition) {
  return CreateBoundCondition<DigitalAlarmCondition>(condition);
}
