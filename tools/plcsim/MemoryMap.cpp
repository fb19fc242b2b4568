// Memory map tables of the Koyo CPU types as a real PLC of each type lays out its memory.
#include "tools/plcsim/MemoryMap.h"

#include <array>
#include <initializer_list>

namespace plcsim {
namespace {

// Answers which elements a memory code has on a CPU type and which base belongs to them. A caller
// turns a configuration area into a code with MemoryCodeFromArea, then passes the code to
// ElementRanges or FindElementBase. Two constant tables stand behind these, one for CPU types 0 to
// 8 and one for 9 and 10, and ElementRanges picks between them and gives both in one form. The
// predicates at the end look at the code alone, which works because the two families share no code
// number.
struct Span {
  uint32_t first;
  uint32_t last;
};
using SpanList = std::initializer_list<Span>;

// Reference word where each bit area of CPU types 0..8 starts (index = memory code 1..13).
constexpr std::array<uint16_t, 14> kWordFamilyBase = {0,     16640, 16704, 16768, 17024, 16960, 0,
                                                      16992, 0,     0,     16896, 0,     16384, 16512};

// Ranges of codes 1..13 (rows) for CPU types 0..8 (columns).
const std::vector<Span>& WordFamilyRanges(uint16_t code, int cpuType) {
  // Built once, on the first call, by the lambda below; C++ makes this initialization safe when
  // two threads arrive together, and the table is const afterwards. Row 0 stays empty so that the
  // memory code itself is the row index.
  static const std::array<std::array<std::vector<Span>, 9>, 14> table = [] {
    std::array<std::array<std::vector<Span>, 9>, 14> t{};
    auto row = [&t](uint16_t c, std::array<SpanList, 9> cells) {
      // The cells are only views of lists, so each one is copied into a vector that the table
      // owns.
      for (int cpu = 0; cpu < 9; ++cpu) t[c][cpu] = cells[cpu];
    };
    const std::array<SpanList, 9> io = {SpanList{{0, 255}}, {{0, 511}}, {{0, 127}}, {{0, 127}}, {{0, 511}},
                                        {{0, 1023}},        {{0, 319}}, {{0, 319}}, {{0, 1023}}};
    row(1, io);
    row(2, io);
    row(3, {SpanList{{0, 511}},
            {{0, 1023}},
            {{0, 255}},
            {{0, 255}},
            {{0, 1023}},
            {{0, 2047}},
            {{0, 479}},
            {{0, 1023}},
            {{0, 2047}}});
    // One code may have several ranges with gaps between them: on CPU type 2, elements 0 to 79 and
    // 352 to 383 of code 4 exist, and 80 to 351 do not.
    row(4, {SpanList{{0, 511}},
            {{0, 511}},
            {{0, 79}, {352, 383}},
            {{0, 95}, {352, 399}},
            {{0, 511}},
            {{0, 511}},
            {{0, 95}, {208, 399}},
            {{0, 95}, {208, 463}},
            {{0, 95}, {208, 463}}});
    const std::array<SpanList, 9> timers = {SpanList{{0, 127}}, {{0, 255}}, {{0, 63}},
                                            {{0, 127}},         {{0, 255}}, {{0, 255}},
                                            {{0, 127}},         {{0, 255}}, {{0, 255}}};
    row(5, timers);
    row(6, timers);
    row(7, {SpanList{{0, 127}},
            {{0, 127}},
            {{0, 63}},
            {{0, 127}},
            {{0, 127}},
            {{0, 255}},
            {{0, 127}},
            {{0, 127}},
            {{0, 255}}});
    row(8, {SpanList{{512, 639}},
            {{512, 639}},
            {{512, 575}},
            {{512, 639}},
            {{512, 639}},
            {{512, 767}},
            {{512, 639}},
            {{512, 639}},
            {{512, 767}}});
    row(9, {SpanList{{640, 3967}},
            {{256, 447}, {640, 3967}, {4096, 8191}},
            {{1024, 1279}, {2048, 2175}},
            {{1024, 2303}},
            {{768, 3839}, {4096, 8191}},
            {{256, 511}, {768, 3839}, {4096, 15359}},
            {{768, 3839}},
            {{768, 3839}, {4096, 8191}},
            {{768, 3839}, {4096, 16383}}});
    row(10, {SpanList{{0, 255}},
             {{0, 1023}},
             {{0, 255}},
             {{0, 511}},
             {{0, 1023}},
             {{0, 1023}},
             {{0, 383}},
             {{0, 1023}},
             {{0, 1023}}});
    row(11, {SpanList{{3968, 4095}},
             {{448, 511}, {3968, 4095}, {15360, 16383}},
             {{3984, 4007}, {4072, 4095}},
             {{3984, 4063}, {4070, 4095}},
             {{3840, 4095}, {15872, 16383}},
             {{3968, 4095}, {15360, 16383}},
             {{3840, 4095}},
             {{448, 479}, {3840, 4095}},
             {{448, 479}, {3840, 4095}}});
    // An empty cell means that the CPU type lacks the code. CPU types 0, 2, 3 and 4 have no code
    // 12, so ElementRanges returns nothing for them and FindElementBase refuses every element.
    row(12, {SpanList{}, {{0, 2047}}, {}, {}, {}, {{0, 2047}}, {{0, 479}}, {{0, 1023}}, {{0, 2047}}});
    row(13, {SpanList{}, {{0, 2047}}, {}, {}, {}, {{0, 2047}}, {}, {}, {{0, 2047}}});
    return t;
  }();
  // Neither index is checked here: ElementRanges must already have limited the code to 1..13 and
  // the CPU type to 0..8.
  return table[code][cpuType];
}

// The base stands with each range because one code can have several here: the ranges of code 102
// have the bases 31, 63 and 71. In the word family a code has a single base.
struct RegisterRange {
  uint16_t code;
  uint32_t first;
  uint32_t last;
  uint16_t base;
  bool cpu10Only;
};

// Ranges of CPU types 9 and 10; CPU type 10 has every range plus those marked.
constexpr RegisterRange kRegisterFamilyRanges[] = {
    {100, 0, 111, 0, false},    {100, 448, 503, 0, false},  {101, 112, 251, 0, false},
    {101, 512, 573, 0, true},   {102, 252, 255, 31, false}, {102, 504, 511, 63, false},
    {102, 574, 575, 71, true},  {103, 384, 447, 0, false},  {104, 384, 447, 0, false},
    {105, 256, 371, 64, false}, {105, 448, 503, 0, true},   {106, 256, 383, 0, false},
    {107, 380, 383, 0, false},  {107, 504, 511, 0, true},
};

// Both lists are indexed by the configuration area, 0 to 12, and do not follow the order of the
// codes: area 3 is code 9 and area 4 is code 4.
constexpr std::array<uint16_t, 13> kWordFamilyCodes = {1, 2, 3, 9, 4, 5, 6, 7, 8, 10, 11, 12, 13};
// Different areas may share a code: 0 and 1 both give 100, 5 and 7 give 103, 6 and 8 give 104. An
// area therefore cannot be found back from its code.
constexpr std::array<uint16_t, 13> kRegisterFamilyCodes = {100, 100, 101, 105, 102, 103, 104,
                                                           103, 104, 106, 107, 0,   0};

}  // namespace

bool IsRegisterFamily(int cpuType) { return cpuType == 9 || cpuType == 10; }

uint16_t MemoryCodeFromArea(int cpuType, int area) {
  // Keeps the index inside the 13 entries of either list. The 0 returned is no valid code, and
  // ElementRanges answers it with an empty list.
  if (area < 0 || area > kMaxMemoryArea) return 0;
  return IsRegisterFamily(cpuType) ? kRegisterFamilyCodes[area] : kWordFamilyCodes[area];
}

std::vector<ElementRange> ElementRanges(int cpuType, uint16_t code) {
  std::vector<ElementRange> ranges;
  if (cpuType < 0 || cpuType > kMaxCpuType) return ranges;
  if (IsRegisterFamily(cpuType)) {
    for (const RegisterRange& r : kRegisterFamilyRanges) {
      // CPU type 9 skips the marked rows: for code 101 it gets 112..251 only, while CPU type 10
      // also gets 512..573.
      if (r.code == code && (!r.cpu10Only || cpuType == 10)) ranges.push_back({r.first, r.last, r.base});
    }
  } else if (code >= 1 && code <= 13) {
    for (const Span& s : WordFamilyRanges(code, cpuType)) {
      ranges.push_back({s.first, s.last, kWordFamilyBase[code]});
    }
  }
  return ranges;
}

// Both ends of a range belong to it, and base is left untouched on false. For CPU type 2 and code
// 4, element 352 lies in the second range and gives base 17024; element 100 falls into the gap and
// gives false.
bool FindElementBase(int cpuType, uint16_t code, uint32_t element, uint16_t* base) {
  for (const ElementRange& r : ElementRanges(cpuType, code)) {
    if (element >= r.first && element <= r.last) {
      *base = r.base;
      return true;
    }
  }
  return false;
}

bool IsBitCode(uint16_t code) {
  switch (code) {
    case 6:
    case 8:
    case 9:
    case 11:
    case 104:
    case 105:
    case 107:
      return false;
    // Unknown codes, 0 among them, also count as bit codes, so this answer means something only
    // for a code known to exist on the CPU.
    default:
      return true;
  }
}

bool IsReadOnlyCode(uint16_t code) { return code == 4 || code == 11 || code == 102 || code == 107; }

bool IsByteRegisterCode(uint16_t code) { return code == 105 || code == 107; }

}  // namespace plcsim
