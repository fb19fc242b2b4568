// Table names, column schemas and the typing of row fields.
#include "server/config/ConfigTables.h"

#include <algorithm>
#include <limits>
#include <new>

#include "platform/com/TaskAllocator.h"

namespace {

using enum ColumnType;

// These helpers keep the schema tables below to one short entry per column. ConvertField takes its
// number ranges from the column type, and FillConfigRecord applies the width to text only, so
// changing a bit width here does not change which numbers are accepted.
constexpr ConfigColumn I(const char* name) { return {name, Integer, 32}; }
constexpr ConfigColumn S8(const char* name) { return {name, Small8, 8}; }
constexpr ConfigColumn S16(const char* name) { return {name, Small16, 16}; }
constexpr ConfigColumn R(const char* name) { return {name, Real, 64}; }
constexpr ConfigColumn B(const char* name) { return {name, Boolean, 16}; }
constexpr ConfigColumn T50(const char* name) { return {name, Text, 50}; }
constexpr ConfigColumn T255(const char* name) { return {name, Text, 255}; }

// The position of an entry is its column number: field i of a line is converted by entry i and
// stored as values[i]. Inserting or reordering entries shifts every later column, so the schema
// has to change together with the code that reads records by column number.
constexpr ConfigColumn kConversions[] = {
    I("ID"),         I("Column1"),   T50("Name"),     I("Column3"),   I("ScalingMode"), R("RangeALow"),
    R("RangeAHigh"), R("RangeBLow"), R("RangeBHigh"), I("ClampMode"), R("LimitLow"),    R("LimitHigh"),
};

constexpr ConfigColumn kSimulationSignals[] = {
    I("ID"),          I("Column1"),      T50("Name"),          I("Column3"),
    I("SignalType"),  R("SignalOffset"), R("SignalAmplitude"), R("SignalPeriod"),
    R("SignalPhase"), R("DutyCycle"),    I("StepCount"),
};

constexpr ConfigColumn kDigitalAlarmDefinitions[] = {
    I("ID"),
    I("Column1"),
    T50("Name"),
    I("Column3"),
    R("UpdateRate"),
    B("ReturnToNormalMessage"),
    T255("ReturnToNormalText"),
    B("Enabled"),
    B("AlarmState"),
    T255("MessageText"),
    I("Severity"),
    B("AckRequired"),
};

// Adjacent string literals join, so the prefix "LoLo" gives "LoLoEnabled", "LoLoLimit" and so on.
// Each use adds five columns in the order of the fields of LimitAlarmLevel.
#define TESSALY_LIMIT_GROUP(prefix)                                                         \
  B(prefix "Enabled"), R(prefix "Limit"), T255(prefix "MessageText"), I(prefix "Severity"), \
      B(prefix "AckRequired")

// Eight common columns (0-7) come first, then the groups: LoLo at 8-12, Lo at 13-17, Hi at 18-22
// and HiHi at 23-27.
constexpr ConfigColumn kLimitAlarmDefinitions[] = {
    I("ID"),
    I("Column1"),
    T50("Name"),
    I("Column3"),
    R("UpdateRate"),
    B("ReturnToNormalMessage"),
    T255("ReturnToNormalText"),
    R("Deadband"),
    TESSALY_LIMIT_GROUP("LoLo"),
    TESSALY_LIMIT_GROUP("Lo"),
    TESSALY_LIMIT_GROUP("Hi"),
    TESSALY_LIMIT_GROUP("HiHi"),
};
#undef TESSALY_LIMIT_GROUP

// The limit values are not contiguous: 1-4 are columns 4-7 and 5-8 are columns 12-15, with the
// four limit flags between them at 8-11. The presence flags follow at 16-36 and the option flags
// at 37 and 38.
constexpr ConfigColumn kDeviceParameters[] = {
    I("DeviceModelID"),  I("Column1"),        T50("Name"),         I("Column3"),        I("LimitValue1"),
    I("LimitValue2"),    I("LimitValue3"),    I("LimitValue4"),    B("LimitFlag1"),     B("LimitFlag2"),
    B("LimitFlag3"),     B("LimitFlag4"),     I("LimitValue5"),    I("LimitValue6"),    I("LimitValue7"),
    I("LimitValue8"),    B("PresenceFlag1"),  B("PresenceFlag2"),  B("PresenceFlag3"),  B("PresenceFlag4"),
    B("PresenceFlag5"),  B("PresenceFlag6"),  B("PresenceFlag7"),  B("PresenceFlag8"),  B("PresenceFlag9"),
    B("PresenceFlag10"), B("PresenceFlag11"), B("PresenceFlag12"), B("PresenceFlag13"), B("PresenceFlag14"),
    B("PresenceFlag15"), B("PresenceFlag16"), B("PresenceFlag17"), B("PresenceFlag18"), B("PresenceFlag19"),
    B("PresenceFlag20"), B("PresenceFlag21"), B("OptionFlagA"),    B("OptionFlagB"),
};

constexpr ConfigColumn kTemplateFoldersRoot[] = {
    I("ID"), I("Column1"), T50("Name"), I("NodeNumber"), T255("Column4"),
};

// Name is column 3 here and in kFolders, because two parent IDs precede it; in the other schemas
// it is column 2.
constexpr ConfigColumn kTemplateFolders[] = {
    I("ID"), I("RootID"), I("ParentFolderID"), T50("Name"), I("NodeNumber"), B("NodeFlag"),
};

constexpr ConfigColumn kFolders[] = {
    I("ID"),           I("DeviceID"),        I("ParentFolderID"),       T50("Name"),
    I("NodeNumber"),   B("NodeFlag"),        B("UseTemplate1"),         I("Template1RootID"),
    B("UseTemplate2"), I("Template2RootID"), S16("Template2Parameter"),
};

// SerialDeviceName is cut to 50 characters when the record is filled, which is below the 51 that
// SerialDeviceNameFromText scans, so a name taken from a record is not shortened a second time.
constexpr ConfigColumn kPorts[] = {
    I("ID"),
    I("Column1"),
    T50("Name"),
    I("Column3"),
    B("NodeFlag"),
    I("PortMode"),
    T50("SerialDeviceName"),
    I("BaudRate"),
    S8("ByteSize"),
    B("OutxCtsFlow"),
    B("ParityChecking"),
    S8("ParityScheme"),
    S8("RtsControl"),
    S8("StopBits"),
};

constexpr ConfigColumn kDevices[] = {
    I("ID"),
    I("PortID"),
    T50("Name"),
    I("NodeNumber"),
    B("NodeFlag"),
    S8("StationAddress"),
    S16("KoyoCpuType"),
    I("DeviceParametersID"),
    I("ReadTimeout"),
    I("WriteTimeout"),
    I("MaxConsecutiveFailures"),
    I("SuspendTime"),
    S16("BitBlockGap"),
    S16("WordBlockGap"),
    B("UseTemplate1"),
    I("Template1RootID"),
    B("UseTemplate2"),
    I("Template2RootID"),
    S16("Template2Parameter"),
    S16("Protocol"),
};

// Six tables share this schema, so a change here alters how the lines of all of them are read. The
// unnamed columns carry their own index, which helps to check positions: "Column14" is entry 14,
// and ReadOnlyCode is the last at 37.
constexpr ConfigColumn kDataItems[] = {
    I("ID"),
    I("ParentID"),
    T50("Name"),
    I("NodeNumber"),
    B("Column4"),
    B("Column5"),
    I("SimulationSignalID"),
    B("IsArray"),
    I("Column8"),
    I("ArrayLength"),
    B("UseStaticValue"),
    T255("StaticValue"),
    B("UseConversion"),
    I("ConversionID"),
    T255("Column14"),
    T255("Column15"),
    T255("Column16"),
    T255("Column17"),
    T255("Column18"),
    I("Column19"),
    I("Column20"),
    B("Column21"),
    T255("Column22"),
    T255("Column23"),
    T255("Column24"),
    T255("Column25"),
    I("MemoryArea"),
    S16("ElementAddress"),
    B("BitField"),
    S8("BitOffset"),
    S8("BitWidth"),
    I("DataFormat"),
    S16("StringLength"),
    B("AlarmBrowseFlag"),
    T255("ItemText"),
    I("DigitalAlarmID"),
    I("LimitAlarmID"),
    S16("ReadOnlyCode"),
};

struct TableInfo {
  ConfigTable table;
  const char* name;
  std::span<const ConfigColumn> columns;
};

// Entry i must describe the enumerator with value i, since Info indexes by that value: Ports is 13
// and has to stay the fourteenth entry. A misplaced entry would give a table another one's name
// and columns. The order is also the load order, as kConfigTableLoadOrder is copied from it.
constexpr TableInfo kTables[kConfigTableCount] = {
    {ConfigTable::Conversions, "Conversions", kConversions},
    {ConfigTable::SimulationSignals, "SimulationSignals", kSimulationSignals},
    {ConfigTable::DigitalAlarmDefinitions, "DigitalAlarmDefinitions", kDigitalAlarmDefinitions},
    {ConfigTable::LimitAlarmDefinitions, "LimitAlarmDefinitions", kLimitAlarmDefinitions},
    {ConfigTable::DeviceParameters, "DeviceParameters", kDeviceParameters},
    {ConfigTable::Template1FoldersRoot, "Template1FoldersRoot", kTemplateFoldersRoot},
    {ConfigTable::Template1Folders, "Template1Folders", kTemplateFolders},
    {ConfigTable::Template1DataItemsRoot, "Template1DataItemsRoot", kDataItems},
    {ConfigTable::Template1DataItems, "Template1DataItems", kDataItems},
    {ConfigTable::Template2FoldersRoot, "Template2FoldersRoot", kTemplateFoldersRoot},
    {ConfigTable::Template2Folders, "Template2Folders", kTemplateFolders},
    {ConfigTable::Template2DataItemsRoot, "Template2DataItemsRoot", kDataItems},
    {ConfigTable::Template2DataItems, "Template2DataItems", kDataItems},
    {ConfigTable::Ports, "Ports", kPorts},
    {ConfigTable::Devices, "Devices", kDevices},
    {ConfigTable::Folders, "Folders", kFolders},
    {ConfigTable::DataItemsRoot, "DataItemsRoot", kDataItems},
    {ConfigTable::DataItems, "DataItems", kDataItems},
};

// The index is not range-checked, so table must be one of the enumerators.
const TableInfo& Info(ConfigTable table) { return kTables[static_cast<std::size_t>(table)]; }

// The alternative chosen here must be the one that ConvertField stores for the same column type,
// because the typed getters of CConfigRecord look for exactly that alternative. The default branch
// covers the three integer types, which all hold a LONG.
ConfigValue InitialValue(ColumnType type) {
  switch (type) {
    case Real:
      return 0.0;
    case Boolean:
      return false;
    case Text:
      return std::string();
    default:
      return LONG{0};
  }
}

// Converts one text field to the column's type; false when it does not convert or fit.
bool ConvertField(const VARIANT& field, const ConfigColumn& column, ConfigValue& value) {
  VARIANT converted;
  switch (column.type) {
    case Integer:
    case Small8:
    case Small16: {
      if (FAILED(VariantChangeType(&converted, &field, 0, VT_I4))) return false;
      LONG number = converted.lVal;
      // Small columns are converted as 32-bit numbers first and then checked, so 256 in an 8-bit
      // column is refused instead of wrapping to 0. An accepted value is still stored as a LONG.
      if (column.type == Small8 && (number < 0 || number > 0xFF)) return false;
      if (column.type == Small16 && (number < 0 || number > 0xFFFF)) return false;
      value = number;
      return true;
    }
    case Real:
      if (FAILED(VariantChangeType(&converted, &field, 0, VT_R8))) return false;
      value = converted.dblVal;
      return true;
    case Boolean:
      if (FAILED(VariantChangeType(&converted, &field, 0, VT_BOOL))) return false;
      // An Automation boolean is -1 when true, hence the comparison with 0 and not with 1.
      value = converted.boolVal != 0;
      return true;
    case Text:
      if (FAILED(VariantChangeType(&converted, &field, 0, VT_BSTR))) return false;
      value = std::move(converted.bstrVal);
      return true;
  }
  return false;
}

}  // namespace

