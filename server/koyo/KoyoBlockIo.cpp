// Block reads and writes: build, place, transact under the port lock, decode.
#include "server/koyo/KoyoBlockIo.h"

#include "server/koyo/KoyoBlockData.h"
#include "server/koyo/KoyoMemoryMap.h"

namespace {

// Holds the port lock for one exchange.
class PortLock {
 public:
  // Paired with the destructor, so the port is released on every way out of the scope, an
  // exception included.
  explicit PortLock(ISerialPort& port) : port_(port) { port_.Lock(); }
  ~PortLock() { port_.Unlock(); }
  // A copy would unlock the port a second time.
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  ISerialPort& port_;
};

int LockedTransact(ISerialPort& port, const KoyoDeviceParameters& device, const KoyoRequest& request,
                   std::vector<BYTE>* reply, DWORD* errorCode) {
  // Held for the exchange only; building the request and decoding the reply happen outside the
  // lock.
  PortLock lock(port);
  return Transact(port, device, request, reply, errorCode);
}

}  // namespace

WORD KoyoBlockValueCount(const KoyoDeviceParameters& device, const KoyoBlockRange& block) {
  // Must stay in step with the area 3 case of ExtractBlockWords. Area 10 is absent because it
  // still gives one value per register.
  if (device.Protocol == kProtocolDirectNet && IsKoyoRegisterCpu(device.KoyoCpuType) &&
      block.MemoryArea == 3) {
    // An odd count still takes a whole last pair: 5 registers give 3 values.
    return static_cast<WORD>((block.ElementCount + 1) / 2);
  }
  return block.ElementCount;
}

HRESULT KoyoReadBlock(ISerialPort& port, const KoyoDeviceParameters& device, const KoyoBlockRange& block,
                      std::vector<DWORD>* values, DWORD* errorCode) {
  if (values == nullptr) return E_POINTER;
  // Cleared up front and filled only at the end, so every later failure leaves the caller with an
  // empty vector.
  values->clear();
  DWORD error = 0;
  KoyoRequest request;
  HRESULT hr = BuildReadRequest(block, device, &request);
  if (FAILED(hr)) return hr;
  std::vector<BYTE> reply;
  const int result = LockedTransact(port, device, request, &reply, &error);
  if (errorCode != nullptr) *errorCode = error;
  if (result != kExchangeSucceeded) return E_FAIL;

  // The count of values, not of elements: asking for 5 words from a 5-register area 3 reply, which
  // holds 3, would fail the extraction.
  const WORD count = KoyoBlockValueCount(device, block);
  std::vector<DWORD> decoded(count);
  if (IsKoyoBitArea(block.MemoryArea)) {
    hr = ExtractBlockBits(device, block, reply, block.ElementAddress, count, decoded.data());
  } else {
    // Extraction delivers WORDs, so they are collected here and then widened to the DWORDs of the
    // result.
    std::vector<WORD> words(count);
    hr = ExtractBlockWords(device, block, reply, block.ElementAddress, count, words.data());
    decoded.assign(words.begin(), words.end());
  }
  if (FAILED(hr)) return hr;
  *values = std::move(decoded);
  return S_OK;
}

HRESULT KoyoWriteBlock(ISerialPort& port, const KoyoDeviceParameters& device, const KoyoBlockRange& block,
                       const std::vector<DWORD>& values, DWORD* errorCode) {
  // Set before the checks, so a rejected argument or a failed build reports 0 and not an old code.
  if (errorCode != nullptr) *errorCode = 0;
  if (values.size() != block.ElementCount) return E_INVALIDARG;
  const bool bits = IsKoyoBitArea(block.MemoryArea);
  for (DWORD value : values) {
    // Checked before anything is built because the steps below would hide a misfit: 0x12345 would
    // be cut to 0x2345, and a bit value of 2 would be stored as '1'.
    if (value > (bits ? 1u : 0xFFFFu)) return E_INVALIDARG;
  }
  KoyoRequest request;
  HRESULT hr = BuildWriteRequest(block, device, &request);
  if (FAILED(hr)) return hr;
  // The values go into the message that BuildWriteRequest has prepared, so this has to come after
  // the build and before the exchange.
  if (bits) {
    hr = PlaceBlockBits(request, block.ElementAddress, block.ElementCount, values.data());
  } else {
    const std::vector<WORD> words(values.begin(), values.end());
    hr = PlaceBlockWords(request, block.ElementAddress, block.ElementCount, words.data());
  }
  if (FAILED(hr)) return hr;
  std::vector<BYTE> reply;
  DWORD error = 0;
  const int result = LockedTransact(port, device, request, &reply, &error);
  if (errorCode != nullptr) *errorCode = error;
  // A write has no values to decode, so the exchange result alone decides the outcome.
  return result == kExchangeSucceeded ? S_OK : E_FAIL;
}
