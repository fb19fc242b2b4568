// Checks of a configuration file for rows that load but will not work, read table by table with the
// server's own reader, and of the registry store.
#include "tools/tessaly-check/ConfigWarnings.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/registry/Registry.h"
#include "server/config/COPCTextRecordset.h"
#include "server/config/ConfigTableRows.h"
#include "server/config/ConfigTables.h"
#include "server/koyo/KoyoItemAddress.h"
#include "server/koyo/KoyoMemoryMap.h"
#include "server/serial/SerialTermios.h"

namespace {

// Finds configuration rows that load but would not work, and words each finding as one line.
// FindConfigWarnings reads the tables into memory, indexes devices and folders by key, and notes
// which devices each template tree hangs under, because an item address can only be judged against
// the CPU type of its device. It then goes through the rows in load order and runs the checks that
// fit each table. The indexes point into the rows, so these must not change meanwhile. The last
// two functions look at the registry instead.
constexpr const char* kConfigurationKey = "SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE\\Configuration";
// The same key with its hive in front, for messages only; a change to one of the two strings has
// to be made in both.
constexpr const char* kConfigurationKeyShown =
    "HKLM\\SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE\\Configuration";

// The items every port shows beside its devices.
constexpr const char* kPortSettingItems[] = {"BaudRate",       "ByteSize",     "FileName",   "OutxCtsFlow",
                                             "ParityChecking", "ParityScheme", "RtsControl", "StopBits"};

// One row as it was read. dataLine counts from 1 within its table, and openQuoteField is kNoField
// unless the reader reported a quote left open.
struct TableRow {
  ConfigTable table;
  std::size_t dataLine;
  CConfigRecord record;
  std::size_t openQuoteField;
};

using Rows = std::map<ConfigTable, std::vector<TableRow>>;

// The parent a tree row hangs under: the kind of parent and its key.
enum class ParentKind {
  // The kind belongs to the key because numbers repeat between tables: device 3 and folder 3 are
  // two different parents.
  Root,
  Port,
  Device,
  Folder,
  Template1Root,
  Template1Folder,
  Template2Root,
  Template2Folder
};
using ParentKey = std::pair<ParentKind, LONG>;

// An unknown name gives the number of columns, one past the last index, which Place shows as a
// field number instead of failing.
std::size_t ColumnOf(ConfigTable table, std::string_view name) {
  const auto columns = ConfigTableColumns(table);
  for (std::size_t index = 0; index < columns.size(); ++index) {
    if (name == columns[index].name) return index;
  }
  return columns.size();
}

// A field index can lie past the table's last column when a line has too many fields; it is then
// shown as "field 12" rather than used to index the columns.
std::string Place(const TableRow& row, std::size_t column) {
  const auto columns = ConfigTableColumns(row.table);
  const std::string columnName =
      column < columns.size() ? columns[column].name : "field " + std::to_string(column);
  return std::string(ConfigTableName(row.table)) + " data line " + std::to_string(row.dataLine) + " (ID " +
         std::to_string(row.record.Int(0)) + "), column " + columnName;
}

std::string Place(const TableRow& row, std::string_view column) {
  return Place(row, ColumnOf(row.table, column));
}

// Element addresses are shown in octal, so element 1024 appears as 2000. The buffer holds the 11
// octal digits of a 32-bit value and the terminator.
std::string Octal(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", value);
  return text;
}

// Loads the tables into one map in load order. A table that cannot be opened is skipped and leaves
// no entry, so readers of the map must cope with a missing key.
Rows ReadRows(const std::string& path) {
  Rows rows;
  for (ConfigTable table : kConfigTableLoadOrder) {
    auto recordset = MakeCom<COPCTextRecordset>();
    if (FAILED(recordset->Open(ConfigTableName(table), path))) continue;
    std::size_t dataLine = 0;
    while (recordset->ReadNextRow() == S_OK) {
      // Counted before the fields are fetched, so a row whose fields cannot be had still takes its
      // number and the later line numbers stay right.
      ++dataLine;
      std::vector<VARIANT> fields;
      // The record begins with the table's initial values; a row whose fields cannot be fetched is
      // kept with just those.
      TableRow row{table, dataLine, MakeInitialConfigRecord(table), COPCTextRecordset::kNoField};
      if (SUCCEEDED(recordset->GetRowFields(&fields))) {
        FillConfigRecord(table, fields, recordset->TruncatedFields(), row.record);
        row.openQuoteField = recordset->OpenQuoteField();
      }
      for (VARIANT& field : fields) VariantClear(&field);
      rows[table].push_back(std::move(row));
    }
  }
  return rows;
}

bool IsTreeTable(ConfigTable table) {
  for (ConfigTable tree : kTreeTables) {
    if (tree == table) return true;
  }
  return false;
}

// Tells where a row hangs in the tree from its key columns. Only rows with the same result can
// clash by name, and nullopt keeps a row out of that comparison.
std::optional<ParentKey> ParentOf(const TableRow& row) {
  const CConfigRecord& r = row.record;
  switch (row.table) {
    case ConfigTable::Ports:
      return ParentKey{ParentKind::Root, 0};
    case ConfigTable::Devices:
    case ConfigTable::DataItemsRoot:
      // Both tables name their parent in column 1; only the kind of parent differs.
      return ParentKey{row.table == ConfigTable::Devices ? ParentKind::Port : ParentKind::Device, r.Int(1)};
    case ConfigTable::Folders:
      // A parent folder in column 2 takes precedence over the device in column 1. With device 4
      // and parent folder 7 the row hangs under folder 7; with parent folder 0 it hangs under
      // device 4.
      return r.Int(2) != 0 ? ParentKey{ParentKind::Folder, r.Int(2)}
                           : ParentKey{ParentKind::Device, r.Int(1)};
    case ConfigTable::DataItems:
      return ParentKey{ParentKind::Folder, r.Int(1)};
    case ConfigTable::Template1Folders:
      return r.Int(2) != 0 ? ParentKey{ParentKind::Template1Folder, r.Int(2)}
                           : ParentKey{ParentKind::Template1Root, r.Int(1)};
    case ConfigTable::Template1DataItemsRoot:
      return ParentKey{ParentKind::Template1Root, r.Int(1)};
    case ConfigTable::Template1DataItems:
      return ParentKey{ParentKind::Template1Folder, r.Int(1)};
    case ConfigTable::Template2Folders:
      return r.Int(2) != 0 ? ParentKey{ParentKind::Template2Folder, r.Int(2)}
                           : ParentKey{ParentKind::Template2Root, r.Int(1)};
    case ConfigTable::Template2DataItemsRoot:
      return ParentKey{ParentKind::Template2Root, r.Int(1)};
    case ConfigTable::Template2DataItems:
      return ParentKey{ParentKind::Template2Folder, r.Int(1)};
    default:
      return std::nullopt;  // template roots show only where they are attached
  }
}

// Folds only A to Z, whatever the locale; the bytes of other characters stay as they are, so names
// that differ in the case of an accented letter remain different.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void CheckQuotes(const TableRow& row, std::vector<std::string>& warnings) {
  // Uses the field index the reader gave, since the open field need not be a column of the table.
  if (row.openQuoteField == COPCTextRecordset::kNoField) return;
  warnings.push_back(Place(row, row.openQuoteField) +
                     ": a double quote is never closed, so the rest of the line is read as this one field "
                     "and the columns after it are empty");
}

