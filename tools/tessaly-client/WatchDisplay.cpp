// The live table and the plain lines of "tessaly-client watch".
#include "tools/tessaly-client/WatchDisplay.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr std::size_t kGap = 2;             // blanks between columns
constexpr std::size_t kMinValueWidth = 8;   // a value column narrower than this is not worth having
constexpr const char* kNoValueYet = "...";  // before the first value of an item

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

CWatchDisplay::CWatchDisplay(std::FILE* out, bool table, std::vector<std::string> itemIds, std::string title)
    : out_(out), table_(table), title_(std::move(title)), changed_(itemIds.size(), false) {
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
  rows_[index].value = std::move(value);
  rows_[index].quality = std::move(quality);
  rows_[index].time = std::move(time);
  changed_[index] = true;
}

void CWatchDisplay::Resized() { redrawAtTop_ = true; }

bool CWatchDisplay::Show() {
  bool written = true;
  if (table_) {
    written = DrawTable();
  } else {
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

  std::vector<std::string> lines{Cut(title_, usable), line("Item ID", "Value", "Quality", "Time")};
  // At most height - 1 lines, so that drawing them never scrolls the screen (the cursor stays below
  // the last one): the title, the heading, the rows that fit and a line for those left out.
  const std::size_t room = height > 3 ? height - 3 : 0;
  const std::size_t shown = rows_.size() <= room ? rows_.size() : (room > 0 ? room - 1 : 0);
  for (std::size_t i = 0; i < shown; ++i) {
    const WatchRow& row = rows_[i];
    lines.push_back(row.value.empty() && row.quality.empty()
                        ? line(row.itemId, kNoValueYet, "", "")
                        : line(row.itemId, row.value, row.quality, row.time));
  }
  if (shown < rows_.size()) {
    lines.push_back(Cut("... " + std::to_string(rows_.size() - shown) +
                            " more items below the window's edge (a taller window shows them)",
                        usable));
  }
  return lines;
}

bool CWatchDisplay::DrawTable() {
  std::size_t width = 80, height = 24;
  TerminalSize(out_, width, height);
  const std::vector<std::string> lines = TableLines(width, height);
  std::string screen;
  if (redrawAtTop_) {
    screen = "\x1b[H\x1b[2J";  // after a resize the old lines may have wrapped: start afresh
    redrawAtTop_ = false;
  } else if (drawnLines_ > 0) {
    screen = "\r\x1b[" + std::to_string(drawnLines_) + "A";
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool bold = i >= 2 && i - 2 < rows_.size() && changed_[i - 2];  // what this update changed
    screen += bold ? "\x1b[1m" + lines[i] + "\x1b[0m" : lines[i];
    screen += "\x1b[K\n";
  }
  screen += "\x1b[J";
  drawnLines_ = lines.size();
  return std::fwrite(screen.data(), 1, screen.size(), out_) == screen.size();
}
