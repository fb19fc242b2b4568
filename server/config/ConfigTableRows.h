// Typed rows of the configuration tables: one struct per table layout, field names after the columns.
//
// Reading a whole table:
//   auto rs = MakeCom<COPCTextRecordset>();
//   if (FAILED(hr = rs->Open(ConfigTableName(ConfigTable::Ports), path))) return hr;
//   PortsRow row;
//   while ((hr = ReadConfigRow(*rs, ConfigTable::Ports, row)) == S_OK) { ... use row ... }
//   if (FAILED(hr)) return hr;  // a line over the length limit; S_FALSE is the end of the table
//
// Which struct serves which table:
//   ConversionsRow             Conversions
//   SimulationSignalsRow       SimulationSignals
//   DigitalAlarmDefinitionsRow DigitalAlarmDefinitions
//   LimitAlarmDefinitionsRow   LimitAlarmDefinitions
//   DeviceParametersRow        DeviceParameters
//   TemplateFoldersRootRow     Template1FoldersRoot, Template2FoldersRoot
//   TemplateFoldersRow         Template1Folders, Template2Folders
//   PortsRow, DevicesRow, FoldersRow
//   DataItemsRow               DataItems, DataItemsRoot and the four Template*DataItems* tables
// Every field starts at 0, false or empty text (the cleared row record). Columns that this server
// does not read are kept as ColumnN. Small integer columns are BYTE (8 bits) or WORD (16 bits).
#pragma once
#include <array>
#include <string>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "server/config/ConfigTables.h"

class COPCTextRecordset;

struct ConversionsRow {
  LONG ID = 0;
  LONG Column1 = 0;
  std::string Name;
  LONG Column3 = 0;
  LONG ScalingMode = 0;                  // 0 none, 1 linear, 2 square root
  double RangeALow = 0, RangeAHigh = 0;  // engineering range
  double RangeBLow = 0, RangeBHigh = 0;  // raw (device) range
  LONG ClampMode = 0;                    // 0 none, 1 engineering range, 2 LimitLow..LimitHigh
  double LimitLow = 0, LimitHigh = 0;
};

struct SimulationSignalsRow {
  LONG ID = 0;
  LONG Column1 = 0;
  std::string Name;
  LONG Column3 = 0;
  LONG SignalType = 0;  // 0..7
  double SignalOffset = 0, SignalAmplitude = 0;
  double SignalPeriod = 0;  // seconds
  double SignalPhase = 0;
  double DutyCycle = 0;
  LONG StepCount = 0;
};

struct DigitalAlarmDefinitionsRow {
  LONG ID = 0;
  LONG Column1 = 0;
  std::string Name;
  LONG Column3 = 0;
  double UpdateRate = 0;  // seconds
  bool ReturnToNormalMessage = false;
  std::string ReturnToNormalText;
  bool Enabled = false;
  bool AlarmState = false;  // the item value that makes the condition active
  std::string MessageText;
  LONG Severity = 0;
  bool AckRequired = false;
};

// One of the four limits of a limit alarm definition.
struct LimitAlarmLevel {
  bool Enabled = false;
  double Limit = 0;
  std::string MessageText;
  LONG Severity = 0;
  bool AckRequired = false;
};

struct LimitAlarmDefinitionsRow {
  LONG ID = 0;
  LONG Column1 = 0;
  std::string Name;
  LONG Column3 = 0;
  double UpdateRate = 0;  // seconds
  bool ReturnToNormalMessage = false;
  std::string ReturnToNormalText;
  double Deadband = 0;  // percent
  LimitAlarmLevel LoLo, Lo, Hi, HiHi;
};

struct DeviceParametersRow {
  LONG DeviceModelID = 0;
  LONG Column1 = 0;
  std::string Name;
  LONG Column3 = 0;
  std::array<LONG, 8> LimitValues{};     // limit values 1..8 (columns 4-7 and 12-15)
  std::array<bool, 4> LimitFlags{};      // limit flags 1..4 (columns 8-11)
  std::array<bool, 21> PresenceFlags{};  // columns 16-36
  bool OptionFlagA = false;
  bool OptionFlagB = false;

  // The 13 values handed to the device model: a leading zero, then columns 4 to 15 in order
  // (limit values 1-4, limit flags 1-4 as 0/1, limit values 5-8).
  std::array<LONG, 13> ModelLimitRecord() const;
};

struct TemplateFoldersRootRow {
  LONG ID = 0;
  LONG Column1 = 0;
  std::string Name;
  LONG NodeNumber = 0;
  std::string Column4;
};

struct TemplateFoldersRow {
  LONG ID = 0;
  LONG RootID = 0;          // parent root folder when ParentFolderID is 0
  LONG ParentFolderID = 0;  // parent folder of the same table, 0 = none
  std::string Name;
  LONG NodeNumber = 0;
  bool NodeFlag = false;
};

struct FoldersRow {
  LONG ID = 0;
  LONG DeviceID = 0;        // parent device when ParentFolderID is 0
  LONG ParentFolderID = 0;  // parent folder, 0 = none
  std::string Name;
  LONG NodeNumber = 0;
  bool NodeFlag = false;
  bool UseTemplate1 = false;
  LONG Template1RootID = 0;
  bool UseTemplate2 = false;
  LONG Template2RootID = 0;
  WORD Template2Parameter = 0;
};

