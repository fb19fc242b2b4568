// The commands of tessaly-reg: argument parsing, query, add, delete, export and import.
#include "tools/tessaly-reg/RegCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryPath.h"
#include "tools/tessaly-reg/RegFile.h"
#include "tools/tessaly-reg/RegText.h"

namespace regtool {

namespace {

constexpr const char* kSuccess = "The operation completed successfully.";
// Also the message when a recursive value search ends without a match.
constexpr const char* kNotFound = "The system was unable to find the specified registry key or value.";
// For display only. The default value's real name is the empty string, so /v "(Default)" asks for
// a value that literally has this name; /ve is the switch for the default one.
constexpr const char* kDefaultName = "(Default)";

// Works byte by byte. The cast is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string_view text) {
  std::string result(text);
  for (auto& character : result)
    character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  return result;
}

// Which switches each command takes, and whether a switch takes the next argument as its value.
struct SwitchRule {
  // Without the leading "/" or "-" and in lower case, because the parser strips and lowers what
  // was typed before it compares.
  const char* name;
  bool takesValue;
};

// The parser looks up switches per command because one letter can differ: "s" stands alone in
// query but takes the separator in add. Commands without switches get an empty list, so their
// arguments count as operands.
std::vector<SwitchRule> SwitchesOf(RegCommandKind kind) {
  switch (kind) {
    case RegCommandKind::Query:
      return {{"v", true}, {"ve", false}, {"s", false}};
    case RegCommandKind::Add:
      return {{"v", true}, {"ve", false}, {"t", true}, {"d", true}, {"s", true}, {"f", false}};
    case RegCommandKind::Delete:
      return {{"v", true}, {"ve", false}, {"va", false}, {"f", false}};
    case RegCommandKind::Export:
      return {{"y", false}};
    default:
      return {};
  }
}

bool IsHelpWord(std::string_view argument) {
  const std::string lower = Lower(argument);
  return lower == "/?" || lower == "-?" || lower == "--help" || lower == "-h" || lower == "/h";
}

// What the file system says about the database path, when a failure has its cause there: a directory
// in the file's place, or a file or folder without the permission needed. Empty when nothing is
// wrong there (a lock of another program, a full disk).
std::string PathCause(const std::string& path) {
  // The tests run from the most specific cause to the most general and the first hit is returned.
  // stat follows links, so a link to a directory counts as a directory.
  struct stat info {};
  const bool exists = stat(path.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) return "it is a directory, not a database file";
  if (exists && access(path.c_str(), R_OK) != 0)
    return std::string("it cannot be read: ") + std::strerror(errno);
  // The database and its journal files are made beside it, so its folder must take new files.
  std::string folder = tessaly::DirectoryOfPath(path);
  // Climbs past folders that do not exist to the nearest one that does. With /a/b/r.db and no
  // /a/b, stat fails with ENOENT, folder becomes /a, and the tests below judge /a.
  while (stat(folder.c_str(), &info) != 0) {
    // Any error other than a missing folder, such as no permission to search a parent, is itself
    // the cause to report.
    if (errno != ENOENT) return "the folder " + folder + " cannot be reached: " + std::strerror(errno);
    // These two have no parent to climb to; stopping here keeps the loop from running forever.
    if (folder == "/" || folder == ".") return {};
    folder = tessaly::DirectoryOfPath(folder);
  }
  // info was overwritten by the loop and now describes the folder, while exists still holds the
  // answer for the database path.
  if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
  // Making a new file in a folder takes both write and search permission.
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return "the folder " + folder + " cannot be written: " + std::strerror(errno);
  }
  // Comes after the folder tests, so when both the folder and the file refuse writing, the folder
  // is named.
  if (exists && access(path.c_str(), W_OK) != 0)
    return std::string("it cannot be written: ") + std::strerror(errno);
  return {};
}

