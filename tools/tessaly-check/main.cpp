// tessaly-check: loads a configuration file as the server does and lists the items it makes, or
// reads them all once.
#include <cstdio>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "server/app/ProcessSettings.h"
#include "tools/tessaly-check/CheckListing.h"
#include "tools/tessaly-check/CheckLoad.h"
#include "tools/tessaly-check/CheckNetworkLines.h"
#include "tools/tessaly-check/CheckRead.h"
#include "tools/tessaly-check/ConfigWarnings.h"
#include "tools/tessaly-check/WirePlan.h"

namespace {

// Goes to standard output for --help and to standard error after wrong arguments. The exit
// statuses it lists are the return values of main and the Run functions, so they must be changed
// together.
constexpr const char* kUsage =
    "Usage: tessaly-check [PATH]\n"
    "       tessaly-check --read [PATH]\n"
    "       tessaly-check --plan [PATH]\n"
    "       tessaly-check --help\n"
    "\n"
    "Loads a Tessaly configuration file exactly as the server does and lists every item it\n"
    "makes, so that a file can be checked before it is installed. With --read, reads every\n"
    "readable item once, through the server's own scanner and Koyo driver, and shows the values.\n"
    "\n"
    "PATH   the configuration file. Its extension is replaced by .txt, as the server does\n"
    "       (plant.cfg is read as plant.txt). Without PATH, the file the server is set to load:\n"
    "       the FileName value under HKLM\\SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE\\\n"
    "       Configuration, else Tessaly35.txt beside this program.\n"
    "\n"
    "Output: one line per item, in the order OPC_FLAT browsing lists them:\n"
    "  <item ID> TAB <canonical type> TAB <access rights R, W, RW or ->\n"
    "then a summary line, for example \"2 ports, 4 devices, 11 folders, 63 items\".\n"
    "Rows that load but have something wrong (a field that does not convert, a link to a row\n"
    "that does not exist) are reported on standard error as warnings.\n"
    "\n"
    "--read output: one line per readable item, in the same order:\n"
    "  <item ID> TAB <value> TAB <quality as 0xQQ> TAB <value time, UTC, ISO 8601>\n"
    "then \"N items, G good, U uncertain, B bad\". Static and simulated items and the port\n"
    "setting items read at once. Device items are read over the serial ports, opened through\n"
    "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM (COMn: is /dev/ttyS<n-1> without a mapping); the\n"
    "items of a port that cannot be opened read bad at once, a device that does not answer\n"
    "costs its ReadTimeout per request until it is suspended.\n"
    "\n"
    "--plan output: for every device with readable items, the blocks one poll reads (area,\n"
    "start element, count), its exchanges, bytes both ways and time per poll at the port's baud\n"
    "rate (the bytes at the line's speed plus the inter-frame pauses), and the same at the\n"
    "WordBlockGap and BitBlockGap that give the fewest bytes in the device's framing, with the\n"
    "gaps to set and what they save. Nothing is opened or sent.\n"
    "\n"
    "Exit status: 0 the configuration loads (with --read: whatever the qualities); 1 it does not\n"
    "(the loader's messages and the HRESULT are written to standard error), or the read could\n"
    "not be run; 2 wrong arguments.\n";

enum class CheckMode { List, Read, Plan };

// An empty path means that no PATH was given and the default configuration is to be loaded;
// LoadForCheck tests for this.
struct CheckOptions {
  bool help = false;
  CheckMode mode = CheckMode::List;
  std::string path;
};

// False with an error text in message when the arguments are wrong.
bool ParseArguments(int argc, char** argv, CheckOptions& options, std::string& message) {
  // Kept apart from options.path because an argument can be an empty string and still count as a
  // PATH.
  bool havePath = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      // Parsing goes on after --help, so a wrong argument later on the line still gives the error
      // and status 2.
      options.help = true;
    } else if (argument == "--read") {
      // The modes replace each other and the last one wins: "--read --plan" makes a plan.
      options.mode = CheckMode::Read;
    } else if (argument == "--plan") {
      // A single "-" is too short for the option test that follows and is taken as a PATH.
      options.mode = CheckMode::Plan;
    } else if (argument.size() > 1 && argument.front() == '-' && argument != "--") {
      message = "unknown option " + std::string(argument);
      return false;
    } else {
      if (argument == "--") {
        // "--" takes the next argument as the PATH even if it begins with a dash, as in "--
        // -plant.txt". As the last argument it has no effect.
        if (++i >= argc) break;
        argument = argv[i];
      }
      if (havePath) {
        message = "more than one PATH given";
        return false;
      }
      options.path = std::string(argument);
      havePath = true;
    }
  }
  // An empty PATH, for example from an unset shell variable in quotes, would otherwise pass for no
  // PATH and check the default file instead of the one meant.
  if (havePath && options.path.empty()) {
    message = "PATH is empty";
    return false;
  }
  return true;
}

