// The live table with its pane of notes, and the plain lines, of "tessaly-client watch".
#include "tools/tessaly-client/WatchDisplay.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr std::size_t kGap = 2;             // blanks between columns
constexpr std::size_t kMinValueWidth = 8;   // a value column narrower than this is not worth having
constexpr const char* kNoValueYet = "...";  // before the first value of an item
constexpr std::size_t kKeptNotes = 500;     // more lines than any window shows
constexpr std::size_t kTableLeast = 3;      // the title, the heading and a row or the line of those left out
constexpr std::size_t kTabStop = 8;

// The visible width of UTF-8 text: one column per character (item IDs and values are mostly ASCII).
std::size_t Columns(const std::string& text) {
  std::size_t columns = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++columns;
  }
  return columns;
}

// text cut to at most width columns, without splitting a character.
std::string Cut(const std::string& text, std::size_t width) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && columns++ == width) return text.substr(0, i);
  }
  return text;
}

// The length of the UTF-8 sequence at text[at], 0 when it is not a well-formed one.
std::size_t SequenceLength(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  if (lead >= 0xC2 && lead < 0xE0) length = 2;
  if (lead >= 0xE0 && lead < 0xF0) length = 3;
  if (lead >= 0xF0 && lead < 0xF5) length = 4;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  const unsigned char second = byte(at + 1);
  // No overlong forms, no surrogates, nothing above U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90)) {
    return 0;
  }
  return length;
}

// text as it can be shown on one line of a terminal: a tab becomes blanks to the next tab stop,
// other control characters (C0, DEL, C1) and malformed UTF-8 become '?', so that nothing from a
// note or a value moves the cursor, changes the terminal's state or makes the line wider than
// counted.
std::string Printable(const std::string& text) {
  std::string shown;
  std::size_t columns = 0;
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const std::size_t length = SequenceLength(text, at);
    if (c == '\t') {
      const std::size_t blanks = kTabStop - columns % kTabStop;
      shown.append(blanks, ' ');
      columns += blanks;
      ++at;
      continue;
    }
    const bool c1 = c == 0xC2 && length == 2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
    if (length == 0 || c < 0x20 || c == 0x7F || c1) {
      shown += '?';
      at += length == 0 ? 1 : length;
    } else {
      shown.append(text, at, length);
      at += length;
    }
    ++columns;
  }
  return shown;
}

// text in pieces of at most width columns, broken after a blank where one is near the edge; the
// pieces after the first are indented, so that a wrapped note reads as one.
std::vector<std::string> Wrap(const std::string& text, std::size_t width) {
  const std::string indent = width > 10 ? "  " : "";
  std::vector<std::string> pieces;
  std::string rest = text;
  while (true) {
    const std::string prefix = pieces.empty() ? "" : indent;
    const std::size_t room = width - prefix.size();
    if (Columns(rest) <= room) {
      pieces.push_back(prefix + rest);
      return pieces;
    }
    std::string piece = Cut(rest, room);
    if (const std::size_t blank = piece.rfind(' '); blank != std::string::npos && blank >= piece.size() / 2) {
      piece.resize(blank + 1);
    }
    rest.erase(0, piece.size());
    rest.erase(0, std::min(rest.find_first_not_of(' '), rest.size()));
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    pieces.push_back(prefix + piece);
    if (rest.empty()) return pieces;
  }
}

std::string Pad(const std::string& text, std::size_t width) {
  std::string cut = Cut(text, width);
  return cut + std::string(width - Columns(cut), ' ');
}

void TerminalSize(std::FILE* out, std::size_t& width, std::size_t& height) {
  winsize size{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    width = size.ws_col;
    height = size.ws_row;
  } else {
    width = 80;
    height = 24;
  }
}

}  // namespace

CWatchDisplay::CWatchDisplay(std::FILE* out, bool table, std::vector<std::string> itemIds, std::string title,
                             bool notesPane)
    : out_(out),
      table_(table),
      title_(std::move(title)),
      changed_(itemIds.size(), false),
      bold_(itemIds.size(), false),
      notesPane_(notesPane) {
  for (auto& itemId : itemIds) {
    idWidth_ = std::max(idWidth_, Columns(itemId));
    rows_.push_back(WatchRow{std::move(itemId), "", "", ""});
  }
  if (table_) std::fputs("\x1b[?25l", out_);  // no cursor jumping about while the table is redrawn
}

CWatchDisplay::~CWatchDisplay() {
  if (table_) {
    std::fputs("\x1b[?25h", out_);
    std::fflush(out_);
  }
}

void CWatchDisplay::Update(std::size_t index, std::string value, std::string quality, std::string time) {
  if (index >= rows_.size()) return;
  rows_[index].value = Printable(value);
  rows_[index].quality = std::move(quality);
  rows_[index].time = std::move(time);
  changed_[index] = true;
}

void CWatchDisplay::AddNote(const std::string& text) {
  std::string note = Printable(text);
  if (!table_) unshownNotes_.push_back(note);
  notes_.push_back(std::move(note));
  if (notes_.size() > kKeptNotes) notes_.pop_front();
}

void CWatchDisplay::Resized() { redrawAtTop_ = true; }