// Turns a registry result code into a sentence for the user. For access, read and write failures
// it looks at the database path again, so the text reflects the file system at the moment of
// reporting, not at the moment of failure.
std::string ErrorText(long code) {
  const std::string path = RegistryDatabasePath();
  // usual is a finished sentence for when no cause is found; lead ends in a colon and is completed
  // with the cause and a full stop, as in "... cannot be read: it is a directory, not a database
  // file."
  const auto withCause = [&path](const std::string& usual, const std::string& lead) {
    const std::string cause = PathCause(path);
    return cause.empty() ? usual : lead + cause + ".";
  };
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_KEY_DELETED:
      return kNotFound;
    case ERROR_ACCESS_DENIED:
      return withCause("Access is denied (registry database " + path + ").",
                       "Access is denied (registry database " + path + "): ");
    case ERROR_BADDB:
      return "The registry database " + path + " is corrupt or is not a registry database.";
    case ERROR_CANTREAD:
      return withCause("The registry database " + path +
                           " cannot be read (it is locked by another program or unreadable).",
                       "The registry database " + path + " cannot be read: ");
    case ERROR_CANTWRITE:
      return withCause("The registry database " + path +
                           " cannot be written (it is locked by another program, or the disk is full).",
                       "The registry database " + path + " cannot be written: ");
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect (a key name longer than 255 characters or with a NUL character?).";
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough memory.";
    default:
      return "Registry error " + std::to_string(code) + ".";
  }
}

// False also when the path does not exist or cannot be examined; the later open or write then
// reports its own error.
bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns the failure exit status, so a command can print its message and leave in one statement.
int Fail(std::ostream& err, const std::string& message) {
  err << "ERROR: " << message << "\n";
  return 1;
}

// Asks a Yes/No question; anything but y/yes, and the end of input, is No.
bool Confirm(std::istream& in, std::ostream& out, const std::string& question) {
  // The question has no line end, so without the flush it could stay in the buffer while the tool
  // waits for the answer.
  out << question << " " << std::flush;
  std::string answer;
  if (!std::getline(in, answer)) {
    // Ends the question's line, since no typed line end did so.
    out << "\n";
    return false;
  }
  const std::string lower = Lower(answer);
  // Only trailing blanks and a carriage return are cut: "YES \r" becomes "yes" and is accepted,
  // while " y" keeps its leading space and counts as No.
  const auto end = lower.find_last_not_of(" \t\r");
  // An empty or blank answer has no last character to keep; npos is caught before 1 is added to
  // it.
  const std::string word = end == std::string::npos ? std::string() : lower.substr(0, end + 1);
  return word == "y" || word == "yes";
}

// KEY as given on the command line: ROOT\path, "/" accepted as well since "\" needs quoting in a shell.
struct KeyArgument {
  // The root alone is represented by an empty subKey. It must not be null when a command runs,
  // which ParseKey sees to by returning false.
  HKEY root = nullptr;
  std::string subKey;
  std::string display;  // full root name and the path as typed
};

// "HKLM/SOFTWARE/Dalmoret/" gives the HKLM root and the subkey "SOFTWARE\Dalmoret". The display
// text puts the root's own name in front, so output does not depend on which form was typed. On
// failure the caller must not use key.
bool ParseKey(const std::string& text, KeyArgument* key) {
  std::string path = text;
  // Replaces the slashes throughout the path, so a key name that contains "/" cannot be given on
  // the command line.
  std::replace(path.begin(), path.end(), '/', '\\');
  while (!path.empty() && path.back() == '\\') path.pop_back();
  const auto separator = path.find('\\');
  // Without a separator, substr gets npos as its length and takes the whole text, so a root name
  // alone is valid.
  key->root = RegRootKeyFromName(std::string_view(path).substr(0, separator));
  if (key->root == nullptr) return false;
  key->subKey = separator == std::string::npos ? std::string() : path.substr(separator + 1);
  key->display = RegRootKeyName(key->root);
  if (!key->subKey.empty()) key->display += "\\" + key->subKey;
  return true;
}

// Used in listings and questions only; calls into the registry get the real name, which is empty
// for the default value.
std::string ValueLabel(const std::string& name) { return name.empty() ? kDefaultName : name; }

