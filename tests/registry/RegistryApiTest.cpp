// Tests of the registry API over SQLite: creation rules, types, names, deletion, damaged databases.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryPath.h"
#include "tests/registry/RegistryTestSupport.h"

namespace {

using RegistryApiTest = RegistryTest;

// The fixture creates only the temporary directory, so neither the database nor the two
// directories above it exist yet. A read or delete that opened storage in creating mode would
// leave something behind for the last existence check to find.
TEST_F(RegistryApiTest, ReadingAndDeletingNeverCreateTheDatabase) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Dalmoret", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  std::vector<BYTE> data;
  EXPECT_EQ(RegQueryValueEx(HKEY_LOCAL_MACHINE, "x", nullptr, &data), ERROR_FILE_NOT_FOUND);
  std::string name;
  EXPECT_EQ(RegEnumKeyEx(HKEY_LOCAL_MACHINE, 0, &name), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValue(HKEY_LOCAL_MACHINE, "x"), ERROR_FILE_NOT_FOUND);
  CRegKey settings;
  EXPECT_EQ(settings.Open(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_FILE_NOT_FOUND);
  // Two steps up from the file is the outermost directory that was missing at the start, so this
  // also catches a call that made directories but no file.
  EXPECT_FALSE(std::filesystem::exists(database_.parent_path().parent_path()));

  // Nor does reading from an existing database create a missing key.
  CRegKey created;
  ASSERT_EQ(created.Create(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_SUCCESS);
  EXPECT_EQ(settings.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Dalmoret"), ERROR_FILE_NOT_FOUND);
  // With a database and an existing key, running out of subkeys is ERROR_NO_MORE_ITEMS, not
  // ERROR_FILE_NOT_FOUND. Index 0 being past the end also proves that the failed Open above left
  // no subkey.
  EXPECT_EQ(RegEnumKeyEx(created.Get(), 0, &name), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryApiTest, ValuesKeepTheirTypeAndExactBytes) {
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  const std::string limit(259, 'p');
  // "Multi" passes its length of 5 because a string_view built from the bare literal would end at
  // the first zero byte. The umlaut text is split in two literals because the f of "fstand" is a
  // hex digit and would be read into the \xBC escape. The name with SQL in it must be stored as
  // plain text.
  const std::vector<Case> cases = {
      {"Dword", REG_DWORD, {0x2a, 0, 0, 0x80}},
      {"Path259", REG_SZ, Bytes(limit)},
      {"Empty", REG_SZ, {}},
      {"Expand", REG_EXPAND_SZ, Bytes("%HOME%/x")},
      {"Multi", REG_MULTI_SZ, Bytes(std::string_view("a\0\0b\0", 5))},
      {"Binary", REG_BINARY, {0, 1, 0, 0xff, 0}},
      {"NoBytes", REG_BINARY, {}},
      {"Umlaut \xC3\xA4", REG_SZ,
       Bytes("Pr\xC3\xBC"
             "fstand")},
      {"x'); DROP TABLE keys;--", REG_SZ, Bytes("\"quoted\" 'single'")},
  };
  CRegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Types"), ERROR_SUCCESS);
  for (const auto& entry : cases) {
    // For the empty entries data() may be null, which is accepted with a size of 0; a null pointer
    // with a nonzero size is refused, as AccessRightsAndBadArguments checks.
    ASSERT_EQ(RegSetValueEx(key.Get(), entry.name, entry.type, entry.data.data(), entry.data.size()),
              ERROR_SUCCESS)
        << entry.name;
  }
  CRegKey reader;
  ASSERT_EQ(reader.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Types"), ERROR_SUCCESS);
  for (const auto& entry : cases) {
    // Type and data start with values no case uses, so a call that succeeds without filling them,
    // or appends to the vector, fails the comparison. This matters most for the two entries with
    // no bytes.
    DWORD type = 99;
    std::vector<BYTE> data{7, 7};
    ASSERT_EQ(RegQueryValueEx(reader.Get(), entry.name, &type, &data), ERROR_SUCCESS) << entry.name;
    EXPECT_EQ(type, entry.type) << entry.name;
    EXPECT_EQ(data, entry.data) << entry.name;
  }
  std::string text;
  ASSERT_EQ(RegQueryString(reader.Get(), "Path259", text), ERROR_SUCCESS);
  EXPECT_EQ(text.size(), 259u);
  std::vector<std::string> strings;
  ASSERT_EQ(RegQueryMultiString(reader.Get(), "Multi", strings), ERROR_SUCCESS);
  // The stored bytes are a, 0, 0, b, 0. Each zero ends one string, so the second zero yields an
  // empty string in the middle instead of ending the list there.
  EXPECT_EQ(strings, (std::vector<std::string>{"a", "", "b"}));
  DWORD value = 0;
  ASSERT_EQ(RegQueryDword(reader.Get(), "Dword", value), ERROR_SUCCESS);
  // The bytes 2a 00 00 80 are read lowest first, giving 0x8000002A; the set top bit shows that
  // large values survive unchanged.
  EXPECT_EQ(value, 0x8000002Au);
  // The database was not changed into a table of another shape by the name above.
  std::string name;
  EXPECT_EQ(RegEnumValue(reader.Get(), static_cast<DWORD>(cases.size()), &name, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryApiTest, TypedReadsRefuseOtherTypesAndKeepTheCallersValue) {
  CRegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Typed"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(key.Get(), "Text", "12"), ERROR_SUCCESS);
  // RegSetValueEx stores these eight bytes under REG_DWORD without objection. The typed read must
  // therefore check the length as well as the type.
  const BYTE eight[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(RegSetValueEx(key.Get(), "Long", REG_DWORD, eight, sizeof eight), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(key.Get(), "Number", 5), ERROR_SUCCESS);
  const BYTE terminated[] = {'a', 'b', 0};
  ASSERT_EQ(RegSetValueEx(key.Get(), "Terminated", REG_SZ, terminated, sizeof terminated), ERROR_SUCCESS);

  // A caller may preload its default and ignore the result: wrong type, wrong length and missing
  // value all have to leave 600000 in place.
  DWORD value = 600000;
  EXPECT_EQ(RegQueryDword(key.Get(), "Text", value), ERROR_INVALID_DATATYPE);
  EXPECT_EQ(RegQueryDword(key.Get(), "Long", value), ERROR_INVALID_DATATYPE);
  EXPECT_EQ(RegQueryDword(key.Get(), "Missing", value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(value, 600000u);
  std::string text = "default";
  EXPECT_EQ(RegQueryString(key.Get(), "Number", text), ERROR_INVALID_DATATYPE);
  EXPECT_EQ(text, "default");
  // The stored value has three bytes including the final zero; the string read drops that
  // terminator, while a raw read returns bytes exactly as stored.
  ASSERT_EQ(RegQueryString(key.Get(), "Terminated", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(RegSetString(key.Get(), "Bad", "x", REG_DWORD), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryApiTest, NamesCompareWithoutCaseAndKeepTheirFirstCase) {
  CRegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Dalmoret"), ERROR_SUCCESS);
  DWORD disposition = 0;
  HKEY again = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "software\\DALMORET", KEY_ALL_ACCESS, &again, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(again);

  // Created out of order on purpose. Enumeration sorts without regard to case, giving Alpha, beta,
  // delta, GAMMA; plain byte order would put GAMMA before beta.
  for (const char* name : {"beta", "Alpha", "GAMMA", "delta"}) {
    CRegKey child;
    ASSERT_EQ(child.Create(key.Get(), name), ERROR_SUCCESS);
  }
  ASSERT_EQ(RegSetDword(key.Get(), "ScanRate", 50), ERROR_SUCCESS);
  // This overwrites the value written one line earlier: the data becomes 100, but the name keeps
  // the spelling ScanRate from its first write.
  ASSERT_EQ(RegSetDword(key.Get(), "SCANRATE", 100), ERROR_SUCCESS);
  // An empty name is a valid value name and sorts before all others.
  ASSERT_EQ(RegSetString(key.Get(), "", "default"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(key.Get(), "a", "first"), ERROR_SUCCESS);

  std::vector<std::string> keys;
  std::string name;
  // The loop ends on any result other than success, so an error partway would show up as a short
  // list in the comparison below.
  for (DWORD index = 0; RegEnumKeyEx(key.Get(), index, &name) == ERROR_SUCCESS; ++index) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "delta", "GAMMA"}));

  std::vector<std::string> values;
  for (DWORD index = 0; RegEnumValue(key.Get(), index, &name, nullptr, nullptr) == ERROR_SUCCESS; ++index) {
    values.push_back(name);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"", "a", "ScanRate"}));
  DWORD value = 0;
  ASSERT_EQ(RegQueryDword(key.Get(), "scanrate", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 100u);

  CRegKey upper;
  EXPECT_EQ(upper.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\DALMORET\\alpha"), ERROR_SUCCESS);
  // The roots are separate trees.
  EXPECT_EQ(upper.Open(HKEY_CURRENT_USER, "SOFTWARE\\Dalmoret"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryApiTest, DeletionRulesAndHandlesOfDeletedKeys) {
  CRegKey top;
  ASSERT_EQ(top.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Top"), ERROR_SUCCESS);
  CRegKey deep;
  // Create makes the missing intermediate key Middle as well, which gives the deletions below a
  // key with a subkey.
  ASSERT_EQ(deep.Create(top.Get(), "Middle\\Leaf"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(deep.Get(), "v", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(top.Get(), "w", 2), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKey(top.Get(), "Middle"), ERROR_ACCESS_DENIED);  // it has a subkey
  // An empty subkey here means the root itself, which RegDeleteKey refuses to remove.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);

  // An empty subkey empties the key and keeps it.
  ASSERT_EQ(RegDeleteTree(top.Get(), ""), ERROR_SUCCESS);
  CRegKey check;
  EXPECT_EQ(check.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Top"), ERROR_SUCCESS);
  DWORD value = 0;
  // The key's own values went with its subkeys. ERROR_FILE_NOT_FOUND rather than ERROR_KEY_DELETED
  // shows that the handle in top is still good, because the key itself was kept.
  EXPECT_EQ(RegQueryDword(top.Get(), "w", value), ERROR_FILE_NOT_FOUND);

  // The handle of a key deleted meanwhile reports it and does not bring the key back.
  EXPECT_EQ(RegQueryDword(deep.Get(), "v", value), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetDword(deep.Get(), "v", 3), ERROR_KEY_DELETED);
  EXPECT_EQ(check.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Top\\Middle"), ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(deep.Create(top.Get(), "Again"), ERROR_SUCCESS);
  // Without subkeys the key can be deleted, and the name matches regardless of case.
  ASSERT_EQ(RegDeleteKey(top.Get(), "again"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Top"), ERROR_SUCCESS);
  EXPECT_EQ(check.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Top"), ERROR_FILE_NOT_FOUND);
  // Deleting a tree that is already gone is reported, not treated as success.
  EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Top"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValue(HKEY_LOCAL_MACHINE, "nothing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryApiTest, AccessRightsAndBadArguments) {
  CRegKey writer;
  ASSERT_EQ(writer.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights"), ERROR_SUCCESS);
  CRegKey reader;
  ASSERT_EQ(reader.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(RegSetDword(reader.Get(), "x", 1), ERROR_ACCESS_DENIED);
  // No value x exists, since the write above was refused, yet the answer is access denied: the
  // handle's rights are checked before the value is looked up.
  EXPECT_EQ(RegDeleteValue(reader.Get(), "x"), ERROR_ACCESS_DENIED);
  HKEY child = nullptr;
  // Creating a subkey needs write access on the parent handle, even when only KEY_READ is asked
  // for the child.
  EXPECT_EQ(RegCreateKeyEx(reader.Get(), "Child", KEY_READ, &child), ERROR_ACCESS_DENIED);

  EXPECT_EQ(RegOpenKeyEx(nullptr, "x", KEY_READ, &child), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "x", KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, std::string(256, 'k'), KEY_ALL_ACCESS, &child),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueEx(writer.Get(), "x", REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // a root handle stays usable
  EXPECT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "RootValue", 1), ERROR_SUCCESS);
}

TEST_F(RegistryApiTest, DamagedOrForeignDatabasesGiveErrorCodesAndStayUntouched) {
  struct Case {
    const char* what;
    std::string content;
  };
  // The fill is a repeating pattern starting 3, 10, 17, so it is the same in each run and does not
  // begin with the SQLite header. The second case is shorter than that header.
  std::string garbage(4096, '\0');
  for (std::size_t index = 0; index < garbage.size(); ++index)
    garbage[index] = static_cast<char>(index * 7 + 3);
  const std::vector<Case> cases = {{"garbage", garbage}, {"short text", "not a database\n"}};
  // WriteFile does not create directories and reports no failure, so without this step the cases
  // would run against a missing file.
  std::filesystem::create_directories(database_.parent_path());
  for (const auto& entry : cases) {
    WriteFile(database_, entry.content);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ, &key), ERROR_BADDB) << entry.what;
    DWORD value = 7;
    EXPECT_EQ(RegQueryDword(HKEY_LOCAL_MACHINE, "x", value), ERROR_BADDB) << entry.what;
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_ALL_ACCESS, &key), ERROR_BADDB)
        << entry.what;
    EXPECT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "x", 1), ERROR_BADDB) << entry.what;
    EXPECT_EQ(RegBeginTransaction(), ERROR_BADDB) << entry.what;
    // Compared after the create, set and begin calls, so a write attempt that altered the file
    // before failing would be noticed.
    EXPECT_EQ(ReadFile(database_), entry.content) << entry.what;
  }

  // Another program's SQLite database is not taken over.
  std::filesystem::remove(database_);
  sqlite3* db = nullptr;
  // SQLite writes nothing to disk on open; the CREATE TABLE below turns this into a real, valid
  // database with a foreign schema.
  ASSERT_EQ(sqlite3_open(database_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "x", 1), ERROR_BADDB);

  // An empty file holds no keys yet; the first write makes it a registry.
  WriteFile(database_, "");
  HKEY key = nullptr;
  // SQLite accepts a file of zero length as an empty database, so the key is merely missing and
  // the file does not count as damaged.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "x", 1), ERROR_SUCCESS);
}

TEST_F(RegistryApiTest, TransactionsApplyAllOrNothing) {
  {
    CRegTransaction transaction;
    ASSERT_EQ(transaction.BeginResult(), ERROR_SUCCESS);
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Batch"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword(key.Get(), "one", 1), ERROR_SUCCESS);
    // Transactions do not nest: a second begin is refused while the first stays open.
    EXPECT_EQ(RegBeginTransaction(), ERROR_BUSY);
    // Dropped without Commit: rolled back.
  }
  CRegKey key;
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Batch"), ERROR_FILE_NOT_FOUND);

  CRegTransaction transaction;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Batch"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(key.Get(), "two", 2), ERROR_SUCCESS);
  // Another process does not see the change before the commit, and is not blocked from reading.
  const std::string query =
      std::string(TESSALY_BIN_DIR) + "/tessaly-reg query 'HKLM\\SOFTWARE\\Batch' >/dev/null 2>&1";
  // The child inherits the environment and so uses the same database. An exit status of exactly 1
  // means the tool ran and did not find the key; a shell that could not start it would return 127.
  int status = std::system(query.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  ASSERT_EQ(transaction.Commit(), ERROR_SUCCESS);
  status = std::system(query.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  DWORD value = 0;
  // The handle was opened inside the transaction and stays valid after the commit.
  EXPECT_EQ(RegQueryDword(key.Get(), "two", value), ERROR_SUCCESS);
  EXPECT_EQ(RegCommitTransaction(), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryApiTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kValuesPerProcess = 200;
  std::vector<pid_t> children;
  for (int process = 0; process < 2; ++process) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child counts failures instead of using ASSERT, which would return from the test body and
    // let the child carry on as a second test runner. _exit likewise keeps it out of the fixture's
    // TearDown, which would delete the directory under the other writer.
    if (child == 0) {
      int failures = 0;
      for (int index = 0; index < kValuesPerProcess; ++index) {
        const std::string name = "p" + std::to_string(process) + "_" + std::to_string(index);
        CRegKey key;
        // Create is repeated for each value, so the two processes also compete to create the
        // database and the shared key, and each must accept what the other made first.
        failures += key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared") != ERROR_SUCCESS;
        failures += RegSetDword(key.Get(), name, static_cast<DWORD>(index)) != ERROR_SUCCESS;
      }
      // Collapsed to 0 or 1 because only the low eight bits of an exit status reach the parent:
      // 256 failures would otherwise look like none.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer saw a failure";
  }
  CRegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared"), ERROR_SUCCESS);
  for (int process = 0; process < 2; ++process) {
    for (int index = 0; index < kValuesPerProcess; ++index) {
      // Stored values run from 0 to 199, so this start value cannot pass for a result.
      DWORD value = 0xFFFFFFFF;
      ASSERT_EQ(RegQueryDword(key.Get(), "p" + std::to_string(process) + "_" + std::to_string(index), value),
                ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<DWORD>(index));
    }
  }
  std::string name;
  // The 400 expected values occupy indexes 0 to 399, so index 400 must be past the end; an extra
  // value would be found here.
  EXPECT_EQ(RegEnumValue(key.Get(), 2 * kValuesPerProcess, &name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryApiTest, DatabasePathRule) {
  EXPECT_EQ(RegistryDatabasePath(), database_.string());
  const char* home = std::getenv("HOME");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::string savedHome = home != nullptr ? home : "";
  unsetenv("TESSALY_REGISTRY");
  setenv("HOME", "/home/operator", 1);
  setenv("XDG_STATE_HOME", "relative/state", 1);  // ignored: not absolute
  // For root the path is fixed and HOME plays no part; other users get a path below their home
  // unless XDG_STATE_HOME holds an absolute one, which then wins.
  if (geteuid() == 0) {
    EXPECT_EQ(RegistryDatabasePath(), "/var/lib/tessaly/registry.db");
  } else {
    EXPECT_EQ(RegistryDatabasePath(), "/home/operator/.local/state/tessaly/registry.db");
    setenv("XDG_STATE_HOME", "/srv/state", 1);
    EXPECT_EQ(RegistryDatabasePath(), "/srv/state/tessaly/registry.db");
  }
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", savedHome.c_str(), 1);
  EXPECT_EQ(tessaly::DirectoryOfPath("/var/lib/tessaly/registry.db"), "/var/lib/tessaly");
  // A bare file name yields the current directory and a file directly under the root yields "/",
  // so the result is never an empty string in these cases.
  EXPECT_EQ(tessaly::DirectoryOfPath("registry.db"), ".");
  EXPECT_EQ(tessaly::DirectoryOfPath("/registry.db"), "/");
}

TEST(RegistryNames, RootAndTypeNames) {
  EXPECT_EQ(RegRootKeyFromName("hklm"), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(RegRootKeyFromName("HKEY_Classes_Root"), HKEY_CLASSES_ROOT);
  EXPECT_EQ(RegRootKeyFromName("HKCU"), HKEY_CURRENT_USER);
  // An unknown root name gives null, which RegOpenKeyEx rejects as an invalid handle.
  EXPECT_EQ(RegRootKeyFromName("HKU"), nullptr);
  EXPECT_STREQ(RegRootKeyName(HKEY_LOCAL_MACHINE), "HKEY_LOCAL_MACHINE");
  EXPECT_STREQ(RegTypeName(REG_MULTI_SZ), "REG_MULTI_SZ");
  // A type number without a name of its own falls back to REG_NONE, so the caller gets printable
  // text here and not null.
  EXPECT_STREQ(RegTypeName(11), "REG_NONE");
}

}  // namespace
