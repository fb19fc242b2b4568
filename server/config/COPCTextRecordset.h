// COPCTextRecordset: reads one table section of the configuration text file row by row.
//
// Usage (one object per table read):
//   auto rs = MakeCom<COPCTextRecordset>();
//   HRESULT hr = rs->Open("Ports", configPath);        // S_OK, E_HANDLE (no file), E_FAIL (no section)
//   while ((hr = rs->ReadNextRow()) == S_OK) {          // S_FALSE at the end of the table
//     std::vector<VARIANT> fields;
//     rs->GetRowFields(&fields);                        // VT_BSTR per field, VT_EMPTY for an empty one
//   }                                                   // E_FAIL: a line over the length limit
//
// File rules: the path's extension becomes ".txt"; a file starting with FF FE is UTF-16 LE (the
// mark is skipped), anything else is narrow text; lines end at CR and the one character after the
// CR is skipped unread (so a bare LF does not end a line, and a last line without CR is not read);
// a section is a header line "#" + the upper-cased table name, one caption line that is skipped,
// then data lines up to the next line starting with "#". Fields are comma-separated, double quotes
// quote, blanks are kept. Field text is handed out as UTF-8.
//
// Narrow files: a field whose bytes form valid UTF-8 is taken as UTF-8 (files written on Linux);
// any other field maps each byte to the character of the same number (Latin-1).
//
// A field longer than kFieldLimit characters is cut to that length; the indexes of the fields cut
// in the current row are given by TruncatedFields(), so that callers can report them.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"

class COPCTextRecordset : public CUnknown {
 public:
  // Longest line that is stored, without its CR: in bytes (narrow) and 16-bit units (UTF-16).
  static constexpr std::size_t kNarrowLineLimit = 4095;
  static constexpr std::size_t kWideLineLimit = 2047;
  // Longest field, in characters.
  static constexpr std::size_t kFieldLimit = 249;
  // Size of the read buffer.
  static constexpr std::size_t kReadBufferSize = 128;

  COPCTextRecordset() = default;
  ~COPCTextRecordset() override;

  // Opens filePath (its extension replaced by ".txt") and positions after the caption line of
  // tableName's section. With an empty filePath, reads "<tableName>.txt" from the current
  // directory, which has no header or caption line and in which every line is a data row.
  // S_OK; E_HANDLE when the file cannot be opened; E_FAIL when the section is missing or a line is
  // too long; E_UNEXPECTED when already open.
  HRESULT Open(std::string_view tableName, std::string_view filePath);
  // Same rules on a file's contents held in memory (tests, fuzzing). plainRows selects the header-less
  // form that Open uses for an empty path.
  HRESULT OpenFromBytes(std::string_view tableName, std::string bytes, bool plainRows = false);

  // S_OK: the next data line of the table is current. S_FALSE: end of the table (end of file or a
  // line starting with "#"); stays S_FALSE. E_FAIL: a line too long or a read error; stays E_FAIL.
  HRESULT ReadNextRow();
  // Splits the current line into its fields (VT_BSTR, or VT_EMPTY for an empty unquoted field).
  // E_POINTER for a null argument; E_FAIL without a current row; E_OUTOFMEMORY.
  HRESULT GetRowFields(std::vector<VARIANT>* fields);
  // Indexes of the fields of the last GetRowFields that were longer than kFieldLimit and were cut.
  const std::vector<std::size_t>& TruncatedFields() const { return truncatedFields_; }
  // Index of the field of the last GetRowFields in which the line ended inside quotes (a quote that
  // is never closed takes the rest of the line into that field); kNoField when the quotes closed.
  static constexpr std::size_t kNoField = static_cast<std::size_t>(-1);
  std::size_t OpenQuoteField() const { return openQuoteField_; }

  // S_OK; E_FAIL when not open.
  HRESULT Close();
  bool IsOpen() const { return open_; }
  // True when the open file is UTF-16.
  bool IsWide() const { return wide_; }

  // The path with its extension replaced by ".txt" (or ".txt" appended when it has none). Both "/"
  // and "\" separate directories.
  static std::string MakeTextFilePath(std::string_view path);

 private:
  enum class LineResult { kLine, kEnd, kError };

  HRESULT StartReading(std::string_view tableName);
  int ReadByte();
  int ReadUnit();
  LineResult ReadLine();
  bool LineIsHeaderOf(const std::u16string& wantedHeader) const;
  void ResetState();

  bool open_ = false;
  bool wide_ = false;
  bool plainRows_ = false;
  bool fromMemory_ = false;
  bool atEnd_ = false;
  bool failed_ = false;
  bool hasRow_ = false;
  int fd_ = -1;
  unsigned char buffer_[kReadBufferSize] = {};
  std::size_t bufferPos_ = 0;
  std::size_t bufferLen_ = 0;
  bool readError_ = false;
  std::string memory_;
  std::size_t memoryPos_ = 0;
  // The first two bytes when they are not a byte-order mark.
  std::string pushBack_;
  std::size_t pushBackPos_ = 0;
  // The current line as code units: bytes for narrow files, 16-bit units for UTF-16 files.
  std::u16string line_;
  std::vector<std::size_t> truncatedFields_;
  std::size_t openQuoteField_ = kNoField;
};
