// The built-in owners of the definition tables and the table of registered ones.
#include "server/config/DBExchangeDefinitions.h"

#include <map>
#include <mutex>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/config/COPCConversion.h"
#include "server/config/COPCSimulationSignal.h"

namespace {

// Makes or updates the object behind a definition row, with the table deciding who does the work.
// ApplyDefinitionRow prefers a registered owner and otherwise uses the built-in switch, where
// conversions and signals go to their own row functions and three tables share a template that
// keeps the plain row. One mutex guards the owner map for registration and lookup. Map and mutex
// are created on first use, so owners can be registered even during static initialization.
std::mutex& OwnersLock() {
  static std::mutex lock;
  return lock;
}

std::map<ConfigTable, DefinitionOwner>& Owners() {
  static std::map<ConfigTable, DefinitionOwner> owners;
  return owners;
}

HRESULT ApplyConversion(const CConfigRecord& record, IUnknown* existing, ComPtr<IUnknown>& object) {
  ConversionsRow row;
  RowFromRecord(record, row);
  ComPtr<IOPCConversion> conversion;
  if (existing != nullptr) QueryInterfaceAs(existing, IID_IOPCConversion, conversion);
  // Without an existing object the pointer passed in is null; whatever object it holds after
  // success is the one to file.
  HRESULT hr = ApplyConversionRow(row, conversion);
  if (FAILED(hr)) return hr;
  object = ComPtr<IUnknown>(conversion.Get());
  return S_OK;
}

HRESULT ApplySignal(const CConfigRecord& record, IUnknown* existing, ComPtr<IUnknown>& object) {
  SimulationSignalsRow row;
  RowFromRecord(record, row);
  ComPtr<IOPCSimulationSignal> signal;
  if (existing != nullptr) QueryInterfaceAs(existing, IID_IOPCSimulationSignal, signal);
  HRESULT hr = ApplySimulationSignalRow(row, signal);
  if (FAILED(hr)) return hr;
  object = ComPtr<IUnknown>(signal.Get());
  return S_OK;
}

template <class Row>
HRESULT ApplyRowDefinition(const CConfigRecord& record, IUnknown* existing, ComPtr<IUnknown>& object) {
  Row row;
  RowFromRecord(record, row);
  // The existing object is kept only if it holds the same row type for the same table. A null
  // existing makes the cast null as well, so both cases go on to create a new object.
  if (auto* kept = dynamic_cast<CConfigRowDefinition<Row>*>(existing);
      kept && kept->Table() == record.table) {
    // Items that hold the object see the new row at once.
    kept->SetRow(row);
    object = existing;
    return S_OK;
  }
  try {
    object = ComPtr<IUnknown>(MakeCom<CConfigRowDefinition<Row>>(record.table, row).Get());
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

}  // namespace

void RegisterDefinitionOwner(ConfigTable table, DefinitionOwner owner) {
  std::lock_guard<std::mutex> guard(OwnersLock());
  // A second registration for a table replaces the first, and an empty function brings the
  // built-in owner back.
  Owners()[table] = std::move(owner);
}

HRESULT ApplyDefinitionRow(const CConfigRecord& record, IUnknown* existing, ComPtr<IUnknown>& object) {
  // Something other than object must hold a reference to existing, since this clears object before
  // existing is used.
  object = nullptr;
  DefinitionOwner owner;
  {
    std::lock_guard<std::mutex> guard(OwnersLock());
    auto found = Owners().find(record.table);
    // The owner is copied so that it runs outside the mutex. An owner that registers another one
    // would otherwise block on a lock its own thread holds.
    if (found != Owners().end()) owner = found->second;
  }
  if (owner) return owner(record, existing, object);
  switch (record.table) {
    case ConfigTable::Conversions:
      return ApplyConversion(record, existing, object);
    case ConfigTable::SimulationSignals:
      return ApplySignal(record, existing, object);
    case ConfigTable::DigitalAlarmDefinitions:
      return ApplyRowDefinition<DigitalAlarmDefinitionsRow>(record, existing, object);
    case ConfigTable::LimitAlarmDefinitions:
      return ApplyRowDefinition<LimitAlarmDefinitionsRow>(record, existing, object);
    case ConfigTable::DeviceParameters:
      return ApplyRowDefinition<DeviceParametersRow>(record, existing, object);
    // Tables other than the five above are refused unless an owner is registered for them.
    default:
      return E_INVALIDARG;
  }
}
