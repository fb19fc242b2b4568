// Parsing of the simulator's command line.
#include "tools/plcsim/Options.h"

#include <cstdlib>
#include <optional>

#include "tools/plcsim/ControlBytes.h"
#include "tools/plcsim/LineOpenTcp.h"
#include "tools/plcsim/MemoryMap.h"

namespace plcsim {
namespace {

// Turns the command line into an Options object and stops at the first mistake with a reason.
// ParseOptions splits each argument into a name and a value and checks the name; ApplyOption then
// checks the value and stores it. When an option is repeated the last value wins, except that each
// --station adds one more station. Settings stored before a mistake stay in the object, so it is
// complete only when ParseOptions returns true.
std::optional<int> ParseDecimal(const std::string& text, int minValue, int maxValue) {
  // Nine digits at most keep the value within an int, 999999999 being below 2147483647, so atoi
  // cannot overflow. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text) {
    // Signs, spaces and points are refused here, since atoi would accept a leading sign or space
    // and ignore trailing text.
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int value = std::atoi(text.c_str());
  if (value < minValue || value > maxValue) return std::nullopt;
  return value;
}

bool ParseStation(const std::string& text, StationOption* station, std::string* error) {
  const size_t colon = text.find(':');
  const std::optional<int> number = ParseDecimal(text.substr(0, colon), 0, kMaxStation);
  // Without a colon the whole text is the station number and the CPU type is 2, so "5" means
  // "5:2". The case must be split off, because npos + 1 wraps to 0 and the station number would be
  // read as the CPU type. "5:" has an empty CPU type and is refused.
  const std::optional<int> cpuType = colon == std::string::npos
                                         ? std::optional<int>(2)
                                         : ParseDecimal(text.substr(colon + 1), 0, kMaxCpuType);
  if (!number || !cpuType) {
    *error = "--station '" + text + "' is not N:CPU with N from 0 to " + std::to_string(kMaxStation) +
             " and CPU from 0 to " + std::to_string(kMaxCpuType);
    return false;
  }
  *station = {*number, *cpuType};
  return true;
}

// Asked before a value is fetched, so that a misspelt last option is reported as unknown and not
// as lacking a value. A new option needs an entry here as well as a branch in ApplyOption, or it
// is never reached.
bool IsKnownOption(const std::string& name) {
  for (const char* known :
       {"--pty", "--device", "--tcp", "--baud", "--parity", "--data-bits", "--stop-bits", "--station", "--slow-ms",
        "--fault-rate", "--fault-kinds", "--seed"}) {
    if (name == known) return true;
  }
  return false;
}

bool ApplyOption(const std::string& name, const std::string& value, Options* options, std::string* error) {
  if (name == "--pty") {
    options->ptyLink = value;
  } else if (name == "--device") {
    options->device = value;
  } else if (name == "--tcp") {
    std::string host, port;
    // Only the check matters here, and host and port are dropped. The text is kept as given, and
    // OpenTcpLine receives it later.
    if (!ParseTcpListenAddress(value, &host, &port, error)) return false;
    options->tcp = value;
  } else if (name == "--baud") {
    const std::optional<int> baud = ParseDecimal(value, 1, 4000000);
    if (!baud) {
      *error = "--baud '" + value + "' is not a baud rate";
      return false;
    }
    options->line.baud = *baud;
  } else if (name == "--parity") {
    if (value != "odd" && value != "even" && value != "none") {
      *error = "--parity '" + value + "' is not odd, even or none";
      return false;
    }
    // The value is one of the three words by now, so its first letter is the 'o', 'e' or 'n' that
    // LineSettings holds.
    options->line.parity = value[0];
  } else if (name == "--data-bits") {
    const std::optional<int> bits = ParseDecimal(value, 7, 8);
    if (!bits) {
      *error = "--data-bits '" + value + "' is not 7 or 8";
      return false;
    }
    options->line.dataBits = *bits;
  } else if (name == "--stop-bits") {
    const std::optional<int> bits = ParseDecimal(value, 1, 2);
    if (!bits) {
      *error = "--stop-bits '" + value + "' is not 1 or 2";
      return false;
    }
    options->line.stopBits = *bits;
  } else if (name == "--station") {
    StationOption station{};
    if (!ParseStation(value, &station, error)) return false;
    options->stations.push_back(station);
  } else if (name == "--slow-ms") {
    const std::optional<int> ms = ParseDecimal(value, 0, 600000);
    if (!ms) {
      *error = "--slow-ms '" + value + "' is not a number of milliseconds (0 to 600000)";
      return false;
    }
    options->slowMs = *ms;
  } else if (name == "--fault-rate") {
    if (!ParsePercent(value, &options->randomFaults.percent, error)) {
      *error = "--fault-rate " + *error;
      return false;
    }
  } else if (name == "--fault-kinds") {
    if (!ParseRandomFaultKinds(value, &options->randomFaults.kinds, error)) return false;
  } else if (name == "--seed") {
    // Seeds may be longer than the nine digits ParseDecimal takes. Nineteen digits always fit into
    // 64 bits, so stoull below can neither overflow nor throw.
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) {
      *error = "--seed '" + value + "' is not a number";
      return false;
    }
    options->seed = std::stoull(value);
  } else {
    *error = "unknown option '" + name + "'";
    return false;
  }
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      // Help ends the parsing with success at once: later arguments are not read and no line needs
      // to be given. A mistake before it is still reported first.
      options->help = true;
      return true;
    }
    if (name.rfind("-", 0) != 0) {
      *error = "unexpected argument '" + name + "' (every setting is an option)";
      return false;
    }
    std::string value;
    const size_t equals = name.find('=');
    // Only names with two dashes are split, and at the first equals sign, so "--pty=a=b" has the
    // value "a=b".
    const bool inlineValue = name.rfind("--", 0) == 0 && equals != std::string::npos;
    if (inlineValue) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (!IsKnownOption(name)) {
      *error = "unknown option '" + name + "'";
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        *error = "option '" + name + "' needs a value";
        return false;
      }
      // The next argument is the value whatever it looks like: after "--pty --help" the link is
      // named "--help" and no help is shown. The increment keeps the loop from reading it again as
      // an option.
      value = argv[++i];
    }
    if (!ApplyOption(name, value, options, error)) return false;
  }
  // Each non-empty setting adds 1 and exactly one line must be given: "--pty a --tcp 4001" adds up
  // to 2 and is refused. An empty value, as in "--pty=", counts as not given.
  if (!options->ptyLink.empty() + !options->device.empty() + !options->tcp.empty() != 1) {
    *error = "give one of --pty LINK, --device PATH or --tcp [HOST:]PORT";
    return false;
  }
  return true;
}

