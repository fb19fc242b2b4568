// The 18 configuration tables: names, load order, column schemas, and rows as generic typed records.
//
// A row is read in two steps. COPCTextRecordset splits a data line into text fields; FillConfigRecord
// turns them into a CConfigRecord by the column types below. The typed row structs of
// ConfigTableRows.h are filled from that record; most callers use ReadConfigRow there.
//
// Field rules (what a field that does not fit its column gets):
// - An empty field is the column's initial value (0, false, empty text).
// - A field that does not convert to the column's type keeps the initial value and is listed in
//   CConfigRecord::notConverted. Numbers convert by OLE Automation's rules (VariantChangeType):
//   decimal integers, "." as the decimal separator, booleans as True/False or numbers.
// - A number outside its column's range does not convert: integer columns take -2^31..2^31-1,
//   8-bit columns 0..255, 16-bit columns 0..65535.
// - A text longer than its column's width is cut to that many characters and listed in
//   CConfigRecord::truncated (so is a field that the reader cut at 249 characters).
// - A row with fewer fields than columns: the missing columns keep their initial values; fields
//   beyond the last column are ignored. fieldCount tells how many fields the line had.
#pragma once
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/ole/Variant.h"

// In load order.
enum class ConfigTable {
  Conversions,
  SimulationSignals,
  DigitalAlarmDefinitions,
  LimitAlarmDefinitions,
  DeviceParameters,
  Template1FoldersRoot,
  Template1Folders,
  Template1DataItemsRoot,
  Template1DataItems,
  Template2FoldersRoot,
  Template2Folders,
  Template2DataItemsRoot,
  Template2DataItems,
  Ports,
  Devices,
  Folders,
  DataItemsRoot,
  DataItems,
};

constexpr std::size_t kConfigTableCount = 18;
extern const std::array<ConfigTable, kConfigTableCount> kConfigTableLoadOrder;

// The five tables of shared definitions and the thirteen of the address-space tree, in load order.
extern const std::array<ConfigTable, 5> kDefinitionTables;
extern const std::array<ConfigTable, 13> kTreeTables;

// "Conversions", "DataItemsRoot", ... (the name the file's header line carries in upper case).
const char* ConfigTableName(ConfigTable table);
// The table of a name (exact, case-sensitive); false when there is none.
bool ConfigTableFromName(std::string_view name, ConfigTable& table);

enum class ColumnType {
  Integer,  // 32-bit signed
  Small8,   // small integer, 8 bits (0..255)
  Small16,  // small integer, 16 bits (0..65535)
  Real,     // 64-bit floating point
  Boolean,  // true when non-zero
  Text,     // at most width characters
};

struct ConfigColumn {
  const char* name;  // the column's name; "ColumnN" for columns that carry no name
  ColumnType type;
  std::size_t width;  // characters for Text; bits for the numbers
};

std::span<const ConfigColumn> ConfigTableColumns(ConfigTable table);

// One column's value, typed by the column: LONG for Integer, Small8 and Small16; double; bool;
// std::string (UTF-8).
using ConfigValue = std::variant<LONG, double, bool, std::string>;

// One row of a table as typed values, column by column.
struct CConfigRecord {
  ConfigTable table = ConfigTable::Conversions;
  std::vector<ConfigValue> values;        // one per column of the table
  std::size_t fieldCount = 0;             // fields on the line
  std::vector<std::size_t> notConverted;  // columns whose field did not convert
  std::vector<std::size_t> truncated;     // text columns whose field was cut
  bool splitFailed = false;               // the line could not be split: every column is initial

  // Typed access; the initial value when the column is missing or of another type.
  LONG Int(std::size_t column) const;
  double Real(std::size_t column) const;
  bool Bool(std::size_t column) const;
  const std::string& Text(std::size_t column) const;
};

// A record of the table with every column at its initial value (0, false, empty text).
CConfigRecord MakeInitialConfigRecord(ConfigTable table);

// Fills record from the fields of one line by the table's column types (rules above).
// truncatedFields names fields that the reader already cut. S_OK, or E_OUTOFMEMORY.
HRESULT FillConfigRecord(ConfigTable table, const std::vector<VARIANT>& fields,
                         const std::vector<std::size_t>& truncatedFields, CConfigRecord& record);

// Cuts UTF-8 text to at most maxChars characters; true when something was cut.
bool TruncateUtf8(std::string& text, std::size_t maxChars);
