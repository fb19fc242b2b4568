// Feeds arbitrary bytes as a configuration file to the reader and reads every table as typed rows.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/config/COPCConversion.h"
#include "server/config/COPCSimulationSignal.h"
#include "server/config/COPCTextRecordset.h"
#include "server/config/ConfigTableRows.h"
#include "server/config/ConfigTableRules.h"

namespace {

// Uses a data item row the way the loader does, so the derived rules see hostile values too.
void UseRow(const DataItemsRow& row) {
  VARTYPE type = VT_EMPTY;
  LONG words = 0;
  (void)DataItemAccessRights(row);
  (void)DataItemCanonicalType(row, true, type);
  (void)DataItemWordCount(row, words);
}

void UseRow(const PortsRow& row) { (void)SerialDeviceNameFromText(row.SerialDeviceName); }

void UseRow(const ConversionsRow& row) {
  ComPtr<IOPCConversion> conversion;
  if (FAILED(ApplyConversionRow(row, conversion))) return;
  VARIANT value = MakeVariantR8(row.LimitLow);
  conversion->ToEngineering(&value, &value);
  conversion->ToDevice(&value, &value);
}

void UseRow(const SimulationSignalsRow& row) {
  ComPtr<IOPCSimulationSignal> signal;
  if (FAILED(ApplySimulationSignalRow(row, signal))) return;
  FILETIME stamp;
  WORD quality;
  VARIANT value;
  static_cast<COPCSimulationSignal*>(signal.Get())
      ->ReadAt(130'000'000'000'000'000ULL, 0, &stamp, &quality, &value);
}

template <class Row>
void UseRow(const Row&) {}

template <class Row>
void ReadTable(const std::string& bytes, ConfigTable table, bool plainRows = false) {
  auto recordset = MakeCom<COPCTextRecordset>();
  if (recordset->OpenFromBytes(ConfigTableName(table), bytes, plainRows) != S_OK) return;
  Row row;
  while (ReadConfigRow(*recordset, table, row) == S_OK) UseRow(row);
}

// Reads the one table of the file that choice names, as the loader reads it; the choice after the
// last table is the header-less form of a table file.
void ReadChoice(std::size_t choice, const std::string& bytes) {
  if (choice >= kConfigTableLoadOrder.size()) {
    ReadTable<DataItemsRow>(bytes, ConfigTable::DataItems, true);
    return;
  }
  const ConfigTable table = kConfigTableLoadOrder[choice];
  switch (table) {
    case ConfigTable::Conversions:
      ReadTable<ConversionsRow>(bytes, table);
      break;
    case ConfigTable::SimulationSignals:
      ReadTable<SimulationSignalsRow>(bytes, table);
      break;
    case ConfigTable::DigitalAlarmDefinitions:
      ReadTable<DigitalAlarmDefinitionsRow>(bytes, table);
      break;
    case ConfigTable::LimitAlarmDefinitions:
      ReadTable<LimitAlarmDefinitionsRow>(bytes, table);
      break;
    case ConfigTable::DeviceParameters:
      ReadTable<DeviceParametersRow>(bytes, table);
      break;
    case ConfigTable::Template1FoldersRoot:
    case ConfigTable::Template2FoldersRoot:
      ReadTable<TemplateFoldersRootRow>(bytes, table);
      break;
    case ConfigTable::Template1Folders:
    case ConfigTable::Template2Folders:
      ReadTable<TemplateFoldersRow>(bytes, table);
      break;
    case ConfigTable::Ports:
      ReadTable<PortsRow>(bytes, table);
      break;
    case ConfigTable::Devices:
      ReadTable<DevicesRow>(bytes, table);
      break;
    case ConfigTable::Folders:
      ReadTable<FoldersRow>(bytes, table);
      break;
    default:
      ReadTable<DataItemsRow>(bytes, table);
      break;
  }
}

}  // namespace

// The first byte picks the table read (modulo the number of choices) and the rest is the file. One
// table per input keeps an input to one pass over the file, where reading every table made it
// eighteen; fuzz/config/seeds.py writes each seed once per table it holds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t choice = data[0] % (kConfigTableLoadOrder.size() + 1);
  ReadChoice(choice, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
