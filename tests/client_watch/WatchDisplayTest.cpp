// The live table of tessaly-client watch laid out for terminals of several sizes: no line may wrap
// and the table may never be taller than the screen, or redrawing it in place goes wrong. The same
// holds with the pane of notes beneath it, whatever the notes hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/tessaly-client/WatchDisplay.h"

namespace {

std::vector<std::string> ItemIds(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back("Line1.PumpStation.Item" + std::to_string(i));
  return ids;
}

TEST(WatchDisplayTest, TableFitsTheTerminalItIsDrawnOn) {
  struct Case {
    std::size_t items, width, height;
    std::size_t rowsShown;  // item rows; any left out are named on one more line
  };
  const Case cases[] = {
      {3, 120, 40, 3},    // room to spare
      {37, 120, 40, 37},  // exactly as many lines as fit below the last one
      {38, 120, 40, 36},  // one too many: a line says what is left out
      {60, 40, 12, 8},    // narrow and short
      {5, 20, 4, 0},      // hardly a terminal: the title, the heading and the note
  };
  for (const Case& c : cases) {
    CWatchDisplay display(stdout, false, ItemIds(c.items), "tessaly-client watch: many items every 1000 ms");
    display.Update(0, "a value much too long to fit beside the item ID in a narrow window",
                   "bad: comm failure (0x18)", "12:00:00.000");
    const std::vector<std::string> lines = display.TableLines(c.width, c.height);
    const std::string what =
        std::to_string(c.items) + " items on " + std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_LT(lines.size(), c.height) << what;
    for (const std::string& line : lines) EXPECT_LT(line.size(), c.width) << what << ": " << line;
    const std::size_t rows = lines.size() - 2 - (c.rowsShown < c.items ? 1 : 0);
    EXPECT_EQ(rows, c.rowsShown) << what;
    if (c.rowsShown < c.items) {
      EXPECT_EQ(lines.back().rfind("... " + std::to_string(c.items - c.rowsShown) + " more items", 0), 0u)
          << what << ": " << lines.back();
    }
  }
}

TEST(WatchDisplayTest, RowsShowTheirLatestStateAndAPlaceholderUntilTheFirst) {
  CWatchDisplay display(stdout, false, {"Tank.Level", "Pump.Running"}, "title");
  display.Update(1, "false", "good", "12:00:00.000");
  display.Update(1, "true", "good", "12:00:01.500");
  const std::vector<std::string> lines = display.TableLines(80, 24);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "Tank.Level    ...");
  EXPECT_EQ(lines[3], "Pump.Running  true      good     12:00:01.500");
  EXPECT_EQ(display.PlainLine(1), "Pump.Running   true   good   12:00:01.500");
}

TEST(WatchDisplayTest, NotesPaneShowsTheLatestNotesBeneathATableThatFitsTheWindow) {
  struct Case {
    std::size_t items, notes, width, height;
    std::size_t rowsShown;   // item rows; any left out are named on one more line
    bool rule;               // the pane's rule under the table
    std::size_t notesShown;  // the latest notes, one line each
  };
  const Case cases[] = {
      {3, 5, 120, 40, 3, true, 5},     // room for everything
      {3, 50, 80, 24, 3, true, 17},    // a short table leaves the rest of the window to the notes
      {3, 0, 80, 24, 3, true, 0},      // the pane is there before the first note
      {41, 20, 120, 24, 11, true, 8},  // the table gives up rows for the pane's lines
      {41, 3, 120, 24, 11, true, 3},   // ... the same rows while the pane fills, so nothing jumps
      {41, 10, 80, 10, 0, true, 5},    // short: the table keeps its title, heading and count line
      {41, 10, 80, 6, 0, true, 1},     // one note still fits
      {41, 10, 80, 5, 0, false, 0},    // no room for a note: no rule either
      {60, 10, 40, 12, 0, true, 7},    // narrow and short
  };
  for (const Case& c : cases) {
    CWatchDisplay display(stdout, false, ItemIds(c.items), "tessaly-client watch: many items every 1000 ms",
                          true);
    for (std::size_t n = 1; n <= c.notes; ++n) display.AddNote("note " + std::to_string(n));
    const std::vector<std::string> lines = display.TableLines(c.width, c.height);
    const std::string what = std::to_string(c.items) + " items, " + std::to_string(c.notes) + " notes on " +
                             std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_LT(lines.size(), c.height) << what;
    for (const std::string& line : lines) EXPECT_LT(line.size(), c.width) << what << ": " << line;
    const std::size_t tableLines = 2 + c.rowsShown + (c.rowsShown < c.items ? 1 : 0);
    ASSERT_EQ(lines.size(), tableLines + (c.rule ? 1 : 0) + c.notesShown) << what;
    if (c.rowsShown < c.items) {
      EXPECT_EQ(
          lines[tableLines - 1].rfind("... " + std::to_string(c.items - c.rowsShown) + " more items", 0), 0u)
          << what << ": " << lines[tableLines - 1];
    }
    if (c.rule) {
      EXPECT_EQ(lines[tableLines].rfind("-- notes --", 0), 0u) << what << ": " << lines[tableLines];
    }
    for (std::size_t i = 0; i < c.notesShown; ++i) {
      EXPECT_EQ(lines[lines.size() - c.notesShown + i],
                "note " + std::to_string(c.notes - c.notesShown + 1 + i))
          << what;
    }
  }
}