const std::array<ConfigTable, kConfigTableCount> kConfigTableLoadOrder = [] {
  std::array<ConfigTable, kConfigTableCount> order{};
  for (std::size_t i = 0; i < kConfigTableCount; ++i) order[i] = kTables[i].table;
  return order;
}();

// This list and kTreeTables are written out by hand. Together they hold each table once, in the
// order of kTables: its first five entries here, the other thirteen there. A new table needs a
// place in one of them as well as in kTables.
const std::array<ConfigTable, 5> kDefinitionTables = {
    ConfigTable::Conversions, ConfigTable::SimulationSignals, ConfigTable::DigitalAlarmDefinitions,
    ConfigTable::LimitAlarmDefinitions, ConfigTable::DeviceParameters};

const std::array<ConfigTable, 13> kTreeTables = {ConfigTable::Template1FoldersRoot,
                                                 ConfigTable::Template1Folders,
                                                 ConfigTable::Template1DataItemsRoot,
                                                 ConfigTable::Template1DataItems,
                                                 ConfigTable::Template2FoldersRoot,
                                                 ConfigTable::Template2Folders,
                                                 ConfigTable::Template2DataItemsRoot,
                                                 ConfigTable::Template2DataItems,
                                                 ConfigTable::Ports,
                                                 ConfigTable::Devices,
                                                 ConfigTable::Folders,
                                                 ConfigTable::DataItemsRoot,
                                                 ConfigTable::DataItems};

