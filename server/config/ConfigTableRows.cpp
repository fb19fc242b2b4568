// Typed rows of the configuration tables, filled column by column from generic records.
#include "server/config/ConfigTableRows.h"

#include "server/config/COPCTextRecordset.h"

namespace {

// Turns generic configuration records into typed rows. ReadConfigRecord advances a
// COPCTextRecordset and fills a CConfigRecord for the given table; a RowFromRecord overload then
// copies that record into a row by fixed column numbers. Nothing in the overloads checks which
// table the record came from, so the caller must pair the table with the matching row type. Byte
// and Word narrow without a range check and keep the low bits, so 300 becomes 44 as a BYTE.
BYTE Byte(const CConfigRecord& r, std::size_t column) { return static_cast<BYTE>(r.Int(column)); }
WORD Word(const CConfigRecord& r, std::size_t column) { return static_cast<WORD>(r.Int(column)); }

// Reads five consecutive columns starting at first, so neighbouring levels must start five columns
// apart.
void ReadLevel(const CConfigRecord& r, std::size_t first, LimitAlarmLevel& level) {
  level.Enabled = r.Bool(first);
  level.Limit = r.Real(first + 1);
  level.MessageText = r.Text(first + 2);
  level.Severity = r.Int(first + 3);
  level.AckRequired = r.Bool(first + 4);
}

// The leading columns that the definition tables and Ports share.
template <class Row>
void ReadNamedHead(const CConfigRecord& r, Row& row) {
  // Fits only tables whose first four columns are number, number, text, number; the folder tables
  // have their name in column 3 and are read by hand.
  row.ID = r.Int(0);
  row.Column1 = r.Int(1);
  row.Name = r.Text(2);
  row.Column3 = r.Int(3);
}

// Covers five columns, first to first + 4: 6 to 10 for FoldersRow and 14 to 18 for DevicesRow.
template <class Row>
void ReadTemplateUse(const CConfigRecord& r, std::size_t first, Row& row) {
  row.UseTemplate1 = r.Bool(first);
  row.Template1RootID = r.Int(first + 1);
  row.UseTemplate2 = r.Bool(first + 2);
  row.Template2RootID = r.Int(first + 3);
  row.Template2Parameter = Word(r, first + 4);
}

}  // namespace

std::array<LONG, 13> DeviceParametersRow::ModelLimitRecord() const {
  // After the leading 0 the order follows the file: four values, four flags as 0 or 1, then the
  // other four values. Entry k, from 1 to 12, therefore comes from column k + 3; entry 5 is
  // LimitFlags[0] from column 8.
  return {0,
          LimitValues[0],
          LimitValues[1],
          LimitValues[2],
          LimitValues[3],
          LimitFlags[0] ? 1 : 0,
          LimitFlags[1] ? 1 : 0,
          LimitFlags[2] ? 1 : 0,
          LimitFlags[3] ? 1 : 0,
          LimitValues[4],
          LimitValues[5],
          LimitValues[6],
          LimitValues[7]};
}

void RowFromRecord(const CConfigRecord& r, ConversionsRow& row) {
  ReadNamedHead(r, row);
  row.ScalingMode = r.Int(4);
  row.RangeALow = r.Real(5);
  row.RangeAHigh = r.Real(6);
  row.RangeBLow = r.Real(7);
  row.RangeBHigh = r.Real(8);
  row.ClampMode = r.Int(9);
  row.LimitLow = r.Real(10);
  row.LimitHigh = r.Real(11);
}

void RowFromRecord(const CConfigRecord& r, SimulationSignalsRow& row) {
  ReadNamedHead(r, row);
  row.SignalType = r.Int(4);
  row.SignalOffset = r.Real(5);
  row.SignalAmplitude = r.Real(6);
  row.SignalPeriod = r.Real(7);
  row.SignalPhase = r.Real(8);
  row.DutyCycle = r.Real(9);
  row.StepCount = r.Int(10);
}

void RowFromRecord(const CConfigRecord& r, DigitalAlarmDefinitionsRow& row) {
  ReadNamedHead(r, row);
  row.UpdateRate = r.Real(4);
  row.ReturnToNormalMessage = r.Bool(5);
  row.ReturnToNormalText = r.Text(6);
  row.Enabled = r.Bool(7);
  row.AlarmState = r.Bool(8);
  row.MessageText = r.Text(9);
  row.Severity = r.Int(10);
  row.AckRequired = r.Bool(11);
}

