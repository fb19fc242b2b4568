// CKoyoConfigStore: opening on the configuration file, the definition collections and lookups.
#include "server/config/CKoyoConfigStore.h"

#include "server/koyo/CKoyoScanner.h"

#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/config/DBExchangeDefinitions.h"

namespace {

// The store's queries for change numbers and table identifiers; a text configuration holds
// neither table, so each answers E_NOTIMPL.
HRESULT QueryTable(std::string_view /*tableName*/) { return E_NOTIMPL; }

// A query the configuration cannot answer counts as done: the maps stay empty.
HRESULT ReadOptionalTable(std::string_view tableName) {
  // QueryTable answers E_NOTIMPL, which is turned into S_FALSE. That is still a success code, so
  // Load goes on to the definition tables; any other failure would pass through and stop it.
  HRESULT hr = QueryTable(tableName);
  return hr == E_NOTIMPL ? S_FALSE : hr;
}

}  // namespace

CKoyoConfigStore::CKoyoConfigStore() = default;

CKoyoConfigStore::~CKoyoConfigStore() = default;

// Each cast to a base class matters because the result is a void pointer: with several bases, each
// interface sits at its own address inside the object. Identifiers not listed here go on to the
// base store.
void* CKoyoConfigStore::GetInterface(REFIID iid) {
  if (iid == IID_CKoyoConfigStore) return static_cast<CKoyoConfigStore*>(this);
  if (iid == IID_IOPCPersistFile) return static_cast<IOPCPersistFile*>(this);
  if (iid == IID_IOPCConfigTables) return static_cast<IOPCConfigTables*>(this);
  return COPCConfigStore::GetInterface(iid);
}

// Gives a table's place in kDefinitionTables, which also selects its map in definitions_ and its
// state in definitionStates_. The list may therefore hold no more than kDefinitionTableCount
// entries. A table outside the list gives -1, which callers must check before indexing.
int CKoyoConfigStore::DefinitionIndex(ConfigTable table) {
  for (std::size_t i = 0; i < kDefinitionTables.size(); ++i) {
    if (kDefinitionTables[i] == table) return static_cast<int>(i);
  }
  return -1;
}

