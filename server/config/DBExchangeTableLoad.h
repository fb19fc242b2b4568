// Loading one configuration table row by row, the scheme shared by the definition tables of the
// store and the tree tables of the address-space loader, with the loader's messages.
#pragma once
#include <functional>
#include <string>

#include "server/config/ConfigTables.h"
#include "server/config/DBExchangeStore.h"

// Messages of the "DBExchange" loader, word for word.
inline constexpr const char* kMsgFailedReadingTableID =
    "Failed reading table ID for table \"%s\" in DBExchange.";
inline constexpr const char* kMsgFailedOpeningDeletedLoader =
    "Failed opening deleted loader for \"%s\" in DBExchange.";
inline constexpr const char* kMsgFailedOpeningLoader = "Failed opening loader for \"%s\" in DBExchange.";
inline constexpr const char* kMsgFailedLoadingRows = "Failed loading rows in DBExchange.";
inline constexpr const char* kMsgFailedCreatingNode = "Failed creating node in DBExchange.";
inline constexpr const char* kMsgFailedRecursiveParent = "Failed to find recursive parent in DBExchange.";
inline constexpr const char* kMsgFailedParent = "Failed to find parent or recursive parent in DBExchange.";
inline constexpr const char* kMsgFailedAddingNode = "Failed adding node in DBExchange.";

// A message with its one "%s" replaced by the table name.
std::string FormatTableMessage(const char* format, std::string_view tableName);

enum class DBExchangeMode {
  Full,         // every row of every table; key maps start empty
  ChangesOnly,  // rows changed since the last load (none with a text configuration)
};

// Per table: the change numbers of the last load.
struct DBExchangeTableState {
  LONG lastVersion = 0;
  LONG lastDeletedVersion = 0;
};

// Called for every row with the row's typed record.
using DBExchangeRowHandler = std::function<HRESULT(const CConfigRecord& record)>;

// Loads one table: deleted rows (changes-only loads), then rows when the table's change number is
// above the last one loaded; a full load first calls clearKeys and takes every row. The first
// failure is returned after its message; rows handled before stay handled. Every row whose fields
// did not fit their columns gets a note, and a failing row a note naming its table, line and key.
HRESULT LoadConfigTable(IOPCConfigTables& store, ConfigTable table, DBExchangeMode mode,
                        DBExchangeTableState& state, const std::function<void()>& clearKeys,
                        const DBExchangeRowHandler& handler);
