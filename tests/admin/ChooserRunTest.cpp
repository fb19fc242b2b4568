// TessalyAdmin's whole run against a private registry store: what the dialog shows from the store, and
// what an OK or a Cancel leaves in it, also when the store cannot be written.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QMessageBox>
#include <filesystem>
#include <optional>
#include <string>

#include "admin/CChooserApp.h"
#include "admin/RecentFileNames.h"
#include "tests/admin/OperatorScript.h"
#include "tests/registry/RegistryTestSupport.h"

namespace {

// Runs the chooser application from start to exit on a store the tests fill and read back through
// registry calls, bypassing the application. Store puts the starting values in place, Run plays
// operator steps in the modal windows, and Stored fetches what is left. What the dialog shows is
// checked inside the steps, while its window is open; what was stored is checked mostly after Run
// has returned. A refused OK shows a message and then the dialog again, so those scripts need
// further steps to end the run.
constexpr const char* kConfigurationKey = "SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE\\Configuration";
// A string rather than a char, so that "/srv/a.txt" + kSeparator joins text; adding a char to a
// literal would move the pointer instead.
const std::string kSeparator(1, kRecentFileNameSeparator);

// Type and bytes are compared together, so the right text stored under the wrong registry type
// still fails a test.
struct Value {
  DWORD type = REG_SZ;
  std::string data;
  bool operator==(const Value&) const = default;
};

// Lets a failed EXPECT_EQ print the type and text instead of raw bytes.
std::ostream& operator<<(std::ostream& stream, const Value& value) {
  return stream << RegTypeName(value.type) << " \"" << value.data << "\"";
}

class ChooserRunTest : public RegistryTest {
 protected:
  // Creates the key path if it is missing. A failed ASSERT here leaves only this helper, and the
  // calling test goes on with the failure recorded.
  static void Store(const char* name, const Value& value) {
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kConfigurationKey), ERROR_SUCCESS);
    // The size leaves out the terminating null, so the stored data is exactly the bytes given.
    ASSERT_EQ(RegSetValueEx(key.Get(), name, value.type, reinterpret_cast<const BYTE*>(value.data.data()),
                            value.data.size()),
              ERROR_SUCCESS);
  }
  // A missing key or value gives nullopt, which compares unequal to any Value. The key is opened
  // for reading, not created, so looking at the store does not add to it.
  static std::optional<Value> Stored(const char* name) {
    CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kConfigurationKey, KEY_READ) != ERROR_SUCCESS) return std::nullopt;
    Value value;
    std::vector<BYTE> data;
    if (RegQueryValueEx(key.Get(), name, &value.type, &data) != ERROR_SUCCESS) return std::nullopt;
    value.data.assign(data.begin(), data.end());
    return value;
  }
  // The script comes first so that its timer is already running when the chooser opens its modal
  // window. It is also destroyed last, and then fails the test if steps are left over. The exit
  // code must be 0 after a Cancel too.
  static void Run(std::vector<OperatorScript::Step> steps) {
    OperatorScript script(std::move(steps));
    CChooserApp chooser;
    EXPECT_EQ(chooser.Run(), 0);
  }
};

TEST_F(ChooserRunTest, FirstChoiceCreatesTheKeysAndStoresBothValues) {
  Run({[](QWidget* window) {
    EXPECT_EQ(EditText(window), "");
    EXPECT_TRUE(ListedNames(window).isEmpty());
    Type(window, "/srv/tessaly/plant.txt");
    Click(window, "okButton");
  }});
  EXPECT_EQ(Stored("FileName"), Value({REG_SZ, "/srv/tessaly/plant.txt"}));
  // Even a single name is followed by the separator.
  EXPECT_EQ(Stored("RecentFileNames"), Value({REG_SZ, "/srv/tessaly/plant.txt" + kSeparator}));
}

TEST_F(ChooserRunTest, PickingAListedNameStoresItAndKeepsTheList) {
  // The last name has no separator after it, so the dialog does not list it, yet it must survive
  // in the stored value.
  const Value recent{REG_SZ, "/srv/b.txt" + kSeparator + "/srv/a.txt" + kSeparator + "/srv/unfinished"};
  Store("FileName", {REG_SZ, "/srv/old.txt"});
  Store("RecentFileNames", recent);
  Run({[](QWidget* window) {
    EXPECT_EQ(EditText(window), "/srv/old.txt");
    EXPECT_EQ(ListedNames(window), QStringList({"/srv/a.txt", "/srv/b.txt"}));
    // The field's text is not in the list, so Down picks the first entry in sorted order:
    // /srv/a.txt, although it is stored second.
    QTest::keyClick(FileNameBox(window), Qt::Key_Down);
    Click(window, "okButton");
  }});
  EXPECT_EQ(Stored("FileName"), Value({REG_SZ, "/srv/a.txt"}));
  // Choosing a name already in the list appends nothing and rewrites nothing: the unsorted order
  // and the unfinished tail stay.
  EXPECT_EQ(Stored("RecentFileNames"), recent);
}