std::string ValueLine(const std::string& name, DWORD type, const std::vector<BYTE>& data) {
  return "    " + ValueLabel(name) + "    " + RegTypeName(type) + "    " + DataAsText(type, data) + "\n";
}

// The full display path of a key met in a walk below the key shown as display.
std::string PathBelow(const std::string& display, const std::string& path) {
  // A walk reports the key it starts from with an empty path, which must not leave a trailing
  // backslash.
  return path.empty() ? display : display + "\\" + path;
}

// Lists values (and, without recursion, the subkeys' paths) of one key; every key below it with /s.
long QueryKey(HKEY key, const std::string& display, bool recursive, std::ostream& out) {
  // The callback steers the walk by its result: ERROR_SUCCESS goes on to the next key, and
  // ERROR_NO_MORE_ITEMS ends the walk after the first. Query accepts only ERROR_SUCCESS from this
  // function, so it relies on the walk reporting that early end as success.
  return RegWalkTree(key, [&](const RegTreeKey& found) {
    out << "\n" << PathBelow(display, found.path) << "\n";
    for (const auto& value : found.values) out << ValueLine(value.name, value.type, value.data);
    if (recursive) return ERROR_SUCCESS;
    if (!found.subkeys.empty()) out << "\n";
    // display suffices as the prefix because without recursion this line is reached just for the
    // starting key.
    for (const auto& subkey : found.subkeys) out << display << "\\" << subkey << "\n";
    return ERROR_NO_MORE_ITEMS;
  });
}

// /v NAME with /s: every key below that holds the value.
long SearchValue(HKEY key, const std::string& display, const std::string& valueName, std::ostream& out,
                 int* matches) {
  // Value names are compared without regard to case, so both sides are lowered. An empty name,
  // from /ve, finds the keys whose default value is set.
  const std::string wanted = Lower(valueName);
  return RegWalkTree(key, [&](const RegTreeKey& found) {
    for (const auto& value : found.values) {
      if (Lower(value.name) != wanted) continue;
      // Shows the name as the user typed it, not in the spelling stored in the key.
      out << "\n" << PathBelow(display, found.path) << "\n" << ValueLine(valueName, value.type, value.data);
      ++*matches;
    }
    return ERROR_SUCCESS;
  });
}

// Chooses between three forms: a search for one value below the key, one value of the key itself,
// and a listing. A key that cannot be opened ends the command before that choice.
int Query(const RegCommand& command, const KeyArgument& keyArgument, std::ostream& out, std::ostream& err) {
  CRegKey key;
  if (const long opened = key.Open(keyArgument.root, keyArgument.subKey, KEY_READ); opened != ERROR_SUCCESS) {
    return Fail(err, ErrorText(opened));
  }
  // Results of a walk are gathered here and written at the end, so a walk that fails halfway
  // prints an error without a partial listing.
  std::ostringstream text;
  if (command.valueName && command.recursive) {
    int matches = 0;
    if (const long searched = SearchValue(key.Get(), keyArgument.display, *command.valueName, text, &matches);
        searched != ERROR_SUCCESS) {
      return Fail(err, ErrorText(searched));
    }
    // A search that runs through but finds nothing is a failure with exit status 1, like asking
    // for a single value that does not exist.
    if (matches == 0) return Fail(err, kNotFound);
    out << text.str() << "\nEnd of search: " << matches << " match(es) found.\n";
    return 0;
  }
  if (command.valueName) {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    if (const long read = RegQueryValueEx(key.Get(), *command.valueName, &type, &data);
        read != ERROR_SUCCESS) {
      return Fail(err, ErrorText(read));
    }
    out << "\n" << keyArgument.display << "\n" << ValueLine(*command.valueName, type, data) << "\n";
    return 0;
  }
  if (const long listed = QueryKey(key.Get(), keyArgument.display, command.recursive, text);
      listed != ERROR_SUCCESS) {
    return Fail(err, ErrorText(listed));
  }
  out << text.str() << "\n";
  return 0;
}

