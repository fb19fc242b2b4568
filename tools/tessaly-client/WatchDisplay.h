// What "tessaly-client watch" shows: a live table redrawn in place on a terminal with a pane of notes
// beneath it, or one plain line per changed item and per note for a pipe or a file.
#pragma once
#include <cstdio>
#include <deque>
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
  // lines. title heads the table. notesPane: the table has a pane of notes beneath it.
  CWatchDisplay(std::FILE* out, bool table, std::vector<std::string> itemIds, std::string title,
                bool notesPane = false);
  // Leaves the terminal as it was found (cursor shown, below the table).
  ~CWatchDisplay();
  CWatchDisplay(const CWatchDisplay&) = delete;
  CWatchDisplay& operator=(const CWatchDisplay&) = delete;

  std::size_t Size() const { return rows_.size(); }
  // A new state of row index. Shown at the next Show().
  void Update(std::size_t index, std::string value, std::string quality, std::string time);
  // One line of notes (without its line end); control characters are shown as blanks or '?'.
  // Shown at the next Show(): the latest notes in the pane, or as a line of its own after kNotePrefix.
  void AddNote(const std::string& text);
  // Prints what changed since the last call: the whole table, or one line per new note and per
  // changed row. False when the output cannot be written (a closed pipe).
  bool Show();
  // The terminal's size changed: the next Show() draws the table afresh at the top of the screen.
  void Resized();

  // The lines of the table for a terminal of width columns and height lines, without control
  // sequences: a title, a heading, one line per row that fits, and a line naming the rows left out;
  // with a pane of notes, a rule and the latest notes (long ones wrapped) below. The table gives up
  // rows to keep kNotePaneLines for notes, down to its title, heading and one line; the notes have
  // what room is left. At most height - 1 lines, none longer than width - 1.
  std::vector<std::string> TableLines(std::size_t width, std::size_t height) const;
  // The plain line of one row.
  std::string PlainLine(std::size_t index) const;

  // Begins each note printed as a plain line, so that notes are told apart from item lines.
  static constexpr const char* kNotePrefix = "# ";
  // The lines of notes the table makes room for (more when the table leaves more room).
  static constexpr std::size_t kNotePaneLines = 8;

 private:
  struct Layout {
    std::vector<std::string> lines;
    std::size_t rowsShown = 0;  // item rows, after the title and the heading
  };
  Layout Lay(std::size_t width, std::size_t height) const;
  // The last lines of the notes, wrapped to width, at most count of them.
  std::vector<std::string> LatestNoteLines(std::size_t width, std::size_t count) const;
  bool DrawTable();

  std::FILE* out_;
  bool table_;
  std::string title_;
  std::vector<WatchRow> rows_;
  std::vector<bool> changed_;  // since the last Show()
  std::vector<bool> bold_;     // changed by the latest update
  std::size_t drawnLines_ = 0;
  bool redrawAtTop_ = false;
  std::size_t idWidth_ = 7;
  bool notesPane_ = false;
  std::deque<std::string> notes_;          // the latest, for the pane
  std::vector<std::string> unshownNotes_;  // since the last Show(), for plain lines
};