void CheckName(const TableRow& row, std::vector<std::string>& warnings) {
  const std::size_t column = ColumnOf(row.table, "Name");
  const std::string& name = row.record.Text(column);
  if (name.find('.') != std::string::npos) {
    warnings.push_back(Place(row, column) + ": the name \"" + name +
                       "\" contains \".\", which separates the parts of an item ID");
  }
  // The bytes are taken as unsigned because a signed char from 0x80 up would be negative and pass
  // for a control character.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", c);
      warnings.push_back(Place(row, column) + ": the name contains the control character " + code);
      // One warning per name is enough, so only the first control character is told.
      break;
    }
  }
}

// Names under one parent: the first row (or port setting item) that took each name.
class CSiblings {
 public:
  explicit CSiblings(bool namesCaseSensitive) : caseSensitive_(namesCaseSensitive) {}

  // Enters the setting items as names already taken under the port. This has to come before the
  // port's devices are added, since emplace keeps the first holder and the later one is reported.
  void AddPortItems(LONG portKey) {
    for (const char* item : kPortSettingItems) {
      names_[{ParentKind::Port, portKey}].emplace(LowerAscii(item), Taken{item, "the port's setting item"});
    }
  }

  // Records the row's name under its parent, or warns if the name is taken. Rows without a parent
  // in the tree are ignored.
  void Add(const TableRow& row, std::vector<std::string>& warnings) {
    const std::optional<ParentKey> parent = ParentOf(row);
    if (!parent) return;
    const std::size_t column = ColumnOf(row.table, "Name");
    const std::string& name = row.record.Text(column);
    const Taken taken{name, std::string(ConfigTableName(row.table)) + " data line " +
                                std::to_string(row.dataLine) + " (ID " + std::to_string(row.record.Int(0)) +
                                ")"};
    // The key is the lower-cased name while the value keeps the spelling, so one lookup finds
    // exact and case-only matches. After "Pump", a row "PUMP" finds the entry of "Pump"; a third
    // row is still compared with that first one.
    auto [found, inserted] = names_[*parent].emplace(LowerAscii(name), taken);
    if (inserted) return;
    if (found->second.name == name) {
      warnings.push_back(Place(row, column) + ": \"" + name + "\" has the same name as " +
                         found->second.where + " under the same parent; both get one item ID");
    } else {
      // Names that differ only in case are told under either setting; caseSensitive_ only chooses
      // how the consequence is worded.
      warnings.push_back(Place(row, column) + ": \"" + name + "\" differs only in case from \"" +
                         found->second.name + "\" (" + found->second.where + ") under the same parent" +
                         (caseSensitive_ ? "; clients that ignore case cannot tell them apart"
                                         : "; without NamesCaseSensitive both are one item ID"));
    }
  }

