// LimitAlarmCondition: levels, state changes and the limit attributes of limit alarm events.
#include "server/ae/LimitAlarmCondition.h"

#include <cmath>
#include <iterator>

#include "server/ae/AeIdentifiers.h"
#include "server/engine/Locks.h"

namespace {

constexpr const char* kSubConditionNames[LimitAlarmDefinition::kLimitCount] = {"LO_LO", "LO", "HI", "HI_HI"};
constexpr DWORD kNoLimit = LimitAlarmDefinition::kLimitCount;  // Normal has no limit of its own

// The limit index of each level, in the order of LimitLevel.
constexpr DWORD kLimitIndexOfLevel[] = {LimitAlarmDefinition::kLoLo, LimitAlarmDefinition::kLo, kNoLimit,
                                        LimitAlarmDefinition::kHi, LimitAlarmDefinition::kHiHi};

// The tests of a value, first match wins: the low limits before the high ones, the outer limit of
// each side before the inner one.
struct LevelTest {
  DWORD limitIndex;
  bool below;  // at or below the limit, else at or above it
  LimitLevel level;
};
constexpr LevelTest kLevelTests[] = {
    {LimitAlarmDefinition::kLoLo, true, LimitLevel::LoLo},
    {LimitAlarmDefinition::kLo, true, LimitLevel::Lo},
    {LimitAlarmDefinition::kHiHi, false, LimitLevel::HiHi},
    {LimitAlarmDefinition::kHi, false, LimitLevel::Hi},
};

// The limits reported beside the exceeded one, by limit index: the next one further out on the same
// side ("NEXT LIM") and the previous one further in ("PREV LIM"); -1 for none.
struct Neighbours {
  int next;
  int previous;
};
constexpr Neighbours kNeighbours[LimitAlarmDefinition::kLimitCount] = {
    {-1, LimitAlarmDefinition::kLo},    // LO_LO
    {LimitAlarmDefinition::kLoLo, -1},  // LO
    {LimitAlarmDefinition::kHiHi, -1},  // HI
    {-1, LimitAlarmDefinition::kHi},    // HI_HI
};

}  // namespace

const char* LimitAlarmCondition::SubConditionName(DWORD limitIndex) {
  return limitIndex < LimitAlarmDefinition::kLimitCount ? kSubConditionNames[limitIndex] : "";
}

HRESULT LimitAlarmCondition::SetDefinition(AlarmDefinition* definition) {
  CWriteLock lock(Lock());
  ComPtr<LimitAlarmDefinition> limits;
  if (FAILED(QueryInterfaceAs(definition, IID_LimitAlarmDefinition, limits))) return E_INVALIDARG;
  HRESULT hr = AlarmCondition::SetDefinition(definition);
  if (FAILED(hr)) return hr;
  limits_ = limits;
  return S_OK;
}

LimitLevel LimitAlarmCondition::GetLevel() {
  CReadLock lock(Lock());
  return level_;
}

HRESULT LimitAlarmCondition::InitializeKind(EventCondition& record) {
  HRESULT hr = record.SetCategory(kCategoryLimit);
  for (DWORD index = 0; SUCCEEDED(hr) && index < LimitAlarmDefinition::kLimitCount; ++index) {
    const char* name = kSubConditionNames[index];
    DWORD severity = 0;
    std::string text, description;
    hr = limits_->GetLimitSeverity(index, severity);
    if (SUCCEEDED(hr)) hr = record.SetSubConditionSeverity(name, severity);
    if (SUCCEEDED(hr)) hr = record.SetSubConditionDefinition(name, kDefaultSubConditionDefinition);
    if (SUCCEEDED(hr)) hr = limits_->GetLimitMessageText(index, text);
    if (SUCCEEDED(hr)) hr = FormatSubConditionMessage(text, description);
    if (SUCCEEDED(hr)) hr = record.SetSubConditionDescription(name, description);
  }
  return hr;
}

