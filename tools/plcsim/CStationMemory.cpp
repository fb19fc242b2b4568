// Memory image of one simulated PLC and the translation of line addresses into it.
#include "tools/plcsim/CStationMemory.h"

#include <cstdio>

#include "tools/plcsim/MemoryMap.h"

namespace plcsim {
namespace {

// CPU types 0..8: 65536 words of V memory, low byte first.
constexpr size_t kWordImageSize = 2 * 65536;
// CPU types 9 and 10: registers R0..R777 (octal), then the 64 timer/counter current values as words.
constexpr size_t kRegisterCount = 512;
// Holds the memory of one PLC as a flat byte image, with parallel masks that say which bits exist,
// which the line may change and which bytes belong to the bit space. The constructor builds the
// masks from the element ranges of the CPU type, and they are only read afterwards. Operator calls
// go from area and element through Locate to a byte and bit, while line requests go from an
// address through ResolveStart to a byte offset that CheckSpan tests against the masks. Both
// routes end in the same image, so each side sees what the other wrote.
constexpr size_t kTimerCounterOffset = kRegisterCount;
// 512 register bytes and 64 two-byte current values make 640 bytes.
constexpr size_t kRegisterImageSize = kRegisterCount + 2 * 64;
constexpr uint32_t kFirstTimerCounter = 384;  // 600 octal

std::string Octal(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", value);
  return text;
}

std::vector<uint16_t> CodesOfCpu(int cpuType) {
  std::vector<uint16_t> codes;
  if (IsRegisterFamily(cpuType)) {
    for (uint16_t c = 100; c <= 107; ++c) codes.push_back(c);
  } else {
    for (uint16_t c = 1; c <= 13; ++c) codes.push_back(c);
  }
  return codes;
}

}  // namespace

// The masks need their full size before MarkElements runs, since it sets bits in them by index.
CStationMemory::CStationMemory(int cpuType) : cpuType_(cpuType) {
  const size_t size = IsRegisterFamily(cpuType) ? kRegisterImageSize : kWordImageSize;
  image_.assign(size, 0);
  readable_.assign(size, 0);
  writable_.assign(size, 0);
  bitSpace_.assign(size, 0);
  MarkElements();
}

// On register CPUs bits and registers share bytes: bit element 19 is bit 3 of byte 2, and register
// element 2 is that whole byte. What is left are the current values, whose element must be 384 or
// more; element 386 starts at byte 512 + 2 * 2 = 516.
CStationMemory::Location CStationMemory::Locate(uint16_t code, uint32_t element, uint16_t base) const {
  if (IsRegisterFamily(cpuType_)) {
    if (IsBitCode(code)) return {element / 8, static_cast<int>(element % 8), 1};
    if (IsByteRegisterCode(code)) return {element, -1, 1};
    return {kTimerCounterOffset + 2 * (element - kFirstTimerCounter), -1, 2};
  }
  if (IsBitCode(code)) {
    // The base is a word number. With base 100, element 29 lies in word 101; its position there is
    // 13, so it is bit 5 of the high byte, 203.
    const size_t word = base + element / 16;
    return {2 * word + (element % 16) / 8, static_cast<int>(element % 8), 1};
  }
  return {2 * static_cast<size_t>(element), -1, 2};
}

void CStationMemory::MarkElements() {
  for (uint16_t code : CodesOfCpu(cpuType_)) {
    const bool writable = !IsReadOnlyCode(code);
    for (const ElementRange& range : ElementRanges(cpuType_, code)) {
      for (uint32_t element = range.first; element <= range.last; ++element) {
        const Location where = Locate(code, element, range.base);
        const uint8_t mask = where.bit >= 0 ? static_cast<uint8_t>(1u << where.bit) : 0xFF;
        for (int i = 0; i < where.width; ++i) {
          // Masks are combined with OR because up to eight bit elements share a byte, and a plain
          // assignment would keep only the last one.
          readable_[where.offset + i] |= mask;
          if (writable) writable_[where.offset + i] |= mask;
          if (where.bit >= 0 && IsRegisterFamily(cpuType_)) bitSpace_[where.offset + i] = 1;
        }
      }
    }
  }
}

bool CStationMemory::CheckElements(int area, uint32_t element, uint32_t count, std::string* error) const {
  if (area < 0 || area > kMaxMemoryArea) {
    *error = "area " + std::to_string(area) + " is not a memory area (0 to 12)";
    return false;
  }
  const uint16_t code = MemoryCodeFromArea(cpuType_, area);
  if (code == 0 || ElementRanges(cpuType_, code).empty()) {
    *error = "area " + std::to_string(area) + " does not exist on CPU type " + std::to_string(cpuType_);
    return false;
  }
  // Each element is looked up by itself, so a run that crosses a gap between two ranges is refused
  // even if both its ends exist.
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t base = 0;
    if (!FindElementBase(cpuType_, code, element + i, &base)) {
      *error = "element " + Octal(element + i) + " of area " + std::to_string(area) +
               " is outside the memory of CPU type " + std::to_string(cpuType_);
      return false;
    }
  }
  return true;
}