 private:
  struct Taken {
    std::string name;
    std::string where;
  };
  bool caseSensitive_;
  std::map<ParentKey, std::map<std::string, Taken>> names_;
};

void CheckPort(const TableRow& row, std::vector<std::string>& warnings) {
  PortsRow port;
  RowFromRecord(row.record, port);
  speed_t speed = 0;
  // The speed itself is not used here; the call only tells whether the rate has one.
  if (!BaudRateToSpeed(static_cast<DWORD>(port.BaudRate), &speed)) {
    warnings.push_back(Place(row, "BaudRate") + ": " + std::to_string(port.BaudRate) +
                       " is not a line speed (9600, 19200, 38400, ...)");
  }
  if (port.ByteSize < 5 || port.ByteSize > 8) {
    warnings.push_back(Place(row, "ByteSize") + ": " + std::to_string(port.ByteSize) +
                       " data bits; a serial line has 5, 6, 7 or 8");
  }
  if (port.ParityScheme > 4) {
    warnings.push_back(Place(row, "ParityScheme") + ": " + std::to_string(port.ParityScheme) +
                       " is not a parity (0 none, 1 odd, 2 even, 3 mark, 4 space)");
  }
  if (port.StopBits > 2) {
    warnings.push_back(Place(row, "StopBits") + ": " + std::to_string(port.StopBits) +
                       " is not a stop bit setting (0 one, 1 one and a half, 2 two)");
  }
  if (port.PortMode != 0 && port.PortMode != 1) {
    warnings.push_back(Place(row, "PortMode") + ": " + std::to_string(port.PortMode) + " is neither 0 nor 1");
  }
}

// Checks the device row on its own. Each test stands alone, so one row can give several warnings.
void CheckDevice(const TableRow& row, std::vector<std::string>& warnings) {
  DevicesRow device;
  RowFromRecord(row.record, device);
  // The text spells out the range 0 to 10, so it has to follow kKoyoMaxCpuType if that changes.
  if (device.KoyoCpuType > kKoyoMaxCpuType) {
    warnings.push_back(
        Place(row, "KoyoCpuType") + ": CPU type " + std::to_string(device.KoyoCpuType) +
        " has no memory map (the driver knows 0 to 10); none of the device's items can be read");
  }
  if (device.ReadTimeout <= 0) {
    warnings.push_back(Place(row, "ReadTimeout") + ": a read time-out of " +
                       std::to_string(device.ReadTimeout) + " ms; a serial read needs a time-out above 0");
  }
  if (device.WriteTimeout <= 0) {
    warnings.push_back(Place(row, "WriteTimeout") + ": a write time-out of " +
                       std::to_string(device.WriteTimeout) + " ms; a serial write needs a time-out above 0");
  }
  if (device.Protocol > 1) {
    warnings.push_back(Place(row, "Protocol") + ": " + std::to_string(device.Protocol) +
                       " is neither 0 (DirectNET) nor 1 (K-sequence)");
  }
}