const char* ConfigTableName(ConfigTable table) { return Info(table).name; }

// A linear search over the 18 names. On false, table keeps its previous value. An upper-case name
// such as "PORTS" does not match.
bool ConfigTableFromName(std::string_view name, ConfigTable& table) {
  for (const TableInfo& info : kTables) {
    if (name == info.name) {
      table = info.table;
      return true;
    }
  }
  return false;
}

std::span<const ConfigColumn> ConfigTableColumns(ConfigTable table) { return Info(table).columns; }

// Serves the 8-bit and 16-bit columns too, since their values are also LONG.
LONG CConfigRecord::Int(std::size_t column) const {
  if (column < values.size())
    if (const LONG* v = std::get_if<LONG>(&values[column])) return *v;
  return 0;
}

// No conversion between number types takes place: asking for an Integer column gives 0.0, whatever
// its value.
double CConfigRecord::Real(std::size_t column) const {
  if (column < values.size())
    if (const double* v = std::get_if<double>(&values[column])) return *v;
  return 0.0;
}

bool CConfigRecord::Bool(std::size_t column) const {
  if (column < values.size())
    if (const bool* v = std::get_if<bool>(&values[column])) return *v;
  return false;
}

const std::string& CConfigRecord::Text(std::size_t column) const {
  // Static because the function returns a reference, which must outlive the call. In the normal
  // case the reference points into values and holds only as long as that element is neither
  // replaced nor destroyed.
  static const std::string kEmpty;
  if (column < values.size())
    if (const std::string* v = std::get_if<std::string>(&values[column])) return *v;
  return kEmpty;
}

