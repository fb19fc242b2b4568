// LimitAlarmDefinition: one row of "LimitAlarmDefinitions": the four limits LO_LO, LO, HI, HI_HI.
#pragma once
#include <array>
#include <string>

#include "server/ae/AlarmDefinition.h"
#include "server/config/ConfigTableRows.h"

// {D7CDBF61-C206-47C7-BA25-116A2F9731F6}
inline constexpr IID IID_LimitAlarmDefinition =
    MakeGuid(0xD7CDBF61, 0xC206, 0x47C7, {0xBA, 0x25, 0x11, 0x6A, 0x2F, 0x97, 0x31, 0xF6});

class LimitAlarmDefinition : public AlarmDefinition {
 public:
  // Limit indexes of the getters.
  static constexpr DWORD kLoLo = 0;
  static constexpr DWORD kLo = 1;
  static constexpr DWORD kHi = 2;
  static constexpr DWORD kHiHi = 3;
  static constexpr DWORD kLimitCount = 4;

  struct Limit {
    bool enabled = false;
    double value = 0;
    std::string messageText;
    DWORD severity = 0;
    bool ackRequired = false;
  };

  explicit LimitAlarmDefinition(const LimitAlarmDefinitionsRow& row);

  // index 0..3 (kLoLo..kHiHi); E_INVALIDARG for any other.
  virtual HRESULT GetLimitEnabled(DWORD index, bool& enabled);
  virtual HRESULT GetLimitValue(DWORD index, double& value);
  virtual HRESULT GetLimitMessageText(DWORD index, std::string& text);
  virtual HRESULT GetLimitSeverity(DWORD index, DWORD& severity);
  virtual HRESULT GetLimitAckRequired(DWORD index, bool& required);

  HRESULT CreateAlarmCondition(ComPtr<AlarmCondition>& condition) override;

 protected:
  ~LimitAlarmDefinition() override = default;
  void* GetInterface(REFIID iid) override;

 private:
  const Limit* Find(DWORD index) const { return index < kLimitCount ? &limits_[index] : nullptr; }
  // One field of one limit record; E_INVALIDARG for an index past HI_HI.
  template <class T>
  HRESULT CopyLimitField(DWORD index, T Limit::*field, T& out) const {
    const Limit* limit = Find(index);
    if (limit == nullptr) return E_INVALIDARG;
    out = limit->*field;
    return S_OK;
  }

  std::array<Limit, kLimitCount> limits_;
};