void CheckDeviceParameters(const TableRow& row, std::vector<std::string>& warnings) {
  // The block sizes of the device model: bits and words read, bits and words written.
  static constexpr const char* kBlockSizes[] = {"LimitValue1", "LimitValue3", "LimitValue5", "LimitValue6"};
  for (const char* column : kBlockSizes) {
    // The size is looked up by column name, and 0 is refused like a negative number because a
    // block must hold at least one element.
    const LONG size = row.record.Int(ColumnOf(row.table, column));
    if (size <= 0) {
      warnings.push_back(Place(row, column) + ": a block size of " + std::to_string(size) +
                         " elements; no block can be exchanged");
    }
  }
}

using KeyedRows = std::map<LONG, const TableRow*>;

// Column 1 of the top folder above a folder (its device, or its template root): folders name their
// parent folder in column 2 until the top one. Nullopt when the chain is broken.
std::optional<LONG> TopOfFolders(LONG folderKey, const KeyedRows& folders) {
  // If folder 9 names parent 5, and folder 5 has parent 0 and 2 in column 1, then folder 9 gives
  // 2.
  auto folder = folders.find(folderKey);
  // Bounded by the number of folders, so a loop of folders ends.
  for (std::size_t step = 0; folder != folders.end() && step <= folders.size(); ++step) {
    const LONG parentFolder = folder->second->record.Int(2);
    if (parentFolder == 0) return folder->second->record.Int(1);
    // A parent that is not in the table gives end(), which stops the loop and leads to nullopt.
    // With two folders that name each other, the loop stops after three steps.
    folder = folders.find(parentFolder);
  }
  return std::nullopt;
}

// Takes an optional key so that the result of TopOfFolders can be passed straight in; a broken
// chain and an unknown key both give null.
const TableRow* Find(const KeyedRows& rows, std::optional<LONG> key) {
  if (!key) return nullptr;
  auto found = rows.find(*key);
  return found == rows.end() ? nullptr : found->second;
}

// A template tree hung under a device (directly or through one of its folders), with the element
// offset its items get there.
struct Attachment {
  // Points into the rows read by ReadRows and is valid only as long as they are.
  const TableRow* device;
  WORD offset;
};
// By template number (1, 2) and root key.
using Attachments = std::map<std::pair<int, LONG>, std::vector<Attachment>>;

// Notes the template that a device or folder row uses, under the device the row belongs to. A null
// device, as for a folder with a broken chain, leaves nothing to note.
void NoteAttachment(const TableRow& row, const TableRow* device, Attachments& attachments) {
  if (device == nullptr) return;
  const CConfigRecord& r = row.record;
  const auto column = [&row](const char* name) { return ColumnOf(row.table, name); };
  // Template 1 goes first: template 2 is considered only when the flag of template 1 is off or its
  // root key is 0. Attachments of template 1 carry offset 0.
  if (r.Bool(column("UseTemplate1")) && r.Int(column("Template1RootID")) != 0) {
    attachments[{1, r.Int(column("Template1RootID"))}].push_back({device, 0});
  } else if (r.Bool(column("UseTemplate2")) && r.Int(column("Template2RootID")) != 0) {
    // The parameter becomes the element offset and keeps only its low 16 bits, so 65537 would give
    // 1.
    attachments[{2, r.Int(column("Template2RootID"))}].push_back(
        {device, static_cast<WORD>(r.Int(column("Template2Parameter")))});
  }
}

