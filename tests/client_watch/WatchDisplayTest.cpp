// The live table of tessaly-client watch laid out for terminals of several sizes: no line may wrap
// and the table may never be taller than the screen, or redrawing it in place goes wrong.
#include <gtest/gtest.h>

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

}  // namespace