// Checks the switches and converts the data first, then asks about overwriting, and only then
// creates the key and sets the value. A bad type, bad data or a No therefore leaves the registry
// as it was, without even a new empty key.
int Add(const RegCommand& command, const KeyArgument& keyArgument, std::istream& in, std::ostream& out,
        std::ostream& err) {
  if (!command.valueName) {
    // Without a value name the command only creates the key, so switches that describe a value
    // have nothing to apply to.
    if (command.type || command.data || command.separator) {
      return Fail(err, "Invalid syntax: /t, /d and /s need /v NAME or /ve.");
    }
    CRegKey key;
    if (const long created = key.Create(keyArgument.root, keyArgument.subKey); created != ERROR_SUCCESS) {
      return Fail(err, ErrorText(created));
    }
    out << kSuccess << "\n";
    return 0;
  }
  DWORD type = REG_SZ;
  if (command.type && !ParseTypeName(*command.type, &type)) {
    return Fail(err, "Invalid type \"" + *command.type +
                         "\". Valid types are REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY and "
                         "REG_NONE.");
  }
  // Two characters, a backslash and a zero as typed on the command line, not a NUL byte.
  std::string separator = "\\0";
  if (command.separator) {
    if (type != REG_MULTI_SZ) return Fail(err, "Invalid syntax: /s is only for REG_MULTI_SZ.");
    // size() counts bytes, so the separator has to be a single byte.
    if (command.separator->size() != 1)
      return Fail(err, "Invalid syntax: the separator of /s must be one character.");
    separator = *command.separator;
  }
  std::vector<BYTE> data;
  std::string reason;
  // A DWORD without /d becomes "0", because empty text is not a number; the other types start from
  // empty text.
  const std::string text = command.data.value_or(type == REG_DWORD ? "0" : "");
  if (!DataFromText(type, text, separator, &data, &reason)) return Fail(err, reason);

  CRegKey existing;
  const long opened = existing.Open(keyArgument.root, keyArgument.subKey, KEY_READ);
  // The order of the tests matters: the value is looked up only if the key opened and /f is
  // absent, and the question is asked only if the value was found.
  if (opened == ERROR_SUCCESS && !command.force &&
      RegQueryValueEx(existing.Get(), *command.valueName, nullptr, nullptr) == ERROR_SUCCESS &&
      !Confirm(in, out, "Value " + ValueLabel(*command.valueName) + " exists, overwrite(Yes/No)?")) {
    return Fail(err, "The operation was canceled; nothing was changed.");
  }
  // A key that does not exist yet is the normal case for add, as it is created below. Other
  // failures stop here before anything is written.
  if (opened != ERROR_SUCCESS && opened != ERROR_FILE_NOT_FOUND) return Fail(err, ErrorText(opened));
  existing.Close();

  CRegKey key;
  if (const long created = key.Create(keyArgument.root, keyArgument.subKey); created != ERROR_SUCCESS) {
    return Fail(err, ErrorText(created));
  }
  if (const long set = RegSetValueEx(key.Get(), *command.valueName, type, data.data(), data.size());
      set != ERROR_SUCCESS) {
    return Fail(err, ErrorText(set));
  }
  out << kSuccess << "\n";
  return 0;
}