// The ranges and defaults are written out in this text, while the checks use kMaxStation,
// kMaxCpuType and the initial values in Options. A change to one of those has to be repeated here.
std::string UsageText() {
  return "Usage: plcsim --pty LINK [--station N:CPU]... [--slow-ms MS] [FAULT OPTIONS]\n"
         "       plcsim --device PATH [--baud B] [--parity odd|even|none] [--data-bits 7|8]\n"
         "              [--stop-bits 1|2] [--station N:CPU]... [--slow-ms MS]\n"
         "       plcsim --tcp [HOST:]PORT [--station N:CPU]... [--slow-ms MS]\n"
         "\n"
         "Simulates Koyo PLCs answering DirectNET and K-sequence on one line.\n"
         "  --pty LINK        create a pseudo-terminal and make LINK a symbolic link to it\n"
         "  --device PATH     serve a serial device (default 9600 baud, odd parity, 8 data, 1 stop)\n"
         "  --tcp [HOST:]PORT serve the line over TCP as a serial device server does, one connection\n"
         "                    at a time (a new one takes over); HOST defaults to 127.0.0.1\n"
         "  --station N:CPU   serve station N (0..223) as CPU type 0..10; repeat for a multidrop line;\n"
         "                    default: station 1, CPU type 2\n"
         "  --slow-ms MS      delay of a station with the slow fault (default 2000)\n"
         "  --fault-rate PERCENT  spoil this share of every station's exchanges with random faults\n"
         "  --fault-kinds LIST    the kinds drawn: lrc,truncate,noise,station (default all)\n"
         "  --seed N          seed of the random faults, to repeat a run (default: a random one)\n"
         "\n"
         "Prints 'ready' on standard output once serving, then reads commands on standard input:\n"
         "  set STATION AREA ELEMENT VALUE...   AREA 0..12, ELEMENT octal, VALUE hex word or 0/1\n"
         "  get STATION AREA ELEMENT COUNT\n"
         "  fault STATION silent|lrc|noise|slow on|off\n"
         "  fault STATION random PERCENT|off [KINDS]\n"
         "  stats\n"
         "  stats faults\n"
         "  quit\n"
         "End of input keeps serving; SIGTERM or SIGINT ends the program.\n";
}

}  // namespace plcsim
