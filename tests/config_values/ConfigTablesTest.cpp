// Configuration tables: schemas, field typing, typed rows, and the rules derived from data item rows.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include "TestText.h"
#include "server/config/COPCTextRecordset.h"
#include "server/config/ConfigTableRows.h"
#include "server/config/ConfigTableRules.h"
#include "server/config/ConfigTables.h"

namespace {

// The record of one data line of table (a file with that table's section and the line).
CConfigRecord RecordOf(ConfigTable table, const std::string& line, HRESULT* result = nullptr) {
  auto rs = MakeCom<COPCTextRecordset>();
  // Section headings in the text are the table name in capitals, so "Ports" has to become "#PORTS"
  // before the recordset can find its section.
  std::string header = ConfigTableName(table);
  for (char& c : header) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The line after the heading is a caption and is not read as a row; the data line has to come
  // third.
  std::string text = "#" + header + "\r\ncaption\r\n" + line + "\r\n";
  CConfigRecord record;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a record.
  EXPECT_EQ(rs->OpenFromBytes(ConfigTableName(table), text), S_OK);
  HRESULT hr = ReadConfigRecord(*rs, table, record);
  // A caller that passes no pointer sees a failed read only through the contents of the record.
  if (result) *result = hr;
  return record;
}

// A line of count comma-separated fields, field i being values[i] when given, else "".
std::string Line(std::size_t count, const std::vector<std::pair<std::size_t, std::string>>& values) {
  std::vector<std::string> fields(count);
  // Each column index must be below count, as the vector access is not checked. Text goes in as it
  // stands, so a field that contains a comma must bring its own quotes, as "\"a, b\"" does below.
  for (const auto& [column, text] : values) fields[column] = text;
  std::string line;
  // Separators are written for empty fields too, which keeps each value at its column: Line(4,
  // {{2, "x"}}) gives ",,x,".
  for (std::size_t i = 0; i < count; ++i) line += (i ? "," : "") + fields[i];
  return line;
}

std::size_t ColumnIndex(ConfigTable table, const char* name) {
  auto columns = ConfigTableColumns(table);
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (std::strcmp(columns[i].name, name) == 0) return i;
  // No column has this index, so a misspelt name fails the caller's position check instead of
  // passing as column 0.
  return SIZE_MAX;
}

}  // namespace

// The cases stand in load order, since case i is compared with kConfigTableLoadOrder[i]. A table
// that is added or moved must take the same place in both lists.
TEST(ConfigTables, EveryTableHasItsNameColumnCountAndLoadPosition) {
  struct Case {
    ConfigTable table;
    const char* name;
    std::size_t columns;
  };
  const Case cases[] = {
      {ConfigTable::Conversions, "Conversions", 12},
      {ConfigTable::SimulationSignals, "SimulationSignals", 11},
      {ConfigTable::DigitalAlarmDefinitions, "DigitalAlarmDefinitions", 12},
      {ConfigTable::LimitAlarmDefinitions, "LimitAlarmDefinitions", 28},
      {ConfigTable::DeviceParameters, "DeviceParameters", 39},
      {ConfigTable::Template1FoldersRoot, "Template1FoldersRoot", 5},
      {ConfigTable::Template1Folders, "Template1Folders", 6},
      {ConfigTable::Template1DataItemsRoot, "Template1DataItemsRoot", 38},
      {ConfigTable::Template1DataItems, "Template1DataItems", 38},
      {ConfigTable::Template2FoldersRoot, "Template2FoldersRoot", 5},
      {ConfigTable::Template2Folders, "Template2Folders", 6},
      {ConfigTable::Template2DataItemsRoot, "Template2DataItemsRoot", 38},
      {ConfigTable::Template2DataItems, "Template2DataItems", 38},
      {ConfigTable::Ports, "Ports", 14},
      {ConfigTable::Devices, "Devices", 20},
      {ConfigTable::Folders, "Folders", 11},
      {ConfigTable::DataItemsRoot, "DataItemsRoot", 38},
      {ConfigTable::DataItems, "DataItems", 38},
  };
  // The loop below runs to kConfigTableCount and indexes cases with it, so a difference in size
  // has to stop the test here.
  ASSERT_EQ(std::size(cases), kConfigTableCount);
  for (std::size_t i = 0; i < kConfigTableCount; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kConfigTableLoadOrder[i], c.table);
    EXPECT_STREQ(ConfigTableName(c.table), c.name);
    EXPECT_EQ(ConfigTableColumns(c.table).size(), c.columns);
    ConfigTable found{};
    ASSERT_TRUE(ConfigTableFromName(c.name, found));
    EXPECT_EQ(found, c.table);
  }
  ConfigTable ignored{};
  // The lookup is case sensitive: the capitals used in section headings are not accepted as a
  // table name.
  EXPECT_FALSE(ConfigTableFromName("PORTS", ignored));
}