CConfigRecord MakeInitialConfigRecord(ConfigTable table) {
  CConfigRecord record;
  record.table = table;
  // Exactly one value per column: a record may be kept for every row of a large file.
  record.values.reserve(ConfigTableColumns(table).size());
  for (const ConfigColumn& column : ConfigTableColumns(table))
    record.values.push_back(InitialValue(column.type));
  return record;
}

HRESULT FillConfigRecord(ConfigTable table, const std::vector<VARIANT>& fields,
                         const std::vector<std::size_t>& truncatedFields, CConfigRecord& record) {
  try {
    // The row is built in a local record and moved to the caller's at the end, so running out of
    // memory halfway leaves the caller's record as it was.
    CConfigRecord result = MakeInitialConfigRecord(table);
    result.fieldCount = fields.size();
    std::span<const ConfigColumn> columns = ConfigTableColumns(table);
    // For the 38 data item columns, a line of 30 fields leaves columns 30-37 initial, and a line
    // of 40 has its last two fields ignored. fieldCount keeps the full number in both cases.
    const std::size_t used = std::min(columns.size(), fields.size());
    for (std::size_t i = 0; i < used; ++i) {
      const VARIANT& field = fields[i];
      // Skipped before conversion, so an empty field is reported neither as not converted nor as
      // truncated.
      if (field.vt == VT_EMPTY) continue;  // the initial value
      ConfigValue value;
      if (!ConvertField(field, columns[i], value)) {
        result.notConverted.push_back(i);
        continue;
      }
      bool cut = std::find(truncatedFields.begin(), truncatedFields.end(), i) != truncatedFields.end();
      // TruncateUtf8 has to stand left of the ||. With cut first, a field already shortened by the
      // reader would skip the call, and up to 249 characters would stay in a 50-character column.
      if (auto* text = std::get_if<std::string>(&value)) cut = TruncateUtf8(*text, columns[i].width) || cut;
      if (cut) result.truncated.push_back(i);
      result.values[i] = std::move(value);
    }
    record = std::move(result);
    return S_OK;
  } catch (const std::bad_alloc&) {
    // The exception ends here, so callers see an exhausted heap only as a failed HRESULT.
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

bool TruncateUtf8(std::string& text, std::size_t maxChars) {
  // Example with maxChars 2 and the bytes 61 C3 A9 62 (three characters): 61 and C3 are counted,
  // A9 is skipped, and at 62 the count is already 2, so the text is cut to three bytes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Count lead bytes only; continuation bytes (10xxxxxx) belong to the character before.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested only when a further character starts, so a text of exactly maxChars characters is
    // left whole and gives false. The cut falls on a lead byte and never splits a character.
    if (chars == maxChars) {
      text.resize(i);
      return true;
    }
    ++chars;
  }
  return false;
}