TEST_F(ChooserRunTest, CancelChangesNothing) {
  // Reading an empty store creates nothing, not even the database.
  Run({[](QWidget* window) {
    Type(window, "/srv/new.txt");
    Click(window, "cancelButton");
  }});
  EXPECT_FALSE(std::filesystem::exists(database_));

  // The same again with values present, since leaving an empty store alone does not show that old
  // values are kept.
  Store("FileName", {REG_SZ, "/srv/old.txt"});
  Store("RecentFileNames", {REG_SZ, "/srv/old.txt" + kSeparator});
  Run({[](QWidget* window) {
    Type(window, "/srv/new.txt");
    Click(window, "cancelButton");
  }});
  EXPECT_EQ(Stored("FileName"), Value({REG_SZ, "/srv/old.txt"}));
  EXPECT_EQ(Stored("RecentFileNames"), Value({REG_SZ, "/srv/old.txt" + kSeparator}));
}

// A name of `length` characters made of `letter`.
std::string Name(std::size_t length, const std::string& letter) {
  // The slash counts as one of the characters, so Name(259, "é") is the slash and 258 letters: 259
  // characters but 517 bytes in UTF-8.
  std::string name = "/";
  for (std::size_t i = 1; i < length; ++i) name += letter;
  return name;
}

struct StoredCase {
  const char* what;
  // Without a value here or in recent, that value is absent from the store when the run starts.
  std::optional<Value> fileName;
  std::optional<Value> recent;
  std::string shownName;
  std::vector<std::string> shownList;
  std::string recentAfter;  // after choosing /srv/new.txt
};

TEST_F(ChooserRunTest, ReadsOnlyStringsWithinTheServersLimit) {
  const std::string chosen = "/srv/new.txt";
  // Separators count towards the limit: 128 + 1 + 129 + 1 = 259 characters here, and one more
  // letter makes 260 below.
  const std::string recent259 = Name(128, "a") + kSeparator + Name(129, "b") + kSeparator;
  const std::string recent260 = Name(129, "a") + kSeparator + Name(129, "b") + kSeparator;
  const StoredCase cases[] = {
      {"file name of 259 characters",
       Value{REG_SZ, Name(259, "f")},
       {},
       Name(259, "f"),
       {},
       chosen + kSeparator},
      {"file name of 260 characters", Value{REG_SZ, Name(260, "f")}, {}, "", {}, chosen + kSeparator},
      {"259 characters of two bytes each",
       Value{REG_SZ, Name(259, "é")},
       {},
       Name(259, "é"),
       {},
       chosen + kSeparator},
      {"file name of another type",
       Value{REG_DWORD, std::string("\x01\0\0\0", 4)},
       {},
       "",
       {},
       chosen + kSeparator},
      {"expandable string taken literally",
       Value{REG_EXPAND_SZ, "$HOME/plant.txt"},
       {},
       "$HOME/plant.txt",
       {},
       chosen + kSeparator},
      {"recent list of 259 characters",
       {},
       Value{REG_SZ, recent259},
       "",
       {Name(128, "a"), Name(129, "b")},
       recent259 + chosen + kSeparator},
      // The whole history is lost: the server's limit applies to this value too.
      {"recent list of 260 characters", {}, Value{REG_SZ, recent260}, "", {}, chosen + kSeparator},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The cases share one store, so the previous case's keys are deleted first. SOFTWARE is
      // created because the first case starts with an empty store; the delete then finds nothing,
      // so its result is not checked.
      CRegKey root;
      ASSERT_EQ(root.Create(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_SUCCESS);
      RegDeleteTree(root.Get(), "Dalmoret");
    }
    if (c.fileName) Store("FileName", *c.fileName);
    if (c.recent) Store("RecentFileNames", *c.recent);
    Run({[&](QWidget* window) {
      EXPECT_EQ(EditText(window).toStdString(), c.shownName);
      QStringList shownList;
      for (const auto& name : c.shownList) shownList.append(QString::fromStdString(name));
      EXPECT_EQ(ListedNames(window), shownList);
      Type(window, QString::fromStdString(chosen));
      Click(window, "okButton");
    }});
    // The type is compared as well: an OK replaces a REG_DWORD or REG_EXPAND_SZ value with a
    // REG_SZ one.
    EXPECT_EQ(Stored("FileName"), Value({REG_SZ, chosen}));
    EXPECT_EQ(Stored("RecentFileNames"), Value({REG_SZ, c.recentAfter}));
  }
}

