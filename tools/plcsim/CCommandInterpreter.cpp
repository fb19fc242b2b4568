// Parsing and answers of the operator's commands.
#include "tools/plcsim/CCommandInterpreter.h"

#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include "tools/plcsim/ControlBytes.h"

namespace plcsim {
namespace {

// Turns one line of operator text into calls on the simulator and one printable answer. Execute
// splits the line at white space and picks a handler by the first word; a handler checks the word
// count before it indexes the words, then parses them and leaves the final verdict to the
// simulator. A failing step leaves its reason in a string, which Error turns into the answer. Set,
// Fault and SetRandom change the simulator only in their last call, after the whole line has
// parsed. Nothing is kept between lines.
constexpr uint32_t kMaxElement = 0177777;
constexpr uint32_t kMaxCount = 65536;

std::vector<std::string> SplitWords(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

// Digits of one base only, no sign, no prefix, and no more than maxValue.
std::optional<uint32_t> ParseNumber(const std::string& text, uint32_t base, uint32_t maxValue) {
  // Leading zeros count towards the ten characters, so a longer text fails even when its value is
  // small.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Letters arrive here as 10 to 15 whatever the base, so this test is what refuses A in a
    // decimal number and 8 in an octal one.
    if (digit >= base) return std::nullopt;
    // Checking the limit after each digit keeps value at or below maxValue, so the next
    // multiplication cannot overflow 64 bits. Octal 17 gives 1, then 1 * 8 + 7 = 15.
    value = value * base + digit;
    if (value > maxValue) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string Error(const std::string& reason) { return "error: " + reason; }

struct Target {
  int station = 0;
  int area = 0;
  uint32_t element = 0;
};

// Station (decimal), area (decimal), element (octal): the first three arguments of set and get.
std::optional<Target> ParseTarget(const std::vector<std::string>& words, std::string* error) {
  // Both callers have checked the word count, so words 1 to 3 exist.
  const std::optional<uint32_t> station = ParseNumber(words[1], 10, kMaxStation);
  if (!station) {
    *error = "station '" + words[1] + "' is not a number from 0 to " + std::to_string(kMaxStation);
    return std::nullopt;
  }
  // This bound is wider than the range in the message: area 13 still parses and is left to
  // KindOfArea, which both callers ask next.
  const std::optional<uint32_t> area = ParseNumber(words[2], 10, 1000);
  if (!area) {
    *error = "area '" + words[2] + "' is not a memory area (0 to 12)";
    return std::nullopt;
  }
  const std::optional<uint32_t> element = ParseNumber(words[3], 8, kMaxElement);
  if (!element) {
    *error = "element '" + words[3] + "' is not an octal element number";
    return std::nullopt;
  }
  return Target{static_cast<int>(*station), static_cast<int>(*area), *element};
}

}  // namespace

CCommandInterpreter::Answer CCommandInterpreter::Execute(const std::string& line) {
  const std::vector<std::string> words = SplitWords(line);
  // The empty test must come first because words[0] is read right after it. Both cases return a
  // default Answer, with no text and quit false. A # further along the line is an ordinary
  // argument.
  if (words.empty() || words[0][0] == '#') return {};
  const std::string& command = words[0];
  if (command == "set") return {Set(words)};
  if (command == "get") return {Get(words)};
  if (command == "fault") return {Fault(words)};
  if (command == "stats" && words.size() == 1) return {Stats()};
  if (command == "stats" && words.size() == 2 && words[1] == "faults") return {FaultStats()};
  if (command == "quit" && words.size() == 1) return {"ok", true};
  // Reached only with surplus or wrong arguments, since the valid forms have returned above.
  if (command == "stats") return {Error("usage: stats [faults]")};
  if (command == "quit") return {Error("usage: quit")};
  return {Error("unknown command '" + command + "' (set, get, fault, stats, quit)")};
}

std::string CCommandInterpreter::Set(const std::vector<std::string>& words) {
  if (words.size() < 5) return Error("usage: set STATION AREA ELEMENT VALUE...");
  std::string error;
  const std::optional<Target> target = ParseTarget(words, &error);
  ElementKind kind = ElementKind::Word;
  // The order matters: target may be dereferenced only once ParseTarget has succeeded, and kind
  // must be known before the values can be parsed.
  if (!target || !simulator_.KindOfArea(target->station, target->area, &kind, &error)) return Error(error);
  std::vector<uint32_t> values;
  for (size_t i = 4; i < words.size(); ++i) {
    const std::optional<uint32_t> value =
        kind == ElementKind::Bit ? ParseNumber(words[i], 2, 1) : ParseNumber(words[i], 16, 0xFFFF);
    // The length test also limits padding: 00FF passes, while 000FF is refused although its value
    // would fit.
    if (!value || words[i].size() > 4) {
      return Error("value '" + words[i] + "' is not " +
                   (kind == ElementKind::Bit ? std::string("0 or 1") : std::string("a hex number")));
    }
    values.push_back(*value);
  }
  // The values go over in one call after the loop, so a bad word late in the line leaves the
  // memory as it was.
  if (!simulator_.Set(target->station, target->area, target->element, values, &error)) return Error(error);
  return "ok";
}

std::string CCommandInterpreter::Get(const std::vector<std::string>& words) {
  if (words.size() != 5) return Error("usage: get STATION AREA ELEMENT COUNT");
  std::string error;
  const std::optional<Target> target = ParseTarget(words, &error);
  if (!target) return Error(error);
  const std::optional<uint32_t> count = ParseNumber(words[4], 10, kMaxCount);
  // ParseNumber accepts 0, so an empty range has to be refused separately.
  if (!count || *count == 0) return Error("count '" + words[4] + "' is not a number from 1 to 65536");
  ElementKind kind = ElementKind::Word;
  std::vector<uint32_t> values;
  // KindOfArea goes first and also supplies the kind that picks the output format below; if it
  // fails, Get is not called.
  if (!simulator_.KindOfArea(target->station, target->area, &kind, &error) ||
      !simulator_.Get(target->station, target->area, target->element, *count, &values, &error)) {
    return Error(error);
  }
  std::string answer;
  for (uint32_t value : values) {
    char text[8];
    if (kind == ElementKind::Bit) {
      std::snprintf(text, sizeof text, "%u", value);
    } else {
      // The widths keep leading zeros: 31 prints as 1F from a byte register and as 001F from a
      // word.
      std::snprintf(text, sizeof text, kind == ElementKind::ByteRegister ? "%02X" : "%04X", value);
    }
    if (!answer.empty()) answer += ' ';
    answer += text;
  }
  return answer;
}

std::string CCommandInterpreter::Fault(const std::vector<std::string>& words) {
  // The size test guards words[2]. The flag then selects the legal word count, so words[3] exists
  // for everything below, SetRandom included.
  const bool random = words.size() >= 3 && words[2] == "random";
  if (random ? (words.size() != 4 && words.size() != 5) : words.size() != 4) {
    return Error("usage: fault STATION silent|lrc|noise|slow on|off, or fault STATION random PERCENT|off [KINDS]");
  }
  const std::optional<uint32_t> station = ParseNumber(words[1], 10, kMaxStation);
  if (!station)
    return Error("station '" + words[1] + "' is not a number from 0 to " + std::to_string(kMaxStation));
  if (random) return SetRandom(static_cast<int>(*station), words);
  FaultMode mode = FaultMode::Silent;
  if (words[2] == "silent") {
    mode = FaultMode::Silent;
  } else if (words[2] == "lrc") {
    mode = FaultMode::BadLrc;
  } else if (words[2] == "noise") {
    mode = FaultMode::Noise;
  } else if (words[2] == "slow") {
    mode = FaultMode::Slow;
  } else {
    return Error("fault '" + words[2] + "' is not silent, lrc, noise, slow or random");
  }
  if (words[3] != "on" && words[3] != "off") return Error("'" + words[3] + "' is not on or off");
  std::string error;
  // Only on and off get this far, so comparing with on is enough.
  if (!simulator_.SetFault(static_cast<int>(*station), mode, words[3] == "on", &error)) return Error(error);
  return "ok";
}

std::string CCommandInterpreter::SetRandom(int station, const std::vector<std::string>& words) {
  RandomFaultSetting setting;
  std::string error;
  // With off, setting keeps its initial values and still goes to SetRandomFaults, so switching off
  // takes the same path as setting a percentage.
  const bool off = words[3] == "off";
  if (off && words.size() == 5) return Error("usage: fault STATION random off");
  if (!off && !ParsePercent(words[3], &setting.percent, &error)) return Error(error);
  if (words.size() == 5 && !ParseRandomFaultKinds(words[4], &setting.kinds, &error)) return Error(error);
  if (!simulator_.SetRandomFaults(station, setting, &error)) return Error(error);
  return "ok";
}

std::string CCommandInterpreter::FaultStats() const {
  std::string answer;
  for (int station : simulator_.StationNumbers()) {
    // The newline goes before each entry but the first, so the text ends without one, as Answer
    // expects.
    if (!answer.empty()) answer += '\n';
    answer += FormatRandomFaultStats(station, simulator_.RandomStatsOf(station));
  }
  return answer;
}

std::string CCommandInterpreter::Stats() const {
  std::string answer;
  for (int station : simulator_.StationNumbers()) {
    // One call per station supplies all three counters of its line.
    const StationStats stats = simulator_.StatsOf(station);
    if (!answer.empty()) answer += '\n';
    answer += "station " + std::to_string(station) + " directnet " + std::to_string(stats.directNet) +
              " ksequence " + std::to_string(stats.kSequence) + " refused " + std::to_string(stats.refused);
  }
  return answer;
}

}  // namespace plcsim
