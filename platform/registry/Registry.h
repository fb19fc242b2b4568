// The registry store: a hierarchical, typed key/value store in SQLite with the Win32 registry API.
//
// Keys and value names compare case-insensitively and keep the case they were created with; a key's
// default value has the empty name. The database path comes from TESSALY_REGISTRY, else
// /var/lib/tessaly/registry.db for root and $XDG_STATE_HOME/tessaly/registry.db (default
// ~/.local/state/tessaly/registry.db) for other users; it is looked up each time a key is opened
// from a root key, and created only by a write. Calls return Win32 error codes (ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, ERROR_BADDB,
// ERROR_CANTREAD, ERROR_CANTWRITE, ERROR_INVALID_PARAMETER, ...).
//
// Value data, as bytes:
//   REG_SZ, REG_EXPAND_SZ  UTF-8 text, no terminator
//   REG_MULTI_SZ           each string followed by one NUL byte; an empty list is no bytes
//   REG_DWORD              4 bytes, little endian
//   REG_BINARY             the bytes
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

using REGSAM = DWORD;
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

struct RegistryKey;  // opaque
using HKEY = RegistryKey*;

extern const HKEY HKEY_CLASSES_ROOT;
extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_LOCAL_MACHINE;

// Subkey paths use "\" between names; "/" is not a separator in key names.
long RegOpenKeyEx(HKEY parent, std::string_view subKey, REGSAM access, HKEY* result);
long RegCreateKeyEx(HKEY parent, std::string_view subKey, REGSAM access, HKEY* result,
                    DWORD* disposition = nullptr);
long RegCloseKey(HKEY key);

long RegQueryValueEx(HKEY key, std::string_view name, DWORD* type, std::vector<BYTE>* data);
long RegSetValueEx(HKEY key, std::string_view name, DWORD type, const BYTE* data, std::size_t size);
long RegDeleteValue(HKEY key, std::string_view name);
// Deletes subKey (of key) with everything below it; an empty subKey deletes the values and
// subkeys of key itself.
long RegDeleteTree(HKEY key, std::string_view subKey);
// Deletes subKey only when it has no subkeys.
long RegDeleteKey(HKEY key, std::string_view subKey);
// Enumeration in name order (case-insensitive); ERROR_NO_MORE_ITEMS past the end.
long RegEnumKeyEx(HKEY key, DWORD index, std::string* name);
long RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type, std::vector<BYTE>* data);

// One key met by RegWalkTree: its path below the walked key ("" for that key itself, "a\\b" below it),
// its values and the names of its subkeys, each in name order.
struct RegTreeValue {
  std::string name;
  DWORD type;
  std::vector<BYTE> data;
};
struct RegTreeKey {
  const std::string& path;
  const std::vector<RegTreeValue>& values;
  const std::vector<std::string>& subkeys;
};
// Returns ERROR_SUCCESS to go on below the key, ERROR_NO_MORE_ITEMS to end the walk with success;
// any other code ends the walk and is its result.
using RegTreeVisitor = std::function<long(const RegTreeKey& key)>;
// Visits key and every key below it, depth first (a key, then its subkeys in name order), in one
// consistent read of the store: a few queries per key, whatever the depth or the number of siblings.
long RegWalkTree(HKEY key, const RegTreeVisitor& visit);

// Typed conveniences over the calls above.
long RegQueryDword(HKEY key, std::string_view name, DWORD& value);  // ERROR_INVALID_DATATYPE on type
long RegQueryString(HKEY key, std::string_view name, std::string& value,
                    DWORD* type = nullptr);  // REG_SZ or REG_EXPAND_SZ
long RegSetDword(HKEY key, std::string_view name, DWORD value);
long RegSetString(HKEY key, std::string_view name, std::string_view value, DWORD type = REG_SZ);
long RegSetMultiString(HKEY key, std::string_view name, const std::vector<std::string>& values);

constexpr long ERROR_INVALID_DATATYPE = 1804;

// Root key by name: "HKEY_LOCAL_MACHINE"/"HKLM", "HKEY_CLASSES_ROOT"/"HKCR",
// "HKEY_CURRENT_USER"/"HKCU" (any case). nullptr when unknown.
HKEY RegRootKeyFromName(std::string_view name);
const char* RegRootKeyName(HKEY root);  // "HKEY_LOCAL_MACHINE", ...
const char* RegTypeName(DWORD type);    // "REG_SZ", ...; "REG_NONE" when unknown

// The database path in force now (the rule above).
std::string RegistryDatabasePath();

// REG_MULTI_SZ bytes to strings and back; text after the last NUL still counts as a string.
std::vector<std::string> RegSplitMultiString(const std::vector<BYTE>& data);
std::vector<BYTE> RegJoinMultiString(const std::vector<std::string>& values);
long RegQueryMultiString(HKEY key, std::string_view name, std::vector<std::string>& values);

// Makes the following calls of this thread on the database at RegistryDatabasePath() one
// transaction (the database is created when missing): other processes see all of them or none.
// Calls through keys opened on another database path are not part of it. One at a time per thread.
long RegBeginTransaction();
long RegCommitTransaction();
void RegRollbackTransaction();

// RAII form: rolls back unless Commit() succeeded.
class CRegTransaction {
 public:
  CRegTransaction() : result_(RegBeginTransaction()) {}
  CRegTransaction(const CRegTransaction&) = delete;
  CRegTransaction& operator=(const CRegTransaction&) = delete;
  ~CRegTransaction() {
    if (result_ == ERROR_SUCCESS && !done_) RegRollbackTransaction();
  }
  long BeginResult() const { return result_; }
  long Commit() {
    if (result_ != ERROR_SUCCESS || done_)
      return result_ != ERROR_SUCCESS ? result_ : ERROR_INVALID_PARAMETER;
    done_ = true;
    return RegCommitTransaction();
  }

 private:
  long result_;
  bool done_ = false;
};

// RAII holder of an open key.
class CRegKey {
 public:
  CRegKey() = default;
  explicit CRegKey(HKEY key) : key_(key) {}
  CRegKey(const CRegKey&) = delete;
  CRegKey& operator=(const CRegKey&) = delete;
  CRegKey(CRegKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  CRegKey& operator=(CRegKey&& other) noexcept;
  ~CRegKey() { Close(); }

  long Open(HKEY parent, std::string_view subKey, REGSAM access = KEY_READ);
  long Create(HKEY parent, std::string_view subKey, REGSAM access = KEY_ALL_ACCESS);
  void Close();
  HKEY Get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  HKEY key_ = nullptr;
};
