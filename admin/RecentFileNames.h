// The list of configuration file names chosen earlier, as TessalyAdmin keeps it in "RecentFileNames".
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Every name in the stored text is followed by this character.
constexpr char kRecentFileNameSeparator = '\x01';
// A new name beyond this many pushes out the oldest.
constexpr std::size_t kMaxRecentFileNames = 9;

struct RecentFileNames {
  std::string text;                // as stored, including anything after the last separator
  std::vector<std::string> names;  // the names before the last separator, oldest first
};

// Takes every name that a separator ends, empty ones too; text after the last separator is not a
// name, but it stays in the text.
RecentFileNames ParseRecentFileNames(std::string text);

// The text to store after the operator chose `name`: the name appended, and the oldest name cut when
// the list is full. Nothing (no write) when the list already holds exactly this name.
std::optional<std::string> AddRecentFileName(const RecentFileNames& recent, const std::string& name);
