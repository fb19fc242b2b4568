// Scanning of TessalyRun's command line.
#include "server/app/CommandLine.h"

#include <cctype>
#include <vector>

namespace {

// Comparing the lengths first makes the match whole-word and keeps text[i] in range. The casts
// matter because std::tolower is undefined for a negative char, which a byte above 127 can be.
bool SameWord(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return true;
}

// The tokens are views into the caller's text, so they stay valid only as long as that text does.
std::vector<std::string_view> SplitAtBlanks(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = text.find_first_not_of(" \t");
  while (start != std::string_view::npos) {
    std::size_t end = text.find_first_of(" \t", start);
    // The last token has no blank after it: end is npos, substr takes the rest, and the search
    // from npos on the next line finds nothing, which ends the loop.
    tokens.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    start = text.find_first_not_of(" \t", end);
  }
  return tokens;
}

// The switch word of a token: after "/", "-" or "--"; empty when the token is no switch.
std::string_view SwitchWord(std::string_view token) {
  // A lone "-" or "/" is too short to be a switch. A bare "--" passes this test but leaves an
  // empty word below, so the scan skips it as well.
  if (token.size() < 2) return {};
  if (token[0] == '/') return token.substr(1);
  if (token[0] != '-') return {};
  return token.substr(token[1] == '-' ? 2 : 1);
}

}  // namespace

CommandLineOptions ScanCommandLine(std::string_view commandLine) {
  CommandLineOptions options;
  bool actionChosen = false;
  for (std::string_view token : SplitAtBlanks(commandLine)) {
    const std::string_view word = SwitchWord(token);
    if (word.empty()) continue;
    if (SameWord(word, "system")) {
      options.systemBus = true;
    } else if (SameWord(word, "help") || SameWord(word, "h") || word == "?") {
      // Help replaces a registration switch seen earlier, and setting actionChosen keeps a later
      // one from replacing Help. Both "-RegServer --help" and "--help -RegServer" print the usage.
      if (options.action != ServerAction::Invalid) options.action = ServerAction::Help;
      actionChosen = true;
    } else if (SameWord(word, "RegServer") || SameWord(word, "UnregServer")) {
      // With "-UnregServer -RegServer" the second switch finds actionChosen set, and the action
      // stays UnregServer.
      if (!actionChosen) {
        options.action = SameWord(word, "RegServer") ? ServerAction::RegServer : ServerAction::UnregServer;
      }
      actionChosen = true;
    } else if (!SameWord(word, "Embedding")) {
      // The scan ends here, so an unknown switch overrides even an action or a help request that
      // came before it.
      options.action = ServerAction::Invalid;
      options.error = "unknown option \"" + std::string(token) + "\"";
      return options;
    }
  }
  return options;
}

ServerAction FindServerAction(std::string_view commandLine) { return ScanCommandLine(commandLine).action; }

std::string JoinArguments(int argc, const char* const* argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

// The joined text is a temporary that lives until the scan has returned. The result holds its own
// copy of the error text, so no view outlives it.
CommandLineOptions ParseCommandLine(int argc, const char* const* argv) {
  return ScanCommandLine(JoinArguments(argc, argv));
}

const char* ServerUsage() {
  return R"(TessalyRun: the Tessaly OPC server (OPC DA, OPC AE and the management object for Koyo PLCs),
offered to clients over D-Bus.

Usage:
  TessalyRun -RegServer [--system]     register the classes and the D-Bus activation file, then exit
  TessalyRun -UnregServer [--system]   remove the registration, then exit
  TessalyRun [--system]                serve; D-Bus normally starts it when a client asks for a class
  TessalyRun --help                    print this text

Switches start with "-" or "/" and may be written in any case ("/regserver"). Only the first of
-RegServer and -UnregServer counts; an unknown switch is an error.
--system   the system bus (register as root) instead of the session bus

A running server ends 5 s after its last client has gone, or 5 s after its start when no client
comes. Exit status: the low byte of the HRESULT (0 success; 255: the bus could not be reached).
The registry store is TESSALY_REGISTRY, else ~/.local/state/tessaly/registry.db
(/var/lib/tessaly/registry.db for root). See docs/TessalyRun.md.
)";
}
