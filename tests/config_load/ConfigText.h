// Helpers of the configuration loading tests: configuration files built from rows, CR LF lines,
// temporary files, and rows of the tree tables with every column at a sensible value.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/config/ConfigTables.h"

namespace configtext {

// Builds the text of configuration files and puts it on disk for the loading tests. The row
// functions and ItemRow produce comma-separated lines, ConfigBuilder gathers them by table, and
// Text writes them under section headers in load order. TempFile keeps the result on disk for as
// long as the object lives. Values are joined without quoting, so a comma inside one becomes a
// column separator.
inline std::string JoinCrLf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// A configuration of all 18 sections (each header and a caption line) plus the rows given.
class ConfigBuilder {
 public:
  // Appends to the rows already given for the table, in call order. Tests rely on this to add rows
  // to a prepared builder and to repeat a key.
  ConfigBuilder& Rows(ConfigTable table, const std::vector<std::string>& rows) {
    auto& kept = rows_[table];
    kept.insert(kept.end(), rows.begin(), rows.end());
    return *this;
  }
  // Leaves out the header and caption as well as any rows given for the table. That differs from a
  // table without rows, which still gets its section.
  ConfigBuilder& Omit(ConfigTable table) {
    omitted_.insert(table);
    return *this;
  }
  std::string Text() const {
    std::vector<std::string> lines{"Test configuration"};
    for (ConfigTable table : kConfigTableLoadOrder) {
      if (omitted_.count(table)) continue;
      std::string header = "#";
      // Headers are written in capitals: the table name Folders becomes "#FOLDERS".
      for (const char* c = ConfigTableName(table); *c; ++c) header += static_cast<char>(std::toupper(*c));
      lines.push_back(header);
      lines.push_back("caption");
      if (auto found = rows_.find(table); found != rows_.end()) {
        lines.insert(lines.end(), found->second.begin(), found->second.end());
      }
    }
    return JoinCrLf(lines);
  }

 private:
  std::map<ConfigTable, std::vector<std::string>> rows_;
  std::set<ConfigTable> omitted_;
};

// A file in the test's temporary directory; removed when the object goes.
class TempFile {
 public:
  explicit TempFile(const std::string& contents, const std::string& extension = ".txt") {
    // The counter is shared by all TempFile objects of the process and the process ID separates
    // processes, so two live files do not get the same name.
    static std::atomic<int> sequence{0};
    path_ = ::testing::TempDir() + "tessaly-config-" + std::to_string(getpid()) + "-" +
            std::to_string(sequence++) + extension;
    // Binary mode keeps the CR LF pairs and any zero bytes unchanged. The stream closes when the
    // constructor ends, so the contents are written out before another process opens the path.
    std::ofstream out(path_, std::ios::binary);
    out << contents;
  }
  ~TempFile() { unlink(path_.c_str()); }
  // A copy would remove the same file a second time, possibly while the other object still needs
  // it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty text, without an error.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The demo plant of the repository.
inline std::string PlantPath() { return std::string(TESSALY_SOURCE_DIR) + "/examples/plant.txt"; }

// UTF-16 LE with a byte-order mark, from ASCII text.
inline std::string Utf16File(const std::string& ascii) {
  std::string out("\xFF\xFE", 2);
  for (char c : ascii) {
    // Low byte first, then a zero high byte: "A" becomes 41 00. This holds for ASCII only, as a
    // multi-byte character would be split into several.
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Empty fields keep their place: "1", "" and "3" give "1,,3".
inline std::string Join(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + fields[i];
  return line;
}

// Rows of the tree tables (column layouts of the configuration tables).
inline std::string PortRow(int id, const std::string& name) {
  return Join({std::to_string(id), "0", name, "0", "False", "0", "COM1:", "9600", "8", "False", "False", "0",
               "1", "0"});
}

// A template ID of 0 writes "False" and 0, meaning not attached; an ID of 8 writes "True" and 8.
inline std::string DeviceRow(int id, int portId, const std::string& name, int template1 = 0,
                             int template2 = 0, int template2Parameter = 0) {
  return Join({std::to_string(id),
               std::to_string(portId),
               name,
               "0",
               "False",
               "1",
               "4",
               "0",
               "500",
               "500",
               "3",
               "10000",
               "8",
               "8",
               template1 ? "True" : "False",
               std::to_string(template1),
               template2 ? "True" : "False",
               std::to_string(template2),
               std::to_string(template2Parameter),
               "0"});
}

// A folder directly under a device has parentFolderId 0. With another value the folder goes under
// that folder, and the device column does not decide.
inline std::string FolderRow(int id, int deviceId, int parentFolderId, const std::string& name,
                             int template1 = 0, int template2 = 0, int template2Parameter = 0) {
  return Join({std::to_string(id), std::to_string(deviceId), std::to_string(parentFolderId), name, "0",
               "False", template1 ? "True" : "False", std::to_string(template1), template2 ? "True" : "False",
               std::to_string(template2), std::to_string(template2Parameter)});
}

inline std::string TemplateRootRow(int id, const std::string& name) {
  return Join({std::to_string(id), "0", name, "0", ""});
}

inline std::string TemplateFolderRow(int id, int rootId, int parentFolderId, const std::string& name) {
  return Join(
      {std::to_string(id), std::to_string(rootId), std::to_string(parentFolderId), name, "0", "False"});
}

// A data item row: a Word (format 7) in data words (area 3) unless columns are changed.
class ItemRow {
 public:
  ItemRow(int id, int parentId, const std::string& name) {
    // Columns not set below stay empty but keep their commas, so a row has 38 fields.
    columns_.fill("");
    Set(0, id).Set(1, parentId).Set(2, name).Set(3, 0).Set(6, 0).Set(7, "False").Set(9, 0).Set(10, "False");
    Set(12, "False").Set(13, 0).Set(26, 3).Set(27, 1024).Set(28, "False").Set(31, 7).Set(33, "False");
    Set(35, 0).Set(36, 0).Set(37, 0);
  }
  // The column counts from 0 and must be below 38, as the array access does not check it.
  ItemRow& Set(std::size_t column, const std::string& value) {
    columns_[column] = value;
    return *this;
  }
  ItemRow& Set(std::size_t column, int value) { return Set(column, std::to_string(value)); }
  ItemRow& Format(int dataFormat) { return Set(31, dataFormat); }
  ItemRow& Area(int memoryArea) { return Set(26, memoryArea); }
  // Sets the flag column together with its value column, as Static and Conversion do. Array(4)
  // writes "True" in column 7 and 4 in column 9.
  ItemRow& Array(int length) { return Set(7, "True").Set(9, length); }
  ItemRow& Static(const std::string& text) { return Set(10, "True").Set(11, text); }
  ItemRow& Conversion(int id) { return Set(12, "True").Set(13, id); }
  // The conversion is implicit so that ItemRow objects can stand directly in the string list
  // passed to Rows.
  operator std::string() const { return Join(std::vector<std::string>(columns_.begin(), columns_.end())); }

 private:
  std::array<std::string, 38> columns_;
};

}  // namespace configtext
