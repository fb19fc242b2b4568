// Scanning of TessalyRun's command line.
#include "server/app/CommandLine.h"

#include <cctype>

namespace {

// True when text starts with word (any case) and the word ends there at a blank, a tab or the end.
bool WordMatches(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  if (text.size() == word.size()) return true;
  char next = text[word.size()];
  return next == ' ' || next == '\t';
}

}  // namespace

ServerAction FindServerAction(std::string_view commandLine) {
  std::size_t position = commandLine.find_first_of("-/");
  while (position != std::string_view::npos) {
    std::string_view token = commandLine.substr(position + 1);
    if (WordMatches(token, "UnregServer")) return ServerAction::UnregServer;
    if (WordMatches(token, "RegServer")) return ServerAction::RegServer;
    position = commandLine.find_first_of("-/", position + 1);
  }
  return ServerAction::Run;
}

std::string JoinArguments(int argc, const char* const* argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

CommandLineOptions ParseCommandLine(int argc, const char* const* argv) {
  CommandLineOptions options;
  options.action = FindServerAction(JoinArguments(argc, argv));
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--system") options.systemBus = true;
  }
  return options;
}
