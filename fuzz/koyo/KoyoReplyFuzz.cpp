// Fuzz target: whatever a station or the line sends back during an exchange, in both framings and for
// reads, word writes and read-modify-write bit writes; the reply parser and the block layouts must
// end every exchange cleanly, never read or write out of bounds, and never hang.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/koyo/KoyoBlockData.h"
#include "server/koyo/KoyoMemoryMap.h"
#include "server/koyo/KoyoProtocol.h"
#include "server/serial/CSerialPort.h"
#include "trace/TraceLibrary.h"

namespace {

// A port whose line delivers the fuzz input byte by byte and then stays silent.
class FuzzPort : public CSerialPort {
 public:
  FuzzPort(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  HRESULT Read(void* buffer, DWORD length, DWORD* count) override {
    DWORD n = 0;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (n < length && position_ < size_) bytes[n++] = data_[position_++];
    *count = n;  // nothing left: a time-out
    return S_OK;
  }
  HRESULT Write(const void*, DWORD length, DWORD* count) override {
    *count = length;
    return S_OK;
  }
  HRESULT Purge(DWORD) override { return S_OK; }
  HRESULT GetName(std::string* name) override {
    *name = "FUZZ:";
    return S_OK;
  }

 protected:
  DWORD PlatformGetCommTimeouts(COMMTIMEOUTS& timeouts) override {
    timeouts = COMMTIMEOUTS{};
    return 0;
  }
  DWORD PlatformSetCommTimeouts(const COMMTIMEOUTS&) override { return 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

struct Scenario {
  WORD cpu;
  KoyoBlockRange block;
  bool write;
};

// Selected by the first input byte: bit 0 the framing, the rest one of these.
constexpr Scenario kScenarios[] = {
    {2, {3, 1024, 10}, false},  // data words
    {2, {0, 14, 4}, false},     // inputs across two words
    {2, {3, 1024, 2}, true},    // word write
    {2, {2, 5, 3}, true},       // bit write (read-modify-write)
    {9, {3, 257, 3}, false},    // register CPU: data registers
    {9, {0, 8, 8}, false},      // register CPU: I/O points from an odd byte
    {9, {2, 120, 2}, true},     // register CPU: bit write by bytes
    {10, {10, 380, 3}, false},  // register CPU: system registers
};

void Silence() {
  static const bool done = (set_trace_file_name_new("/dev/null"), true);
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Silence();
  if (size < 1) return 0;
  const Scenario& scenario = kScenarios[(data[0] >> 1) % (sizeof kScenarios / sizeof kScenarios[0])];
  KoyoDeviceParameters device;
  device.KoyoCpuType = scenario.cpu;
  device.Protocol = data[0] & 1;

  KoyoRequest request;
  const HRESULT built = scenario.write ? BuildWriteRequest(scenario.block, device, &request)
                                       : BuildReadRequest(scenario.block, device, &request);
  if (FAILED(built)) __builtin_trap();
  if (scenario.write) {
    std::vector<DWORD> bits(scenario.block.ElementCount, 1);
    std::vector<WORD> words(scenario.block.ElementCount, 0x1234);
    const HRESULT placed =
        IsKoyoBitArea(scenario.block.MemoryArea)
            ? PlaceBlockBits(request, scenario.block.ElementAddress, scenario.block.ElementCount, bits.data())
            : PlaceBlockWords(request, scenario.block.ElementAddress, scenario.block.ElementCount,
                              words.data());
    if (FAILED(placed)) __builtin_trap();
  }

  ComPtr<FuzzPort> port = MakeCom<FuzzPort>(data + 1, size - 1);
  std::vector<BYTE> reply;
  DWORD errorCode = 0;
  const int result = Transact(*port, device, request, &reply, &errorCode);
  if (result != kExchangeSucceeded && !reply.empty()) __builtin_trap();
  if (reply.size() > 512) __builtin_trap();
  if (result != kExchangeSucceeded || scenario.write) return 0;

  const KoyoBlockRange& block = scenario.block;
  std::vector<WORD> words(block.ElementCount);
  std::vector<DWORD> bits(block.ElementCount);
  for (WORD first = block.ElementAddress; first < block.ElementAddress + block.ElementCount; ++first) {
    const WORD count = static_cast<WORD>(block.ElementAddress + block.ElementCount - first);
    if (IsKoyoBitArea(block.MemoryArea)) {
      ExtractBlockBits(device, block, reply, first, count, bits.data());
    } else {
      ExtractBlockWords(device, block, reply, first, count, words.data());
    }
  }
  return 0;
}