TEST(ConfigTables, KeyColumnsSitAtTheirPositionsWithTheirTypes) {
  struct Case {
    ConfigTable table;
    const char* column;
    std::size_t position;
    ColumnType type;
    std::size_t width;
  };
  // Positions count from zero. The width is in bits for the number types, with 16 for a Boolean,
  // and in characters for text.
  const Case cases[] = {
      {ConfigTable::Conversions, "ClampMode", 9, ColumnType::Integer, 32},
      {ConfigTable::Conversions, "LimitHigh", 11, ColumnType::Real, 64},
      {ConfigTable::SimulationSignals, "StepCount", 10, ColumnType::Integer, 32},
      {ConfigTable::LimitAlarmDefinitions, "LoLoEnabled", 8, ColumnType::Boolean, 16},
      {ConfigTable::LimitAlarmDefinitions, "HiHiAckRequired", 27, ColumnType::Boolean, 16},
      {ConfigTable::LimitAlarmDefinitions, "HiMessageText", 20, ColumnType::Text, 255},
      {ConfigTable::DeviceParameters, "LimitValue5", 12, ColumnType::Integer, 32},
      {ConfigTable::DeviceParameters, "PresenceFlag21", 36, ColumnType::Boolean, 16},
      {ConfigTable::DeviceParameters, "OptionFlagB", 38, ColumnType::Boolean, 16},
      {ConfigTable::Template2Folders, "NodeFlag", 5, ColumnType::Boolean, 16},
      {ConfigTable::Ports, "SerialDeviceName", 6, ColumnType::Text, 50},
      {ConfigTable::Ports, "StopBits", 13, ColumnType::Small8, 8},
      {ConfigTable::Devices, "StationAddress", 5, ColumnType::Small8, 8},
      {ConfigTable::Devices, "Protocol", 19, ColumnType::Small16, 16},
      {ConfigTable::Folders, "Template2Parameter", 10, ColumnType::Small16, 16},
      {ConfigTable::DataItems, "StaticValue", 11, ColumnType::Text, 255},
      {ConfigTable::DataItems, "MemoryArea", 26, ColumnType::Integer, 32},
      {ConfigTable::DataItems, "BitOffset", 29, ColumnType::Small8, 8},
      {ConfigTable::DataItems, "DataFormat", 31, ColumnType::Integer, 32},
      {ConfigTable::DataItems, "ReadOnlyCode", 37, ColumnType::Small16, 16},
      {ConfigTable::Template1DataItemsRoot, "LimitAlarmID", 36, ColumnType::Integer, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ConfigTableName(c.table)) + "." + c.column);
    std::size_t index = ColumnIndex(c.table, c.column);
    // This has to be an ASSERT: for an unknown column index is SIZE_MAX, and the next lines would
    // read far outside the column list.
    ASSERT_EQ(index, c.position);
    EXPECT_EQ(ConfigTableColumns(c.table)[index].type, c.type);
    EXPECT_EQ(ConfigTableColumns(c.table)[index].width, c.width);
  }
}