TEST(WatchDisplayTest, NotesAndValuesAreShownAsTextThatCannotMoveTheCursorOrOverrunTheLine) {
  CWatchDisplay display(stdout, false, {"Tank.Text"}, "title", true);
  display.Update(0, "line\none\x1b[2Jcleared", "good", "12:00:00.000");
  display.AddNote(
      "\x1b[31mred\x1b[0m\tafter a tab\rreturn \x7f \xc2\x9b c1 \xff\xfe bad utf-8 \xc3\xa9t\xc3\xa9");
  // A long note wraps at blanks onto indented lines rather than being cut.
  display.AddNote(
      "demo   round 12: Running 0, RunHours 120084, Motor.Current 14 A, Tank1 level raw 1904 of 4095");
  const std::vector<std::string> lines = display.TableLines(40, 24);
  for (const std::string& line : lines) {
    EXPECT_LT(line.size(), 40u) << line;
    for (unsigned char c : line)
      EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "control character in \"" << line << "\"";
  }
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[2], "Tank.Text  line?one  good     12:00:00.");  // the value column gives way first
  EXPECT_EQ(display.PlainLine(0), "Tank.Text   line?one?[2Jcleared   good   12:00:00.000");
  EXPECT_EQ(lines[4], "?[31mred?[0m    after a tab?return ? ?");
  EXPECT_EQ(lines[5], "  c1 ?? bad utf-8 \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(lines[6], "demo   round 12: Running 0, RunHours");
  EXPECT_EQ(lines[7], "  120084, Motor.Current 14 A, Tank1");
  EXPECT_EQ(lines[8], "  level raw 1904 of 4095");
}

TEST(WatchDisplayTest, PlainOutputPrintsEachNoteOnceAsAPrefixedLineBeforeTheChangedItems) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    CWatchDisplay display(out, false, {"Tank.Level", "Pump.Running"}, "title", true);
    display.AddNote("demo   round 1");
    display.Update(1, "true", "good", "2026-12-16 12:00:01.500");
    ASSERT_TRUE(display.Show());
    display.AddNote("event  Tank1 high");
    ASSERT_TRUE(display.Show());
    ASSERT_TRUE(display.Show());
  }
  std::fclose(out);
  EXPECT_EQ(std::string(text, size),
            "# demo   round 1\n"
            "Pump.Running   true   good   2026-12-16 12:00:01.500\n"
            "# event  Tank1 high\n");
  std::free(text);
}

// The bold rows of each drawing of the table in the escape sequences written (a line is bold when it
// is wrapped in ESC[1m .. ESC[0m).
std::vector<std::vector<std::string>> BoldRowsPerDrawing(const std::string& screen) {
  std::vector<std::vector<std::string>> drawings;
  std::size_t at = 0;
  while ((at = screen.find("tessaly-client watch", at)) != std::string::npos) {
    const std::size_t next = screen.find("tessaly-client watch", at + 1);
    const std::string drawing = screen.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::vector<std::string> bold;
    for (std::size_t b = drawing.find("\x1b[1m"); b != std::string::npos;
         b = drawing.find("\x1b[1m", b + 1)) {
      bold.push_back(drawing.substr(b + 4, drawing.find(' ', b) - b - 4));
    }
    drawings.push_back(bold);
    at = next;
  }
  return drawings;
}

TEST(WatchDisplayTest, TableMarksTheRowsOfTheLatestUpdateWhileNotesArriveAndShowsTheCursorAgainAtTheEnd) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    CWatchDisplay display(out, true, {"Tank.Level", "Pump.Running"}, "tessaly-client watch: 2 items", true);
    display.Update(0, "12.5", "good", "12:00:00.000");
    ASSERT_TRUE(display.Show());
    display.AddNote("demo   round 1");
    ASSERT_TRUE(display.Show());
    display.Update(1, "true", "good", "12:00:01.000");
    ASSERT_TRUE(display.Show());
  }
  std::fclose(out);
  const std::string screen(text, size);
  std::free(text);
  const std::vector<std::vector<std::string>> expected{{"Tank.Level"}, {"Tank.Level"}, {"Pump.Running"}};
  EXPECT_EQ(BoldRowsPerDrawing(screen), expected);
  EXPECT_EQ(screen.rfind("\x1b[?25l", 0), 0u) << "the cursor is hidden while the table is drawn";
  EXPECT_EQ(screen.substr(screen.size() - 6), "\x1b[?25h") << "and shown again at the end";
}

}  // namespace