struct PortsRow {
  LONG ID = 0;
  LONG Column1 = 0;
  std::string Name;
  LONG Column3 = 0;
  bool NodeFlag = false;
  LONG PortMode = 0;
  std::string SerialDeviceName;  // see SerialDeviceNameFromText (ConfigTableRules.h)
  LONG BaudRate = 0;
  BYTE ByteSize = 0;
  bool OutxCtsFlow = false;
  bool ParityChecking = false;
  BYTE ParityScheme = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
  BYTE RtsControl = 0;
  BYTE StopBits = 0;  // 0 one, 1 one and a half, 2 two
};

struct DevicesRow {
  LONG ID = 0;
  LONG PortID = 0;
  std::string Name;
  LONG NodeNumber = 0;
  bool NodeFlag = false;
  BYTE StationAddress = 0;
  WORD KoyoCpuType = 0;
  LONG DeviceParametersID = 0;  // 0 stands for 2
  LONG ReadTimeout = 0;         // ms
  LONG WriteTimeout = 0;        // ms
  LONG MaxConsecutiveFailures = 0;
  LONG SuspendTime = 0;  // ms
  WORD BitBlockGap = 0;
  WORD WordBlockGap = 0;
  bool UseTemplate1 = false;
  LONG Template1RootID = 0;
  bool UseTemplate2 = false;
  LONG Template2RootID = 0;
  WORD Template2Parameter = 0;
  WORD Protocol = 0;  // 0 DirectNET, 1 K-sequence
};

// The numbers and flags of a data item row (columns 0-1, 3-10, 12-13, 19-21, 26-33, 35-37);
// DataItemsRow adds its texts. A leaf keeps these as they are and its texts apart, since most of
// the texts of a row are empty.
struct DataItemsRowValues {
  LONG ID = 0;
  LONG ParentID = 0;
  LONG NodeNumber = 0;
  bool Column4 = false;
  bool Column5 = false;  // handed to the item node
  LONG SimulationSignalID = 0;
  bool IsArray = false;
  LONG Column8 = 0;  // handed to the item node with the array settings
  LONG ArrayLength = 0;
  bool UseStaticValue = false;
  bool UseConversion = false;
  LONG ConversionID = 0;
  LONG Column19 = 0;
  LONG Column20 = 0;
  bool Column21 = false;
  LONG MemoryArea = 0;  // Koyo memory area 0..12
  WORD ElementAddress = 0;
  bool BitField = false;
  BYTE BitOffset = 0;
  BYTE BitWidth = 0;
  LONG DataFormat = 0;
  WORD StringLength = 0;
  bool AlarmBrowseFlag = false;
  LONG DigitalAlarmID = 0;
  LONG LimitAlarmID = 0;
  WORD ReadOnlyCode = 0;  // 1 = read-only
};

struct DataItemsRow : DataItemsRowValues {
  std::string Name;                          // column 2
  std::string StaticValue;                   // column 11
  std::array<std::string, 5> Column14To18;
  std::array<std::string, 4> Column22To25;
  std::string ItemText;                      // column 34

  static constexpr std::size_t kTextCount = 12;
  // The texts in column order (Name, StaticValue, columns 14-18, 22-25, ItemText).
  std::array<std::string*, kTextCount> Texts();
  std::array<const std::string*, kTextCount> Texts() const;
};

// Typed rows from generic records. The record must be of a table that the struct serves.
void RowFromRecord(const CConfigRecord& record, ConversionsRow& row);
void RowFromRecord(const CConfigRecord& record, SimulationSignalsRow& row);
void RowFromRecord(const CConfigRecord& record, DigitalAlarmDefinitionsRow& row);
void RowFromRecord(const CConfigRecord& record, LimitAlarmDefinitionsRow& row);
void RowFromRecord(const CConfigRecord& record, DeviceParametersRow& row);
void RowFromRecord(const CConfigRecord& record, TemplateFoldersRootRow& row);
void RowFromRecord(const CConfigRecord& record, TemplateFoldersRow& row);
void RowFromRecord(const CConfigRecord& record, FoldersRow& row);
void RowFromRecord(const CConfigRecord& record, PortsRow& row);
void RowFromRecord(const CConfigRecord& record, DevicesRow& row);
void RowFromRecord(const CConfigRecord& record, DataItemsRow& row);

// Reads the next data line of an open recordset as a generic record of table. S_OK with the
// record; S_FALSE at the end of the table; E_FAIL for a line over the length limit. A line that
// cannot be split gives a record with every column initial and splitFailed set.
HRESULT ReadConfigRecord(COPCTextRecordset& recordset, ConfigTable table, CConfigRecord& record);

// Reads the next data line as a typed row (record, when given, receives the generic form with
// its notConverted/truncated lists for messages). Results as ReadConfigRecord.
template <class Row>
HRESULT ReadConfigRow(COPCTextRecordset& recordset, ConfigTable table, Row& row,
                      CConfigRecord* record = nullptr) {
  CConfigRecord local;
  CConfigRecord& target = record ? *record : local;
  HRESULT hr = ReadConfigRecord(recordset, table, target);
  if (hr != S_OK) return hr;
  row = Row{};
  RowFromRecord(target, row);
  return S_OK;
}
