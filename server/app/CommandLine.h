// The command line of TessalyRun: the registration switches and the choice of bus.
#pragma once
#include <string>
#include <string_view>

enum class ServerAction { Run, RegServer, UnregServer };

struct CommandLineOptions {
  ServerAction action = ServerAction::Run;
  bool systemBus = false;  // "--system": serve on (or register for) the system bus
};

// Scans the text for switches introduced by "-" or "/". A switch word matches case-insensitively
// and must end at a blank, a tab or the end of the text; the first recognised switch decides, and
// anything else (an unknown switch included) leaves the server to run.
ServerAction FindServerAction(std::string_view commandLine);

// The arguments after the program name joined with single blanks, as one command-line text.
std::string JoinArguments(int argc, const char* const* argv);

CommandLineOptions ParseCommandLine(int argc, const char* const* argv);
