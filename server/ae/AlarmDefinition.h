// AlarmDefinition: what the limit and digital alarm definitions have in common, as the alarm
// conditions read it.
#pragma once
#include <new>
#include <string>
#include <utility>

#include "platform/com/TaskAllocator.h"
#include "platform/com/Unknown.h"

class AlarmCondition;

// {2DB02DAE-8D2A-4C0C-9BFA-2B19F4642610}
inline constexpr IID IID_AlarmDefinition =
    MakeGuid(0x2DB02DAE, 0x8D2A, 0x4C0C, {0x9B, 0xFA, 0x2B, 0x19, 0xF4, 0x64, 0x26, 0x10});

// A definition is built once from its configuration row and does not change afterwards, so the
// conditions of many items may read it at once. Every getter answers S_OK; they are virtual so that
// a definition of another origin may answer otherwise.
class AlarmDefinition : public CUnknown {
 public:
  struct CommonFields {
    LONG id = 0;
    std::string name;
    std::string conditionName;
    double updateRate = 0;  // seconds
    bool returnToNormalMessage = false;
    std::string returnToNormalText;
    double deadband = 0;  // percent
  };

  // The common fields of a definition table row (both tables share their first seven columns).
  template <class Row>
  static CommonFields CommonFieldsOf(const Row& row, const char* conditionName, double deadband) {
    return CommonFields{
        row.ID,  row.Name, conditionName, row.UpdateRate, row.ReturnToNormalMessage, row.ReturnToNormalText,
        deadband};
  }

  // The definition of a configuration definition object (the row object the configuration store
  // keeps for a LimitAlarmDefinitions or DigitalAlarmDefinitions row). E_INVALIDARG for any other
  // object, E_OUTOFMEMORY (counted) when it cannot be made.
  static HRESULT FromConfiguration(IUnknown* configDefinition, ComPtr<AlarmDefinition>& definition);

  virtual HRESULT GetID(LONG& id);
  virtual HRESULT GetName(std::string& name);
  virtual HRESULT GetConditionName(std::string& name);
  virtual HRESULT GetUpdateRate(double& seconds);
  virtual HRESULT GetDeadband(double& percent);
  virtual HRESULT GetReturnToNormalMessage(bool& flag);
  virtual HRESULT GetReturnToNormalText(std::string& text);

  // A new evaluating condition bound to this definition. E_FAIL here; each kind makes its own.
  virtual HRESULT CreateAlarmCondition(ComPtr<AlarmCondition>& condition);

 protected:
  explicit AlarmDefinition(CommonFields fields) : common_(std::move(fields)) {}
  ~AlarmDefinition() override = default;
  void* GetInterface(REFIID iid) override;

  // A new Condition bound to this definition, for the kinds' CreateAlarmCondition.
  template <class Condition>
  HRESULT CreateBoundCondition(ComPtr<AlarmCondition>& condition) {
    condition = nullptr;
    ComPtr<Condition> created(new (std::nothrow) Condition());
    if (!created) return CountIfOutOfMemory(E_OUTOFMEMORY);
    HRESULT hr = created->SetDefinition(this);
    if (FAILED(hr)) return hr;
    condition = created;
    return S_OK;
  }

 private:
  const CommonFields common_;
};
