// One call's connection to the registry database in SQLite, with the key and value edits the registry API
// needs.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Types.h"
#include "platform/registry/Registry.h"

struct sqlite3;

// What a call does to the database: read it, change it only when it exists, or create it when missing.
enum class RegistryAccess { Read, Modify, Create };

// Ids of the three root keys, fixed when the schema is created.
constexpr std::int64_t kClassesRootId = 1;
constexpr std::int64_t kCurrentUserId = 2;
constexpr std::int64_t kLocalMachineId = 3;

class CRegistryStore {
 public:
  CRegistryStore() = default;
  CRegistryStore(const CRegistryStore&) = delete;
  CRegistryStore& operator=(const CRegistryStore&) = delete;
  // An unfinished change of its own is rolled back.
  ~CRegistryStore();

  // Opens the database for one call. A transaction that this thread holds on the same path is
  // joined instead, so its calls commit or roll back together.
  long Open(const std::string& path, RegistryAccess access);
  // Makes the changes of this call durable; a joined transaction is left to its owner.
  long Commit();

  // Walks the names below a key; ERROR_FILE_NOT_FOUND when one is missing.
  long FindKey(std::int64_t start, const std::vector<std::string>& names, std::int64_t* id);
  long CreateKey(std::int64_t start, const std::vector<std::string>& names, std::int64_t* id, bool* created);
  long CountSubkeys(std::int64_t key, std::int64_t* count);
  long SubkeyAt(std::int64_t key, DWORD index, std::string* name);
  // Deletes the subkeys and values of a key, and the key itself when asked.
  long DeleteTree(std::int64_t key, bool includeKey);

  long ReadValue(std::int64_t key, std::string_view name, DWORD* type, std::vector<BYTE>* data);
  long WriteValue(std::int64_t key, std::string_view name, DWORD type, const BYTE* data, std::size_t size);
  long DeleteValue(std::int64_t key, std::string_view name);
  long ValueAt(std::int64_t key, DWORD index, std::string* name, DWORD* type, std::vector<BYTE>* data);

  // All subkeys (id and name) or all values of one key in name order, each in one query.
  struct Subkey {
    std::int64_t id;
    std::string name;
  };
  long Subkeys(std::int64_t key, std::vector<Subkey>* subkeys);
  long Values(std::int64_t key, std::vector<RegTreeValue>* values);

  // A transaction of this thread on one database that later calls on that path join.
  static long BeginThreadTransaction(const std::string& path);
  static long EndThreadTransaction(bool commit);

 private:
  long OpenOwn(const std::string& path, RegistryAccess access);
  long CheckSchema(bool mayCreate);
  long Execute(const char* sql);
  long MapError(int sqliteResult) const;

  sqlite3* db_ = nullptr;
  bool owned_ = false;  // false while joining the thread's transaction
  bool inTransaction_ = false;
  bool writing_ = false;
  std::string path_;
};