// Opens the key before asking, so a wrong key name is reported without a question. One value, the
// values of the key, or the key with its subtree is then deleted, depending on the switches.
int Delete(const RegCommand& command, const KeyArgument& keyArgument, std::istream& in, std::ostream& out,
           std::ostream& err) {
  CRegKey key;
  if (const long opened = key.Open(keyArgument.root, keyArgument.subKey, KEY_ALL_ACCESS);
      opened != ERROR_SUCCESS) {
    return Fail(err, ErrorText(opened));
  }
  if (command.valueName) {
    // The null pointers ask only whether the value exists, so the user is not asked to confirm
    // deleting something that is not there.
    if (const long read = RegQueryValueEx(key.Get(), *command.valueName, nullptr, nullptr);
        read != ERROR_SUCCESS) {
      return Fail(err, ErrorText(read));
    }
    if (!command.force &&
        !Confirm(in, out,
                 "Permanently delete the registry value " + ValueLabel(*command.valueName) + " (Yes/No)?")) {
      return Fail(err, "The operation was canceled; nothing was deleted.");
    }
    if (const long deleted = RegDeleteValue(key.Get(), *command.valueName); deleted != ERROR_SUCCESS) {
      return Fail(err, ErrorText(deleted));
    }
  } else if (command.allValues) {
    if (!command.force &&
        !Confirm(in, out, "Delete all values under the registry key " + keyArgument.display + " (Yes/No)?")) {
      return Fail(err, "The operation was canceled; nothing was deleted.");
    }
    // The names are collected before the first deletion, because deleting shifts the indexes:
    // after removing a from a, b, c, index 0 is b and a loop going on to index 1 would skip it.
    std::vector<std::string> names;
    std::string name;
    long result = ERROR_SUCCESS;
    for (DWORD index = 0; (result = RegEnumValue(key.Get(), index, &name, nullptr, nullptr)) == ERROR_SUCCESS;
         ++index) {
      names.push_back(name);
    }
    // ERROR_NO_MORE_ITEMS is the normal end of the enumeration. With any other code the list may
    // be incomplete, and the command stops before deleting.
    if (result != ERROR_NO_MORE_ITEMS) return Fail(err, ErrorText(result));
    for (const auto& valueName : names) {
      const long deleted = RegDeleteValue(key.Get(), valueName);
      // A value that has gone since the names were collected already has the wanted state, so it
      // does not count as an error.
      if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) return Fail(err, ErrorText(deleted));
    }
  } else {
    // Tested only on this path: single values directly under a root can still be deleted.
    if (keyArgument.subKey.empty()) return Fail(err, "A root key cannot be deleted.");
    if (!command.force &&
        !Confirm(in, out, "Permanently delete the registry key " + keyArgument.display + " (Yes/No)?")) {
      return Fail(err, "The operation was canceled; nothing was deleted.");
    }
    // The handle served to show that the key exists. It is given up before the key goes, and the
    // deletion works from the root and the path instead.
    key.Close();
    if (const long deleted = RegDeleteTree(keyArgument.root, keyArgument.subKey); deleted != ERROR_SUCCESS) {
      return Fail(err, ErrorText(deleted));
    }
  }
  out << kSuccess << "\n";
  return 0;
}

// Puts the display path in front of each key found, so section names start at the root and an
// import can resolve them without the key given here. The text is appended, behind the header the
// caller wrote.
long ExportKey(HKEY key, const std::string& display, std::string* text) {
  return RegWalkTree(key, [&](const RegTreeKey& found) {
    *text += "\n" + FormatRegSection(PathBelow(display, found.path));
    for (const auto& value : found.values) *text += FormatRegValue(value.name, value.type, value.data);
    return ERROR_SUCCESS;
  });
}

// Builds the whole text in memory before it looks at the target, so a registry failure leaves an
// existing file alone and asks no question.
int Export(const RegCommand& command, const KeyArgument& keyArgument, std::istream& in, std::ostream& out,
           std::ostream& err) {
  // The parser accepts export only with exactly two operands, so index 1 exists.
  const std::string& file = command.operands[1];
  CRegKey key;
  if (const long opened = key.Open(keyArgument.root, keyArgument.subKey, KEY_READ); opened != ERROR_SUCCESS) {
    return Fail(err, ErrorText(opened));
  }
  std::string text = std::string(kRegFileHeader) + "\n";
  if (const long exported = ExportKey(key.Get(), keyArgument.display, &text); exported != ERROR_SUCCESS) {
    return Fail(err, ErrorText(exported));
  }
  text += "\n";
  // Comes before the question, so the user is not asked to overwrite something a file cannot be
  // renamed onto.
  if (IsDirectory(file)) return Fail(err, "Unable to write the file " + file + ": it is a directory.");
  // With /y the question is skipped, and it is also skipped when the target does not exist.
  if (!command.overwriteFile && access(file.c_str(), F_OK) == 0 &&
      !Confirm(in, out, "File " + file + " already exists. Overwrite (Yes/No)?")) {
    return Fail(err, "The operation was canceled; the file was not written.");
  }
  // Written beside the target and renamed over it, so a failure never leaves half a file.
  const std::string temporary = file + ".tmp" + std::to_string(getpid());
  {
    // The enclosing block closes the stream before the rename. The process ID in the name keeps
    // two exports running at once from writing to the same temporary file.
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    stream << text;
    // Buffered text is written out now, so that a full disk shows in the stream state tested next
    // and not first in the destructor, which reports nothing.
    stream.flush();
    if (!stream) {
      std::remove(temporary.c_str());
      return Fail(err, "Unable to write the file " + file + ": " + std::strerror(errno) + ".");
    }
  }
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    // Saved first because remove can change errno, and the message is about the rename.
    const int error = errno;
    std::remove(temporary.c_str());
    return Fail(err, "Unable to write the file " + file + ": " + std::strerror(error) + ".");
  }
  out << kSuccess << "\n";
  return 0;
}

