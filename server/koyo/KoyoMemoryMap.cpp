// Constant memory-map tables of the Koyo CPU types and the reference-address rules built on them.
#include "server/koyo/KoyoMemoryMap.h"

#include <array>

namespace {

// Holds the element ranges of each CPU type and turns an element address into the reference
// address used in requests. MemoryCodeFromArea maps an area number to a memory code,
// LookupAreaBase finds the range that holds the element and gives its base, and ReferenceAddress
// puts that base into the formula of the code. CPU types 0 to 8 share one base per code, while the
// register CPU types 9 and 10 have other codes and a base for each range. Range ends are inclusive
// throughout, and the tables are constant, so calls share no changing state.
struct ElementRange {
  WORD first;
  WORD last;
};

// Up to three ranges per code and CPU type; count 0 marks an area the CPU type does not have.
struct RangeList {
  int count;
  std::array<ElementRange, 3> ranges;
};

// These helpers set count along with the ranges. Unused slots are zero and would match element 0,
// so loops must stop at count.
constexpr RangeList Upto(WORD last) { return {1, {{{0, last}}}}; }
constexpr RangeList One(WORD first, WORD last) { return {1, {{{first, last}}}}; }
constexpr RangeList Two(ElementRange a, ElementRange b) { return {2, {{a, b}}}; }
constexpr RangeList Three(ElementRange a, ElementRange b, ElementRange c) { return {3, {{a, b, c}}}; }
constexpr RangeList kNone = {0, {}};

constexpr int kClassicCpuCount = 9;  // CPU types 0..8
// Codes index both tables below as code - 1, so their rows must stay in code order. The bases
// leave room for the largest bit ranges: inputs 0 to 1023 fill 64 words from 16640, and outputs
// start at 16704.
constexpr int kClassicCodeCount = 13;

// Base reference word of codes 1..13 (bit areas are images inside the word memory).
constexpr std::array<WORD, kClassicCodeCount> kClassicBase = {16640, 16704, 16768, 17024, 16960, 0,    16992,
                                                              0,     0,     16896, 0,     16384, 16512};

// Valid element ranges, [code - 1][CPU type].
constexpr std::array<std::array<RangeList, kClassicCpuCount>, kClassicCodeCount> kClassicRanges = {{
    // 1 inputs
    {Upto(255), Upto(511), Upto(127), Upto(127), Upto(511), Upto(1023), Upto(319), Upto(319), Upto(1023)},
    // 2 outputs
    {Upto(255), Upto(511), Upto(127), Upto(127), Upto(511), Upto(1023), Upto(319), Upto(319), Upto(1023)},
    // 3 control relays
    {Upto(511), Upto(1023), Upto(255), Upto(255), Upto(1023), Upto(2047), Upto(479), Upto(1023), Upto(2047)},
    // 4 special relays
    {Upto(511), Upto(511), Two({0, 79}, {352, 383}), Two({0, 95}, {352, 399}), Upto(511), Upto(511),
     Two({0, 95}, {208, 399}), Two({0, 95}, {208, 463}), Two({0, 95}, {208, 463})},
    // 5 timer status
    {Upto(127), Upto(255), Upto(63), Upto(127), Upto(255), Upto(255), Upto(127), Upto(255), Upto(255)},
    // 6 timer current values
    {Upto(127), Upto(255), Upto(63), Upto(127), Upto(255), Upto(255), Upto(127), Upto(255), Upto(255)},
    // 7 counter status
    {Upto(127), Upto(127), Upto(63), Upto(127), Upto(127), Upto(255), Upto(127), Upto(127), Upto(255)},
    // 8 counter current values
    {One(512, 639), One(512, 639), One(512, 575), One(512, 639), One(512, 639), One(512, 767), One(512, 639),
     One(512, 639), One(512, 767)},
    // 9 data words
    {One(640, 3967), Three({256, 447}, {640, 3967}, {4096, 8191}), Two({1024, 1279}, {2048, 2175}),
     One(1024, 2303), Two({768, 3839}, {4096, 8191}), Three({256, 511}, {768, 3839}, {4096, 15359}),
     One(768, 3839), Two({768, 3839}, {4096, 8191}), Two({768, 3839}, {4096, 16383})},
    // 10 stages
    {Upto(255), Upto(1023), Upto(255), Upto(511), Upto(1023), Upto(1023), Upto(383), Upto(1023), Upto(1023)},
    // 11 system words
    {One(3968, 4095), Three({448, 511}, {3968, 4095}, {15360, 16383}), Two({3984, 4007}, {4072, 4095}),
     Two({3984, 4063}, {4070, 4095}), Two({3840, 4095}, {15872, 16383}), Two({3968, 4095}, {15360, 16383}),
     One(3840, 4095), Two({448, 479}, {3840, 4095}), Two({448, 479}, {3840, 4095})},
    // 12 remote inputs
    {kNone, Upto(2047), kNone, kNone, kNone, Upto(2047), Upto(479), Upto(1023), Upto(2047)},
    // 13 remote outputs
    {kNone, Upto(2047), kNone, kNone, kNone, Upto(2047), kNone, kNone, Upto(2047)},
}};

// Register family (CPU types 9 and 10): each range has its own base; some exist on CPU type 10 only.
struct RegisterRange {
  WORD first;
  WORD last;
  // Added in by ReferenceAddress, so two ranges of one code can lie in different parts of the
  // reference space.
  WORD base;
  // LookupRegister skips such a range on CPU type 9, where its elements count as out of range.
  bool cpu10Only;
};

struct RegisterRangeList {
  int count;
  std::array<RegisterRange, 3> ranges;
};

constexpr int kRegisterCodeCount = 8;  // codes 100..107

// Rows are indexed by code - 100. The special relay bases are already the result of 2 * (element /
// 16) + 1: for 252 that is 2 * 15 + 1 = 31, and ReferenceAddress adds 1 to reach 32.
constexpr std::array<RegisterRangeList, kRegisterCodeCount> kRegisterRanges = {{
    {2, {{{0, 111, 0, false}, {448, 503, 0, false}}}},                            // 100 I/O points
    {2, {{{112, 251, 0, false}, {512, 573, 0, true}}}},                           // 101 control relays
    {3, {{{252, 255, 31, false}, {504, 511, 63, false}, {574, 575, 71, true}}}},  // 102 special relays
    {1, {{{384, 447, 0, false}}}},                                                // 103 timer/counter status
    {1, {{{384, 447, 0, false}}}},                                                // 104 timer/counter current
    {2, {{{256, 371, 64, false}, {448, 503, 0, true}}}},                          // 105 data registers
    {1, {{{256, 383, 0, false}}}},                                                // 106 shift registers
    {2, {{{380, 383, 0, false}, {504, 511, 0, true}}}},                           // 107 system registers
}};

// Memory code per area, classic row and register row.
constexpr std::array<WORD, kKoyoMemoryAreaCount> kClassicCodeOfArea = {1, 2, 3,  9,  4,  5, 6,
                                                                       7, 8, 10, 11, 12, 13};
// Areas can share a code here: inputs and outputs both use 100, timers and counters 103 for status
// and 104 for current values. The zeros mark the remote areas as absent.
constexpr std::array<WORD, kKoyoMemoryAreaCount> kRegisterCodeOfArea = {100, 100, 101, 105, 102, 103, 104,
                                                                        103, 104, 106, 107, 0,   0};

// One table serves both CPU families, so an area has to be bits in both or words in both.
constexpr std::array<bool, kKoyoMemoryAreaCount> kBitArea = {true, true,  true, false, true, true, false,
                                                             true, false, true, false, true, true};

LONG LookupClassic(WORD cpuType, WORD memoryCode, WORD elementAddress, WORD* base) {
  if (memoryCode < 1 || memoryCode > kClassicCodeCount) return kAreaBaseBadCode;
  // cpuType is used as an index unchecked and must be 0 to 8; LookupAreaBase sends the register
  // CPU types elsewhere.
  const RangeList& list = kClassicRanges[memoryCode - 1][cpuType];
  if (list.count == 0) {
    // Only codes 12 and 13 have kNone entries, so two results are enough. An empty entry under
    // another code would be reported as missing remote outputs.
    return memoryCode == KoyoCode::RemoteInputs ? kAreaBaseNoRemoteInputs : kAreaBaseNoRemoteOutputs;
  }
  for (int i = 0; i < list.count; ++i) {
    if (elementAddress >= list.ranges[i].first && elementAddress <= list.ranges[i].last) {
      *base = kClassicBase[memoryCode - 1];
      return kAreaBaseFound;
    }
  }
  return kAreaBaseOutOfRange;
}

LONG LookupRegister(WORD cpuType, WORD memoryCode, WORD elementAddress, WORD* base) {
  if (memoryCode < 100 || memoryCode > 107) return kAreaBaseBadCode;
  const RegisterRangeList& list = kRegisterRanges[memoryCode - 100];
  for (int i = 0; i < list.count; ++i) {
    const RegisterRange& range = list.ranges[i];
    // Control relay 512, for example, is found on CPU type 10 but not on 9.
    if (range.cpu10Only && cpuType != 10) continue;
    if (elementAddress >= range.first && elementAddress <= range.last) {
      *base = range.base;
      return kAreaBaseFound;
    }
  }
  return kAreaBaseOutOfRange;
}

}  // namespace