TEST(ConfigTables, FieldsConvertByColumnTypeAndMisfitsKeepTheInitialValue) {
  // Ports: 0 ID integer, 2 Name text(50), 4 NodeFlag boolean, 8 ByteSize 8 bits; Devices 6 16 bits;
  // Conversions 5 real.
  struct Case {
    ConfigTable table;
    std::size_t column;
    std::string field;
    // Integer columns of 8, 16 and 32 bits all deliver a LONG, so the expected values are spelled
    // LONG{...} to pick that alternative and not the Boolean or the real one.
    ConfigValue expected;
    bool converted;
  };
  const std::string name50(50, 'n');
  const std::string name51 = name50 + "x";
  // Fifty characters but 100 bytes in UTF-8. The text fits a text(50) column only if the width is
  // counted in characters.
  const std::string umlauts50 = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "ü";
    return s;
  }();
  // Misfits are neither clamped nor wrapped: "-1" in an 8-bit column gives 0, not 255. For "256"
  // and "65536" a wrapped value would be 0 as well, so there only the notConverted list shows the
  // refusal. An empty field counts as converted to the initial value, while a quoted empty field
  // in an integer column does not. Boolean columns take numbers too, with any non-zero one such as
  // 5 being true.
  const std::vector<Case> cases = {
      {ConfigTable::Ports, 0, "42", LONG{42}, true},
      {ConfigTable::Ports, 0, "-2147483648", LONG{INT32_MIN}, true},
      {ConfigTable::Ports, 0, "2147483648", LONG{0}, false},
      {ConfigTable::Ports, 0, "forty", LONG{0}, false},
      {ConfigTable::Ports, 0, "", LONG{0}, true},
      {ConfigTable::Ports, 0, "\"\"", LONG{0}, false},
      {ConfigTable::Ports, 8, "255", LONG{255}, true},
      {ConfigTable::Ports, 8, "256", LONG{0}, false},
      {ConfigTable::Ports, 8, "-1", LONG{0}, false},
      {ConfigTable::Devices, 6, "65535", LONG{65535}, true},
      {ConfigTable::Devices, 6, "65536", LONG{0}, false},
      {ConfigTable::Ports, 4, "True", true, true},
      {ConfigTable::Ports, 4, "False", false, true},
      {ConfigTable::Ports, 4, "0", false, true},
      {ConfigTable::Ports, 4, "5", true, true},
      {ConfigTable::Ports, 4, "maybe", false, false},
      {ConfigTable::Conversions, 5, "1.5", 1.5, true},
      {ConfigTable::Conversions, 5, "-2.25", -2.25, true},
      {ConfigTable::Conversions, 5, "1.5.1", 0.0, false},
      {ConfigTable::Ports, 2, name50, name50, true},
      {ConfigTable::Ports, 2, umlauts50, umlauts50, true},
      {ConfigTable::Ports, 2, "\"a, b\"", std::string("a, b"), true},
      {ConfigTable::Ports, 2, "", std::string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ConfigTableName(c.table)) + " column " + std::to_string(c.column) + ": " +
                 c.field);
    CConfigRecord record = RecordOf(c.table, Line(ConfigTableColumns(c.table).size(), {{c.column, c.field}}));
    // A record has one value per column of the table, whatever the line held; the index in the
    // next line relies on that.
    ASSERT_EQ(record.values.size(), ConfigTableColumns(c.table).size());
    EXPECT_EQ(record.values[c.column], c.expected);
    bool listed = std::find(record.notConverted.begin(), record.notConverted.end(), c.column) !=
                  record.notConverted.end();
    // Compared both ways, so a column that is listed although it converted fails just like a
    // misfit that is not listed.
    EXPECT_EQ(listed, !c.converted);
    EXPECT_TRUE(record.truncated.empty());
  }
}

