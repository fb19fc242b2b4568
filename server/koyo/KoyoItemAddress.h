// Koyo item addresses: the data formats, an item's address fields and element count, their
// validation against the CPU type's memory map, and the registration of an item's range.
//
// Elements are the units the range registry, the block planner and the request builders count:
// bits in the bit areas, 16-bit words in the word areas, and 8-bit registers in the data registers
// (area 3) of CPU types 9 and 10. Those registers are addressed in pairs (one pair holds a 16-bit
// word), so an item there covers two elements per word and must start on an even register.
#pragma once
#include <string>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "server/koyo/KoyoProtocol.h"

struct DataItemsRow;
struct IKoyoRangeRegistry;
class CDBExchangeDevice;

// DataFormat codes, e.g. KoyoFormat::Bcd32.
namespace KoyoFormat {
enum : LONG {
  Bool = 1,
  Short = 3,
  Long = 4,
  Word = 7,
  DWord = 8,
  Float = 10,
  String = 16,
  Bcd = 20,
  Bcd32 = 21,
};
}  // namespace KoyoFormat

// The highest memory area number (0..12).
constexpr DWORD kKoyoLastMemoryArea = 12;

// The address of one item, as its configuration row and template offset give it.
struct KoyoItemAddress {
  DWORD MemoryArea = 0;
  LONG DataFormat = 0;
  WORD StringLength = 0;
  WORD ElementAddress = 0;  // the row's address plus the template offset
  WORD ElementCount = 0;    // elements covered (see above); 0 when the address is not usable
  bool BitField = false;
  BYTE BitOffset = 0;
  BYTE BitWidth = 0;
  bool IsArray = false;
  DWORD ValueCount = 1;  // values of the item: the array length, 1 for a scalar
};

// What the value conversions need of an item's device: its exchange parameters (framing, CPU type)
// and the word order options of its device model record (KoyoDeviceParameters.h has the rest).
struct KoyoValueDevice {
  KoyoDeviceParameters Parameters;
  bool WordSwap = false;    // exchange the 16-bit halves of 32-bit values
  bool BitReverse = false;  // reverse the bit order of every word read and written
};

bool IsKoyoDataFormat(LONG dataFormat);
// True for the data registers of CPU types 9 and 10, which are counted in registers but moved in
// register pairs.
bool IsKoyoRegisterPairArea(WORD cpuType, DWORD memoryArea);
// 16-bit values that elementCount elements of a word area carry (half of them in the register
// pair area, rounded up); for a bit area the bits themselves.
WORD KoyoAreaValueCount(WORD cpuType, DWORD memoryArea, WORD elementCount);
// Words of one value in a word area: 1 for formats 1, 3, 7, 20; 2 for 4, 8, 10, 21;
// (StringLength - 1) / 2 + 1 for 16 (a length of 0 takes one word). E_FAIL for another format.
HRESULT KoyoWordsPerValue(LONG dataFormat, WORD stringLength, DWORD* words);

// Fills address from the row (ElementAddress = row address + templateOffset, modulo 65536) and
// computes ElementCount for the CPU type, then validates it (ValidateKoyoItemAddress). The address is
// filled in every case; a failure tells why the item cannot be read or written.
HRESULT MakeKoyoItemAddress(const DataItemsRow& row, WORD templateOffset, WORD cpuType,
                            KoyoItemAddress* address);
// E_INVALIDARG for an area above 12; E_FAIL for a format outside the table, a format other than Bool
// in a bit area, an area the CPU type does not have, an array length below 1, a range past 65535
// elements, an odd start in the register pair area, a bit field of width 0 or reaching past bit 15,
// or an element outside the CPU type's memory map (every element must lie in one range of the map).
HRESULT ValidateKoyoItemAddress(WORD cpuType, const KoyoItemAddress& address);

// Why the device cannot serve the item, as a note for the people who write the configuration; empty
// when nothing is found. Without a CPU type (cpuType null: an item of a template, whose devices are
// not known yet) only what no device can serve is looked at. A DataFormat outside the table is left
// to the loader, which stops on it.
std::string DescribeKoyoItemProblem(const KoyoItemAddress& address, const WORD* cpuType);

// Remote inputs and outputs (areas 11, 12) are never registered on CPU types 9 and 10.
bool IsKoyoAreaRegistered(WORD cpuType, DWORD memoryArea);
// Hands (device, A, N) to the registry's add method of the memory area. E_INVALIDARG for an area
// above 12.
HRESULT AddKoyoRange(IKoyoRangeRegistry& registry, CDBExchangeDevice* device, DWORD memoryArea,
                     WORD elementAddress, WORD elementCount);