// Applies parsed sections; the caller holds the transaction.
long ApplySections(const std::vector<RegFileSection>& sections, int* failedLine) {
  // Sections take effect in file order, so a section that removes a key followed by one that sets
  // it clears the key and builds it anew. failedLine is set before each operation and so points at
  // the section or value that failed.
  for (const auto& section : sections) {
    *failedLine = section.line;
    if (section.remove) {
      const long deleted = RegDeleteTree(section.root, section.subKey);
      // Removing a key that does not exist counts as done, which lets the same file be imported
      // again.
      if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) return deleted;
      continue;
    }
    CRegKey key;
    if (const long created = key.Create(section.root, section.subKey); created != ERROR_SUCCESS)
      return created;
    for (const auto& value : section.values) {
      *failedLine = value.line;
      const long result = value.remove ? RegDeleteValue(key.Get(), value.name)
                                       : RegSetValueEx(key.Get(), value.name, value.type, value.data.data(),
                                                       value.data.size());
      // ERROR_FILE_NOT_FOUND is accepted only for a value to be removed; the same code from
      // setting a value is a failure.
      if (result != ERROR_SUCCESS && !(value.remove && result == ERROR_FILE_NOT_FOUND)) return result;
    }
  }
  return ERROR_SUCCESS;
}

// Reads and parses the whole file before it opens a transaction, so a syntax error anywhere costs
// no registry access. The sections are then applied inside one transaction and committed together.
int Import(const RegCommand& command, std::ostream& out, std::ostream& err) {
  const std::string& file = command.operands[0];
  // Opening a directory as a stream can succeed on Linux and fail only on reading, so it is caught
  // here with a clearer message.
  if (IsDirectory(file)) return Fail(err, "Unable to read the file " + file + ": it is a directory.");
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return Fail(err, "Unable to open the file " + file + ": " + std::strerror(errno) + ".");
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) return Fail(err, "Unable to read the file " + file + ".");

  std::vector<RegFileSection> sections;
  std::string reason;
  if (!ParseRegFile(content, &sections, &reason)) return Fail(err, reason + " Nothing was imported.");

  // The returns below leave the transaction without Commit, and the words "Nothing was imported"
  // depend on its destructor undoing the changes made so far.
  CRegTransaction transaction;
  if (transaction.BeginResult() != ERROR_SUCCESS) return Fail(err, ErrorText(transaction.BeginResult()));
  int failedLine = 0;
  if (const long applied = ApplySections(sections, &failedLine); applied != ERROR_SUCCESS) {
    return Fail(err,
                "Line " + std::to_string(failedLine) + ": " + ErrorText(applied) + " Nothing was imported.");
  }
  if (const long committed = transaction.Commit(); committed != ERROR_SUCCESS) {
    return Fail(err, ErrorText(committed) + " Nothing was imported.");
  }
  out << kSuccess << "\n";
  return 0;
}

}  // namespace