// The loader notes items its driver cannot serve ("DataItems ID 3 (Level): ..."); the checks above
// already warned about most of them by table, line and column. Those notes are left out, so each
// mistake gives one warning.
bool AlreadyWarned(const std::string& note, const std::vector<std::string>& warnings) {
  // Static, so the pattern is compiled once and not for every message.
  static const std::regex noteItem(R"(^DataItems ID (-?\d+) \()");
  std::smatch match;
  if (!std::regex_search(note, match, noteItem)) return false;
  const std::string place = "(ID " + match[1].str() + ")";
  for (const std::string& warning : warnings) {
    // rfind from position 0 tests whether the warning begins with this text, so an equal ID in
    // another table does not match.
    if (warning.rfind("DataItems data line ", 0) == 0 && warning.find(place) != std::string::npos) return true;
  }
  return false;
}

void PrintMessages(const CKoyoConfigStore& store, bool asWarnings,
                   const std::vector<std::string>& warnings = {}) {
  // After a successful load each message is printed as a warning, less those already covered.
  // After a failed load all are printed as the reason, with the notes indented.
  for (const ConfigLoadMessage& message : store.Messages()) {
    if (asWarnings) {
      if (AlreadyWarned(message.text, warnings)) continue;
      std::fprintf(stderr, "warning: %s\n", message.text.c_str());
    } else {
      std::fprintf(stderr, "%s%s\n", message.isNote ? "  " : "", message.text.c_str());
    }
  }
}

