// The simulator's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/plcsim/RandomFaults.h"

namespace plcsim {

struct StationOption {
  int number;
  int cpuType;
};

struct LineSettings {
  int baud = 9600;
  char parity = 'o';  // 'o' odd, 'e' even, 'n' none
  int dataBits = 8;
  int stopBits = 1;
};

struct Options {
  std::string ptyLink;  // --pty LINK
  std::string device;   // --device PATH
  std::string tcp;      // --tcp [HOST:]PORT
  LineSettings line;
  std::vector<StationOption> stations;  // empty: station 1 with CPU type 2
  int slowMs = 2000;
  RandomFaultSetting randomFaults;  // --fault-rate, --fault-kinds: every station from the start
  std::optional<uint64_t> seed;     // --seed
  bool help = false;
};

// False with a reason for anything that is not a valid command line.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

std::string UsageText();

}  // namespace plcsim
