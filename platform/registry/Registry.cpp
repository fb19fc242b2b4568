// The Win32-style registry API over the SQLite store: key handles, values, enumeration and typed helpers.
#include "platform/registry/Registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <utility>

#include "platform/registry/RegistryPath.h"
#include "platform/registry/RegistryStore.h"

// A handle names its key by path, not by row, so a key deleted meanwhile is reported as such
// instead of reaching whatever reused its row.
struct RegistryKey {
  // Id of the root row from which FindKey follows the path.
  std::int64_t rootId;
  std::vector<std::string> path;  // names below the root
  std::string database;           // fixed when opened from a root key
  // Rights asked for at opening. The calls below test them on the handle itself, before the store
  // is opened.
  REGSAM access;
  // Marks the three static root handles. They are not freed on close, and their database path is
  // looked up on each use.
  bool predefined;
};

namespace {

// The database member stays empty in the root handles because DatabaseOf ignores it for them. The
// empty path stands for the root key itself.
RegistryKey gClassesRoot{kClassesRootId, {}, {}, KEY_ALL_ACCESS, true};
RegistryKey gCurrentUser{kCurrentUserId, {}, {}, KEY_ALL_ACCESS, true};
RegistryKey gLocalMachine{kLocalMachineId, {}, {}, KEY_ALL_ACCESS, true};

// Both limits count bytes, so a name with multi-byte UTF-8 characters reaches them with fewer
// characters. The key limit applies to each name, not to the whole path.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;

// Runs an API body; nothing thrown inside (allocation failures) escapes to the caller.
template <typename Body>
long Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    // Also catches what a RegWalkTree visitor throws, so a visitor's exception reaches the caller
    // only as this code.
    return ERROR_GEN_FAILURE;
  }
}