// A raw string, so the backslashes of the key paths stand as the user types them. The switches and
// operands listed here are defined in SwitchesOf and in the table of ParseRegCommandLine, so a
// change there needs one here.
const char* RegToolUsage() {
  return R"(tessaly-reg: query and change the Tessaly registry store.

Usage:
  tessaly-reg query  KEY [/v NAME | /ve] [/s]
  tessaly-reg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/s SEPARATOR] [/f]
  tessaly-reg delete KEY [/v NAME | /ve | /va] [/f]
  tessaly-reg export KEY FILE [/y]
  tessaly-reg import FILE
  tessaly-reg /?

KEY    ROOT\path\to\key, ROOT one of HKLM, HKCR, HKCU (or HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT,
       HKEY_CURRENT_USER). Quote it in the shell: 'HKLM\SOFTWARE\Dalmoret'. "/" works as a separator too.
/v     the value NAME;  /ve  the key's default value;  /va  all values of the key (delete only)
/s     query: every subkey too;  add: the one-character SEPARATOR of REG_MULTI_SZ data (default \0)
/t     REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY, REG_NONE
/d     data: text; a DWORD in decimal or 0x hex; binary as hex digits (0A1B); multi-strings as a\0b
/f     do not ask before overwriting or deleting;  /y  export over an existing FILE without asking
FILE   a "Windows Registry Editor Version 5.00" file (written as UTF-8; UTF-16LE also read)

Switches may start with "/" or "-" in any case. Without /f, the tool asks on standard input;
no answer (end of input) means No. Import applies the whole file or, on any error, nothing.

The database is TESSALY_REGISTRY if set, else /var/lib/tessaly/registry.db for root, else
$XDG_STATE_HOME/tessaly/registry.db (default ~/.local/state/tessaly/registry.db).

Exit status: 0 success, 1 failure or canceled.
Examples:
  tessaly-reg add 'HKLM\SOFTWARE\Dalmoret\Tessaly35 DA and Tessaly35 AE' /v ScanRate /t REG_DWORD /d 100 /f
  tessaly-reg query 'HKLM\SOFTWARE\Dalmoret' /s
  tessaly-reg export 'HKLM\SOFTWARE\Dalmoret' dalmoret.reg /y
)";
}

