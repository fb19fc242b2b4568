// The registry database in SQLite: schema, connection modes, per-thread transactions and the key and value
// statements.
#include "platform/registry/RegistryStore.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/com/HResult.h"
#include "platform/registry/RegistryPath.h"

namespace {

// Keeps a tree of named keys and their values in two SQLite tables, with one store object serving
// one call. Opening either borrows the connection of a transaction this thread already holds on
// the same path, or makes a new connection, starts a transaction and checks the schema inside it.
// Edits and lookups then run as short prepared statements that turn SQLite results into Win32
// error codes. Changes on an own connection last only if Commit succeeds before the store is
// destroyed. Callers therefore open first, walk to a key id, work on that id and commit last.
constexpr int kSchemaVersion = 1;
// Long enough for another process to finish a large import, short enough that a stuck lock is reported.
constexpr int kBusyTimeoutMs = 5000;

// user_version marks the database as ours; the root keys have fixed ids.
constexpr const char* kSchema = R"sql(
CREATE TABLE keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  UNIQUE(parent, name));
CREATE TABLE key_values(
  key INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, name));
INSERT INTO keys(id, parent, name) VALUES
  (1, 0, 'HKEY_CLASSES_ROOT'), (2, 0, 'HKEY_CURRENT_USER'), (3, 0, 'HKEY_LOCAL_MACHINE');
PRAGMA user_version = 1;
)sql";

// A prepared statement that finalises itself; bind and column helpers keep empty texts and blobs
// from turning into NULL.
class CStatement {
 public:
  // A failed prepare leaves statement_ null and the reason in result_, so callers check
  // PrepareResult before they bind or step. Finalising a null statement does nothing, so the
  // destructor needs no test.
  CStatement(sqlite3* db, const char* sql) {
    result_ = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
  }
  CStatement(const CStatement&) = delete;
  CStatement& operator=(const CStatement&) = delete;
  ~CStatement() { sqlite3_finalize(statement_); }