TEST(ConfigTables, OverlongTextIsCutToTheColumnWidthAndReported) {
  std::string umlauts;
  for (int i = 0; i < 60; ++i) umlauts += "ü";
  // Column 2 gets 60 characters and column 6 gets 51, both over their width of 50. The line ends
  // after column 6, so the remaining columns stay at their initial values.
  CConfigRecord record = RecordOf(ConfigTable::Ports, "1,0," + umlauts + ",0,1,0," + std::string(51, 'C'));
  // substr counts bytes: 50 characters of two bytes each are the first 100 bytes. A cut after 50
  // bytes would leave only 25 characters.
  EXPECT_EQ(record.Text(2), umlauts.substr(0, 100)) << "50 two-byte characters";
  EXPECT_EQ(record.Text(6), std::string(50, 'C'));
  // Cut columns are listed by index in ascending order. Cutting is not a conversion failure, so
  // notConverted stays empty.
  EXPECT_EQ(record.truncated, (std::vector<std::size_t>{2, 6}));
  EXPECT_TRUE(record.notConverted.empty());
  EXPECT_TRUE(record.Bool(4));

  // A field the reader cut at 249 characters is reported too, even in a text(255) column.
  CConfigRecord item = RecordOf(ConfigTable::DataItems, Line(38, {{11, std::string(300, 's')}}));
  // 249 is below the column width of 255, so comparing the stored text with the width would not
  // reveal this cut; the reader's own cut has to be passed on to the record.
  EXPECT_EQ(item.Text(11).size(), 249u);
  EXPECT_EQ(item.truncated, (std::vector<std::size_t>{11}));
}

TEST(ConfigTables, ShortRowsKeepInitialValuesAndExtraFieldsAreIgnored) {
  PortsRow row;
  row.BaudRate = 123;  // a reused row must not keep values of an earlier one
  auto rs = MakeCom<COPCTextRecordset>();
  ASSERT_EQ(rs->OpenFromBytes("Ports",
                              "#PORTS\r\ncap\r\n"
                              "1,0,Line 1,0,1,1,COM1,19200,8,1,1,2,1,0,extra,fields\r\n"
                              "7,0,Short\r\n"),
            S_OK);
  CConfigRecord record;
  ASSERT_EQ(ReadConfigRow(*rs, ConfigTable::Ports, row, &record), S_OK);
  // fieldCount tells how many fields the line had, not how many columns the table has: 16 here
  // against 14 columns.
  EXPECT_EQ(record.fieldCount, 16u);
  EXPECT_EQ(row.BaudRate, 19200);
  EXPECT_EQ(row.ParityScheme, 2);
  // Row and record are deliberately the same objects as in the first read. The second line stops
  // after Name, so BaudRate has to fall from 19200 to 0 instead of surviving from the line before.
  ASSERT_EQ(ReadConfigRow(*rs, ConfigTable::Ports, row, &record), S_OK);
  EXPECT_EQ(record.fieldCount, 3u);
  EXPECT_EQ(row.ID, 7);
  EXPECT_EQ(row.Name, "Short");
  EXPECT_EQ(row.BaudRate, 0);
  EXPECT_EQ(row.SerialDeviceName, "");
  EXPECT_FALSE(row.NodeFlag);
  EXPECT_EQ(row.StopBits, 0);
  // A field missing at the end of a line is not a misfit and is not listed, just like an empty
  // one.
  EXPECT_TRUE(record.notConverted.empty());
  // The end of the section is S_FALSE, which is still a success code. Loops over rows must
  // therefore compare with S_OK, since a SUCCEEDED test would never end them.
  EXPECT_EQ(ReadConfigRow(*rs, ConfigTable::Ports, row), S_FALSE);
}