// What the driver's own address check refuses, told by the column that causes it.
void CheckItemAddress(const TableRow& row, const Attachment& at, std::vector<std::string>& warnings) {
  const TableRow& deviceRow = *at.device;
  DataItemsRow item;
  RowFromRecord(row.record, item);
  const WORD cpuType = static_cast<WORD>(deviceRow.record.Int(ColumnOf(ConfigTable::Devices, "KoyoCpuType")));
  if (cpuType > kKoyoMaxCpuType || !IsKoyoDataFormat(item.DataFormat)) return;  // told elsewhere
  KoyoItemAddress address;
  // MakeKoyoItemAddress alone decides whether an item is refused. The tests after it only look for
  // the column to blame, in the order area, format, array, start element, and each returns, so one
  // attachment gives at most one warning.
  if (SUCCEEDED(MakeKoyoItemAddress(item, at.offset, cpuType, &address))) return;
  const std::string device = " of CPU type " + std::to_string(cpuType) + " (device \"" +
                             deviceRow.record.Text(ColumnOf(ConfigTable::Devices, "Name")) + "\"" +
                             (at.offset != 0 ? ", template offset " + std::to_string(at.offset) : "") + ")";
  // The same 16-bit sum for all messages below: address 100 with offset 28 gives element 128,
  // shown as 200 in octal.
  const unsigned element = static_cast<WORD>(item.ElementAddress + at.offset);
  const DWORD area = static_cast<DWORD>(item.MemoryArea);
  // The bounds are tested first so that the memory map is asked only about areas in range; the
  // message shows the signed value as configured.
  if (item.MemoryArea < 0 || area > kKoyoLastMemoryArea || MemoryCodeFromArea(cpuType, area) == 0) {
    warnings.push_back(Place(row, "MemoryArea") + ": memory area " + std::to_string(item.MemoryArea) +
                       " is not in the memory map" + device);
    return;
  }
  // A bit area yields single bits, so every format but Bool is refused there.
  if (IsKoyoBitArea(area) && item.DataFormat != KoyoFormat::Bool) {
    warnings.push_back(Place(row, "DataFormat") + ": data format " + std::to_string(item.DataFormat) +
                       " cannot be read from bit area " + std::to_string(area) + "; only 1 (Bool) can");
    return;
  }
  if (item.IsArray && item.ArrayLength < 1) {
    warnings.push_back(Place(row, "ArrayLength") + ": an array of " + std::to_string(item.ArrayLength) +
                       " values");
    return;
  }
  // Tries the same item as a single value. If that is accepted, the start element is good and the
  // length must be what runs past the map.
  DataItemsRow scalar = item;
  scalar.IsArray = false;
  if (item.IsArray && SUCCEEDED(MakeKoyoItemAddress(scalar, at.offset, cpuType, &address))) {
    warnings.push_back(Place(row, "ArrayLength") + ": " + std::to_string(item.ArrayLength) +
                       " values from element " + Octal(element) + " (octal) of memory area " +
                       std::to_string(area) + " run past the memory map" + device);
    return;
  }
  // Area, format and array length are ruled out by now, which leaves the start element.
  warnings.push_back(Place(row, "ElementAddress") + ": element " + Octal(element) +
                     " (octal) of memory area " + std::to_string(area) + " is not in the memory map" +
                     device);
}

}  // namespace

