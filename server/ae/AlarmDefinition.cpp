// AlarmDefinition: the common getters, and definitions from the configuration's row objects.
#include "server/ae/AlarmDefinition.h"

#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/ae/AlarmCondition.h"
#include "server/ae/DigitalAlarmDefinition.h"
#include "server/ae/LimitAlarmDefinition.h"
#include "server/config/DBExchangeDefinitions.h"

namespace {

// The table number alone is not relied on: the dynamic_cast checks the object's real class, and an
// object not built on CConfigRowDefinition<Row> is refused with definition left as it was.
template <class Row, class Definition>
HRESULT MakeFromRow(IUnknown* object, ComPtr<AlarmDefinition>& definition) {
  auto* rowObject = dynamic_cast<CConfigRowDefinition<Row>*>(object);
  if (rowObject == nullptr) return E_INVALIDARG;
  try {
    // The throwing new lets a failed allocation and a bad_alloc from the constructor end in the
    // same handler. The assignment comes after both, so a failure keeps the definition held
    // before.
    definition = ComPtr<AlarmDefinition>(new Definition(rowObject->GetRow()));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

}  // namespace

HRESULT AlarmDefinition::FromConfiguration(IUnknown* configDefinition, ComPtr<AlarmDefinition>& definition) {
  ComPtr<IOPCConfigRowDefinition> row;
  // Every failure code becomes E_INVALIDARG here. The row pointer also holds its reference until
  // MakeFromRow has returned.
  if (FAILED(QueryInterfaceAs(configDefinition, IID_IOPCConfigRowDefinition, row))) return E_INVALIDARG;
  // The table picks the row type and the definition type as a pair; a new kind needs its own case,
  // or its rows end in the default.
  switch (row->Table()) {
    case ConfigTable::LimitAlarmDefinitions:
      return MakeFromRow<LimitAlarmDefinitionsRow, LimitAlarmDefinition>(row.Get(), definition);
    case ConfigTable::DigitalAlarmDefinitions:
      return MakeFromRow<DigitalAlarmDefinitionsRow, DigitalAlarmDefinition>(row.Get(), definition);
    default:
      return E_INVALIDARG;
  }
}

void* AlarmDefinition::GetInterface(REFIID iid) {
  if (iid == IID_AlarmDefinition) return static_cast<AlarmDefinition*>(this);
  return CUnknown::GetInterface(iid);
}

HRESULT AlarmDefinition::GetID(LONG& id) {
  id = common_.id;
  return S_OK;
}

HRESULT AlarmDefinition::GetName(std::string& name) {
  name = common_.name;
  return S_OK;
}

HRESULT AlarmDefinition::GetConditionName(std::string& name) {
  name = common_.conditionName;
  return S_OK;
}

HRESULT AlarmDefinition::GetUpdateRate(double& seconds) {
  seconds = common_.updateRate;
  return S_OK;
}

HRESULT AlarmDefinition::GetDeadband(double& percent) {
  percent = common_.deadband;
  return S_OK;
}

HRESULT AlarmDefinition::GetReturnToNormalMessage(bool& flag) {
  flag = common_.returnToNormalMessage;
  return S_OK;
}

HRESULT AlarmDefinition::GetReturnToNormalText(std::string& text) {
  text = common_.returnToNormalText;
  return S_OK;
}

// Clearing the result first keeps a caller from using an earlier condition after the E_FAIL. An
// override can use CreateBoundCondition, which returns only a condition that accepted this
// definition.
HRESULT AlarmDefinition::CreateAlarmCondition(ComPtr<AlarmCondition>& condition) {
  condition = nullptr;
  return E_FAIL;
}