void RowFromRecord(const CConfigRecord& r, LimitAlarmDefinitionsRow& row) {
  ReadNamedHead(r, row);
  row.UpdateRate = r.Real(4);
  row.ReturnToNormalMessage = r.Bool(5);
  row.ReturnToNormalText = r.Text(6);
  row.Deadband = r.Real(7);
  // The four levels take columns 8 to 12, 13 to 17, 18 to 22 and 23 to 27. A column inserted in
  // ReadLevel would shift every start after the first.
  ReadLevel(r, 8, row.LoLo);
  ReadLevel(r, 13, row.Lo);
  ReadLevel(r, 18, row.Hi);
  ReadLevel(r, 23, row.HiHi);
}

void RowFromRecord(const CConfigRecord& r, DeviceParametersRow& row) {
  row.DeviceModelID = r.Int(0);
  row.Column1 = r.Int(1);
  row.Name = r.Text(2);
  row.Column3 = r.Int(3);
  // One pass fills three groups of four columns, with the flags lying between the two halves of
  // LimitValues. For i = 2 it reads LimitValues[2] from column 6, LimitFlags[2] from column 10 and
  // LimitValues[6] from column 14.
  for (std::size_t i = 0; i < 4; ++i) {
    row.LimitValues[i] = r.Int(4 + i);
    row.LimitFlags[i] = r.Bool(8 + i);
    row.LimitValues[4 + i] = r.Int(12 + i);
  }
  // The array's size decides how many columns are read. Columns 37 and 38 belong to the option
  // flags, so more than 21 entries would run into them.
  for (std::size_t i = 0; i < row.PresenceFlags.size(); ++i) row.PresenceFlags[i] = r.Bool(16 + i);
  row.OptionFlagA = r.Bool(37);
  row.OptionFlagB = r.Bool(38);
}

void RowFromRecord(const CConfigRecord& r, TemplateFoldersRootRow& row) {
  row.ID = r.Int(0);
  row.Column1 = r.Int(1);
  row.Name = r.Text(2);
  row.NodeNumber = r.Int(3);
  row.Column4 = r.Text(4);
}

// Column 1 holds the root and column 2 the parent folder, which moves the name to column 3 and the
// node number to column 4, one further than in TemplateFoldersRootRow.
void RowFromRecord(const CConfigRecord& r, TemplateFoldersRow& row) {
  row.ID = r.Int(0);
  row.RootID = r.Int(1);
  row.ParentFolderID = r.Int(2);
  row.Name = r.Text(3);
  row.NodeNumber = r.Int(4);
  row.NodeFlag = r.Bool(5);
}

void RowFromRecord(const CConfigRecord& r, FoldersRow& row) {
  row.ID = r.Int(0);
  row.DeviceID = r.Int(1);
  row.ParentFolderID = r.Int(2);
  row.Name = r.Text(3);
  row.NodeNumber = r.Int(4);
  row.NodeFlag = r.Bool(5);
  ReadTemplateUse(r, 6, row);
}

void RowFromRecord(const CConfigRecord& r, PortsRow& row) {
  ReadNamedHead(r, row);
  row.NodeFlag = r.Bool(4);
  row.PortMode = r.Int(5);
  row.SerialDeviceName = r.Text(6);
  row.BaudRate = r.Int(7);
  row.ByteSize = Byte(r, 8);
  row.OutxCtsFlow = r.Bool(9);
  row.ParityChecking = r.Bool(10);
  row.ParityScheme = Byte(r, 11);
  row.RtsControl = Byte(r, 12);
  row.StopBits = Byte(r, 13);
}

// The first four columns have the same types as in ReadNamedHead, but columns 1 and 3 go to PortID
// and NodeNumber, so they are assigned here one by one.
void RowFromRecord(const CConfigRecord& r, DevicesRow& row) {
  row.ID = r.Int(0);
  row.PortID = r.Int(1);
  row.Name = r.Text(2);
  row.NodeNumber = r.Int(3);
  row.NodeFlag = r.Bool(4);
  row.StationAddress = Byte(r, 5);
  row.KoyoCpuType = Word(r, 6);
  row.DeviceParametersID = r.Int(7);
  row.ReadTimeout = r.Int(8);
  row.WriteTimeout = r.Int(9);
  row.MaxConsecutiveFailures = r.Int(10);
  row.SuspendTime = r.Int(11);
  row.BitBlockGap = Word(r, 12);
  row.WordBlockGap = Word(r, 13);
  ReadTemplateUse(r, 14, row);
  row.Protocol = Word(r, 19);
}