bool CWatchDisplay::Show() {
  // The rows an update changed stay bold until the next update, however many notes come between.
  if (std::find(changed_.begin(), changed_.end(), true) != changed_.end()) bold_ = changed_;
  bool written = true;
  if (table_) {
    written = DrawTable();
  } else {
    for (const std::string& note : unshownNotes_) {
      written = std::fprintf(out_, "%s%s\n", kNotePrefix, note.c_str()) >= 0 && written;
    }
    unshownNotes_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (changed_[i]) written = std::fprintf(out_, "%s\n", PlainLine(i).c_str()) >= 0 && written;
    }
  }
  std::fill(changed_.begin(), changed_.end(), false);
  return std::fflush(out_) == 0 && written && !std::ferror(out_);
}

std::string CWatchDisplay::PlainLine(std::size_t index) const {
  const WatchRow& row = rows_.at(index);
  return Pad(row.itemId, idWidth_) + "   " + row.value + "   " + row.quality + "   " + row.time;
}

std::vector<std::string> CWatchDisplay::TableLines(std::size_t width, std::size_t height) const {
  return Lay(width, height).lines;
}

std::vector<std::string> CWatchDisplay::LatestNoteLines(std::size_t width, std::size_t count) const {
  std::vector<std::string> lines;  // newest first
  for (auto note = notes_.rbegin(); note != notes_.rend() && lines.size() < count; ++note) {
    const std::vector<std::string> pieces = Wrap(*note, width);
    for (auto piece = pieces.rbegin(); piece != pieces.rend() && lines.size() < count; ++piece) {
      lines.push_back(*piece);
    }
  }
  return {lines.rbegin(), lines.rend()};
}

CWatchDisplay::Layout CWatchDisplay::Lay(std::size_t width, std::size_t height) const {
  const std::size_t usable = width > 1 ? width - 1 : 1;  // the last column would make the line wrap
  std::size_t qualityWidth = 7, timeWidth = 4, valueWidth = kMinValueWidth;
  for (const WatchRow& row : rows_) {
    qualityWidth = std::max(qualityWidth, Columns(row.quality));
    timeWidth = std::max(timeWidth, Columns(row.time));
    valueWidth = std::max(valueWidth, Columns(row.value.empty() ? kNoValueYet : row.value));
  }
  // The value column gives way first (down to its minimum), then every line is cut at the edge.
  const std::size_t fixed = idWidth_ + qualityWidth + timeWidth + 3 * kGap;
  valueWidth = std::min(valueWidth, usable > fixed + kMinValueWidth ? usable - fixed : kMinValueWidth);
  const std::string gap(kGap, ' ');
  auto line = [&](const std::string& id, const std::string& value, const std::string& quality,
                  const std::string& time) {
    std::string text =
        Pad(id, idWidth_) + gap + Pad(value, valueWidth) + gap + Pad(quality, qualityWidth) + gap + time;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return Cut(text, usable);
  };

  // At most height - 1 lines, so that drawing them never scrolls the screen (the cursor stays below
  // the last one): the title, the heading, the rows that fit and a line for those left out; then the
  // rule and the notes of the pane.
  const std::size_t lines = height > 1 ? height - 1 : 0;
  std::size_t tableRoom = lines;
  if (notesPane_) {
    const std::size_t pane = 1 + kNotePaneLines;
    tableRoom = lines > pane + kTableLeast ? lines - pane : std::min(lines, kTableLeast);
  }
  Layout layout;
  std::vector<std::string>& shownLines = layout.lines;
  shownLines = {Cut(title_, usable), line("Item ID", "Value", "Quality", "Time")};
  const std::size_t room = tableRoom > 2 ? tableRoom - 2 : 0;
  const std::size_t shown = rows_.size() <= room ? rows_.size() : (room > 0 ? room - 1 : 0);
  layout.rowsShown = shown;
  for (std::size_t i = 0; i < shown; ++i) {
    const WatchRow& row = rows_[i];
    shownLines.push_back(row.value.empty() && row.quality.empty()
                             ? line(row.itemId, kNoValueYet, "", "")
                             : line(row.itemId, row.value, row.quality, row.time));
  }
  if (shown < rows_.size()) {
    shownLines.push_back(Cut("... " + std::to_string(rows_.size() - shown) +
                                 " more items below the window's edge (a taller window shows them)",
                             usable));
  }
  // The rule only with room for a note beneath it.
  if (notesPane_ && shownLines.size() + 1 < lines) {
    const std::size_t noteRoom = lines - shownLines.size() - 1;
    const std::string rule = "-- notes ";
    shownLines.push_back(
        Cut(rule + std::string(usable > rule.size() ? usable - rule.size() : 0, '-'), usable));
    for (std::string& note : LatestNoteLines(usable, noteRoom)) shownLines.push_back(std::move(note));
  }
  return layout;
}

bool CWatchDisplay::DrawTable() {
  std::size_t width = 80, height = 24;
  TerminalSize(out_, width, height);
  const Layout layout = Lay(width, height);
  const std::vector<std::string>& lines = layout.lines;
  std::string screen;
  if (redrawAtTop_) {
    screen = "\x1b[H\x1b[2J";  // after a resize the old lines may have wrapped: start afresh
    redrawAtTop_ = false;
  } else if (drawnLines_ > 0) {
    screen = "\r\x1b[" + std::to_string(drawnLines_) + "A";
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool bold = i >= 2 && i - 2 < layout.rowsShown && bold_[i - 2];
    screen += bold ? "\x1b[1m" + lines[i] + "\x1b[0m" : lines[i];
    screen += "\x1b[K\n";
  }
  screen += "\x1b[J";
  drawnLines_ = lines.size();
  return std::fwrite(screen.data(), 1, screen.size(), out_) == screen.size();
}