  int PrepareResult() const { return result_; }
  void Bind(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  // An empty string_view may hold a null pointer, which SQLite would bind as NULL; that breaks the
  // NOT NULL columns and never matches in name = ?2. SQLITE_TRANSIENT makes SQLite copy the text,
  // so the caller's buffer may go away before Step.
  void Bind(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  void Bind(int index, const BYTE* data, std::size_t size) {
    static const BYTE kNothing = 0;
    // A null pointer would store NULL even with size 0, so a zero-length value points at a dummy
    // byte instead.
    sqlite3_bind_blob64(statement_, index, size == 0 ? &kNothing : data, size, SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(statement_); }
  std::int64_t Integer(int column) { return sqlite3_column_int64(statement_, column); }
  std::string Text(int column) {
    // The text is fetched before its byte count, so that the count refers to the UTF-8 form.
    // Copying by length keeps embedded zero bytes, and the copy outlives the next Step, which
    // invalidates SQLite's pointer.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(statement_, column));
  }
  std::vector<BYTE> Blob(int column) {
    // SQLite returns a null pointer for a zero-length blob, so null here becomes an empty vector
    // rather than an error.
    const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return data == nullptr ? std::vector<BYTE>() : std::vector<BYTE>(data, data + size);
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
  int result_ = SQLITE_OK;
};

// At most one open transaction per thread. If a thread ends while still holding one, destroying
// this pointer rolls it back and closes the connection.
thread_local std::unique_ptr<CRegistryStore> tThreadTransaction;

// Codes without a case of their own depend on the direction of the call: ENOSPC, for example,
// gives ERROR_CANTWRITE for a writer and ERROR_CANTREAD for a reader.
long ErrorFromErrno(int error, bool writing) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    default:
      return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

}  // namespace

// A joined store must leave the connection alone, since the thread's transaction still uses it.
// For an own connection, inTransaction_ is still set when Commit was not called or failed, so the
// rollback covers both.
CRegistryStore::~CRegistryStore() {
  if (!owned_ || db_ == nullptr) return;
  if (inTransaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
}

long CRegistryStore::Open(const std::string& path, RegistryAccess access) {
  // Paths are compared as text, so another spelling of the same file is not joined. A writer
  // opened that way would wait for the lock its own thread holds until the busy timeout ends.
  if (tThreadTransaction && tThreadTransaction->path_ == path && tThreadTransaction.get() != this) {
    // The handle is borrowed and is closed by EndThreadTransaction, so a joined store must not
    // outlive that call. Joining ignores the requested access: even a Read sees the uncommitted
    // changes. inTransaction_ stays false, which makes Commit do nothing here.
    db_ = tThreadTransaction->db_;
    path_ = path;
    owned_ = false;
    writing_ = true;
    return ERROR_SUCCESS;
  }
  return OpenOwn(path, access);
}

long CRegistryStore::OpenOwn(const std::string& path, RegistryAccess access) {
  path_ = path;
  writing_ = access != RegistryAccess::Read;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    // Readers and deleters never create anything: no file means no keys.
    if (access != RegistryAccess::Create) return ErrorFromErrno(errno, writing_);
    if (const int error = tessaly::MakeDirectories(tessaly::DirectoryOfPath(path)); error != 0) {
      // ENOENT while creating directories is reported as a bad path, because ERROR_FILE_NOT_FOUND
      // would read as a key that does not exist.
      return error == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(error, true);
    }
  } else if (S_ISDIR(info.st_mode)) {
    return writing_ ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }

  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use one
  // store at the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (access) {
    case RegistryAccess::Read:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case RegistryAccess::Modify:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case RegistryAccess::Create:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
  }
  const int opened = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  // Set before the result is checked, because sqlite3_open_v2 usually hands back a handle even on
  // failure, and the destructor must close it.
  owned_ = true;
  if (opened != SQLITE_OK) return MapError(opened);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);

  if (writing_) {
    // The -wal and -shm files stay after the last writer closes: a reader that may not create files
    // in the directory (another user's database) can read a WAL database only when they exist.
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // WAL lets readers go on while a writer works. Failing to switch (another process holds the
    // database at that moment) costs only that, so the result is ignored unless the file is not a
    // database at all.
    const int journal = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // The low byte is the primary code; extended codes add detail above it. For example 517
    // (SQLITE_BUSY_SNAPSHOT) & 0xFF is 5, SQLITE_BUSY.
    const int primary = journal & 0xFF;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) return ERROR_BADDB;
  }
  // IMMEDIATE takes the write lock at once, so two writers queue on the busy timeout instead of
  // failing half way through.
  if (const long result = Execute(writing_ ? "BEGIN IMMEDIATE" : "BEGIN"); result != ERROR_SUCCESS) {
    return result;
  }
  inTransaction_ = true;
  // The check runs inside the transaction. Of two processes creating the same database, the second
  // waits for the write lock and then finds version 1 instead of creating the tables again. On
  // failure inTransaction_ is already set, so the destructor rolls back.
  return CheckSchema(access == RegistryAccess::Create);
}

// SQLite gives a new database user_version 0, so 0 alone does not tell an empty file from a
// foreign one; the object count decides. Version 1 is accepted, 2 is ERROR_BADDB, 0 with tables is
// ERROR_BADDB, and 0 without tables gets the schema only when mayCreate is set.
long CRegistryStore::CheckSchema(bool mayCreate) {
  std::int64_t version = 0;
  {
    CStatement query(db_, "PRAGMA user_version");
    if (query.PrepareResult() != SQLITE_OK) return MapError(query.PrepareResult());
    const int step = query.Step();
    if (step != SQLITE_ROW) return MapError(step);
    version = query.Integer(0);
  }
  if (version == kSchemaVersion) return ERROR_SUCCESS;
  if (version != 0) return ERROR_BADDB;
  std::int64_t objects = 0;
  {
    CStatement query(db_, "SELECT count(*) FROM sqlite_master");
    if (query.PrepareResult() != SQLITE_OK) return MapError(query.PrepareResult());
    const int step = query.Step();
    if (step != SQLITE_ROW) return MapError(step);
    objects = query.Integer(0);
  }
  // Some other SQLite database: not ours to read or to change.
  if (objects != 0) return ERROR_BADDB;
  // An empty file (or one being created by another process right now) holds no keys yet.
  if (!mayCreate) return ERROR_FILE_NOT_FOUND;
  // The tables, the root keys and user_version are written in the transaction already open, so a
  // creation that is never committed leaves version 0 and no tables.
  return Execute(kSchema);
}