// The configuration of options, loaded; prints why and answers false when it does not load.
bool LoadForCheck(const CheckOptions& options, CheckedConfiguration& checked) {
  // Comes first because the settings and the default file name are taken from the registry; with
  // an unreadable store the check could run on the wrong file.
  if (const std::string problem = RegistryStoreProblem(); !problem.empty()) {
    std::fprintf(stderr, "tessaly-check: %s\n", problem.c_str());
    return false;
  }
  // The warnings pass reads every row on its own; it runs before the load, so that its rows are
  // gone before the tree and the tags are built.
  std::vector<std::string> warnings;
  // The callback receives the path that is really loaded, also when options.path is empty, and
  // fills the local warnings through the reference.
  checked = LoadCheckedConfiguration(options.path, [&warnings](const std::string& path) {
    warnings = FindConfigWarnings(path, NamesCaseSensitive());
  });
  // Printed before the result is looked at, so a file that does not load still shows its warnings,
  // which may explain the failure.
  for (const std::string& warning : warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
  if (FAILED(checked.result)) {
    std::fprintf(stderr, "tessaly-check: the configuration %s does not load\n", checked.path.c_str());
    if (options.path.empty())
      std::fprintf(stderr, "  (%s)\n", DescribeDefaultConfiguration(checked.path).c_str());
    // The load can fail before there is a store, so the pointer is tested here; after a successful
    // load it is used without a test.
    if (checked.store) PrintMessages(*checked.store, false);
    // This result is explained as a file that cannot be opened. The name shown is the one with the
    // .txt extension, so for plant.cfg the user sees that plant.txt was looked for.
    if (checked.result == E_HANDLE) {
      std::fprintf(stderr, "  %s cannot be opened.\n",
                   COPCTextRecordset::MakeTextFilePath(checked.path).c_str());
    }
    std::fprintf(stderr, "HRESULT %s\n", FormatHResult(checked.result).c_str());
    return false;
  }
  PrintMessages(*checked.store, true, warnings);
  for (const std::string& warning : NetworkLineWarnings(checked.path))
    std::fprintf(stderr, "warning: %s\n", warning.c_str());
  return true;
}

int RunList(const CheckOptions& options) {
  CheckedConfiguration checked;
  if (!LoadForCheck(options, checked)) return 1;
  CheckCounts counts;
  // ListLeaves fills counts while it makes the lines, so the summary has to be formatted after it.
  for (const std::string& line : ListLeaves(*checked.addressSpace, counts)) std::printf("%s\n", line.c_str());
  std::printf("%s\n", FormatCounts(counts).c_str());
  return 0;
}

int RunRead(const CheckOptions& options) {
  CheckedConfiguration checked;
  if (!LoadForCheck(options, checked)) return 1;
  std::vector<ItemReading> readings;
  HRESULT readResult = S_OK;
  // Two results come back: hr tells whether the read could be run at all, readResult how the read
  // as a whole ended. A failed hr ends with status 1; a failed readResult only warns, and the
  // items are still listed.
  const HRESULT hr = ReadAllItems(checked, readings, readResult);
  if (FAILED(hr)) {
    std::fprintf(stderr, "tessaly-check: the items of %s could not be read\nHRESULT %s\n",
                 checked.path.c_str(), FormatHResult(hr).c_str());
    return 1;
  }
  if (FAILED(readResult)) {
    std::fprintf(stderr,
                 "warning: the read failed as a whole, so every item reads bad (HRESULT %s). The driver\n"
                 "  fails the whole read when the only serial port it needs cannot be opened: check the\n"
                 "  port's device (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM) and the trace file.\n",
                 FormatHResult(readResult).c_str());
  }
  for (const ItemReading& reading : readings) {
    std::printf("%s\n", FormatReading(reading).c_str());
    // When the whole read failed, the one warning above covers every item; without the second test
    // the same error would be repeated for each.
    if (FAILED(reading.error) && SUCCEEDED(readResult)) {
      std::fprintf(stderr, "warning: %s: read failed, HRESULT %s\n", reading.itemId.c_str(),
                   FormatHResult(reading.error).c_str());
    }
  }
  std::printf("%s\n", FormatReadCounts(CountQualities(readings)).c_str());
  // Bad values do not change the status: once the read has run, the answer is 0 whatever the
  // qualities.
  return 0;
}

int RunPlan(const CheckOptions& options) {
  CheckedConfiguration checked;
  // A plan needs the configuration loaded like the other modes, so it prints the same warnings and
  // gives status 1 if the load fails.
  if (!LoadForCheck(options, checked)) return 1;
  return PrintWirePlan(checked);
}

}  // namespace

int main(int argc, char** argv) {
  CheckOptions options;
  std::string message;
  if (!ParseArguments(argc, argv, options, message)) {
    std::fprintf(stderr, "tessaly-check: %s\n\n%s", message.c_str(), kUsage);
    return 2;
  }
  // Answered before any mode is run, so help needs neither a configuration nor a readable registry
  // store.
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  switch (options.mode) {
    case CheckMode::List:
      return RunList(options);
    case CheckMode::Read:
      return RunRead(options);
    case CheckMode::Plan:
      return RunPlan(options);
  }
  // Reached only if mode holds none of the three values; each case above returns by itself.
  return 2;
}