HRESULT CKoyoConfigStore::Load(const std::string& path, DWORD /*mode*/) {
  // The lock is held for the whole load, so IsOpen, Path and the lookups on other threads wait and
  // never see half-filled maps. Path() takes the same lock again when a reader is opened on this
  // thread, so the lock has to be re-entrant.
  CCriticalSectionLock guard(lock_);
  if (open_) return E_UNEXPECTED;
  try {
    HRESULT hr = ReadOptionalTable("IDSequences");
    if (SUCCEEDED(hr)) hr = ReadOptionalTable("TableIDs");
    // Must stand before the loop: OpenTableLoader gets the path through Path() and answers
    // E_HANDLE while it is empty.
    path_ = path;  // the table readers open it
    for (ConfigTable table : kDefinitionTables) {
      if (FAILED(hr)) break;
      hr = LoadDefinitionTable(table);
    }
    if (FAILED(hr)) {
      // Nothing of a partly loaded configuration is used.
      path_.clear();
      for (auto& definitions : definitions_) definitions.clear();
      // The states are reset together with the maps they belong to, so that a later Load starts
      // with both empty. open_ is still false here, so that Load is accepted.
      definitionStates_ = {};
      tableVersions_.clear();
      tableIds_.clear();
      return hr;
    }
    open_ = true;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

// Runs one table through LoadConfigTable with a handler that stores each row's object under the
// key in column 0. The index is used unchecked, which holds because Load passes only members of
// kDefinitionTables.
HRESULT CKoyoConfigStore::LoadDefinitionTable(ConfigTable table) {
  const int index = DefinitionIndex(table);
  DefinitionMap& definitions = definitions_[index];
  auto handler = [&definitions](const CConfigRecord& record) -> HRESULT {
    const LONG key = record.Int(0);
    ComPtr<IUnknown> existing;
    if (auto found = definitions.find(key); found != definitions.end()) existing = found->second;
    ComPtr<IUnknown> object;
    // The row function gets the object already stored under this key, or null for a new key, and
    // hands back the one to keep. If key 7 comes twice, the second call receives the first call's
    // object and the map still has one entry for 7.
    HRESULT hr = ApplyDefinitionRow(record, existing.Get(), object);
    if (FAILED(hr)) return hr;
    // Keeps null out of the maps, so an S_OK from FindDefinition always comes with an object.
    if (!object) return E_UNEXPECTED;
    try {
      definitions[key] = object;
    } catch (const std::bad_alloc&) {
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
  };
  // Definitions are kept by key across a load: a reloaded row updates the object items hold.
  return LoadConfigTable(*this, table, DBExchangeMode::Full, definitionStates_[index], nullptr, handler);
}

bool CKoyoConfigStore::IsOpen() const {
  CCriticalSectionLock guard(lock_);
  return open_;
}

std::string CKoyoConfigStore::Path() const {
  CCriticalSectionLock guard(lock_);
  return path_;
}

// A missing name answers E_FAIL here but E_INVALIDARG in GetTableID, so callers cannot test both
// for the same code. In both methods the output is left untouched on failure.
HRESULT CKoyoConfigStore::GetTableVersion(std::string_view name, LONG& version) {
  CCriticalSectionLock guard(lock_);
  auto found = tableVersions_.find(name);
  if (found == tableVersions_.end()) return E_FAIL;
  version = found->second;
  return S_OK;
}

HRESULT CKoyoConfigStore::GetTableID(std::string_view name, LONG& id) {
  CCriticalSectionLock guard(lock_);
  auto found = tableIds_.find(name);
  if (found == tableIds_.end()) return E_INVALIDARG;
  id = found->second;
  return S_OK;
}

HRESULT CKoyoConfigStore::OpenTableLoader(std::string_view tableName, ComPtr<COPCTextRecordset>& loader) {
  loader = nullptr;
  // Works on a copy of the path, so this method does not itself hold the lock while the file is
  // opened.
  std::string path = Path();
  // An empty path would make the reader look for "<table>.txt" in the current directory, a form
  // that the store never asks for.
  if (path.empty()) return E_HANDLE;
  ComPtr<COPCTextRecordset> created;
  try {
    created = MakeCom<COPCTextRecordset>();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  HRESULT hr = created->Open(tableName, path);
  if (FAILED(hr)) return hr;
  // Handed over only after Open has succeeded; after any failure the caller's loader is null.
  loader = std::move(created);
  return S_OK;
}

// Separates two misses: a table that is not a definition table is an error (E_INVALIDARG), while
// an unknown key is S_FALSE, a success code. Callers must compare with S_OK before they use the
// object.
HRESULT CKoyoConfigStore::FindDefinition(ConfigTable table, LONG key, ComPtr<IUnknown>& definition) {
  definition = nullptr;
  const int index = DefinitionIndex(table);
  if (index < 0) return E_INVALIDARG;
  CCriticalSectionLock guard(lock_);
  auto found = definitions_[index].find(key);
  if (found == definitions_[index].end()) return S_FALSE;
  definition = found->second;
  return S_OK;
}

std::vector<LONG> CKoyoConfigStore::DefinitionKeys(ConfigTable table) const {
  std::vector<LONG> keys;
  const int index = DefinitionIndex(table);
  if (index < 0) return keys;
  CCriticalSectionLock guard(lock_);
  for (const auto& [key, object] : definitions_[index]) keys.push_back(key);
  return keys;
}

HRESULT CKoyoConfigStore::FindConversion(LONG conversionId, ComPtr<IOPCConversion>& conversion) {
  conversion = nullptr;
  ComPtr<IUnknown> found;
  HRESULT hr = FindDefinition(ConfigTable::Conversions, conversionId, found);
  // SUCCEEDED would not do here: an unknown key gives S_FALSE with a null object, which must not
  // reach QueryInterfaceAs.
  if (hr != S_OK) return hr;
  return QueryInterfaceAs(found.Get(), IID_IOPCConversion, conversion);
}

HRESULT CKoyoConfigStore::FindSimulationSignal(LONG simulationSignalId,
                                               ComPtr<IOPCSimulationSignal>& signal) {
  signal = nullptr;
  ComPtr<IUnknown> found;
  HRESULT hr = FindDefinition(ConfigTable::SimulationSignals, simulationSignalId, found);
  if (hr != S_OK) return hr;
  return QueryInterfaceAs(found.Get(), IID_IOPCSimulationSignal, signal);
}

HRESULT CKoyoConfigStore::FindDigitalAlarmDefinition(LONG digitalAlarmId, ComPtr<IUnknown>& definition) {
  return FindDefinition(ConfigTable::DigitalAlarmDefinitions, digitalAlarmId, definition);
}

HRESULT CKoyoConfigStore::FindLimitAlarmDefinition(LONG limitAlarmId, ComPtr<IUnknown>& definition) {
  return FindDefinition(ConfigTable::LimitAlarmDefinitions, limitAlarmId, definition);
}

HRESULT CKoyoConfigStore::FindDeviceParameters(LONG deviceParametersId, ComPtr<IUnknown>& parameterSet) {
  return FindDefinition(ConfigTable::DeviceParameters, deviceParametersId, parameterSet);
}

HRESULT CKoyoConfigStore::CreateAddressSpace(ComPtr<COPCAddressSpace>& space) {
  // The driver's address space makes a Koyo tag for every device item.
  return CreateKoyoAddressSpace(space);
}

void CKoyoConfigStore::ReportMessage(const std::string& message) { Report({false, message}); }

void CKoyoConfigStore::ReportNote(const std::string& note) { Report({true, note}); }

// Stores the entry and then passes it to the sink. If the list cannot grow, the entry is missing
// from Messages() but still reaches the sink.
void CKoyoConfigStore::Report(ConfigLoadMessage message) {
  ConfigMessageSink sink;
  {
    CCriticalSectionLock guard(messageLock_);
    try {
      messages_.push_back(message);
    } catch (const std::bad_alloc&) {
      CountOutOfMemory();
    }
    // The sink is copied under the lock and called after it is left, so a slow sink does not block
    // other reporters. A sink that has just been replaced can therefore still receive one last
    // entry.
    sink = sink_;
  }
  if (sink) sink(message);
}

void CKoyoConfigStore::SetMessageSink(ConfigMessageSink sink) {
  CCriticalSectionLock guard(messageLock_);
  sink_ = std::move(sink);
}

std::vector<ConfigLoadMessage> CKoyoConfigStore::Messages() const {
  // A lock of its own guards the messages, so they can be read while a Load on another thread
  // holds the store's main lock.
  CCriticalSectionLock guard(messageLock_);
  return messages_;
}

std::string CKoyoConfigStore::LastMessage() const {
  CCriticalSectionLock guard(messageLock_);
  // Searches from the newest entry back and skips notes: after a message followed by two notes,
  // the message is returned.
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (!it->isNote) return it->text;
  }
  return {};
}
