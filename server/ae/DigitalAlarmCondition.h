// DigitalAlarmCondition: the single-state "DIGITAL_EXCEPTION" condition of an item, active while the
// item's value (as a boolean) equals the definition's alarm state.
#pragma once
#include "server/ae/AlarmCondition.h"
#include "server/ae/DigitalAlarmDefinition.h"

class DigitalAlarmCondition : public AlarmCondition {
 public:
  DigitalAlarmCondition() = default;

  HRESULT SetDefinition(AlarmDefinition* definition) override;
  // Whether the last evaluated value was the alarm state (false before the first).
  bool GetAlarmActive();

 protected:
  ~DigitalAlarmCondition() override = default;
  HRESULT InitializeKind(EventCondition& record) override;
  VARTYPE EvaluationType() const override { return VT_BOOL; }
  HRESULT Evaluate(const VARIANT& value, FILETIME timestamp) override;

 private:
  HRESULT ChangeState(bool active, bool value, FILETIME timestamp);

  ComPtr<DigitalAlarmDefinition> digital_;
  bool active_ = false;
};
