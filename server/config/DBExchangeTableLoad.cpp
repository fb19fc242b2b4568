// Loading one configuration table: change numbers, deleted rows, rows, messages and notes.
#include "server/config/DBExchangeTableLoad.h"

#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/config/ConfigTableRows.h"

// Loads one configuration table in a fixed order: first the change number of its deleted rows,
// then its own change number, then its rows one by one through the handler. The numbers in the
// caller's state decide whether a changes-only load goes on to read anything. Fields that do not
// fit only produce notes, while a failed read or handler call ends the load with a note for the
// place and a message for the failure. The small text helpers build those notes and messages; a
// format without "%s" comes back unchanged.
std::string FormatTableMessage(const char* format, std::string_view tableName) {
  std::string text(format);
  std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, tableName);
  return text;
}

namespace {

std::string RowPlace(ConfigTable table, std::size_t dataLine, const CConfigRecord& record) {
  return std::string(ConfigTableName(table)) + " data line " + std::to_string(dataLine) + " (ID " +
         std::to_string(record.Int(0)) + ")";
}

// What of a row did not fit: fields that do not convert read as their column's initial value, and
// texts longer than their column are cut. The row is still used.
void NoteUnfitFields(IOPCConfigTables& store, ConfigTable table, std::size_t dataLine,
                     const CConfigRecord& record) {
  // One note stands for the whole line here, instead of one for each column.
  if (record.splitFailed) {
    store.ReportNote(RowPlace(table, dataLine, record) +
                     ": the line cannot be split into fields; every column reads as 0, False or empty");
    return;
  }
  std::span<const ConfigColumn> columns = ConfigTableColumns(table);
  for (std::size_t column : record.notConverted) {
    // Skips numbers beyond the column list, which would index past the end of the span. The column
    // numbers in the notes count from 0.
    if (column >= columns.size()) continue;
    store.ReportNote(RowPlace(table, dataLine, record) + ": column " + std::to_string(column) + " (" +
                     columns[column].name + ") does not convert and reads as " +
                     (columns[column].type == ColumnType::Text ? "empty" : "0"));
  }
  for (std::size_t column : record.truncated) {
    if (column >= columns.size()) continue;
    store.ReportNote(RowPlace(table, dataLine, record) + ": column " + std::to_string(column) + " (" +
                     columns[column].name + ") is longer than " + std::to_string(columns[column].width) +
                     " characters and is cut");
  }
}

HRESULT LoadDeletedRows(IOPCConfigTables& store, ConfigTable table, DBExchangeMode mode,
                        DBExchangeTableState& state) {
  const std::string name = ConfigTableName(table);
  LONG deletedVersion = 0;
  if (FAILED(store.GetTableVersion("$Del$" + name, deletedVersion))) deletedVersion = 0;
  // With 4 stored, a changes-only load goes on for deleted number 6 but stops here for 4. A table
  // without a number reads as 0, and a full load just records the number.
  if (mode != DBExchangeMode::ChangesOnly || deletedVersion <= state.lastDeletedVersion) {
    state.lastDeletedVersion = deletedVersion;
    return S_OK;
  }
  // Stored before the steps that can fail, so a later load that finds the same number returns at
  // the check above.
  state.lastDeletedVersion = deletedVersion;
  LONG tableId = 0;
  HRESULT hr = store.GetTableID(name, tableId);
  if (FAILED(hr)) {
    store.ReportMessage(FormatTableMessage(kMsgFailedReadingTableID, name));
    return hr;
  }
  // A text configuration keeps no deleted rows to query.
  store.ReportMessage(FormatTableMessage(kMsgFailedOpeningDeletedLoader, name));
  return E_NOTIMPL;
}

}  // namespace

HRESULT LoadConfigTable(IOPCConfigTables& store, ConfigTable table, DBExchangeMode mode,
                        DBExchangeTableState& state, const std::function<void()>& clearKeys,
                        const DBExchangeRowHandler& handler) {
  try {
    HRESULT hr = LoadDeletedRows(store, table, mode, state);
    if (FAILED(hr)) return hr;

    const std::string name = ConfigTableName(table);
    LONG version = 0;
    if (FAILED(store.GetTableVersion("$" + name, version))) version = 0;
    if (mode == DBExchangeMode::Full) {
      version = 2147483647;  // every row
      if (clearKeys) clearKeys();
      // Lets a full load pass the check below whatever an earlier load stored, since 2147483647 is
      // above 0. If the load then fails, the 0 remains.
      state.lastVersion = 0;
    }
    if (version <= state.lastVersion) return S_OK;

    ComPtr<COPCTextRecordset> loader;
    hr = store.OpenTableLoader(name, loader);
    // A store that reports success without a reader is treated as a failure, because the loop
    // dereferences the loader.
    if (SUCCEEDED(hr) && !loader) hr = E_UNEXPECTED;
    if (FAILED(hr)) {
      store.ReportMessage(FormatTableMessage(kMsgFailedOpeningLoader, name));
      return hr;
    }
    std::size_t dataLine = 0;
    for (;;) {
      // A fresh record for each line keeps values of the previous row from showing through.
      CConfigRecord record = MakeInitialConfigRecord(table);
      hr = ReadConfigRecord(*loader, table, record);
      // S_FALSE marks the end of the rows. It is a success code, so the FAILED test below would
      // miss it, and leaving before the count keeps the end from being numbered as a line.
      if (hr == S_FALSE) break;
      ++dataLine;
      if (FAILED(hr)) {
        store.ReportNote(name + " data line " + std::to_string(dataLine) +
                         ": the line cannot be read (longer than the reader's limit)");
        store.ReportMessage(kMsgFailedLoadingRows);
        return hr;
      }
      NoteUnfitFields(store, table, dataLine, record);
      hr = handler(record);
      // Only failure codes stop the load; a handler that returns S_FALSE lets it continue.
      if (FAILED(hr)) {
        store.ReportNote("The load stopped at " + RowPlace(table, dataLine, record) + ".");
        store.ReportMessage(kMsgFailedLoadingRows);
        return hr;
      }
    }
    if (version != 0) state.lastVersion = version;
    return S_OK;
  } catch (const std::bad_alloc&) {
    // Running out of memory, in the handler too, becomes a result code here; other exceptions pass
    // through to the caller.
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}
