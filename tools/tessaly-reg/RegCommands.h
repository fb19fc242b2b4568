// The commands of tessaly-reg (query, add, delete, export, import) over the registry API, with reg.exe
// habits.
#pragma once
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace regtool {

enum class RegCommandKind { Help, Query, Add, Delete, Export, Import };

struct RegCommand {
  RegCommandKind kind = RegCommandKind::Help;
  std::vector<std::string> operands;     // KEY, FILE
  std::optional<std::string> valueName;  // /v NAME; /ve gives ""
  bool allValues = false;                // delete /va
  bool recursive = false;                // query /s
  bool force = false;                    // /f
  bool overwriteFile = false;            // export /y
  std::optional<std::string> type;       // /t
  std::optional<std::string> data;       // /d
  std::optional<std::string> separator;  // add /s
};

// Parses the arguments after the program name. Switches start with "/" or "-" and compare
// case-insensitively; an argument that is not a switch of the command is an operand (so
// "/tmp/x.reg" is a file). On failure returns false with the reason.
bool ParseRegCommandLine(const std::vector<std::string>& arguments, RegCommand* command, std::string* error);

// Runs the program: 0 on success, 1 on failure (messages "ERROR: ..." on err). Questions go to
// out and answers come from in; end of input answers No.
int RunRegTool(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
               std::ostream& err);

// The usage text of --help and /?.
const char* RegToolUsage();

}  // namespace regtool
