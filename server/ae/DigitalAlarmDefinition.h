// DigitalAlarmDefinition: one row of "DigitalAlarmDefinitions": the item value that is the alarm.
#pragma once
#include <string>

#include "server/ae/AlarmDefinition.h"
#include "server/config/ConfigTableRows.h"

// {6F8D15A6-172B-40E0-B4C9-246113012BB8}
inline constexpr IID IID_DigitalAlarmDefinition =
    MakeGuid(0x6F8D15A6, 0x172B, 0x40E0, {0xB4, 0xC9, 0x24, 0x61, 0x13, 0x01, 0x2B, 0xB8});

// The deadband of a digital definition is always 0.
class DigitalAlarmDefinition : public AlarmDefinition {
 public:
  explicit DigitalAlarmDefinition(const DigitalAlarmDefinitionsRow& row);

  // The item value (as a boolean) that makes the condition active.
  virtual HRESULT GetAlarmState(bool& state);
  virtual HRESULT GetEnabled(bool& enabled);
  virtual HRESULT GetSeverity(DWORD& severity);
  virtual HRESULT GetAckRequired(bool& required);
  virtual HRESULT GetMessageText(std::string& text);

  HRESULT CreateAlarmCondition(ComPtr<AlarmCondition>& condition) override;

 protected:
  ~DigitalAlarmDefinition() override = default;
  void* GetInterface(REFIID iid) override;

 private:
  const bool alarmState_;
  const bool enabled_;
  const DWORD severity_;
  const bool ackRequired_;
  const std::string messageText_;
};