// Resets the command first, so a reused object carries nothing over. On false, error holds the
// message and the command may be partly filled; on true, the operand count fits the kind, which
// lets the commands index operands without checking. Help is the exception and returns with no
// operands.
bool ParseRegCommandLine(const std::vector<std::string>& arguments, RegCommand* command, std::string* error) {
  *command = RegCommand();
  if (arguments.empty()) {
    *error = "Invalid syntax: no command given.";
    return false;
  }
  // A help word wins in any position, even where a switch's value would stand: "add KEY /d -h"
  // shows the help and adds nothing.
  if (std::any_of(arguments.begin(), arguments.end(), IsHelpWord)) {
    command->kind = RegCommandKind::Help;
    return true;
  }
  static constexpr struct {
    const char* word;
    RegCommandKind kind;
    // The exact number of arguments needed besides the command word and the switches.
    std::size_t operands;
  } kCommands[] = {{"query", RegCommandKind::Query, 1},
                   {"add", RegCommandKind::Add, 1},
                   {"delete", RegCommandKind::Delete, 1},
                   {"export", RegCommandKind::Export, 2},
                   {"import", RegCommandKind::Import, 1}};
  const std::string word = Lower(arguments[0]);
  std::size_t expectedOperands = 0;
  bool known = false;
  for (const auto& entry : kCommands) {
    if (word == entry.word) {
      command->kind = entry.kind;
      expectedOperands = entry.operands;
      known = true;
    }
  }
  if (!known) {
    *error = "Invalid syntax: unknown command \"" + arguments[0] + "\".";
    return false;
  }
  const auto rules = SwitchesOf(command->kind);
  // Holds the names from the rules, so "/V" and "-v" count as the same switch. It serves both the
  // check for repeats and the one for switches that exclude each other.
  std::vector<std::string> seen;
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    const SwitchRule* rule = nullptr;
    // A single "/" or "-" has no name behind it and is treated as an operand.
    if (argument.size() > 1 && (argument[0] == '/' || argument[0] == '-')) {
      const std::string name = Lower(argument.substr(1));
      for (const auto& candidate : rules) {
        if (name == candidate.name) rule = &candidate;
      }
    }
    if (rule == nullptr) {
      // An unknown switch lands here as well, which lets a file path such as /tmp/out.reg through.
      // A mistyped switch is caught by the count at the end: "query KEY /x" has two operands where
      // one is expected, and the message names "/x".
      command->operands.push_back(argument);
      continue;
    }
    const std::string name = rule->name;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      *error = "Invalid syntax: /" + name + " is given twice.";
      return false;
    }
    seen.push_back(name);
    std::string value;
    if (rule->takesValue) {
      if (index + 1 >= arguments.size()) {
        *error = "Invalid syntax: /" + name + " needs a value.";
        return false;
      }
      // The value is taken unseen, even if it looks like a switch: "/d /f" stores the data "/f"
      // and does not set force.
      value = arguments[++index];
    }
    if (name == "v") {
      command->valueName = value;
    } else if (name == "ve") {
      // An empty name that is set, unlike no name at all: the commands test whether valueName has
      // a value to tell the default value from the whole key. /v with an empty argument has the
      // same effect.
      command->valueName = std::string();
    } else if (name == "va") {
      command->allValues = true;
    } else if (name == "s") {
      // The rules gave "s" a value only for add, so for query value is empty and just the presence
      // of the switch counts.
      if (command->kind == RegCommandKind::Query) {
        command->recursive = true;
      } else {
        command->separator = value;
      }
    } else if (name == "t") {
      command->type = value;
    } else if (name == "d") {
      command->data = value;
    } else if (name == "f") {
      command->force = true;
    } else if (name == "y") {
      command->overwriteFile = true;
    }
  }
  const auto count = [&seen](const char* name) { return std::count(seen.begin(), seen.end(), name); };
  // Repeats were refused above, so a sum over 1 means that two different ones of these were given.
  if (count("v") + count("ve") + count("va") > 1) {
    *error = "Invalid syntax: use only one of /v, /ve and /va.";
    return false;
  }
  // With too many operands, the one at index expectedOperands is the first surplus one, so it
  // exists when the message reads it.
  if (command->operands.size() != expectedOperands) {
    *error = command->operands.size() < expectedOperands
                 ? "Invalid syntax: too few arguments."
                 : "Invalid syntax: unexpected argument \"" + command->operands[expectedOperands] + "\".";
    return false;
  }
  return true;
}

// Parses, then hands over to one command, and returns 0 or 1. Input and output go through the
// streams passed in, so a caller can run the tool without a terminal.
int RunRegTool(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
               std::ostream& err) {
  try {
    RegCommand command;
    std::string reason;
    if (!ParseRegCommandLine(arguments, &command, &reason)) {
      err << "ERROR: " << reason << "\nType \"tessaly-reg /?\" for usage.\n";
      return 1;
    }
    if (command.kind == RegCommandKind::Help) {
      out << RegToolUsage();
      return 0;
    }
    // Handled before the key is parsed, because the first operand of import is a file name.
    if (command.kind == RegCommandKind::Import) return Import(command, out, err);
    KeyArgument key;
    // operands[0] exists: the kinds that get here need at least one operand, and the parser has
    // counted them.
    if (!ParseKey(command.operands[0], &key)) {
      return Fail(err, "Invalid key name \"" + command.operands[0] +
                           "\": it must begin with HKLM, HKCR or HKCU (or their full names).");
    }
    switch (command.kind) {
      case RegCommandKind::Query:
        return Query(command, key, out, err);
      case RegCommandKind::Add:
        return Add(command, key, in, out, err);
      case RegCommandKind::Delete:
        return Delete(command, key, in, out, err);
      case RegCommandKind::Export:
        return Export(command, key, in, out, err);
      // Help and Import were answered above, so this covers only a kind without a command here.
      default:
        return 1;
    }
  } catch (const std::exception& exception) {
    // Exceptions from the standard library, such as a failed allocation, end as an ordinary error
    // message and exit status.
    return Fail(err, exception.what());
  }
}

}  // namespace regtool