// Returns 0 both for an area number past the table and for an area the CPU type lacks; 0 is not a
// valid code in either family.
WORD MemoryCodeFromArea(WORD cpuType, DWORD memoryArea) {
  if (memoryArea >= kKoyoMemoryAreaCount) return 0;
  return IsKoyoRegisterCpu(cpuType) ? kRegisterCodeOfArea[memoryArea] : kClassicCodeOfArea[memoryArea];
}

LONG LookupAreaBase(WORD cpuType, WORD memoryCode, WORD elementAddress, WORD* base) {
  // Keeps an unknown CPU type away from the table index. A null base gives the same result, and on
  // any failure *base is left unchanged.
  if (cpuType > kKoyoMaxCpuType || base == nullptr) return kAreaBaseOutOfRange;
  if (IsKoyoRegisterCpu(cpuType)) return LookupRegister(cpuType, memoryCode, elementAddress, base);
  return LookupClassic(cpuType, memoryCode, elementAddress, base);
}

WORD ReferenceAddress(WORD memoryCode, WORD elementAddress, WORD cpuType) {
  WORD base = 0;
  // The result is not looked at: for an address outside the map base stays 0 and the formula still
  // runs, so the address must be validated beforehand.
  LookupAreaBase(cpuType, memoryCode, elementAddress, &base);
  // Signed copies let the subtractions below go under zero without unsigned wrapping.
  const int a = elementAddress;
  const int b = base;
  int reference = 0;
  switch (memoryCode) {
    case KoyoCode::InputBits:
    case KoyoCode::OutputBits:
    case KoyoCode::ControlRelays:
    case KoyoCode::SpecialRelays:
    case KoyoCode::TimerStatus:
    case KoyoCode::CounterStatus:
    case KoyoCode::StageBits:
    case KoyoCode::RemoteInputs:
    case KoyoCode::RemoteOutputs:
      // Sixteen bits share a reference, counted from 1: input 35 on a classic CPU type gives 16640
      // + 2 + 1 = 16643.
      reference = b + a / 16 + 1;
      break;
    case KoyoCode::TimerCurrent:
    case KoyoCode::CounterCurrent:
    case KoyoCode::DataWords:
    case KoyoCode::SystemWords:
      reference = b + a + 1;
      break;
    case KoyoCode::IoPointBits:
    case KoyoCode::ControlRelayBits:
    case KoyoCode::ShiftRegisterBits:
      // Each group of 16 bits takes two 8-bit registers, hence the factor 2: control relay 120
      // gives 2 * 7 + 1 = 15.
      reference = b + 2 * (a / 16) + 1;
      break;
    case KoyoCode::SpecialRelayBits:
      // The element plays no part beyond choosing the range, since each special relay range lies
      // within one register.
      reference = b + 1;
      break;
    case KoyoCode::TimerCounterStatus:
      // Moves on by one per 16 bits, not two: 384 gives 49 and 447 gives 52.
      reference = (a - 384) / 16 + 49;
      break;
    case KoyoCode::TimerCounterCurrent:
      // Element 384 gives reference 1 and 447 gives 64.
      reference = b + a - 383;
      break;
    case KoyoCode::DataRegisters:
      // Two registers make one reference: with base 64, registers 256 and 257 both give 65 and 258
      // gives 66.
      reference = b + (a - 256) / 2 + 1;
      break;
    case KoyoCode::SystemRegisters:
      // Element 380 gives 127, and 504 on CPU type 10 gives 251.
      reference = b + a - 253;
      break;
    default:
      // References count from 1, so 0 stands for an unknown memory code.
      reference = 0;
      break;
  }
  return static_cast<WORD>(reference);
}

// Above area 12 both this and IsKoyoWordArea are false, so neither can be replaced by the negation
// of the other.
bool IsKoyoBitArea(DWORD memoryArea) { return memoryArea < kKoyoMemoryAreaCount && kBitArea[memoryArea]; }

bool IsKoyoWordArea(DWORD memoryArea) { return memoryArea < kKoyoMemoryAreaCount && !kBitArea[memoryArea]; }
