// Koyo memory map: memory area to memory code, element ranges with their bases, reference addresses.
#pragma once
#include "platform/com/Types.h"

// Memory codes (names as the PLC documentation uses them), e.g. KoyoCode::DataWords.
namespace KoyoCode {
enum : WORD {
  // CPU types 0..8.
  InputBits = 1,
  OutputBits = 2,
  ControlRelays = 3,
  SpecialRelays = 4,
  TimerStatus = 5,
  TimerCurrent = 6,
  CounterStatus = 7,
  CounterCurrent = 8,
  DataWords = 9,
  StageBits = 10,
  SystemWords = 11,
  RemoteInputs = 12,
  RemoteOutputs = 13,
  // CPU types 9 and 10 (8-bit register family).
  IoPointBits = 100,
  ControlRelayBits = 101,
  SpecialRelayBits = 102,
  TimerCounterStatus = 103,
  TimerCounterCurrent = 104,
  DataRegisters = 105,
  ShiftRegisterBits = 106,
  SystemRegisters = 107,
};
}  // namespace KoyoCode

constexpr WORD kKoyoMaxCpuType = 10;
constexpr DWORD kKoyoMemoryAreaCount = 13;

// Results of LookupAreaBase.
constexpr LONG kAreaBaseFound = 0;
constexpr LONG kAreaBaseOutOfRange = -1;
constexpr LONG kAreaBaseNoRemoteInputs = -2;
constexpr LONG kAreaBaseNoRemoteOutputs = -3;
constexpr LONG kAreaBaseBadCode = -4;

// Memory code of a configured memory area (0..12); 0 when the area is not defined for the CPU type.
WORD MemoryCodeFromArea(WORD cpuType, DWORD memoryArea);

// Finds the range of the code that holds the element address and writes its base; see the kAreaBase*
// results. The base is written only on success.
LONG LookupAreaBase(WORD cpuType, WORD memoryCode, WORD elementAddress, WORD* base);

// Reference address (the word the PLC addresses) of an element; arithmetic modulo 65536. An address
// that LookupAreaBase rejects is computed with base 0; callers validate addresses first.
WORD ReferenceAddress(WORD memoryCode, WORD elementAddress, WORD cpuType);

// True for the bit areas (0, 1, 2, 4, 5, 7, 9, 11, 12); false for the word areas and unknown areas.
bool IsKoyoBitArea(DWORD memoryArea);
// True for the word areas 3, 6, 8 and 10.
bool IsKoyoWordArea(DWORD memoryArea);
// True for CPU types 9 and 10, whose memory is organised in 8-bit registers.
constexpr bool IsKoyoRegisterCpu(WORD cpuType) { return cpuType == 9 || cpuType == 10; }