ElementKind CStationMemory::KindOfArea(int area) const {
  const uint16_t code = MemoryCodeFromArea(cpuType_, area);
  if (IsBitCode(code)) return ElementKind::Bit;
  return IsByteRegisterCode(code) ? ElementKind::ByteRegister : ElementKind::Word;
}

// Does not consult writable_, so the operator can set elements that are read-only for the line.
// Elements outside the memory are skipped.
void CStationMemory::SetElements(int area, uint32_t element, const std::vector<uint32_t>& values) {
  const uint16_t code = MemoryCodeFromArea(cpuType_, area);
  for (size_t i = 0; i < values.size(); ++i) {
    uint16_t base = 0;
    if (!FindElementBase(cpuType_, code, element + i, &base)) continue;
    const Location where = Locate(code, element + i, base);
    if (where.bit >= 0) {
      const uint8_t mask = static_cast<uint8_t>(1u << where.bit);
      // Changes one bit and keeps the other seven, which belong to neighbouring elements.
      image_[where.offset] = values[i] ? (image_[where.offset] | mask) : (image_[where.offset] & ~mask);
    } else {
      // Words are stored low byte first: 0x1234 becomes 34, then 12.
      image_[where.offset] = static_cast<uint8_t>(values[i] & 0xFF);
      if (where.width == 2) image_[where.offset + 1] = static_cast<uint8_t>((values[i] >> 8) & 0xFF);
    }
  }
}

std::vector<uint32_t> CStationMemory::GetElements(int area, uint32_t element, uint32_t count) const {
  const uint16_t code = MemoryCodeFromArea(cpuType_, area);
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t base = 0;
    if (!FindElementBase(cpuType_, code, element + i, &base)) break;
    const Location where = Locate(code, element + i, base);
    if (where.bit >= 0) {
      values.push_back((image_[where.offset] >> where.bit) & 1u);
    } else if (where.width == 2) {
      values.push_back(image_[where.offset] | (static_cast<uint32_t>(image_[where.offset + 1]) << 8));
    } else {
      values.push_back(image_[where.offset]);
    }
  }
  return values;
}

