// COPCTextRecordset: line reading, section search and field splitting of the configuration file.
#include "server/config/COPCTextRecordset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/com/TaskAllocator.h"

namespace {

// Reads one table from a text file or from bytes in memory and hands out its rows as fields. Open
// and OpenFromBytes both end in StartReading, which settles the encoding and moves to the section.
// After that ReadNextRow calls ReadLine, which takes units from ReadUnit, which builds them from
// ReadByte, where the byte source is chosen. GetRowFields splits the stored line and converts each
// field through FieldToUtf8. State flags carry the position between calls, so GetRowFields needs a
// ReadNextRow that returned S_OK before it.
constexpr char16_t kCarriageReturn = u'\r';
constexpr char16_t kComma = u',';
constexpr char16_t kQuote = u'"';
constexpr char16_t kHash = u'#';
constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8 into code points; false when the bytes are not well-formed UTF-8.
bool DecodeUtf8(const std::u16string& bytes, std::u32string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Each unit holds a single byte here, because narrow lines are stored one byte per char16_t.
    char32_t lead = bytes[i];
    std::size_t extra;
    char32_t cp;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the field is malformed. With size 3, i = 1 and extra = 2,
    // index 3 would be needed, so this fails before the loop reads past the end.
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      char32_t next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    out.push_back(cp);
    i += extra + 1;
  }
  return true;
}

// Decodes UTF-16 units; an unpaired surrogate becomes U+FFFD.
void DecodeUtf16(const std::u16string& units, std::u32string& out) {
  out.clear();
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // increment then steps over the low half.
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(kReplacement);
    } else {
      out.push_back(u);
    }
  }
}

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Field units to UTF-8, cut to maxChars characters; true when something was cut.
bool FieldToUtf8(const std::u16string& units, bool wide, std::size_t maxChars, std::string& out) {
  std::u32string chars;
  if (wide) {
    DecodeUtf16(units, chars);
  } else if (!DecodeUtf8(units, chars)) {
    // The choice covers the whole field: C3 A9 alone is one character, but C3 A9 FF becomes three.
    // The assignment also discards whatever DecodeUtf8 had stored before it failed.
    chars.assign(units.begin(), units.end());  // Latin-1: byte n is character n
  }
  // The limit counts code points and is applied before encoding, so a cut cannot split a
  // multi-byte UTF-8 sequence.
  bool cut = chars.size() > maxChars;
  if (cut) chars.resize(maxChars);
  out.clear();
  for (char32_t cp : chars) AppendUtf8(cp, out);
  return cut;
}

}  // namespace

COPCTextRecordset::~COPCTextRecordset() {
  if (open_) Close();
}

std::string COPCTextRecordset::MakeTextFilePath(std::string_view path) {
  std::size_t dot = path.rfind('.');
  // A dot followed by a separator belongs to a directory name: "a.b/conf" becomes "a.b/conf.txt",
  // while "conf.csv" becomes "conf.txt".
  if (dot == std::string_view::npos || path.substr(dot + 1).find_first_of("\\/") != std::string_view::npos) {
    return std::string(path) + ".txt";
  }
  return std::string(path.substr(0, dot)) + ".txt";
}

// Does not touch fd_, so Close has to release the descriptor itself before it calls this.
void COPCTextRecordset::ResetState() {
  open_ = wide_ = plainRows_ = fromMemory_ = atEnd_ = failed_ = hasRow_ = readError_ = false;
  bufferPos_ = bufferLen_ = 0;
  memory_.clear();
  memoryPos_ = 0;
  pushBack_.clear();
  pushBackPos_ = 0;
  line_.clear();
  truncatedFields_.clear();
}