// Splits "a\b\c"; empty parts (doubled or trailing backslashes) are skipped.
long SplitKeyPath(std::string_view subKey, std::vector<std::string>* names) {
  std::size_t start = 0;
  // The bound includes size() itself, so an empty path or a trailing backslash gives one last
  // empty part, which is skipped. For "a\b" start goes 0, 2, 4 and the loop ends. Names are
  // appended to the list, which lets a caller pass one that already holds a parent path.
  while (start <= subKey.size()) {
    std::size_t end = subKey.find('\\', start);
    if (end == std::string_view::npos) end = subKey.size();
    const std::string_view name = subKey.substr(start, end - start);
    if (name.size() > kMaxKeyNameLength || name.find('\0') != std::string_view::npos) {
      return ERROR_INVALID_PARAMETER;
    }
    if (!name.empty()) names->emplace_back(name);
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// An empty name passes, since it denotes the key's default value.
bool ValidValueName(std::string_view name) {
  return name.size() <= kMaxValueNameLength && name.find('\0') == std::string_view::npos;
}

std::string DatabaseOf(HKEY key) { return key->predefined ? RegistryDatabasePath() : key->database; }

// Resolves the key a handle names; a vanished key of an opened handle is ERROR_KEY_DELETED.
long ResolveHandle(CRegistryStore& store, HKEY key, std::int64_t* id) {
  const long result = store.FindKey(key->rootId, key->path, id);
  // The path of an opened handle existed when it was opened, so not finding it now means deletion.
  // A root handle was never looked up before, and its code is passed on unchanged.
  return result == ERROR_FILE_NOT_FOUND && !key->predefined ? ERROR_KEY_DELETED : result;
}

// Common start of the calls that work on an existing handle: it opens the handle's database and
// then finds the current row id of its key. The id is meaningful only on ERROR_SUCCESS and is
// looked up again on each call, never kept in the handle.
long OpenAndResolve(CRegistryStore& store, HKEY key, RegistryAccess access, std::int64_t* id) {
  if (const long result = store.Open(DatabaseOf(key), access); result != ERROR_SUCCESS) return result;
  return ResolveHandle(store, key, id);
}

// Writes through a predefined root may create the database; through an opened key it must exist.
RegistryAccess WriteAccessFor(HKEY key) {
  return key->predefined ? RegistryAccess::Create : RegistryAccess::Modify;
}

// Expects the full path below the root, not the part below the parent. The parent's database path
// is copied in, so a later change of the environment does not move the new handle to another
// store. The caller owns the handle until RegCloseKey.
long NewHandle(HKEY parent, std::vector<std::string> names, REGSAM access, HKEY* result) {
  *result = new RegistryKey{parent->rootId, std::move(names), DatabaseOf(parent), access, false};
  return ERROR_SUCCESS;
}

}  // namespace

const HKEY HKEY_CLASSES_ROOT = &gClassesRoot;
const HKEY HKEY_CURRENT_USER = &gCurrentUser;
const HKEY HKEY_LOCAL_MACHINE = &gLocalMachine;

std::string RegistryDatabasePath() { return tessaly::RegistryDatabasePathFromEnvironment(); }

long RegOpenKeyEx(HKEY parent, std::string_view subKey, REGSAM access, HKEY* result) {
  return Guarded([&] {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (parent == nullptr) return ERROR_INVALID_HANDLE;
    // Starting from the parent's path makes this list the complete path that the new handle needs.
    std::vector<std::string> names = parent->path;
    if (const long split = SplitKeyPath(subKey, &names); split != ERROR_SUCCESS) return split;
    CRegistryStore store;
    std::int64_t id = 0;
    // The parent is resolved separately from the subkey, so a parent that has vanished is reported
    // as ERROR_KEY_DELETED, while the subkey's own lookup returns its code unchanged.
    if (const long found = OpenAndResolve(store, parent, RegistryAccess::Read, &id); found != ERROR_SUCCESS) {
      return found;
    }
    // Takes only the names added by subKey: with a parent at "Software" and subKey "A\B", this is
    // "A" and "B". It is empty for an empty subKey, which yields a second handle to the same key.
    const std::vector<std::string> below(names.begin() + static_cast<std::ptrdiff_t>(parent->path.size()),
                                         names.end());
    if (const long found = store.FindKey(id, below, &id); found != ERROR_SUCCESS) return found;
    return NewHandle(parent, std::move(names), access, result);
  });
}

long RegCreateKeyEx(HKEY parent, std::string_view subKey, REGSAM access, HKEY* result, DWORD* disposition) {
  return Guarded([&] {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (parent == nullptr) return ERROR_INVALID_HANDLE;
    // Required even when the key turns out to exist already, because that is known only after the
    // store has been searched.
    if ((parent->access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    std::vector<std::string> below;
    if (const long split = SplitKeyPath(subKey, &below); split != ERROR_SUCCESS) return split;
    CRegistryStore store;
    std::int64_t id = 0;
    if (const long found = OpenAndResolve(store, parent, WriteAccessFor(parent), &id);
        found != ERROR_SUCCESS) {
      return found;
    }
    bool created = false;
    if (const long made = store.CreateKey(id, below, &id, &created); made != ERROR_SUCCESS) return made;
    // The commit comes before the disposition and the handle are handed out, so a failed commit
    // leaves the caller with a null handle and an untouched disposition.
    if (const long committed = store.Commit(); committed != ERROR_SUCCESS) return committed;
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    std::vector<std::string> names = parent->path;
    names.insert(names.end(), below.begin(), below.end());
    return NewHandle(parent, std::move(names), access, result);
  });
}

long RegCloseKey(HKEY key) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  // Root handles are static objects and must not be deleted; closing one succeeds and leaves it
  // usable. Any other handle is freed here, so its pointer must not be used again.
  if (!key->predefined) delete key;
  return ERROR_SUCCESS;
}

long RegQueryValueEx(HKEY key, std::string_view name, DWORD* type, std::vector<BYTE>* data) {
  return Guarded([&] {
    // The null test has to come first, because the access test reads the handle.
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (!ValidValueName(name)) return ERROR_INVALID_PARAMETER;
    if ((key->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    CRegistryStore store;
    std::int64_t id = 0;
    if (const long found = OpenAndResolve(store, key, RegistryAccess::Read, &id); found != ERROR_SUCCESS) {
      return found;
    }
    return store.ReadValue(id, name, type, data);
  });
}

long RegSetValueEx(HKEY key, std::string_view name, DWORD type, const BYTE* data, std::size_t size) {
  return Guarded([&] {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    // A null pointer is accepted for zero bytes. RegSetMultiString relies on this for an empty
    // list, where the vector's data() may be null.
    if (!ValidValueName(name) || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
    if ((key->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    CRegistryStore store;
    std::int64_t id = 0;
    if (const long found = OpenAndResolve(store, key, WriteAccessFor(key), &id); found != ERROR_SUCCESS) {
      return found;
    }
    if (const long written = store.WriteValue(id, name, type, data, size); written != ERROR_SUCCESS) {
      return written;
    }
    return store.Commit();
  });
}

long RegDeleteValue(HKEY key, std::string_view name) {
  return Guarded([&] {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (!ValidValueName(name)) return ERROR_INVALID_PARAMETER;
    if ((key->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    CRegistryStore store;
    std::int64_t id = 0;
    // Asks for Modify even through a root handle, unlike the writes that use WriteAccessFor: a
    // deletion has no reason to create a missing database.
    if (const long found = OpenAndResolve(store, key, RegistryAccess::Modify, &id); found != ERROR_SUCCESS) {
      return found;
    }
    if (const long deleted = store.DeleteValue(id, name); deleted != ERROR_SUCCESS) return deleted;
    return store.Commit();
  });
}

namespace {

// Resolves key\subKey for a deletion; the caller decides what goes.
struct DeleteTarget {
  std::int64_t id = 0;
  bool isHandleKey = false;  // no subkey named: the handle's own key
  // True for any handle with an empty path, not only a predefined one: opening HKEY_LOCAL_MACHINE
  // with an empty subKey gives an ordinary handle that still names the root.
  bool isRoot = false;
};

long OpenForDelete(CRegistryStore& store, HKEY key, std::string_view subKey, DeleteTarget* target) {
  std::vector<std::string> below;
  if (const long split = SplitKeyPath(subKey, &below); split != ERROR_SUCCESS) return split;
  // The id first receives the handle's key and is then replaced by the subkey's in the last
  // lookup. With no subkey named, that lookup gets an empty path.
  if (const long found = OpenAndResolve(store, key, RegistryAccess::Modify, &target->id);
      found != ERROR_SUCCESS) {
    return found;
  }
  target->isHandleKey = below.empty();
  // Both lists must be empty: a handle at the root with subKey "A" targets "A", and a handle at
  // "A" with no subKey targets "A" as well.
  target->isRoot = key->path.empty() && below.empty();
  return store.FindKey(target->id, below, &target->id);
}

}  // namespace

long RegDeleteTree(HKEY key, std::string_view subKey) {
  return Guarded([&] {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    CRegistryStore store;
    DeleteTarget target;
    if (const long found = OpenForDelete(store, key, subKey, &target); found != ERROR_SUCCESS) return found;
    // Without a subkey the key itself is emptied and kept.
    if (const long deleted = store.DeleteTree(target.id, !target.isHandleKey); deleted != ERROR_SUCCESS) {
      return deleted;
    }
    return store.Commit();
  });
}

// With an empty subKey this removes the handle's own key, where RegDeleteTree would keep it. The
// handle must still be closed afterwards, and further calls through it report ERROR_KEY_DELETED.
long RegDeleteKey(HKEY key, std::string_view subKey) {
  return Guarded([&] {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    CRegistryStore store;
    DeleteTarget target;
    if (const long found = OpenForDelete(store, key, subKey, &target); found != ERROR_SUCCESS) return found;
    // Roots are refused before their subkeys are counted, so even an empty root stays.
    if (target.isRoot) return ERROR_ACCESS_DENIED;
    std::int64_t subkeys = 0;
    if (const long counted = store.CountSubkeys(target.id, &subkeys); counted != ERROR_SUCCESS)
      return counted;
    if (subkeys != 0) return ERROR_ACCESS_DENIED;  // as on Windows: only a leaf key goes
    // The count above was zero, so the tree removed here is the single key.
    if (const long deleted = store.DeleteTree(target.id, true); deleted != ERROR_SUCCESS) return deleted;
    return store.Commit();
  });
}

// Each call opens the store and resolves the key anew, and the index is a position in the current
// name order. Adding or deleting subkeys between calls shifts the positions: after deleting the
// subkey at index 0, the next one is again at 0. RegWalkTree avoids this by reading through one
// open store.
long RegEnumKeyEx(HKEY key, DWORD index, std::string* name) {
  return Guarded([&] {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    if ((key->access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
    CRegistryStore store;
    std::int64_t id = 0;
    if (const long found = OpenAndResolve(store, key, RegistryAccess::Read, &id); found != ERROR_SUCCESS) {
      return found;
    }
    return store.SubkeyAt(id, index, name);
  });
}

long RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type, std::vector<BYTE>* data) {
  return Guarded([&] {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    // Values need the query right; KEY_ENUMERATE_SUB_KEYS covers only subkeys.
    if ((key->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    CRegistryStore store;
    std::int64_t id = 0;
    if (const long found = OpenAndResolve(store, key, RegistryAccess::Read, &id); found != ERROR_SUCCESS) {
      return found;
    }
    return store.ValueAt(id, index, name, type, data);
  });
}

namespace {

// What the walk still has to visit below one key.
struct WalkFrame {
  std::vector<CRegistryStore::Subkey> subkeys;
  // Index of the first subkey not yet visited. Entries before it have been moved from and must not
  // be read again.
  std::size_t next = 0;
  std::size_t pathLength = 0;  // of the key's own path, restored before each subkey is appended
};

// Reads one key's values and subkeys and shows them to the visitor.
long VisitKey(CRegistryStore& store, std::int64_t id, const std::string& path, const RegTreeVisitor& visit,
              WalkFrame* frame) {
  std::vector<RegTreeValue> values;
  if (const long read = store.Values(id, &values); read != ERROR_SUCCESS) return read;
  if (const long listed = store.Subkeys(id, &frame->subkeys); listed != ERROR_SUCCESS) return listed;
  // The visitor gets a separate list of names, because the frame's entries also carry the row ids
  // and are moved out as the walk goes on.
  std::vector<std::string> names;
  names.reserve(frame->subkeys.size());
  for (const auto& subkey : frame->subkeys) names.push_back(subkey.name);
  frame->pathLength = path.size();
  // The key passed on holds references to the path and to these local lists. They last only for
  // this call, so a visitor that wants to keep anything must copy it.
  return visit(RegTreeKey{path, values, names});
}

}  // namespace

long RegWalkTree(HKEY key, const RegTreeVisitor& visit) {
  return Guarded([&] {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    // Both bits must be present: KEY_READ (0x20019) masked with 0x9 leaves 0x9 and passes, while
    // KEY_WRITE (0x20006) leaves 0 and is refused.
    if ((key->access & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS)) !=
        (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS))
      return ERROR_ACCESS_DENIED;
    CRegistryStore store;
    std::int64_t id = 0;
    if (const long found = OpenAndResolve(store, key, RegistryAccess::Read, &id); found != ERROR_SUCCESS) {
      return found;
    }
    // An explicit stack instead of recursion: a key thousands of levels deep must not exhaust the
    // thread's stack.
    std::string path;
    std::vector<WalkFrame> stack(1);
    // The walked key is visited under the empty path. If its visitor returns anything but
    // ERROR_SUCCESS, the loop below does not start.
    long result = VisitKey(store, id, path, visit, &stack.back());
    while (result == ERROR_SUCCESS && !stack.empty()) {
      // This reference is valid only until the push_back below, which may move the frames to new
      // storage. For that reason the subkey is moved into a local, and the child's frame is built
      // outside the stack.
      WalkFrame& frame = stack.back();
      if (frame.next == frame.subkeys.size()) {
        stack.pop_back();
        continue;
      }
      const CRegistryStore::Subkey subkey = std::move(frame.subkeys[frame.next++]);
      // Cuts off whatever a previous subkey and its descendants appended. Back in the frame of "a"
      // after visiting "a\b", the path shrinks to length 1 and grows to "a\c". Below the walked
      // key the length is 0, so no leading backslash is added.
      path.resize(frame.pathLength);
      if (!path.empty()) path += '\\';
      path += subkey.name;
      WalkFrame child;
      result = VisitKey(store, subkey.id, path, visit, &child);
      // Pushed even when the visit ended the walk, since the loop condition then stops before the
      // frame is used.
      stack.push_back(std::move(child));
    }
    // Ending early is a request of the visitor, not an error, so it is turned into success.
    return result == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : result;
  });
}

long RegQueryDword(HKEY key, std::string_view name, DWORD& value) {
  return Guarded([&] {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    if (const long result = RegQueryValueEx(key, name, &type, &data); result != ERROR_SUCCESS) return result;
    // The size is tested along with the type because the next statement reads four bytes by index.
    // On this or an earlier error, value keeps what the caller put there.
    if (type != REG_DWORD || data.size() != sizeof(DWORD)) return ERROR_INVALID_DATATYPE;
    // Built by shifts, so the result does not depend on the machine's byte order: 78 56 34 12
    // gives 0x12345678. The cast before each shift keeps the arithmetic unsigned.
    value = static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 |
            static_cast<DWORD>(data[2]) << 16 | static_cast<DWORD>(data[3]) << 24;
    return ERROR_SUCCESS;
  });
}

long RegQueryString(HKEY key, std::string_view name, std::string& value, DWORD* type) {
  return Guarded([&] {
    DWORD storedType = REG_NONE;
    std::vector<BYTE> data;
    if (const long result = RegQueryValueEx(key, name, &storedType, &data); result != ERROR_SUCCESS) {
      return result;
    }
    if (storedType != REG_SZ && storedType != REG_EXPAND_SZ) return ERROR_INVALID_DATATYPE;
    // A writer that stored the terminator too still yields the text alone.
    while (!data.empty() && data.back() == 0) data.pop_back();
    value.assign(data.begin(), data.end());
    // Variables in REG_EXPAND_SZ text are not expanded here; the type tells the caller that
    // expansion is still to be done.
    if (type != nullptr) *type = storedType;
    return ERROR_SUCCESS;
  });
}

long RegQueryMultiString(HKEY key, std::string_view name, std::vector<std::string>& values) {
  return Guarded([&] {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    if (const long result = RegQueryValueEx(key, name, &type, &data); result != ERROR_SUCCESS) return result;
    // No size check is needed, as any byte sequence can be split and no bytes give an empty list.
    if (type != REG_MULTI_SZ) return ERROR_INVALID_DATATYPE;
    values = RegSplitMultiString(data);
    return ERROR_SUCCESS;
  });
}

long RegSetDword(HKEY key, std::string_view name, DWORD value) {
  // Lowest byte first, matching RegQueryDword: 258 is stored as 02 01 00 00.
  const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                         static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
  return RegSetValueEx(key, name, REG_DWORD, bytes, sizeof bytes);
}

long RegSetString(HKEY key, std::string_view name, std::string_view value, DWORD type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  return RegSetValueEx(key, name, type, reinterpret_cast<const BYTE*>(value.data()), value.size());
}

long RegSetMultiString(HKEY key, std::string_view name, const std::vector<std::string>& values) {
  return Guarded([&] {
    for (const auto& value : values) {
      // NUL separates the stored strings, so one inside a string would make it come back as two.
      if (value.find('\0') != std::string::npos) return ERROR_INVALID_PARAMETER;
    }
    const std::vector<BYTE> data = RegJoinMultiString(values);
    return RegSetValueEx(key, name, REG_MULTI_SZ, data.data(), data.size());
  });
}

std::vector<std::string> RegSplitMultiString(const std::vector<BYTE>& data) {
  std::vector<std::string> values;
  std::string current;
  for (const BYTE byte : data) {
    if (byte == 0) {
      // Each NUL ends a string, even an empty one: the bytes of "a", two NULs, "b" and a NUL give
      // "a", "" and "b".
      values.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next string is
      // collected.
      current.clear();
    } else {
      current.push_back(static_cast<char>(byte));
    }
  }
  // An empty rest is dropped; otherwise data ending in its regular NUL would gain an extra empty
  // string.
  if (!current.empty()) values.push_back(std::move(current));
  return values;
}

std::vector<BYTE> RegJoinMultiString(const std::vector<std::string>& values) {
  std::vector<BYTE> data;
  for (const auto& value : values) {
    data.insert(data.end(), value.begin(), value.end());
    // The NUL follows the last string too, which keeps a list of one empty string (one byte)
    // distinct from an empty list (no bytes).
    data.push_back(0);
  }
  return data;
}

long RegBeginTransaction() {
  // The database path is taken from the environment at this moment.
  return Guarded([] { return CRegistryStore::BeginThreadTransaction(RegistryDatabasePath()); });
}

long RegCommitTransaction() {
  return Guarded([] { return CRegistryStore::EndThreadTransaction(true); });
}

void RegRollbackTransaction() {
  // The result is dropped because the caller gets no code. Guarded lets nothing throw, which
  // matters as the destructor of CRegTransaction calls this.
  Guarded([] { return CRegistryStore::EndThreadTransaction(false); });
}

HKEY RegRootKeyFromName(std::string_view name) {
  const auto equals = [name](std::string_view other) {
    // The sizes are compared first because std::equal reads as many characters of the second name
    // as the first one has.
    return name.size() == other.size() &&
           std::equal(name.begin(), name.end(), other.begin(), [](char left, char right) {
             // std::tolower is undefined for negative values other than EOF, which a plain char
             // may hold, hence the casts.
             return std::tolower(static_cast<unsigned char>(left)) ==
                    std::tolower(static_cast<unsigned char>(right));
           });
  };
  if (equals("HKEY_LOCAL_MACHINE") || equals("HKLM")) return HKEY_LOCAL_MACHINE;
  if (equals("HKEY_CLASSES_ROOT") || equals("HKCR")) return HKEY_CLASSES_ROOT;
  if (equals("HKEY_CURRENT_USER") || equals("HKCU")) return HKEY_CURRENT_USER;
  return nullptr;
}

const char* RegRootKeyName(HKEY root) {
  if (root == nullptr) return "";
  // Goes by the root id alone, so a handle opened anywhere below a root gives that root's name.
  switch (root->rootId) {
    case kClassesRootId:
      return "HKEY_CLASSES_ROOT";
    case kCurrentUserId:
      return "HKEY_CURRENT_USER";
    case kLocalMachineId:
      return "HKEY_LOCAL_MACHINE";
    default:
      return "";
  }
}

const char* RegTypeName(DWORD type) {
  switch (type) {
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    default:
      return "REG_NONE";
  }
}

CRegKey& CRegKey::operator=(CRegKey&& other) noexcept {
  // Without this test, assigning an object to itself would close its key and lose the handle.
  if (this != &other) {
    Close();
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

long CRegKey::Open(HKEY parent, std::string_view subKey, REGSAM access) {
  HKEY opened = nullptr;
  const long result = RegOpenKeyEx(parent, subKey, access, &opened);
  if (result == ERROR_SUCCESS) {
    // The old key is closed only after the new one is open. A failed call therefore keeps the old
    // key, and parent may be this object's own handle, as when moving down to a subkey.
    Close();
    key_ = opened;
  }
  return result;
}

long CRegKey::Create(HKEY parent, std::string_view subKey, REGSAM access) {
  HKEY created = nullptr;
  const long result = RegCreateKeyEx(parent, subKey, access, &created);
  if (result == ERROR_SUCCESS) {
    // Same order as in Open, for the same reasons. Whether the key was new is not reported here.
    Close();
    key_ = created;
  }
  return result;
}

void CRegKey::Close() {
  if (key_ != nullptr) RegCloseKey(key_);
  // Resetting the member makes a second Close, or the destructor after one, do nothing.
  key_ = nullptr;
}