TEST(ConfigTables, TypedRowsTakeEveryColumnFromItsPosition) {
  // Each column gets a value of its own, so a field read from the wrong position shows.
  std::vector<std::pair<std::size_t, std::string>> itemValues;
  // Number columns get 100 plus their index, at most 137, so the value also fits the 8-bit columns
  // such as BitOffset with 129. Text gets "t" and the index. Booleans can only alternate, true at
  // odd positions.
  for (std::size_t i = 0; i < 38; ++i) {
    ColumnType type = ConfigTableColumns(ConfigTable::DataItems)[i].type;
    itemValues.emplace_back(i, type == ColumnType::Boolean ? (i % 2 ? "True" : "False")
                               : type == ColumnType::Text  ? "t" + std::to_string(i)
                                                           : std::to_string(100 + i));
  }
  auto rs = MakeCom<COPCTextRecordset>();
  ASSERT_EQ(rs->OpenFromBytes("DataItems", "#DATAITEMS\r\ncap\r\n" + Line(38, itemValues) + "\r\n"), S_OK);
  DataItemsRow item;
  ASSERT_EQ(ReadConfigRow(*rs, ConfigTable::DataItems, item), S_OK);
  EXPECT_EQ(item.ID, 100);
  EXPECT_EQ(item.ParentID, 101);
  EXPECT_EQ(item.Name, "t2");
  EXPECT_EQ(item.NodeNumber, 103);
  EXPECT_TRUE(item.Column5);
  EXPECT_EQ(item.SimulationSignalID, 106);
  EXPECT_TRUE(item.IsArray);
  EXPECT_EQ(item.ArrayLength, 109);
  EXPECT_EQ(item.StaticValue, "t11");
  EXPECT_EQ(item.ConversionID, 113);
  // The array members gather neighbouring columns: element k of Column14To18 is column 14 + k, so
  // the last one, 4, holds column 18.
  EXPECT_EQ(item.Column14To18[4], "t18");
  EXPECT_EQ(item.Column20, 120);
  EXPECT_TRUE(item.Column21);
  EXPECT_EQ(item.Column22To25[3], "t25");
  EXPECT_EQ(item.MemoryArea, 126);
  EXPECT_EQ(item.ElementAddress, 127);
  EXPECT_EQ(item.BitOffset, 129);
  EXPECT_EQ(item.BitWidth, 130);
  EXPECT_EQ(item.DataFormat, 131);
  EXPECT_EQ(item.StringLength, 132);
  EXPECT_TRUE(item.AlarmBrowseFlag);
  EXPECT_EQ(item.ItemText, "t34");
  EXPECT_EQ(item.DigitalAlarmID, 135);
  EXPECT_EQ(item.LimitAlarmID, 136);
  EXPECT_EQ(item.ReadOnlyCode, 137);

  ASSERT_EQ(rs->Close(), S_OK);
  ASSERT_EQ(rs->OpenFromBytes("Devices",
                              "#DEVICES\r\ncap\r\n"
                              "5,1,PLC 5,50,True,7,260,3,400,500,3,10000,4,8,True,11,True,12,13,1\r\n"),
            S_OK);
  DevicesRow device;
  ASSERT_EQ(ReadConfigRow(*rs, ConfigTable::Devices, device), S_OK);
  EXPECT_EQ(device.PortID, 1);
  EXPECT_EQ(device.StationAddress, 7);
  // 260 does not fit in 8 bits; if the value were narrowed to a byte on its way into the row, it
  // would arrive as 4.
  EXPECT_EQ(device.KoyoCpuType, 260);
  EXPECT_EQ(device.DeviceParametersID, 3);
  EXPECT_EQ(device.ReadTimeout, 400);
  EXPECT_EQ(device.WriteTimeout, 500);
  EXPECT_EQ(device.MaxConsecutiveFailures, 3);
  EXPECT_EQ(device.SuspendTime, 10000);
  EXPECT_EQ(device.BitBlockGap, 4);
  EXPECT_EQ(device.WordBlockGap, 8);
  EXPECT_EQ(device.Template1RootID, 11);
  EXPECT_EQ(device.Template2RootID, 12);
  EXPECT_EQ(device.Template2Parameter, 13);
  EXPECT_EQ(device.Protocol, 1);

  ASSERT_EQ(rs->Close(), S_OK);
  // Eight leading fields, then four groups of five: enabled, limit, message, severity,
  // acknowledge. Group g begins at column 8 + 5 * g, so HiHi, group 3, begins at 23 and ends with
  // column 27, the last of 28.
  std::string limits = "9,0,Alarm,0,2.5,True,back,10";
  for (int group = 0; group < 4; ++group)
    limits += ",True," + std::to_string(group * 10) + ".5,m" + std::to_string(group) + "," +
              std::to_string(100 + group) + (group == 3 ? ",True" : ",False");
  ASSERT_EQ(rs->OpenFromBytes("LimitAlarmDefinitions", "#LIMITALARMDEFINITIONS\r\ncap\r\n" + limits + "\r\n"),
            S_OK);
  LimitAlarmDefinitionsRow alarm;
  ASSERT_EQ(ReadConfigRow(*rs, ConfigTable::LimitAlarmDefinitions, alarm), S_OK);
  EXPECT_EQ(alarm.Deadband, 10.0);
  EXPECT_EQ(alarm.LoLo.Limit, 0.5);
  EXPECT_EQ(alarm.Lo.MessageText, "m1");
  EXPECT_EQ(alarm.Hi.Severity, 102);
  EXPECT_EQ(alarm.HiHi.Limit, 30.5);
  // Only the last group has this flag set, so HiHi true and Hi false together show that the groups
  // are not mixed up.
  EXPECT_TRUE(alarm.HiHi.AckRequired);
  EXPECT_FALSE(alarm.Hi.AckRequired);
}