// Warnings come in load order, then by data line, then in the order of the checks. A file in which
// no table can be opened gives an empty list.
std::vector<std::string> FindConfigWarnings(const std::string& path, bool namesCaseSensitive) {
  std::vector<std::string> warnings;
  const Rows rows = ReadRows(path);
  const auto tableRows = [&rows](ConfigTable table) -> const std::vector<TableRow>& {
    // Static, so that the reference returned for a table without rows outlives the call.
    static const std::vector<TableRow> kNone;
    auto found = rows.find(table);
    return found == rows.end() ? kNone : found->second;
  };
  const auto keyed = [&tableRows](ConfigTable table) {
    KeyedRows byKey;
    // When a key occurs twice, emplace keeps the first row, and lookups by that key find only that
    // one.
    for (const TableRow& row : tableRows(table)) byKey.emplace(row.record.Int(0), &row);
    return byKey;
  };
  const KeyedRows devices = keyed(ConfigTable::Devices);
  const KeyedRows folders = keyed(ConfigTable::Folders);
  const KeyedRows simulationSignals = keyed(ConfigTable::SimulationSignals);
  const std::map<int, KeyedRows> templateFolders = {{1, keyed(ConfigTable::Template1Folders)},
                                                    {2, keyed(ConfigTable::Template2Folders)}};
  Attachments attachments;
  // Attachments must be complete before any item is checked, since itemDevices looks them up. A
  // device row counts as its own device, while a folder is followed up to its device.
  for (const TableRow& row : tableRows(ConfigTable::Devices)) NoteAttachment(row, &row, attachments);
  for (const TableRow& row : tableRows(ConfigTable::Folders)) {
    NoteAttachment(row, Find(devices, TopOfFolders(row.record.Int(0), folders)), attachments);
  }
  // The devices an item's row reaches, each with the offset the item gets there.
  const auto itemDevices = [&](const TableRow& row) -> std::vector<Attachment> {
    const LONG parent = row.record.Int(1);
    switch (row.table) {
      case ConfigTable::DataItemsRoot:
      case ConfigTable::DataItems: {
        // A DataItems row names a folder, which is followed up to its device; a DataItemsRoot row
        // names the device directly. Neither has a template offset.
        const TableRow* device =
            Find(devices, row.table == ConfigTable::DataItems ? TopOfFolders(parent, folders) : parent);
        return device == nullptr ? std::vector<Attachment>() : std::vector<Attachment>{{device, 0}};
      }
      case ConfigTable::Template1DataItemsRoot:
      case ConfigTable::Template2DataItemsRoot:
      case ConfigTable::Template1DataItems:
      case ConfigTable::Template2DataItems: {
        const int number =
            row.table == ConfigTable::Template1DataItemsRoot || row.table == ConfigTable::Template1DataItems
                ? 1
                : 2;
        const bool inFolder =
            row.table == ConfigTable::Template1DataItems || row.table == ConfigTable::Template2DataItems;
        // Items in a template folder are first followed up to the template's root key, because
        // attachments are filed under the root.
        const std::optional<LONG> root = inFolder ? TopOfFolders(parent, templateFolders.at(number)) : parent;
        if (!root) return {};
        // One template item can reach several devices. If its root is attached with offsets 0 and
        // 64, an item at element 10 is checked as element 10 and as element 74.
        auto found = attachments.find({number, *root});
        return found == attachments.end() ? std::vector<Attachment>() : found->second;
      }
      default:
        return {};
    }
  };

  // Shared by all tables, because folders and items from different tables can have the same parent
  // and then compete for names.
  CSiblings siblings(namesCaseSensitive);
  for (ConfigTable table : kConfigTableLoadOrder) {
    for (const TableRow& row : tableRows(table)) {
      CheckQuotes(row, warnings);
      if (IsTreeTable(table)) {
        CheckName(row, warnings);
        // Goes before the port's own Add and as soon as its row is met, so the setting items are
        // there before any later device row.
        if (table == ConfigTable::Ports) siblings.AddPortItems(row.record.Int(0));
        siblings.Add(row, warnings);
      }
      switch (table) {
        case ConfigTable::SimulationSignals:
          if (row.record.Int(0) == 0) {
            warnings.push_back(Place(row, "ID") +
                               ": key 0 simulates every data item whose SimulationSignalID is 0, that is "
                               "every item that names no signal");
          }
          break;
        case ConfigTable::Ports:
          CheckPort(row, warnings);
          break;
        case ConfigTable::Devices:
          CheckDevice(row, warnings);
          break;
        case ConfigTable::DeviceParameters:
          CheckDeviceParameters(row, warnings);
          break;
        case ConfigTable::DataItemsRoot:
        case ConfigTable::DataItems:
        case ConfigTable::Template1DataItemsRoot:
        case ConfigTable::Template1DataItems:
        case ConfigTable::Template2DataItemsRoot:
        case ConfigTable::Template2DataItems: {
          // All six item tables are read through the same row type, so one check serves them all.
          DataItemsRow item;
          RowFromRecord(row.record, item);
          // Simulated and static items never reach the device.
          if (simulationSignals.count(item.SimulationSignalID) != 0 || item.UseStaticValue) break;
          // An item that reaches no device, such as one in an unattached template, gets no address
          // check.
          for (const Attachment& at : itemDevices(row)) CheckItemAddress(row, at, warnings);
          break;
        }
        default:
          break;
      }
    }
  }
  return warnings;
}

// Opens a general key just to learn whether the store can be read; an empty string means there is
// nothing to report.
std::string RegistryStoreProblem() {
  CRegKey key;
  switch (key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ)) {
    case ERROR_SUCCESS:
    // A missing key is no problem of the store, so it is treated like success.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return {};
    case ERROR_BADDB:
      return "the registry store " + RegistryDatabasePath() + " is corrupt or is not a registry database";
    case ERROR_ACCESS_DENIED:
      return "the registry store " + RegistryDatabasePath() + " cannot be read: access is denied";
    default:
      return "the registry store " + RegistryDatabasePath() +
             " cannot be read (a directory, locked by another program, or unreadable)";
  }
}

// Explains where the path came from when none was given. The path is the caller's; the registry
// value is read only to learn whether it exists, not to work out the path again.
std::string DescribeDefaultConfiguration(const std::string& path) {
  CRegKey key;
  std::string value;
  if (key.Open(HKEY_LOCAL_MACHINE, kConfigurationKey, KEY_READ) == ERROR_SUCCESS &&
      RegQueryString(key.Get(), "FileName", value) == ERROR_SUCCESS) {
    return std::string("no PATH given: the FileName value under ") + kConfigurationKeyShown + " names " +
           path;
  }
  return std::string("no PATH given, and there is no FileName value under ") + kConfigurationKeyShown +
         " (registry store " + RegistryDatabasePath() + "), so the default " + path + " was used";
}
