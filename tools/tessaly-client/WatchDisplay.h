// What "tessaly-client watch" shows: a live table redrawn in place on a terminal, or one plain line
// per changed item for a pipe or a file.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

// One watched item as shown; empty texts until its first value arrives.
struct WatchRow {
  std::string itemId;
  std::string value;
  std::string quality;
  std::string time;
};

class CWatchDisplay {
 public:
  // table: redraw a table in place with ANSI cursor movement (out is a terminal); otherwise print
  // lines. title heads the table.
  CWatchDisplay(std::FILE* out, bool table, std::vector<std::string> itemIds, std::string title);
  // Leaves the terminal as it was found (cursor shown, below the table).
  ~CWatchDisplay();
  CWatchDisplay(const CWatchDisplay&) = delete;
  CWatchDisplay& operator=(const CWatchDisplay&) = delete;

  std::size_t Size() const { return rows_.size(); }
  // A new state of row index. Shown at the next Show().
  void Update(std::size_t index, std::string value, std::string quality, std::string time);
  // Prints what changed since the last call: the whole table, or one line per changed row. False
  // when the output cannot be written (a closed pipe).
  bool Show();
  // The terminal's size changed: the next Show() draws the table afresh at the top of the screen.
  void Resized();

  // The lines of the table for a terminal of width columns and height lines, without control
  // sequences: a title, a heading, one line per row that fits, and a last line naming the rows left
  // out. No line is longer than width - 1.
  std::vector<std::string> TableLines(std::size_t width, std::size_t height) const;
  // The plain line of one row.
  std::string PlainLine(std::size_t index) const;

 private:
  bool DrawTable();

  std::FILE* out_;
  bool table_;
  std::string title_;
  std::vector<WatchRow> rows_;
  std::vector<bool> changed_;  // since the last Show()
  std::size_t drawnLines_ = 0;
  bool redrawAtTop_ = false;
  std::size_t idWidth_ = 7;
};
