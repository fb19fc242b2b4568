// Shared pieces of the alarm condition tests: an event collector, source items and definitions.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "interfaces/OpcAe.h"
#include "server/ae/AeIdentifiers.h"
#include "server/ae/AlarmCondition.h"
#include "server/ae/CAeEvent.h"
#include "server/ae/DigitalAlarmDefinition.h"
#include "server/ae/EventCondition.h"
#include "server/ae/IEventDispatch.h"
#include "server/ae/LimitAlarmDefinition.h"
#include "server/config/DBExchangeDataItem.h"

// Collects every dispatched event; answers with result.
class EventCollector : public IEventDispatch {
 public:
  HRESULT DispatchEvent(const CAeEvent& event) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
    return result;
  }
  std::vector<CAeEvent> Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(events_, {});
  }

  HRESULT result = S_OK;

 private:
  std::mutex mutex_;
  std::vector<CAeEvent> events_;
};

inline constexpr const char kSourceText[] = "Tank 1 level";
inline constexpr const char kSourceName[] = "Port1.PLC1.Tank1.Level";

// A configuration data item whose text is text.
inline ComPtr<CDBExchangeDataItem> MakeSourceItem(const std::string& text = kSourceText) {
  auto item = MakeCom<CDBExchangeDataItem>("Level", ConfigTable::DataItems);
  DataItemsRow row;
  row.Name = "Level";
  row.DataFormat = 4;
  row.ItemText = text;
  EXPECT_EQ(item->ApplyRow(row, {}), S_OK);
  return item;
}

// LO_LO 10, LO 20, HI 80, HI_HI 90, all enabled; the outer two need acknowledgement.
inline LimitAlarmDefinitionsRow TankLimits() {
  LimitAlarmDefinitionsRow row;
  row.ID = 7;
  row.Name = "Tank level";
  row.UpdateRate = 0.5;
  row.ReturnToNormalMessage = true;
  row.ReturnToNormalText = "back to normal";
  row.Deadband = 2.5;
  row.LoLo = {true, 10, "very low", 700, true};
  row.Lo = {true, 20, "low", 500, false};
  row.Hi = {true, 80, "high", 500, false};
  row.HiHi = {true, 90, "very high", 700, true};
  return row;
}

inline DigitalAlarmDefinitionsRow PumpTrip(bool alarmState = true) {
  DigitalAlarmDefinitionsRow row;
  row.ID = 3;
  row.Name = "Pump trip";
  row.UpdateRate = 1;
  row.ReturnToNormalMessage = true;
  row.ReturnToNormalText = "running again";
  row.Enabled = true;
  row.AlarmState = alarmState;
  row.MessageText = "tripped";
  row.Severity = 800;
  row.AckRequired = true;
  return row;
}

// The attribute of an event, VT_EMPTY when it has none.
inline VARIANT AttributeOf(const CAeEvent& event, DWORD attributeId) {
  auto found = event.attributes.find(attributeId);
  return found != event.attributes.end() ? found->second : VARIANT();
}

constexpr WORD kEnabled = OPC_CONDITION_ENABLED;
constexpr WORD kActive = OPC_CONDITION_ACTIVE;
constexpr WORD kAcked = OPC_CONDITION_ACKED;

// A condition made by a definition, driving a fresh record on a source item, as the event server
// sets it up. Feed hands it value updates with times that keep rising.
class AlarmConditionHarness {
 public:
  HRESULT Build(AlarmDefinition* definition, IUnknown* source, const char* conditionName) {
    record = MakeCom<EventCondition>(conditionName, kSourceName, &events);
    HRESULT hr = definition->CreateAlarmCondition(condition);
    if (FAILED(hr)) return hr;
    condition->SetSourceNode(source);
    return condition->Initialize(record.Get());
  }
  HRESULT BuildLimit(const LimitAlarmDefinitionsRow& row = TankLimits()) {
    return Build(MakeCom<LimitAlarmDefinition>(row).Get(), MakeSourceItem().Get(), kConditionLimitExceeded);
  }
  HRESULT BuildDigital(const DigitalAlarmDefinitionsRow& row = PumpTrip()) {
    return Build(MakeCom<DigitalAlarmDefinition>(row).Get(), MakeSourceItem().Get(),
                 kConditionDigitalException);
  }

  HRESULT Feed(const VARIANT& value, WORD quality = 0xC0, HRESULT result = S_OK) {
    lastTime += kFileTimeTicksPerSecond;
    return condition->OnSourceValue(value, quality, lastTime, result);
  }
  HRESULT Feed(double value, WORD quality = 0xC0) { return Feed(MakeVariantR8(value), quality); }

  EventCollector events;
  ComPtr<EventCondition> record;
  ComPtr<AlarmCondition> condition;
  FILETIME lastTime = 133'000'000'000'000'000ULL;
};