TEST(ConfigTables, DeviceParametersGiveTheModelRecordInColumnOrder) {
  std::vector<std::pair<std::size_t, std::string>> values;
  // Columns 8 to 11 are Booleans; the other columns from 4 to 15 hold their own index, which makes
  // the order visible in the limit record.
  for (std::size_t i = 4; i <= 15; ++i)
    values.emplace_back(i, (i >= 8 && i <= 11) ? "True" : std::to_string(i));
  values.emplace_back(0, "2");
  values.emplace_back(16, "1");
  // Presence flags start at column 16, so column 36 is element 20. Column 37, OptionFlagA, is left
  // empty and must read false beside the set OptionFlagB in column 38.
  values.emplace_back(36, "1");
  values.emplace_back(38, "1");
  DeviceParametersRow row;
  RowFromRecord(RecordOf(ConfigTable::DeviceParameters, Line(39, values)), row);
  EXPECT_EQ(row.DeviceModelID, 2);
  // The record is a leading 0, then columns 4 to 15 in order, with the four Booleans as 1. The
  // leading element is not the DeviceModelID, which is 2 in this row.
  EXPECT_EQ(row.ModelLimitRecord(), (std::array<LONG, 13>{0, 4, 5, 6, 7, 1, 1, 1, 1, 12, 13, 14, 15}));
  EXPECT_TRUE(row.PresenceFlags[0]);
  EXPECT_FALSE(row.PresenceFlags[1]);
  EXPECT_TRUE(row.PresenceFlags[20]);
  EXPECT_FALSE(row.OptionFlagA);
  EXPECT_TRUE(row.OptionFlagB);
}

// A static value comes first and gives read and write even with ReadOnlyCode 1 or an unknown area.
// Next, code 1 gives read only, also for area 13, which has no rights otherwise. Only then does
// the area decide; code 2 leaves its rights as they are.
TEST(ConfigTableRules, AccessRightsFromAreaBitFieldReadOnlyCodeAndStaticValue) {
  constexpr DWORD R = kAccessReadable, RW = kAccessReadable | kAccessWritable;
  struct Case {
    LONG area;
    bool bitField;
    WORD readOnlyCode;
    bool useStatic;
    DWORD rights;
  };
  // In area 3 a whole value is writable but a bit field is read only, while areas 1 and 12 stay
  // writable with a bit field. Areas 4 and 10 are read only in any case shown, and unknown areas,
  // 13 and -1, give no rights at all.
  const Case cases[] = {
      {0, false, 0, false, RW}, {1, true, 0, false, RW},  {2, false, 0, false, RW},  {5, false, 0, false, RW},
      {7, false, 0, false, RW}, {9, false, 0, false, RW}, {11, false, 0, false, RW}, {12, true, 0, false, RW},
      {3, false, 0, false, RW}, {3, true, 0, false, R},   {6, true, 0, false, R},    {8, false, 0, false, RW},
      {4, false, 0, false, R},  {10, false, 0, false, R}, {13, false, 0, false, 0},  {-1, false, 0, false, 0},
      {0, false, 1, false, R},  {13, false, 1, false, R}, {0, false, 2, false, RW},  {4, false, 1, true, RW},
      {13, false, 0, true, RW},
  };
  for (const Case& c : cases) {
    DataItemsRow row;
    row.MemoryArea = c.area;
    row.BitField = c.bitField;
    row.ReadOnlyCode = c.readOnlyCode;
    row.UseStaticValue = c.useStatic;
    EXPECT_EQ(DataItemAccessRights(row), c.rights)
        << "area " << c.area << " bitField " << c.bitField << " readOnly " << c.readOnlyCode << " static "
        << c.useStatic;
  }
}