HRESULT LimitAlarmCondition::Evaluate(const VARIANT& value, FILETIME timestamp) {
  LimitLevel level = LimitLevel::Normal;
  HRESULT hr = ComputeLevel(value.dblVal, level);
  if (FAILED(hr)) return hr;
  // A failing state change has set what it could; the event still reports that.
  if (!Evaluated() || level != level_) ChangeState(level, value.dblVal, timestamp);
  return S_OK;
}

HRESULT LimitAlarmCondition::ComputeLevel(double value, LimitLevel& level) {
  level = LimitLevel::Normal;
  if (std::isnan(value)) return S_OK;
  for (const LevelTest& test : kLevelTests) {
    bool enabled = false;
    double limit = 0;
    HRESULT hr = limits_->GetLimitEnabled(test.limitIndex, enabled);
    if (FAILED(hr)) return hr;
    if (!enabled) continue;
    hr = limits_->GetLimitValue(test.limitIndex, limit);
    if (FAILED(hr)) return hr;
    if (test.below ? value <= limit : value >= limit) {
      level = test.level;
      return S_OK;
    }
  }
  return S_OK;
}

HRESULT LimitAlarmCondition::LimitAttribute(int index, VARIANT& value) {
  value = VARIANT();
  if (index < 0) return S_OK;
  bool enabled = false;
  double limit = 0;
  HRESULT hr = limits_->GetLimitEnabled(static_cast<DWORD>(index), enabled);
  if (FAILED(hr) || !enabled) return hr;
  hr = limits_->GetLimitValue(static_cast<DWORD>(index), limit);
  if (SUCCEEDED(hr)) value = MakeVariantR8(limit);
  return hr;
}

HRESULT LimitAlarmCondition::ChangeState(LimitLevel level, double value, FILETIME timestamp) {
  level_ = level;
  MarkEvaluated();
  const auto levelIndex = static_cast<DWORD>(level);
  if (levelIndex >= std::size(kLimitIndexOfLevel)) return E_INVALIDARG;
  const DWORD limitIndex = kLimitIndexOfLevel[levelIndex];
  const bool normal = limitIndex == kNoLimit;

  bool ackRequired = false;
  if (!normal) {
    bool enabled = false;
    HRESULT hr = limits_->GetLimitEnabled(limitIndex, enabled);
    if (FAILED(hr)) return hr;
    if (!enabled) return S_FALSE;
    hr = limits_->GetLimitAckRequired(limitIndex, ackRequired);
    if (FAILED(hr)) return hr;
  }
  double deadband = 0;
  HRESULT hr = Definition()->GetDeadband(deadband);
  if (FAILED(hr)) return hr;

  EventCondition& record = *Record();
  hr = record.SetAckRequired(ackRequired);
  if (FAILED(hr)) return hr;
  VARIANT exceeded, next, previous;  // all empty for normal
  if (normal) {
    hr = record.SetInactive(timestamp);
  } else {
    const Neighbours& neighbours = kNeighbours[limitIndex];
    hr = LimitAttribute(static_cast<int>(limitIndex), exceeded);
    if (SUCCEEDED(hr)) hr = LimitAttribute(neighbours.next, next);
    if (SUCCEEDED(hr)) hr = LimitAttribute(neighbours.previous, previous);
    if (SUCCEEDED(hr)) hr = record.SetActive(kSubConditionNames[limitIndex], timestamp);
  }
  if (SUCCEEDED(hr)) hr = record.SetTime(timestamp);
  if (SUCCEEDED(hr)) hr = record.SetAttribute(kAttributeCV, MakeVariantR8(value));
  if (SUCCEEDED(hr)) hr = record.SetAttribute(kAttributeDeadband, MakeVariantR8(deadband));
  if (SUCCEEDED(hr)) hr = record.SetAttribute(kAttributeLimitExceeded, exceeded);
  if (SUCCEEDED(hr)) hr = record.SetAttribute(kAttributeNextLimit, next);
  if (SUCCEEDED(hr)) hr = record.SetAttribute(kAttributePreviousLimit, previous);
  if (SUCCEEDED(hr)) hr = SetLoopDescriptionAttribute();
  return hr;
}
