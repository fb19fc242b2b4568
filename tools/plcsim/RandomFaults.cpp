// Names, parsing and the counter line of the random faults.
#include "tools/plcsim/RandomFaults.h"

#include <sstream>

namespace plcsim {

// Converts random faults between their values and the text used on the command line and in the
// counters. RandomFaultName is the one place that spells the names; parsing and formatting both
// step through the indexes and ask it, so they agree. The two parsers write their result only on
// success.
const char* RandomFaultName(RandomFault kind) {
  switch (kind) {
    case RandomFault::BadLrc:
      return "lrc";
    case RandomFault::Truncate:
      return "truncate";
    case RandomFault::Garble:
      return "noise";
    case RandomFault::WrongStation:
      return "station";
    case RandomFault::None:
      break;
  }
  return "none";
}

// None has the value 0 and is skipped: index 0 is BadLrc, whose bit in a kind set is 1.
RandomFault RandomFaultOfIndex(int index) { return static_cast<RandomFault>(index + 1); }

bool ParseRandomFaultKinds(const std::string& text, unsigned* kinds, std::string* error) {
  unsigned parsed = 0;
  std::istringstream stream(text);
  std::string name;
  while (std::getline(stream, name, ',')) {
    unsigned bit = 0;
    for (int i = 0; i < kRandomFaultKinds; ++i) {
      if (name == RandomFaultName(RandomFaultOfIndex(i))) bit = KindBit(RandomFaultOfIndex(i));
    }
    if (bit == 0) {
      *error = "fault kind '" + name + "' is not lrc, truncate, noise or station";
      return false;
    }
    // Order and repetition do not matter: "noise,lrc,lrc" gives 4 | 1 = 5.
    parsed |= bit;
  }
  // getline yields no empty name after a final comma, so "lrc," has to be caught here. Empty text
  // leaves parsed at 0, which is tested first because back() needs at least one character.
  if (parsed == 0 || text.back() == ',') {
    *error = "fault kinds '" + text + "' are not a list of lrc, truncate, noise, station";
    return false;
  }
  *kinds = parsed;
  return true;
}

bool ParsePercent(const std::string& text, double* percent, std::string* error) {
  // Digits, at most one point and three decimals: the share is kept in thousandths of a percent.
  long thousandths = 0;
  // -1 until the point is seen, then the number of decimals read.
  int decimals = -1;
  bool digits = false;
  for (char c : text) {
    if (c == '.' && decimals < 0) {
      decimals = 0;
    } else if (c >= '0' && c <= '9' && decimals < 3 && thousandths <= 100000) {
      thousandths = thousandths * 10 + (c - '0');
      digits = true;
      if (decimals >= 0) ++decimals;
    } else {
      digits = false;
      break;
    }
  }
  // Fills up to three decimals: "0.5" is 5 with one decimal, becomes 500 and ends as 0.5; "1"
  // becomes 1000.
  for (int i = decimals < 0 ? 0 : decimals; i < 3; ++i) thousandths *= 10;
  if (!digits || thousandths > 100000) {
    *error = "'" + text + "' is not a percentage from 0 to 100";
    return false;
  }
  *percent = static_cast<double>(thousandths) / 1000.0;
  return true;
}

uint64_t RandomFaultStats::InjectedTotal() const {
  uint64_t total = 0;
  for (uint64_t count : injected) total += count;
  return total;
}

std::string FormatRandomFaultStats(int station, const RandomFaultStats& stats) {
  std::string line = "station " + std::to_string(station) + " exchanges " + std::to_string(stats.exchanges) +
                     " injected " + std::to_string(stats.InjectedTotal());
  for (int i = 0; i < kRandomFaultKinds; ++i) {
    line += std::string(" ") + RandomFaultName(RandomFaultOfIndex(i)) + " " + std::to_string(stats.injected[i]);
  }
  return line;
}

}  // namespace plcsim