TEST(ConfigTableRules, CanonicalTypePerDataFormatWithArrayAndConversion) {
  struct Case {
    LONG format;
    bool isArray;
    bool useConversion;
    // Whether a conversion is really attached to the item is passed separately from the row's
    // UseConversion flag. Both must be true for the type to become VT_R8; with only one of them
    // format 3 stays VT_I2.
    bool attached;
    HRESULT hr;
    VARTYPE type;
  };
  // The conversion replaces the element type first and the array flag is added to the result, so
  // format 7 with both gives VT_ARRAY | VT_R8. A format without a type, such as 11, fails even
  // when a conversion would supply one.
  const Case cases[] = {
      {1, false, false, false, S_OK, VT_BOOL},    {3, false, false, false, S_OK, VT_I2},
      {4, false, false, false, S_OK, VT_I4},      {7, false, false, false, S_OK, VT_UI2},
      {20, false, false, false, S_OK, VT_UI2},    {8, false, false, false, S_OK, VT_UI4},
      {21, false, false, false, S_OK, VT_UI4},    {10, false, false, false, S_OK, VT_R4},
      {16, false, false, false, S_OK, VT_BSTR},   {3, true, false, false, S_OK, VT_ARRAY | VT_I2},
      {3, false, true, true, S_OK, VT_R8},        {3, false, true, false, S_OK, VT_I2},
      {3, false, false, true, S_OK, VT_I2},       {7, true, true, true, S_OK, VT_ARRAY | VT_R8},
      {0, false, false, false, E_FAIL, VT_EMPTY}, {2, false, false, false, E_FAIL, VT_EMPTY},
      {11, false, true, true, E_FAIL, VT_EMPTY},
  };
  for (const Case& c : cases) {
    DataItemsRow row;
    row.DataFormat = c.format;
    row.IsArray = c.isArray;
    row.UseConversion = c.useConversion;
    VARTYPE type = VT_EMPTY;
    EXPECT_EQ(DataItemCanonicalType(row, c.attached, type), c.hr) << "format " << c.format;
    EXPECT_EQ(type, c.type) << "format " << c.format;
  }
}

TEST(ConfigTableRules, WordCountPerAreaAndFormat) {
  struct Case {
    LONG area;
    LONG format;
    WORD stringLength;
    bool isArray;
    LONG arrayLength;
    HRESULT hr;
    LONG words;
  };
  // Strings take two characters per word, rounded up, and at least one word: length 7 gives 4,
  // length 0 gives 1. Arrays multiply the element's count, so three such strings take 12. Areas 0
  // and 12 count one per element with format 1, and area 0 refuses format 3. Array lengths of zero
  // or less fail, and so does INT32_MAX elements of two words, whose product does not fit a LONG.
  const Case cases[] = {
      {3, 1, 0, false, 0, S_OK, 1},          {6, 3, 0, false, 0, S_OK, 1},  {8, 7, 0, false, 0, S_OK, 1},
      {10, 20, 0, false, 0, S_OK, 1},        {3, 4, 0, false, 0, S_OK, 2},  {3, 8, 0, false, 0, S_OK, 2},
      {3, 10, 0, false, 0, S_OK, 2},         {3, 21, 0, false, 0, S_OK, 2}, {3, 16, 7, false, 0, S_OK, 4},
      {3, 16, 8, false, 0, S_OK, 4},         {3, 16, 1, false, 0, S_OK, 1}, {3, 16, 0, false, 0, S_OK, 1},
      {3, 5, 0, false, 0, E_FAIL, 0},        {0, 1, 0, false, 0, S_OK, 1},  {12, 1, 0, false, 0, S_OK, 1},
      {0, 3, 0, false, 0, E_FAIL, 0},        {3, 4, 0, true, 10, S_OK, 20}, {0, 1, 0, true, 16, S_OK, 16},
      {3, 16, 7, true, 3, S_OK, 12},         {3, 3, 0, true, 0, E_FAIL, 0}, {3, 3, 0, true, -4, E_FAIL, 0},
      {3, 4, 0, true, INT32_MAX, E_FAIL, 0},
  };
  for (const Case& c : cases) {
    DataItemsRow row;
    row.MemoryArea = c.area;
    row.DataFormat = c.format;
    row.StringLength = c.stringLength;
    row.IsArray = c.isArray;
    row.ArrayLength = c.arrayLength;
    LONG words = 0;
    EXPECT_EQ(DataItemWordCount(row, words), c.hr) << "area " << c.area << " format " << c.format;
    // The count is checked after failures too: it must be 0 then, not a partial result.
    EXPECT_EQ(words, c.words) << "area " << c.area << " format " << c.format;
  }
}

