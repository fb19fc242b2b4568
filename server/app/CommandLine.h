// The command line of TessalyRun: the registration switches, the choice of bus and the usage text.
#pragma once
#include <string>
#include <string_view>

enum class ServerAction { Run, RegServer, UnregServer, Help, Invalid };

struct CommandLineOptions {
  ServerAction action = ServerAction::Run;
  bool systemBus = false;  // "--system": serve on (or register for) the system bus
  std::string error;       // what was wrong, with ServerAction::Invalid
};

// Scans the text, split at blanks and tabs, for switches introduced by "-", "--" or "/". A switch
// word matches case-insensitively and whole ("-RegServerX" is not "-RegServer"). The first of
// "RegServer" and "UnregServer" decides; "help", "h" and "?" ask for the usage; "Embedding" (what
// COM passes to a server it starts) runs; any other switch makes the line invalid. Text that is not
// a switch is ignored.
CommandLineOptions ScanCommandLine(std::string_view commandLine);
ServerAction FindServerAction(std::string_view commandLine);

// The arguments after the program name joined with single blanks, as one command-line text.
std::string JoinArguments(int argc, const char* const* argv);

CommandLineOptions ParseCommandLine(int argc, const char* const* argv);

// The text of --help.
const char* ServerUsage();