// The pointers refer to this row's own strings and are valid only while the row exists. They are
// in column order, 2, 11, 14 to 18, 22 to 25 and 34, so index 7 is Column22To25[0] from column 22.
std::array<std::string*, DataItemsRow::kTextCount> DataItemsRow::Texts() {
  return {&Name,           &StaticValue,     &Column14To18[0], &Column14To18[1], &Column14To18[2], &Column14To18[3],
          &Column14To18[4], &Column22To25[0], &Column22To25[1], &Column22To25[2], &Column22To25[3], &ItemText};
}

std::array<const std::string*, DataItemsRow::kTextCount> DataItemsRow::Texts() const {
  std::array<const std::string*, kTextCount> texts;
  // The cast reuses the one list of members. The non-const overload only takes addresses, and the
  // pointers become const again before they are returned, so the row is not modified.
  const auto mutableTexts = const_cast<DataItemsRow*>(this)->Texts();
  for (std::size_t i = 0; i < kTextCount; ++i) texts[i] = mutableTexts[i];
  return texts;
}

void RowFromRecord(const CConfigRecord& r, DataItemsRow& row) {
  row.ID = r.Int(0);
  row.ParentID = r.Int(1);
  row.Name = r.Text(2);
  row.NodeNumber = r.Int(3);
  row.Column4 = r.Bool(4);
  row.Column5 = r.Bool(5);
  row.SimulationSignalID = r.Int(6);
  row.IsArray = r.Bool(7);
  row.Column8 = r.Int(8);
  row.ArrayLength = r.Int(9);
  row.UseStaticValue = r.Bool(10);
  row.StaticValue = r.Text(11);
  row.UseConversion = r.Bool(12);
  row.ConversionID = r.Int(13);
  // The array sizes must agree with the fixed numbers after the loops: this one has to stop before
  // column 19, and the one for Column22To25 before column 26.
  for (std::size_t i = 0; i < row.Column14To18.size(); ++i) row.Column14To18[i] = r.Text(14 + i);
  row.Column19 = r.Int(19);
  row.Column20 = r.Int(20);
  row.Column21 = r.Bool(21);
  for (std::size_t i = 0; i < row.Column22To25.size(); ++i) row.Column22To25[i] = r.Text(22 + i);
  row.MemoryArea = r.Int(26);
  // Keeps the low 16 bits, so 65537 would be stored as 1.
  row.ElementAddress = Word(r, 27);
  row.BitField = r.Bool(28);
  row.BitOffset = Byte(r, 29);
  row.BitWidth = Byte(r, 30);
  row.DataFormat = r.Int(31);
  row.StringLength = Word(r, 32);
  row.AlarmBrowseFlag = r.Bool(33);
  row.ItemText = r.Text(34);
  row.DigitalAlarmID = r.Int(35);
  row.LimitAlarmID = r.Int(36);
  row.ReadOnlyCode = Word(r, 37);
}

HRESULT ReadConfigRecord(COPCTextRecordset& recordset, ConfigTable table, CConfigRecord& record) {
  HRESULT hr = recordset.ReadNextRow();
  // Compared with S_OK rather than tested with FAILED, because S_FALSE at the end of the table is
  // a success code and would otherwise be taken for a row.
  if (hr != S_OK) return hr;
  std::vector<VARIANT> fields;
  hr = recordset.GetRowFields(&fields);
  if (FAILED(hr)) {
    // The row is still used, with every column at its initial value.
    record = MakeInitialConfigRecord(table);
    // Set after the assignment, which replaces the whole record. Returning S_OK lets a reading
    // loop go on to the next row, so callers have to look at this flag to notice the failure.
    record.splitFailed = true;
    return S_OK;
  }
  // TruncatedFields describes the most recent split, so it has to be used before GetRowFields runs
  // again on this recordset.
  return FillConfigRecord(table, fields, recordset.TruncatedFields(), record);
}