HRESULT COPCTextRecordset::Open(std::string_view tableName, std::string_view filePath) {
  if (open_) return E_UNEXPECTED;
  ResetState();
  try {
    std::string path;
    if (filePath.empty()) {
      plainRows_ = true;
      path = std::string(tableName) + ".txt";
    } else {
      path = MakeTextFilePath(filePath);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return E_HANDLE;
    struct stat info {};
    // Opening a directory read-only can succeed, so the type is checked here. The descriptor is
    // not yet in fd_, which is why this path closes it directly.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
      ::close(fd);
      return E_HANDLE;
    }
    fd_ = fd;
    return StartReading(tableName);
  } catch (const std::bad_alloc&) {
    Close();
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

HRESULT COPCTextRecordset::OpenFromBytes(std::string_view tableName, std::string bytes, bool plainRows) {
  if (open_) return E_UNEXPECTED;
  ResetState();
  try {
    plainRows_ = plainRows;
    fromMemory_ = true;
    memory_ = std::move(bytes);
    return StartReading(tableName);
  } catch (const std::bad_alloc&) {
    Close();
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

HRESULT COPCTextRecordset::StartReading(std::string_view tableName) {
  // Set before the first read so that Close also resets the state on failure when the source is
  // memory and fd_ is still -1.
  open_ = true;
  int first = ReadByte();
  int second = first >= 0 ? ReadByte() : -1;
  if (first == 0xFF && second == 0xFE) {
    wide_ = true;
  } else {
    // Not a byte-order mark: the bytes belong to the first line.
    std::string pushBack;
    if (first >= 0) pushBack.push_back(static_cast<char>(first));
    if (second >= 0) pushBack.push_back(static_cast<char>(second));
    // ReadByte serves these bytes before it goes on with the file or memory. A one-byte file
    // pushes back just that byte.
    pushBack_ = pushBack;
  }
  // ReadByte returns -1 both at the end and on failure; readError_ tells the two apart.
  if (readError_) {
    Close();
    return E_FAIL;
  }
  if (plainRows_) return S_OK;

  std::u16string header(1, kHash);
  for (char c : tableName) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Only ASCII a to z are changed, so "Ports" is searched as "#PORTS". The file's line is
    // compared as it stands and must match in full, including case and trailing blanks.
    header.push_back(byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte);
  }
  for (;;) {
    LineResult result = ReadLine();
    if (result != LineResult::kLine) {
      Close();
      return E_FAIL;
    }
    if (line_ == header) break;
  }
  // The caption line names the columns for people; nothing reads it.
  switch (ReadLine()) {
    case LineResult::kLine:
      break;
    case LineResult::kEnd:
      // A section that ends before a complete caption line still opens successfully, as an empty
      // table: ReadNextRow returns S_FALSE at once.
      atEnd_ = true;
      break;
    case LineResult::kError:
      Close();
      return E_FAIL;
  }
  line_.clear();
  return S_OK;
}

int COPCTextRecordset::ReadByte() {
  if (pushBackPos_ < pushBack_.size()) return static_cast<unsigned char>(pushBack_[pushBackPos_++]);
  if (fromMemory_) {
    if (memoryPos_ >= memory_.size()) return -1;
    return static_cast<unsigned char>(memory_[memoryPos_++]);
  }
  if (bufferPos_ >= bufferLen_) {
    if (fd_ < 0) return -1;
    ssize_t got;
    // A signal can interrupt the read before any data arrives; that is no read error, so the call
    // is repeated.
    do {
      got = ::read(fd_, buffer_, sizeof buffer_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      readError_ = true;
      return -1;
    }
    if (got == 0) return -1;
    bufferPos_ = 0;
    bufferLen_ = static_cast<std::size_t>(got);
  }
  return buffer_[bufferPos_++];
}

int COPCTextRecordset::ReadUnit() {
  int low = ReadByte();
  if (!wide_ || low < 0) return low;
  int high = ReadByte();
  if (high < 0) return -1;  // a lone last byte of a UTF-16 file is no character
  // The low byte comes first: 41 00 gives 0x0041.
  return low | (high << 8);
}

COPCTextRecordset::LineResult COPCTextRecordset::ReadLine() {
  line_.clear();
  const std::size_t limit = wide_ ? kWideLineLimit : kNarrowLineLimit;
  for (;;) {
    int unit = ReadUnit();
    // Must come before the end test, since a failed read also yields a negative unit and would
    // pass for a normal end of file.
    if (readError_) return LineResult::kError;
    if (unit < 0) return LineResult::kEnd;  // a line without its CR is not a line
    if (unit == kCarriageReturn) {
      // In a UTF-16 file this skips two bytes. Running out of input here is accepted, so a last
      // line that ends in CR alone still counts.
      ReadUnit();  // the LF, skipped unread
      return readError_ ? LineResult::kError : LineResult::kLine;
    }
    // Testing before the push allows exactly limit units: 4095 narrow bytes followed by CR pass,
    // and a 4096th fails. The lines StartReading skips in other sections are held to the same
    // limit.
    if (line_.size() >= limit) return LineResult::kError;
    line_.push_back(static_cast<char16_t>(unit));
  }
}

HRESULT COPCTextRecordset::ReadNextRow() {
  if (!open_ || failed_) return E_FAIL;
  // Cleared before reading so that GetRowFields fails after the end or an error instead of
  // splitting a leftover line.
  hasRow_ = false;
  if (atEnd_) return S_FALSE;
  LineResult result;
  try {
    result = ReadLine();
  } catch (const std::bad_alloc&) {
    failed_ = true;
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  switch (result) {
    case LineResult::kError:
      failed_ = true;
      return E_FAIL;
    case LineResult::kEnd:
      atEnd_ = true;
      return S_FALSE;
    case LineResult::kLine:
      break;
  }
  if (!plainRows_ && !line_.empty() && line_[0] == kHash) {
    // The next section's header has now been consumed; without this flag a further call would
    // return that section's caption as a row.
    atEnd_ = true;
    return S_FALSE;
  }
  hasRow_ = true;
  return S_OK;
}

HRESULT COPCTextRecordset::GetRowFields(std::vector<VARIANT>* fields) {
  if (fields == nullptr) return E_POINTER;
  if (!open_ || !hasRow_) return E_FAIL;
  try {
    // Results are built in locals and handed over at the end, so running out of memory leaves the
    // caller's vector and the earlier truncation and quote reports unchanged.
    std::vector<VARIANT> result;
    std::vector<std::size_t> truncated;
    std::size_t openQuoteField = kNoField;
    std::u16string units;
    std::string text;
    const std::size_t n = line_.size();
    std::size_t i = 0;
    for (;;) {
      units.clear();
      bool quoted = false;
      bool inQuotes = false;
      if (i < n && line_[i] == kQuote) {
        quoted = inQuotes = true;
        ++i;
      }
      for (; i < n; ++i) {
        char16_t c = line_[i];
        if (c == kComma && !inQuotes) break;
        if (c == kQuote) {
          // A quote inside quotes closes them and is dropped; outside it is kept and opens them,
          // so "" inside a quoted field stands for one quote.
          if (!inQuotes) units.push_back(c);
          // For "a""b",c the second quote closes, the third is kept and reopens, and the fourth
          // closes again, so the fields are a"b and c.
          inQuotes = !inQuotes;
          continue;
        }
        units.push_back(c);
      }
      // An explicit "" yields an empty string, while nothing between two commas yields VT_EMPTY.
      if (quoted || !units.empty()) {
        // The size before the push is the index this field is about to get.
        if (FieldToUtf8(units, wide_, kFieldLimit, text)) truncated.push_back(result.size());
        result.push_back(MakeVariantBstr(text));
      } else {
        result.emplace_back();  // empty value
      }
      // Tested after a field is stored, so even an empty line yields one field.
      if (i >= n) {
        if (inQuotes) openQuoteField = result.size() - 1;
        break;
      }
      ++i;  // the separating comma; a comma at the end of the line leaves one empty field
    }
    *fields = std::move(result);
    truncatedFields_ = std::move(truncated);
    openQuoteField_ = openQuoteField;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

HRESULT COPCTextRecordset::Close() {
  // Checks both because Open stores fd_ before StartReading sets open_.
  if (!open_ && fd_ < 0) return E_FAIL;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ResetState();
  return S_OK;
}
