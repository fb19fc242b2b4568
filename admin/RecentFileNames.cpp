// Parsing and updating the stored list of recent configuration file names.
#include "admin/RecentFileNames.h"

#include <algorithm>

RecentFileNames ParseRecentFileNames(std::string text) {
  RecentFileNames recent;
  std::size_t position = 0;
  for (std::size_t separator = text.find(kRecentFileNameSeparator); separator != std::string::npos;
       separator = text.find(kRecentFileNameSeparator, position)) {
    recent.names.push_back(text.substr(position, separator - position));
    position = separator + 1;
  }
  recent.text = std::move(text);
  return recent;
}

std::optional<std::string> AddRecentFileName(const RecentFileNames& recent, const std::string& name) {
  // Exact comparison: on a case-sensitive file system \a.txt and \A.txt are two files.
  if (std::find(recent.names.begin(), recent.names.end(), name) != recent.names.end()) return std::nullopt;
  std::string text = recent.text;
  // A full list has at least one separator, so the oldest name is everything through the first.
  if (recent.names.size() >= kMaxRecentFileNames) text.erase(0, text.find(kRecentFileNameSeparator) + 1);
  text += name;
  text += kRecentFileNameSeparator;
  return text;
}
