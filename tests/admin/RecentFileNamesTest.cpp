// The recent list: which stored names the operator sees, and the text stored after a choice.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "admin/RecentFileNames.h"

namespace {

// Each name followed by the separator, as stored.
std::string Stored(const std::vector<std::string>& names) {
  std::string text;
  // The separator ends each name rather than joining them, so an empty name still leaves a trace:
  // {"/a.txt", ""} gives "/a.txt" and two separators. An empty list gives an empty text.
  for (const auto& name : names) text += name + kRecentFileNameSeparator;
  return text;
}

// Both ends are included, so Numbered(2, 9) gives eight names, oldest first.
std::vector<std::string> Numbered(int first, int last) {
  std::vector<std::string> names;
  for (int number = first; number <= last; ++number)
    names.push_back("/cfg/" + std::to_string(number) + ".txt");
  return names;
}

struct RecentCase {
  const char* what;
  std::string stored;
  std::string chosen;
  std::vector<std::string> shown;
  std::optional<std::string> storedAfter;  // nothing: not written
};

TEST(RecentFileNamesTest, ParsesTheStoredTextAndAddsTheChosenName) {
  // A one-character string, because a literal plus a single char would move the pointer instead of
  // appending.
  const std::string sep(1, kRecentFileNameSeparator);
  const RecentCase cases[] = {
      {"empty list", "", "/srv/plant.txt", {}, "/srv/plant.txt" + sep},
      {"name already listed keeps its place",
       Stored({"/a.txt", "/b.txt", "/c.txt"}),
       "/b.txt",
       {"/a.txt", "/b.txt", "/c.txt"},
       std::nullopt},
      {"names differ in case", Stored({"/a.txt"}), "/A.txt", {"/a.txt"}, Stored({"/a.txt", "/A.txt"})},
      {"eight names grow to nine", Stored(Numbered(1, 8)), "/new.txt", Numbered(1, 8),
       Stored(Numbered(1, 8)) + "/new.txt" + sep},
      {"nine names push out the oldest", Stored(Numbered(1, 9)), "/new.txt", Numbered(1, 9),
       Stored(Numbered(2, 9)) + "/new.txt" + sep},
      {"ten names written elsewhere lose only one", Stored(Numbered(1, 10)), "/new.txt", Numbered(1, 10),
       Stored(Numbered(2, 10)) + "/new.txt" + sep},
      {"text after the last separator is kept but not shown",
       "/a.txt" + sep + "/tail",
       "/new.txt",
       {"/a.txt"},
       "/a.txt" + sep + "/tail/new.txt" + sep},
      {"text without any separator", "/only.txt", "/only.txt", {}, "/only.txt/only.txt" + sep},
      {"doubled separator is an empty name",
       "/a.txt" + sep + sep + "/b.txt" + sep,
       "/b.txt",
       {"/a.txt", "", "/b.txt"},
       std::nullopt},
      {"empty choice adds a lone separator", Stored({"/a.txt"}), "", {"/a.txt"}, Stored({"/a.txt", ""})},
      {"empty choice already listed", sep + "/a.txt" + sep, "", {"", "/a.txt"}, std::nullopt},
      {"an empty oldest name is pushed out like any other", sep + Stored(Numbered(2, 9)), "/new.txt",
       [] {
         // Built by a lambda called on the spot: the empty name, then 2 to 9, nine in all. Adding
         // one more drops the empty name, which leaves 2 to 9 before the new one.
         auto names = Numbered(2, 9);
         names.insert(names.begin(), "");
         return names;
       }(),
       Stored(Numbered(2, 9)) + "/new.txt" + sep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RecentFileNames recent = ParseRecentFileNames(c.stored);
    EXPECT_EQ(recent.names, c.shown);
    // Parsing must keep the stored text unchanged, since the expected results of adding also carry
    // over a tail that names does not hold.
    EXPECT_EQ(recent.text, c.stored);
    // A name already listed must give an empty optional; returning the same text again would fail
    // here.
    EXPECT_EQ(AddRecentFileName(recent, c.chosen), c.storedAfter);
  }
}

}  // namespace