std::optional<size_t> CStationMemory::ResolveStart(AddressSpace space, uint32_t address) const {
  if (!IsRegisterFamily(cpuType_)) {
    if (space != AddressSpace::Words) return std::nullopt;
    // Word 100 starts at byte 200. An address past the end is not caught here but by CheckSpan.
    return 2 * static_cast<size_t>(address);
  }
  // In the stepped part address 49 gives byte 50, 50 gives 52 and 51 gives 54; other bit addresses
  // are byte offsets as they stand.
  if (space == AddressSpace::Bits) {
    // The timer/counter status bits are addressed in steps of 16 bits from register 60 (octal);
    // every other bit area by its even register.
    if (address >= 49 && address <= 51) return 48 + 2 * static_cast<size_t>(address - 48);
    return address;
  }
  if (address <= 63) return kTimerCounterOffset + 2 * static_cast<size_t>(address);
  // System registers go one register per address; data registers one register pair per address.
  if ((address >= 126 && address <= 129) || (address >= 250 && address <= 257)) return address + 254;
  // Addresses 126 to 129 also fall in this range, so the system register test has to come first:
  // 127 is byte 381 there but would become 382 here. For data registers 64 gives byte 256 and 191
  // gives byte 510.
  if (address >= 64 && address <= 191) return 2 * static_cast<size_t>(address) + 128;
  return std::nullopt;
}

// Every byte must exist, but a write needs only one writable byte, so a range that mixes writable
// and read-only elements is accepted and Write leaves the read-only bits alone.
bool CStationMemory::CheckSpan(AddressSpace space, size_t start, size_t count, bool forWrite) const {
  if (count == 0) return false;
  bool anyWritable = false;
  for (size_t i = 0; i < count; ++i) {
    const size_t offset = start + i;
    bool present = offset < image_.size() && readable_[offset] != 0;
    if (present && IsRegisterFamily(cpuType_))
      present = (bitSpace_[offset] != 0) == (space == AddressSpace::Bits);
    if (!present) {
      // CPU types 9 and 10 are read and written in whole register pairs, so a range that ends on the
      // last register of an area carries one byte beyond it; that byte reads as 0 and is never written.
      if (IsRegisterFamily(cpuType_) && count >= 2 && i == count - 1) continue;
      return false;
    }
    if (writable_[offset] != 0) anyWritable = true;
  }
  return !forWrite || anyWritable;
}

bool CStationMemory::Read(AddressSpace space, uint32_t address, uint32_t count,
                          std::vector<uint8_t>* data) const {
  const std::optional<size_t> start = ResolveStart(space, address);
  if (!start || !CheckSpan(space, *start, count, false)) return false;
  data->assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    const size_t offset = *start + i;
    // The mask makes bits that belong to no element read as 0.
    if (offset < image_.size()) (*data)[i] = image_[offset] & readable_[offset];
  }
  if (IsRegisterFamily(cpuType_) && count >= 2) {
    // CheckSpan lets the last byte of a range lie in the other address space, so it is blanked
    // here instead of showing that space's content.
    const size_t last = *start + count - 1;
    if (last >= image_.size() || (bitSpace_[last] != 0) != (space == AddressSpace::Bits)) data->back() = 0;
  }
  return true;
}

bool CStationMemory::CanWrite(AddressSpace space, uint32_t address, uint32_t count) const {
  const std::optional<size_t> start = ResolveStart(space, address);
  return start && CheckSpan(space, *start, count, true);
}

bool CStationMemory::Write(AddressSpace space, uint32_t address, const std::vector<uint8_t>& data) {
  const std::optional<size_t> start = ResolveStart(space, address);
  // The whole span is checked before the first byte changes, so a refused write has no partial
  // effect.
  if (!start || !CheckSpan(space, *start, data.size(), true)) return false;
  for (size_t i = 0; i < data.size(); ++i) {
    const size_t offset = *start + i;
    if (offset >= image_.size()) continue;
    // Without this skip the extra byte at the end of a range could overwrite a register of the
    // other space.
    if (IsRegisterFamily(cpuType_) && (bitSpace_[offset] != 0) != (space == AddressSpace::Bits)) continue;
    const uint8_t mask = writable_[offset];
    // Takes only the writable bits from the request: with mask 0x0F, old value 0xA5 and data 0x3C
    // the byte becomes 0xAC.
    image_[offset] = static_cast<uint8_t>((image_[offset] & ~mask) | (data[i] & mask));
  }
  return true;
}

}  // namespace plcsim
