// CKoyoConfigStore: this server's configuration store: opened on the configuration text file, it
// keeps the five definition tables by key, opens a reader per table for the "DBExchange" loader,
// makes the configuration's address space, and keeps the loads' messages.
//
// Usage (what the application and the tools do):
//   auto store = MakeCom<CKoyoConfigStore>();
//   store->SetCreateCounters(...); store->SetShowCounters(...); store->SetApplication(app);
//   HRESULT hr = store->Load(path, STGM_READ);        // the definitions; failure: see Messages()
//   ComPtr<COPCAddressSpace> space;
//   store->CreateAddressSpace(space);
//   hr = LoadAddressSpace(store.Get(), space.Get());  // the tree (COPCAddressSpaceLoader.h)
#pragma once
#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/COPCAddressSpace.h"
#include "server/config/COPCConfigStore.h"
#include "server/config/COPCConversion.h"
#include "server/config/COPCSimulationSignal.h"
#include "server/config/DBExchangeStore.h"
#include "server/config/DBExchangeTableLoad.h"

// {C41E7A10-52D3-4B8E-A6F1-0D92E35B7A03}
inline constexpr IID IID_CKoyoConfigStore =
    MakeGuid(0xC41E7A10, 0x52D3, 0x4B8E, {0xA6, 0xF1, 0x0D, 0x92, 0xE3, 0x5B, 0x7A, 0x03});

// One entry of the diagnostic message operation: a loader message ("... in DBExchange.") or a note
// for people (where a load stopped, a field that did not fit, a link to a row that does not exist).
struct ConfigLoadMessage {
  bool isNote = false;
  std::string text;
};
using ConfigMessageSink = std::function<void(const ConfigLoadMessage& message)>;

class CKoyoConfigStore : public COPCConfigStore, public IOPCPersistFile, public IOPCConfigTables {
 public:
  CKoyoConfigStore();

  // Opens the store on path: the sequence and table-identifier queries (which a text
  // configuration cannot answer), then Conversions, SimulationSignals, DigitalAlarmDefinitions,
  // LimitAlarmDefinitions and DeviceParameters. The first failure is returned and the store stays
  // unopened with no definitions. A second Load on an open store answers E_UNEXPECTED.
  HRESULT Load(const std::string& path, DWORD mode) override;
  bool IsOpen() const;
  // The path given to Load (the reader replaces its extension by ".txt").
  std::string Path() const;

  HRESULT GetTableVersion(std::string_view name, LONG& version) override;
  HRESULT GetTableID(std::string_view name, LONG& id) override;
  HRESULT OpenTableLoader(std::string_view tableName, ComPtr<COPCTextRecordset>& loader) override;
  HRESULT FindDefinition(ConfigTable table, LONG key, ComPtr<IUnknown>& definition) override;
  void ReportMessage(const std::string& message) override;
  void ReportNote(const std::string& note) override;

  // Lookups of the definition tables: S_OK with the object, S_FALSE and null when the key has none.
  HRESULT FindConversion(LONG conversionId, ComPtr<IOPCConversion>& conversion);
  HRESULT FindSimulationSignal(LONG simulationSignalId, ComPtr<IOPCSimulationSignal>& signal);
  HRESULT FindDigitalAlarmDefinition(LONG digitalAlarmId, ComPtr<IUnknown>& definition);
  HRESULT FindLimitAlarmDefinition(LONG limitAlarmId, ComPtr<IUnknown>& definition);
  HRESULT FindDeviceParameters(LONG deviceParametersId, ComPtr<IUnknown>& parameterSet);
  // Every key of a definition table, in key order.
  std::vector<LONG> DefinitionKeys(ConfigTable table) const;

  // The address space of this configuration; the driver's store makes its derived service here.
  virtual HRESULT CreateAddressSpace(ComPtr<COPCAddressSpace>& space);

  // Receives every message and note as it is reported (besides the store's own list).
  void SetMessageSink(ConfigMessageSink sink);
  std::vector<ConfigLoadMessage> Messages() const;
  // The last loader message (notes aside); empty when there was none.
  std::string LastMessage() const;

 protected:
  ~CKoyoConfigStore() override;
  void* GetInterface(REFIID iid) override;

 private:
  static constexpr std::size_t kDefinitionTableCount = 5;
  using DefinitionMap = std::map<LONG, ComPtr<IUnknown>>;

  static int DefinitionIndex(ConfigTable table);
  HRESULT LoadDefinitionTable(ConfigTable table);
  void Report(ConfigLoadMessage message);

  std::string path_;
  bool open_ = false;
  std::map<std::string, LONG, std::less<>> tableVersions_;
  std::map<std::string, LONG, std::less<>> tableIds_;
  std::array<DefinitionMap, kDefinitionTableCount> definitions_;
  std::array<DBExchangeTableState, kDefinitionTableCount> definitionStates_;

  mutable CCriticalSection messageLock_;
  std::vector<ConfigLoadMessage> messages_;
  ConfigMessageSink sink_;
};