TEST(ConfigTableRules, SerialDeviceNameFromTheLastCapitalC) {
  // The name runs from the last capital C to the end, and a colon is added unless there is one
  // already. In "COMCOM5" the last C is at index 3, which leaves "COM5". Without a capital C the
  // whole text is used, so "ttyUSB0" only gains the colon and an empty text becomes ":".
  const std::pair<const char*, const char*> cases[] = {
      {"COM2", "COM2:"},    {"Line COM2", "COM2:"},  {"Serial port COM3", "COM3:"},
      {"COM1:", "COM1:"},   {"ttyUSB0", "ttyUSB0:"}, {"cCOM4", "COM4:"},
      {"COMCOM5", "COM5:"}, {"port C", "C:"},        {"", ":"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(SerialDeviceNameFromText(text), name) << text;
  // Only the first 51 characters count.
  EXPECT_EQ(SerialDeviceNameFromText(std::string(50, 'x') + "CZZZ"), "C:");
}

TEST(ConfigTables, EveryTableOfAFullFileReadsAlikeFromNarrowAndUtf16Files) {
  const std::string corpus = std::string(TESSALY_SOURCE_DIR) + "/fuzz/config/corpus/";
  std::size_t rowsRead = 0;
  for (ConfigTable table : kConfigTableLoadOrder) {
    SCOPED_TRACE(ConfigTableName(table));
    auto narrow = MakeCom<COPCTextRecordset>();
    auto wide = MakeCom<COPCTextRecordset>();
    // The configured name carries another extension; the reader goes to the .txt beside it.
    ASSERT_EQ(narrow->Open(ConfigTableName(table), corpus + "full_narrow.mdb"), S_OK);
    ASSERT_EQ(wide->Open(ConfigTableName(table), corpus + "full_utf16"), S_OK);
    CConfigRecord a, b;
    HRESULT hrA, hrB;
    // The narrow file drives the loop and the wide one is read in step with it. If the wide file
    // ends early, the ASSERT on hrB stops the test before a stale record b is compared.
    while ((hrA = ReadConfigRecord(*narrow, table, a)) == S_OK) {
      hrB = ReadConfigRecord(*wide, table, b);
      ASSERT_EQ(hrB, S_OK);
      EXPECT_EQ(a.values, b.values);
      EXPECT_EQ(a.fieldCount, b.fieldCount);
      ++rowsRead;
    }
    EXPECT_EQ(hrA, S_FALSE);
    // The wide file must end at the same row; without this check, extra rows in it would go
    // unnoticed.
    EXPECT_EQ(ReadConfigRecord(*wide, table, b), S_FALSE);
  }
  // If a section were empty in both files, the loop would compare nothing and still pass. The
  // total over all tables rules that out, and it has to follow when rows are added to or removed
  // from the corpus files.
  EXPECT_EQ(rowsRead, 20u);
}
