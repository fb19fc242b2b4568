// The memory image of one simulated PLC: element access for the operator, byte access for the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plcsim {

// DirectNET data type "1" (and every K-sequence request) addresses the word space; data type "3"
// addresses the bit registers of CPU types 9 and 10.
enum class AddressSpace { Words, Bits };

// How one element of an area is held, which decides how values are written and shown.
enum class ElementKind { Bit, Word, ByteRegister };

class CStationMemory {
 public:
  explicit CStationMemory(int cpuType);

  int CpuType() const { return cpuType_; }

  // Checks that the area exists and that count elements from element lie in the CPU's memory.
  bool CheckElements(int area, uint32_t element, uint32_t count, std::string* error) const;
  ElementKind KindOfArea(int area) const;

  // Values are 0/1 for bits, 16-bit words, or 8-bit registers; callers check them with CheckElements first.
  void SetElements(int area, uint32_t element, const std::vector<uint32_t>& values);
  std::vector<uint32_t> GetElements(int area, uint32_t element, uint32_t count) const;

  // A request of the line: address is the memory address (the DirectNET reference minus one).
  // Both refuse (return false) what the PLC would refuse: memory it does not have, or, for writes,
  // a range holding nothing but read-only elements.
  bool Read(AddressSpace space, uint32_t address, uint32_t count, std::vector<uint8_t>* data) const;
  bool Write(AddressSpace space, uint32_t address, const std::vector<uint8_t>& data);
  bool CanWrite(AddressSpace space, uint32_t address, uint32_t count) const;

 private:
  struct Location {
    size_t offset;  // first byte in the image
    int bit;        // bit within that byte for bit elements, -1 for words and registers
    int width;      // bytes of a word or register element
  };

  Location Locate(uint16_t code, uint32_t element, uint16_t base) const;
  void MarkElements();
  std::optional<size_t> ResolveStart(AddressSpace space, uint32_t address) const;
  bool CheckSpan(AddressSpace space, size_t start, size_t count, bool forWrite) const;

  int cpuType_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> readable_;  // bits that belong to an element
  std::vector<uint8_t> writable_;  // bits the line may change
  std::vector<uint8_t> bitSpace_;  // bytes reached through the bit space (CPU types 9 and 10)
};

}  // namespace plcsim