// A joined store reports success although nothing is durable yet; EndThreadTransaction decides
// that. After a successful commit no transaction is open, so a later write through this store
// would commit by itself.
long CRegistryStore::Commit() {
  if (!owned_ || !inTransaction_) return ERROR_SUCCESS;
  const long result = Execute("COMMIT");
  if (result == ERROR_SUCCESS) inTransaction_ = false;
  return result;
}

long CRegistryStore::Execute(const char* sql) {
  const int result = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return result == SQLITE_OK ? ERROR_SUCCESS : MapError(result);
}

// Reads path_ and writing_, so both must be set before the first SQLite call can fail.
long CRegistryStore::MapError(int sqliteResult) const {
  switch (sqliteResult & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_ERROR:  // an SQL error here means a schema that is not ours
      return ERROR_BADDB;
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_READONLY:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    case SQLITE_CANTOPEN:
      // SQLITE_CANTOPEN does not say why, so the file's permissions are asked for separately; only
      // EACCES counts as access denied.
      if (access(path_.c_str(), writing_ ? (R_OK | W_OK) : R_OK) != 0 && errno == EACCES) {
        return ERROR_ACCESS_DENIED;
      }
      return writing_ ? ERROR_CANTWRITE : ERROR_CANTREAD;
    default:  // busy beyond the timeout, I/O errors, a full disk
      return writing_ ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

// Runs one query per name, each result becoming the parent of the next: {"A", "B"} from 3 finds A
// under 3, then B under A's id. NOCASE makes ASCII letters match in either case. An empty list
// returns start without checking that it exists, and *id is written only on success.
long CRegistryStore::FindKey(std::int64_t start, const std::vector<std::string>& names, std::int64_t* id) {
  std::int64_t current = start;
  for (const auto& name : names) {
    CStatement query(db_, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
    if (query.PrepareResult() != SQLITE_OK) return MapError(query.PrepareResult());
    query.Bind(1, current);
    query.Bind(2, name);
    const int step = query.Step();
    if (step == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (step != SQLITE_ROW) return MapError(step);
    current = query.Integer(0);
  }
  *id = current;
  return ERROR_SUCCESS;
}

// Looks up one level at a time and inserts the levels that are missing. *created is true when at
// least one was inserted: with A present and B missing, {"A", "B"} gives true. After an error some
// levels may already be inserted, and only a rollback removes them.
long CRegistryStore::CreateKey(std::int64_t start, const std::vector<std::string>& names, std::int64_t* id,
                               bool* created) {
  *created = false;
  std::int64_t current = start;
  for (const auto& name : names) {
    std::int64_t child = 0;
    const long found = FindKey(current, {name}, &child);
    if (found == ERROR_FILE_NOT_FOUND) {
      CStatement insert(db_, "INSERT INTO keys(parent, name) VALUES(?1, ?2)");
      if (insert.PrepareResult() != SQLITE_OK) return MapError(insert.PrepareResult());
      insert.Bind(1, current);
      insert.Bind(2, name);
      if (const int step = insert.Step(); step != SQLITE_DONE) return MapError(step);
      // id is an INTEGER PRIMARY KEY and so an alias of the rowid, which makes the last inserted
      // rowid the new key's id.
      child = sqlite3_last_insert_rowid(db_);
      *created = true;
    } else if (found != ERROR_SUCCESS) {
      return found;
    }
    current = child;
  }
  *id = current;
  return ERROR_SUCCESS;
}

// Counts direct children only; an id that is not in the table gives 0, not an error.
long CRegistryStore::CountSubkeys(std::int64_t key, std::int64_t* count) {
  CStatement query(db_, "SELECT count(*) FROM keys WHERE parent = ?1");
  if (query.PrepareResult() != SQLITE_OK) return MapError(query.PrepareResult());
  query.Bind(1, key);
  const int step = query.Step();
  if (step != SQLITE_ROW) return MapError(step);
  *count = query.Integer(0);
  return ERROR_SUCCESS;
}

// The index starts at 0 and follows the case-insensitive name order: for B, a and C, index 0 is a,
// 2 is C and 3 gives ERROR_NO_MORE_ITEMS. Adding or deleting a subkey between calls shifts the
// positions after it.
long CRegistryStore::SubkeyAt(std::int64_t key, DWORD index, std::string* name) {
  CStatement query(db_, "SELECT name FROM keys WHERE parent = ?1 ORDER BY name LIMIT 1 OFFSET ?2");
  if (query.PrepareResult() != SQLITE_OK) return MapError(query.PrepareResult());
  query.Bind(1, key);
  query.Bind(2, static_cast<std::int64_t>(index));
  const int step = query.Step();
  if (step == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (step != SQLITE_ROW) return MapError(step);
  *name = query.Text(0);
  return ERROR_SUCCESS;
}

// Both statements gather the key and its descendants by following parent links, then delete by id.
// With includeKey false, ?2 is 0 and the id <> ?1 test keeps the key's own row; its values are
// deleted either way.
long CRegistryStore::DeleteTree(std::int64_t key, bool includeKey) {
  static constexpr const char* kDeleteValues =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = "
      "tree.id) DELETE FROM key_values WHERE key IN (SELECT id FROM tree)";
  static constexpr const char* kDeleteKeys =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = "
      "tree.id) DELETE FROM keys WHERE id IN (SELECT id FROM tree) AND (id <> ?1 OR ?2)";
  // Values must go first: the tree is found through the rows in keys, and once those are gone the
  // values of the subkeys could no longer be reached.
  for (const char* sql : {kDeleteValues, kDeleteKeys}) {
    CStatement statement(db_, sql);
    if (statement.PrepareResult() != SQLITE_OK) return MapError(statement.PrepareResult());
    statement.Bind(1, key);
    statement.Bind(2, static_cast<std::int64_t>(includeKey ? 1 : 0));
    if (const int step = statement.Step(); step != SQLITE_DONE) return MapError(step);
  }
  return ERROR_SUCCESS;
}

long CRegistryStore::ReadValue(std::int64_t key, std::string_view name, DWORD* type,
                               std::vector<BYTE>* data) {
  CStatement query(db_, "SELECT type, data FROM key_values WHERE key = ?1 AND name = ?2");
  if (query.PrepareResult() != SQLITE_OK) return MapError(query.PrepareResult());
  query.Bind(1, key);
  query.Bind(2, name);
  const int step = query.Step();
  if (step == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (step != SQLITE_ROW) return MapError(step);
  // A null output is skipped, so a caller can test for a value or ask for its type alone.
  if (type != nullptr) *type = static_cast<DWORD>(query.Integer(0));
  if (data != nullptr) *data = query.Blob(1);
  return ERROR_SUCCESS;
}

// Replaces type and data together when the name exists in either case. No foreign key ties
// key_values to keys, so the caller must pass the id of an existing key.
long CRegistryStore::WriteValue(std::int64_t key, std::string_view name, DWORD type, const BYTE* data,
                                std::size_t size) {
  // The name keeps the case it was first written with, as on Windows.
  CStatement upsert(db_,
                    "INSERT INTO key_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
                    "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
  if (upsert.PrepareResult() != SQLITE_OK) return MapError(upsert.PrepareResult());
  upsert.Bind(1, key);
  upsert.Bind(2, name);
  upsert.Bind(3, static_cast<std::int64_t>(type));
  upsert.Bind(4, data, size);
  const int step = upsert.Step();
  return step == SQLITE_DONE ? ERROR_SUCCESS : MapError(step);
}

long CRegistryStore::DeleteValue(std::int64_t key, std::string_view name) {
  CStatement statement(db_, "DELETE FROM key_values WHERE key = ?1 AND name = ?2");
  if (statement.PrepareResult() != SQLITE_OK) return MapError(statement.PrepareResult());
  statement.Bind(1, key);
  statement.Bind(2, name);
  if (const int step = statement.Step(); step != SQLITE_DONE) return MapError(step);
  // A DELETE that matches no row still succeeds in SQLite, so the number of changed rows tells
  // whether the value existed.
  return sqlite3_changes(db_) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

// Positions work as in SubkeyAt, and deleting a value moves the later ones down by one.
long CRegistryStore::ValueAt(std::int64_t key, DWORD index, std::string* name, DWORD* type,
                             std::vector<BYTE>* data) {
  CStatement query(db_,
                   "SELECT name, type, data FROM key_values WHERE key = ?1 ORDER BY name LIMIT 1 OFFSET ?2");
  if (query.PrepareResult() != SQLITE_OK) return MapError(query.PrepareResult());
  query.Bind(1, key);
  query.Bind(2, static_cast<std::int64_t>(index));
  const int step = query.Step();
  if (step == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (step != SQLITE_ROW) return MapError(step);
  if (name != nullptr) *name = query.Text(0);
  if (type != nullptr) *type = static_cast<DWORD>(query.Integer(1));
  if (data != nullptr) *data = query.Blob(2);
  return ERROR_SUCCESS;
}

long CRegistryStore::Subkeys(std::int64_t key, std::vector<Subkey>* subkeys) {
  subkeys->clear();
  CStatement query(db_, "SELECT id, name FROM keys WHERE parent = ?1 ORDER BY name");
  if (query.PrepareResult() != SQLITE_OK) return MapError(query.PrepareResult());
  query.Bind(1, key);
  int step = SQLITE_ROW;
  while ((step = query.Step()) == SQLITE_ROW) subkeys->push_back({query.Integer(0), query.Text(1)});
  // Only SQLITE_DONE means the list is complete; after an error it holds the rows read so far.
  return step == SQLITE_DONE ? ERROR_SUCCESS : MapError(step);
}

long CRegistryStore::Values(std::int64_t key, std::vector<RegTreeValue>* values) {
  values->clear();
  CStatement query(db_, "SELECT name, type, data FROM key_values WHERE key = ?1 ORDER BY name");
  if (query.PrepareResult() != SQLITE_OK) return MapError(query.PrepareResult());
  query.Bind(1, key);
  int step = SQLITE_ROW;
  while ((step = query.Step()) == SQLITE_ROW) {
    values->push_back({query.Text(0), static_cast<DWORD>(query.Integer(1)), query.Blob(2)});
  }
  return step == SQLITE_DONE ? ERROR_SUCCESS : MapError(step);
}

// The store is built aside and installed only once it is open, so a failed start leaves no
// transaction behind. The write lock is held from here until EndThreadTransaction, and other
// writers to the database wait meanwhile.
long CRegistryStore::BeginThreadTransaction(const std::string& path) {
  if (tThreadTransaction) return ERROR_BUSY;
  auto store = std::make_unique<CRegistryStore>();
  if (const long result = store->OpenOwn(path, RegistryAccess::Create); result != ERROR_SUCCESS)
    return result;
  tThreadTransaction = std::move(store);
  return ERROR_SUCCESS;
}

long CRegistryStore::EndThreadTransaction(bool commit) {
  if (!tThreadTransaction) return ERROR_INVALID_PARAMETER;
  // The result is saved before the reset destroys the store. A failed commit also ends the
  // transaction, so the thread cannot retry it and has to begin again.
  const long result = commit ? tThreadTransaction->Commit() : ERROR_SUCCESS;
  tThreadTransaction.reset();  // rolls back whatever was not committed
  return result;
}