// Answers the message box that tells why the name was not stored, checking that it says `reason`.
OperatorScript::Step ExpectMessage(std::string reason, std::function<void()> whileShown = {}) {
  return [reason = std::move(reason), whileShown = std::move(whileShown)](QWidget* window) {
    auto* box = qobject_cast<QMessageBox*>(window);
    ASSERT_NE(box, nullptr) << "no message for the operator";
    EXPECT_EQ(box->windowTitle(), "Dalmoret TessalyAdmin");
    EXPECT_NE(box->text().toStdString().find(reason), std::string::npos) << box->text().toStdString();
    // Runs while the message is still open, as the click below is only queued. The test is needed
    // because calling an empty std::function throws.
    if (whileShown) whileShown();
    Click(box->button(QMessageBox::Ok));
  };
}

struct UnwritableCase {
  const char* what;
  // Puts something at the database path that the application cannot use as its store; the path is
  // empty when this is called.
  std::function<void(const std::filesystem::path& database)> spoil;
  std::string reason;
};

TEST_F(ChooserRunTest, AStoreThatCannotBeWrittenIsReportedAndLeftAsItWas) {
  const UnwritableCase cases[] = {
      {"database path is a folder",
       [](const std::filesystem::path& database) { std::filesystem::create_directories(database); },
       "cannot be written"},
      {"another program's file",
       [](const std::filesystem::path& database) {
         std::filesystem::create_directories(database.parent_path());
         WriteFile(database, "plant notes, not a registry\n");
       },
       "not a registry database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a folder or a file alike, so the second case can write its file where the first made
    // a folder.
    std::filesystem::remove_all(database_);
    c.spoil(database_);
    const bool isFile = std::filesystem::is_regular_file(database_);
    // Only a file has contents to compare afterwards; for the folder, the check is that it is
    // still a folder.
    const std::string before = isFile ? ReadFile(database_) : "";
    Run({
        [](QWidget* window) {
          Type(window, "/srv/new.txt");
          Click(window, "okButton");
        },
        ExpectMessage(c.reason),
        [](QWidget* window) {
          EXPECT_EQ(EditText(window), "/srv/new.txt");  // the operator's text comes back
          Click(window, "cancelButton");
        },
    });
    EXPECT_EQ(std::filesystem::is_regular_file(database_), isFile);
    if (isFile) {
      EXPECT_EQ(ReadFile(database_), before);
    }
    EXPECT_EQ(std::filesystem::is_directory(database_), !isFile);
  }
}

TEST_F(ChooserRunTest, ABusyStoreIsReportedAndTheChoiceStoredOnceItIsFree) {
  Store("FileName", {REG_SZ, "/srv/old.txt"});
  Store("RecentFileNames", {REG_SZ, "/srv/old.txt" + kSeparator});
  // Another program holds the write lock until the operator has read the message.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(database_.c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once, not at the first write. Reading stays possible, so the
  // dialog can still fill itself and Stored works during the message.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // May be called twice: the null check turns the second call into nothing.
  auto release = [&] {
    if (other == nullptr) return;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    other = nullptr;
  };
  Run({
      [](QWidget* window) {
        Type(window, "/srv/new.txt");
        Click(window, "okButton");
      },
      ExpectMessage("cannot be written",
                    [&] {
                      // Checked before the lock is released, so it shows that the failed attempt
                      // left the old name in place.
                      EXPECT_EQ(Stored("FileName"), Value({REG_SZ, "/srv/old.txt"}));
                      release();
                    }),
      [](QWidget* window) {
        EXPECT_EQ(EditText(window), "/srv/new.txt");
        // The refused name has not slipped into the list, so the second OK adds it just once.
        EXPECT_EQ(ListedNames(window), QStringList({"/srv/old.txt"}));
        Click(window, "okButton");
      },
  });
  // Frees the lock if the message never came up and its step did not run.
  release();
  EXPECT_EQ(Stored("FileName"), Value({REG_SZ, "/srv/new.txt"}));
  EXPECT_EQ(Stored("RecentFileNames"),
            Value({REG_SZ, "/srv/old.txt" + kSeparator + "/srv/new.txt" + kSeparator}));
}

TEST_F(ChooserRunTest, ANameTheServerCouldNotReadIsNotStored) {
  // One character over the 259 that can be read back.
  const QString tooLong = QString::fromStdString(Name(260, "x"));
  Run({
      [&](QWidget* window) {
        Type(window, tooLong);
        Click(window, "okButton");
      },
      ExpectMessage("has 260 characters"),
      [&](QWidget* window) {
        EXPECT_EQ(EditText(window), tooLong);
        Type(window, "/srv/short.txt");
        Click(window, "okButton");
      },
  });
  EXPECT_EQ(Stored("FileName"), Value({REG_SZ, "/srv/short.txt"}));
  // The refused name left no trace in the list either.
  EXPECT_EQ(Stored("RecentFileNames"), Value({REG_SZ, "/srv/short.txt" + kSeparator}));
}

}  // namespace
