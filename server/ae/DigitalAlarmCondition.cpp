// DigitalAlarmCondition: activation, return to normal and the attributes of digital alarm events.
#include "server/ae/DigitalAlarmCondition.h"

#include "server/ae/AeIdentifiers.h"
#include "server/engine/Locks.h"

// Turns boolean item values into activations and returns to normal on the condition's event
// record. SetDefinition has to succeed first, because InitializeKind and Evaluate use digital_
// without a null check; it tests the definition's kind before the base class stores anything.
// InitializeKind gives the record the severity and text that it copies when the condition
// activates. Evaluate then calls ChangeState only for the first value or when the active state
// differs.
HRESULT DigitalAlarmCondition::SetDefinition(AlarmDefinition* definition) {
  CWriteLock lock(Lock());
  ComPtr<DigitalAlarmDefinition> digital;
  if (FAILED(QueryInterfaceAs(definition, IID_DigitalAlarmDefinition, digital))) return E_INVALIDARG;
  HRESULT hr = AlarmCondition::SetDefinition(definition);
  if (FAILED(hr)) return hr;
  digital_ = digital;
  return S_OK;
}

bool DigitalAlarmCondition::GetAlarmActive() {
  CReadLock lock(Lock());
  return active_;
}

HRESULT DigitalAlarmCondition::InitializeKind(EventCondition& record) {
  DWORD severity = 0;
  std::string text, description;
  HRESULT hr = record.SetCategory(kCategoryDigital);
  if (SUCCEEDED(hr)) hr = digital_->GetSeverity(severity);
  if (SUCCEEDED(hr)) hr = record.SetSubConditionSeverity(kSubConditionDefault, severity);
  if (SUCCEEDED(hr)) hr = digital_->GetMessageText(text);
  if (SUCCEEDED(hr)) hr = FormatSubConditionMessage(text, description);
  if (SUCCEEDED(hr)) hr = record.SetSubConditionDescription(kSubConditionDefault, description);
  return hr;
}

HRESULT DigitalAlarmCondition::Evaluate(const VARIANT& value, FILETIME timestamp) {
  bool alarmState = false;
  HRESULT hr = digital_->GetAlarmState(alarmState);
  if (FAILED(hr)) return hr;
  const bool on = value.boolVal != VARIANT_FALSE;
  // Either value can be the alarm: with alarmState false, a value of 0 gives on == false and so
  // active == true.
  const bool active = on == alarmState;
  // A failing state change has set what it could; the event still reports that.
  if (!Evaluated() || active != active_) ChangeState(active, on, timestamp);
  return S_OK;
}

HRESULT DigitalAlarmCondition::ChangeState(bool active, bool value, FILETIME timestamp) {
  // Recorded before any step that can fail, so a repeat of the same value does not run the change
  // again.
  active_ = active;
  MarkEvaluated();
  bool ackRequired = false;
  if (active) {
    bool enabled = false;
    HRESULT hr = digital_->GetEnabled(enabled);
    if (FAILED(hr)) return hr;
    // A disabled alarm leaves the record untouched, though active_ is already true. The return to
    // normal skips this check.
    if (!enabled) return S_FALSE;
    hr = digital_->GetAckRequired(ackRequired);
    if (FAILED(hr)) return hr;
  }
  bool alarmState = false;
  HRESULT hr = digital_->GetAlarmState(alarmState);
  if (FAILED(hr)) return hr;

  EventCondition& record = *Record();
  // Must come before SetActive, which reads this flag to decide whether the condition becomes
  // unacknowledged.
  hr = record.SetAckRequired(ackRequired);
  if (SUCCEEDED(hr)) hr = active ? record.SetActive(timestamp) : record.SetInactive(timestamp);
  if (SUCCEEDED(hr)) hr = record.SetAttribute(kAttributeNormalState, MakeVariantBool(!alarmState));
  // The value as an OLE boolean number: -1 for true, 0 for false.
  if (SUCCEEDED(hr)) hr = record.SetAttribute(kAttributeCV, MakeVariantI4(value ? -1 : 0));
  if (SUCCEEDED(hr)) hr = SetLoopDescriptionAttribute();
  return hr;
}
