// LimitAlarmCondition: the "LIMIT_EXCEEDED" condition of an item, with the sub-conditions LO_LO,
// LO, HI and HI_HI of its limit alarm definition.
#pragma once
#include "server/ae/AlarmCondition.h"
#include "server/ae/LimitAlarmDefinition.h"

// The levels a value can be at. The definition's limits are numbered differently (see
// LimitAlarmDefinition: LO_LO 0, LO 1, HI 2, HI_HI 3).
enum class LimitLevel : DWORD { LoLo = 0, Lo = 1, Normal = 2, Hi = 3, HiHi = 4 };

// A value is compared with the enabled limits, low ones first: LO_LO when at or below the LO_LO
// limit, else LO when at or below LO, else HI_HI when at or above HI_HI, else HI when at or above
// HI, else normal (also for NaN). The definition's deadband is the sampling subscription's and is
// only reported ("DEADBAND"): a level is left as soon as the value is past its limit.
class LimitAlarmCondition : public AlarmCondition {
 public:
  LimitAlarmCondition() = default;

  HRESULT SetDefinition(AlarmDefinition* definition) override;
  // The level of the last evaluated value (Normal before the first).
  LimitLevel GetLevel();
  // "LO_LO", "LO", "HI", "HI_HI" for the definition's limit indexes 0..3.
  static const char* SubConditionName(DWORD limitIndex);

 protected:
  ~LimitAlarmCondition() override = default;
  HRESULT InitializeKind(EventCondition& record) override;
  VARTYPE EvaluationType() const override { return VT_R8; }
  HRESULT Evaluate(const VARIANT& value, FILETIME timestamp) override;

 private:
  HRESULT ComputeLevel(double value, LimitLevel& level);
  HRESULT ChangeState(LimitLevel level, double value, FILETIME timestamp);
  // The limit of index as VT_R8, or VT_EMPTY when index is none (-1) or that limit is disabled.
  HRESULT LimitAttribute(int index, VARIANT& value);

  ComPtr<LimitAlarmDefinition> limits_;
  LimitLevel level_ = LimitLevel::Normal;
};
