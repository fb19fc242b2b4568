// Koyo item addresses: element counts, validation against the memory map, range registration.
#include "server/koyo/KoyoItemAddress.h"

#include <cstdint>
#include <cstdio>

#include "server/config/ConfigTableRows.h"
#include "server/koyo/IKoyoRangeRegistry.h"
#include "server/koyo/KoyoMemoryMap.h"

namespace {

// Turns a configuration row into an item address, counts the elements it covers and checks them
// against the memory map. MakeKoyoItemAddress copies the row, takes the count from ElementCountOf
// and hands the result to ValidateKoyoItemAddress, which computes the count again and looks up
// each element. DescribeKoyoItemProblem makes similar checks to put a failure into words.
// AddKoyoRange passes a range to the registry as it is, so any validation has to come before it.
constexpr DWORD kMaxElements = 0xFFFF;

// The elements of an item of valueCount values.
HRESULT ElementCountOf(WORD cpuType, const KoyoItemAddress& address, DWORD* count) {
  // Without this test an area above 12 would be counted as a word area, because IsKoyoBitArea is
  // false for it.
  if (address.MemoryArea > kKoyoLastMemoryArea) return E_INVALIDARG;
  if (!IsKoyoDataFormat(address.DataFormat)) return E_FAIL;
  DWORD perValue = 1;
  if (IsKoyoBitArea(address.MemoryArea)) {
    if (address.DataFormat != KoyoFormat::Bool) return E_FAIL;
  } else {
    HRESULT hr = KoyoWordsPerValue(address.DataFormat, address.StringLength, &perValue);
    if (FAILED(hr)) return hr;
    // Registers hold 8 bits, two to a word: an array of 10 floats takes 2 words * 2 registers * 10
    // = 40 elements.
    if (IsKoyoRegisterPairArea(cpuType, address.MemoryArea)) perValue *= 2;
  }
  if (address.ValueCount < 1) return E_FAIL;
  // Multiplied in 64 bits, since a large ValueCount could wrap a 32-bit product round to a small
  // count that passes the limit.
  const std::uint64_t total = static_cast<std::uint64_t>(perValue) * address.ValueCount;
  if (total > kMaxElements) return E_FAIL;
  *count = static_cast<DWORD>(total);
  return S_OK;
}

// Scalar word-area items of these formats deliver their bit field instead of the whole value.
bool TakesBitField(const KoyoItemAddress& address) {
  // Elsewhere the flag has no effect: arrays, bit areas and formats such as Float keep the whole
  // value, and their offset and width are not checked.
  if (!address.BitField || address.IsArray || !IsKoyoWordArea(address.MemoryArea)) return false;
  switch (address.DataFormat) {
    case KoyoFormat::Bool:
    case KoyoFormat::Word:
    case KoyoFormat::DWord:
    case KoyoFormat::Bcd:
    case KoyoFormat::Bcd32:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Keep this list in step with KoyoWordsPerValue: a format known here but not there still fails in
// the word areas.
bool IsKoyoDataFormat(LONG dataFormat) {
  switch (dataFormat) {
    case KoyoFormat::Bool:
    case KoyoFormat::Short:
    case KoyoFormat::Long:
    case KoyoFormat::Word:
    case KoyoFormat::DWord:
    case KoyoFormat::Float:
    case KoyoFormat::String:
    case KoyoFormat::Bcd:
    case KoyoFormat::Bcd32:
      return true;
    default:
      return false;
  }
}

bool IsKoyoRegisterPairArea(WORD cpuType, DWORD memoryArea) {
  return IsKoyoRegisterCpu(cpuType) && memoryArea == 3;
}

WORD KoyoAreaValueCount(WORD cpuType, DWORD memoryArea, WORD elementCount) {
  // Three registers give (3 + 1) / 2 = 2 values, so a last half pair counts as a whole one.
  if (IsKoyoRegisterPairArea(cpuType, memoryArea)) return static_cast<WORD>((elementCount + 1u) / 2);
  return elementCount;
}

HRESULT KoyoWordsPerValue(LONG dataFormat, WORD stringLength, DWORD* words) {
  switch (dataFormat) {
    case KoyoFormat::Bool:
    case KoyoFormat::Short:
    case KoyoFormat::Word:
    case KoyoFormat::Bcd:
      *words = 1;
      return S_OK;
    case KoyoFormat::Long:
    case KoyoFormat::DWord:
    case KoyoFormat::Float:
    case KoyoFormat::Bcd32:
      *words = 2;
      return S_OK;
    // Lengths 9 and 10 take 5 words, length 11 takes 6.
    case KoyoFormat::String:
      // Two characters to a word; the C division of -1 by 2 makes length 0 one word.
      *words = static_cast<DWORD>((static_cast<int>(stringLength) - 1) / 2 + 1);
      return S_OK;
    default:
      return E_FAIL;
  }
}

HRESULT MakeKoyoItemAddress(const DataItemsRow& row, WORD templateOffset, WORD cpuType,
                            KoyoItemAddress* address) {
  if (address == nullptr) return E_POINTER;
  KoyoItemAddress item;
  // A negative area becomes the largest DWORD and so fails the area check with E_INVALIDARG.
  item.MemoryArea = row.MemoryArea < 0 ? 0xFFFFFFFFu : static_cast<DWORD>(row.MemoryArea);
  item.DataFormat = row.DataFormat;
  item.StringLength = row.StringLength;
  item.ElementAddress = static_cast<WORD>(row.ElementAddress + templateOffset);
  item.BitField = row.BitField;
  item.BitOffset = row.BitOffset;
  item.BitWidth = row.BitWidth;
  item.IsArray = row.IsArray;
  // A negative ArrayLength becomes 0, which ElementCountOf rejects, instead of a huge unsigned
  // count.
  item.ValueCount = row.IsArray ? (row.ArrayLength < 0 ? 0u : static_cast<DWORD>(row.ArrayLength)) : 1u;
  DWORD count = 0;
  // On failure ElementCount stays 0. The error is not kept here, because the validation below runs
  // the same calculation and returns it.
  if (SUCCEEDED(ElementCountOf(cpuType, item, &count))) item.ElementCount = static_cast<WORD>(count);
  *address = item;
  return ValidateKoyoItemAddress(cpuType, item);
}

HRESULT ValidateKoyoItemAddress(WORD cpuType, const KoyoItemAddress& address) {
  DWORD count = 0;
  HRESULT hr = ElementCountOf(cpuType, address, &count);
  if (FAILED(hr)) return hr;
  // Catches an address whose fields no longer match the count stored with them.
  if (count != address.ElementCount) return E_FAIL;
  const WORD code = MemoryCodeFromArea(cpuType, address.MemoryArea);
  // Code 0 means the CPU type lacks the area, as with areas 11 and 12 on CPU types 9 and 10.
  if (code == 0) return E_FAIL;
  const DWORD first = address.ElementAddress;
  // count is at least 1 here, so the subtraction cannot wrap. One element at 65535 passes, two do
  // not.
  if (first + count - 1 > 0xFFFF) return E_FAIL;
  // ReferenceAddress halves the register offset, so an odd start would begin in the middle of a
  // word.
  if (IsKoyoRegisterPairArea(cpuType, address.MemoryArea) && first % 2 != 0) return E_FAIL;
  // A bit field is taken from the first 16-bit value: it has bits, and they lie inside that value.
  if (TakesBitField(address) && (address.BitWidth == 0 || address.BitOffset + address.BitWidth > 16)) {
    return E_FAIL;
  }
  // Every element in a range of the map, all with the same base: ranges of one code with the same
  // base can still have a gap between them.
  WORD firstBase = 0;
  if (LookupAreaBase(cpuType, code, static_cast<WORD>(first), &firstBase) != kAreaBaseFound) return E_FAIL;
  // Checking both ends is not enough: on CPU type 1, data words 440 and 700 are both in the map,
  // but 448 to 639 are not. The DWORD counter can reach 65536 without wrapping.
  for (DWORD element = first + 1; element < first + count; ++element) {
    WORD base = 0;
    if (LookupAreaBase(cpuType, code, static_cast<WORD>(element), &base) != kAreaBaseFound ||
        base != firstBase) {
      return E_FAIL;
    }
  }
  return S_OK;
}

std::string DescribeKoyoItemProblem(const KoyoItemAddress& address, const WORD* cpuType) {
  const std::string area = "MemoryArea " + std::to_string(address.MemoryArea);
  if (address.MemoryArea > kKoyoLastMemoryArea) return area + " is not a memory area (0 to 12)";
  // An empty text does not mean a usable item here; the unknown format is left for the loader to
  // report.
  if (!IsKoyoDataFormat(address.DataFormat)) return "";
  if (IsKoyoBitArea(address.MemoryArea) && address.DataFormat != KoyoFormat::Bool) {
    return area + " holds bits, which only DataFormat 1 (Bool) reads, not DataFormat " +
           std::to_string(address.DataFormat);
  }
  if (address.ValueCount < 1) return "an array needs an ArrayLength of at least 1";
  if (TakesBitField(address) && (address.BitWidth == 0 || address.BitOffset + address.BitWidth > 16)) {
    return "the bit field (BitOffset " + std::to_string(address.BitOffset) + ", BitWidth " +
           std::to_string(address.BitWidth) + ") does not lie inside its 16-bit value";
  }
  // The null test must come first, as the pointer is read right after it. The checks above need no
  // CPU type; gaps in the map and areas a CPU type lacks do.
  if (cpuType == nullptr || SUCCEEDED(ValidateKoyoItemAddress(*cpuType, address))) return "";
  // The largest address, 65535, is 177777 in octal: six digits and the terminator fit.
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(address.ElementAddress));
  return area + " from ElementAddress " + std::to_string(address.ElementAddress) + " (octal " + octal +
         ") is not in the memory map of CPU type " + std::to_string(*cpuType);
}

// These two areas have no memory code on the register CPU types, so validation rejects items in
// them as well.
bool IsKoyoAreaRegistered(WORD cpuType, DWORD memoryArea) {
  return !(IsKoyoRegisterCpu(cpuType) && (memoryArea == 11 || memoryArea == 12));
}

HRESULT AddKoyoRange(IKoyoRangeRegistry& registry, CDBExchangeDevice* device, DWORD memoryArea,
                     WORD elementAddress, WORD elementCount) {
  // The cases follow the area numbers, not the memory codes: data words are area 3 but classic
  // code 9.
  switch (memoryArea) {
    case 0:
      return registry.AddInputs(device, elementAddress, elementCount);
    case 1:
      return registry.AddOutputs(device, elementAddress, elementCount);
    case 2:
      return registry.AddControlRelays(device, elementAddress, elementCount);
    case 3:
      return registry.AddDataWords(device, elementAddress, elementCount);
    case 4:
      return registry.AddSpecialRelays(device, elementAddress, elementCount);
    case 5:
      return registry.AddTimerStatus(device, elementAddress, elementCount);
    case 6:
      return registry.AddTimerCurrentValues(device, elementAddress, elementCount);
    case 7:
      return registry.AddCounterStatus(device, elementAddress, elementCount);
    case 8:
      return registry.AddCounterCurrentValues(device, elementAddress, elementCount);
    case 9:
      return registry.AddStages(device, elementAddress, elementCount);
    case 10:
      return registry.AddSystemWords(device, elementAddress, elementCount);
    case 11:
      return registry.AddRemoteInputs(device, elementAddress, elementCount);
    case 12:
      return registry.AddRemoteOutputs(device, elementAddress, elementCount);
    default:
      return E_INVALIDARG;
  }
}
