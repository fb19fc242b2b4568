// The simulator's own table of Koyo CPU memory maps: areas, memory codes and valid element ranges.
#pragma once

#include <cstdint>
#include <vector>

namespace plcsim {

// One run of valid elements of a memory code; base is the reference word of a bit area.
struct ElementRange {
  uint32_t first;
  uint32_t last;
  uint16_t base;
};

constexpr int kMaxCpuType = 10;
constexpr int kMaxMemoryArea = 12;

// CPU types 9 and 10 keep their memory in 8-bit registers; 0..8 in 16-bit words.
bool IsRegisterFamily(int cpuType);

// Memory code of a configuration memory area (0..12) on a CPU type; 0 when the CPU has no such area.
uint16_t MemoryCodeFromArea(int cpuType, int area);

// Every valid range of a memory code on a CPU type (empty when the CPU has none).
std::vector<ElementRange> ElementRanges(int cpuType, uint16_t code);

// True when the element lies in a range of the code; base receives the range's base.
bool FindElementBase(int cpuType, uint16_t code, uint32_t element, uint16_t* base);

// Bit areas hold one bit per element; the others one word (or one 8-bit register) per element.
bool IsBitCode(uint16_t code);

// Special relays and system words are maintained by the PLC itself and refuse writes from the line.
bool IsReadOnlyCode(uint16_t code);

// Data and system registers of CPU types 9 and 10 are 8 bits wide.
bool IsByteRegisterCode(uint16_t code);

}  // namespace plcsim
