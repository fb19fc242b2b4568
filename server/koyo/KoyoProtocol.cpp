// Check byte, request builders and Transact: the framing-independent part of the Koyo protocol.
#include "server/koyo/KoyoProtocol.h"

#include <utility>

#include "server/koyo/KoyoFraming.h"
#include "server/koyo/KoyoMemoryMap.h"
#include "server/serial/OpenSerialPort.h"
#include "server/serial/SerialTraceName.h"
#include "trace/TraceLibrary.h"

namespace {

// Turns block requests into framed messages and runs them on a serial port. Both builders pass
// through Build, which checks the block first and then asks the framing of the device's protocol
// for the bytes. Transact sets the time-outs, sends and then receives; each half opens its own
// KoyoLink on the same port, and the caller's byte counts are handed to both. The hex, check byte
// and bit helpers keep no state.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The order of the tests decides the result when several things are wrong: area 13 with a count of
// 0 gives E_FAIL, not E_INVALIDARG.
HRESULT CheckBlock(const KoyoBlockRange& block, const KoyoDeviceParameters& device, bool write,
                   WORD* memoryCode) {
  if (block.MemoryArea >= kKoyoMemoryAreaCount) return E_FAIL;
  if (write && (block.MemoryArea == 4 || block.MemoryArea == 10)) return E_FAIL;
  if (KoyoFramingFor(device.Protocol) == nullptr) return E_INVALIDARG;
  if (block.ElementCount == 0) return E_INVALIDARG;
  const bool bits = IsKoyoBitArea(block.MemoryArea);
  // The limit counts elements, so 500 bits of area 0 can be read in one block but are refused as a
  // write.
  const WORD limit = !bits ? kMaxWordsPerBlock : (write ? kMaxBitsPerWriteBlock : kMaxBitsPerReadBlock);
  if (block.ElementCount > limit) return E_INVALIDARG;
  // Nothing that the memory map does not know goes on the line.
  *memoryCode = MemoryCodeFromArea(device.KoyoCpuType, block.MemoryArea);
  WORD base = 0;
  // Only the result matters here and the base is dropped. A rejected address has to stop at this
  // point, because ReferenceAddress would go on and compute it with base 0.
  if (LookupAreaBase(device.KoyoCpuType, *memoryCode, block.ElementAddress, &base) != kAreaBaseFound) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT Build(const KoyoBlockRange& block, const KoyoDeviceParameters& device, bool write,
              KoyoRequest* request) {
  if (request == nullptr) return E_POINTER;
  WORD memoryCode = 0;
  HRESULT hr = CheckBlock(block, device, write, &memoryCode);
  if (FAILED(hr)) return hr;
  // No null test is needed, since CheckBlock has already refused a protocol without a framing.
  const IKoyoFraming& framing = *KoyoFramingFor(device.Protocol);
  const WORD reference = ReferenceAddress(memoryCode, block.ElementAddress, device.KoyoCpuType);
  // Assembled in a local and moved out at the end, so a failed build leaves the caller's request
  // as it was.
  KoyoRequest built;
  built.isWrite = write;
  built.range = block;
  hr = write ? framing.BuildWrite(block, device, memoryCode, reference, built.message, built.dataOffset)
             : framing.BuildRead(block, device, memoryCode, reference, built.message);
  if (FAILED(hr)) return hr;
  *request = std::move(built);
  return S_OK;
}

// Station digits of message bytes 1-2.
bool ParseStation(const KoyoRequest& request, BYTE* station) {
  unsigned value = 0;
  // Two hex digits give at most 0xFF, so the narrowing to BYTE loses nothing.
  if (!ParseHex(request.message, 1, 2, &value)) return false;
  *station = static_cast<BYTE>(value);
  return true;
}

}  // namespace

std::size_t ComputeLrc(const BYTE* bytes, std::size_t length, LrcForm form, BYTE* out) {
  const BYTE lrc = ComputeLrc(bytes, length);
  if (form == LrcForm::Binary) {
    out[0] = lrc;
    return 1;
  }
  // High digit first: 0x3A becomes '3' then 'A', so out needs room for two bytes in this form.
  out[0] = static_cast<BYTE>(kHexDigits[lrc >> 4]);
  out[1] = static_cast<BYTE>(kHexDigits[lrc & 0x0F]);
  return 2;
}

// Zero length gives 0; the bytes 0x12 and 0x34 give 0x26.
BYTE ComputeLrc(const BYTE* bytes, std::size_t length) {
  BYTE lrc = 0;
  for (std::size_t i = 0; i < length; ++i) lrc ^= bytes[i];
  return lrc;
}

WORD KoyoWordsHoldingBits(WORD elementAddress, WORD elementCount) {
  // Address 20 with 16 bits gives (4 + 16 + 15) / 16 = 2, because the run crosses a word boundary.
  return static_cast<WORD>((elementAddress % 16 + elementCount + 15) / 16);
}

WORD KoyoBytesHoldingBits(WORD elementAddress, WORD elementCount) {
  unsigned bytes = (elementAddress % 8 + elementCount + 7u) / 8;
  // Address 8 with 16 bits needs 2 bytes, becomes 3 with the even byte before it, and is rounded
  // up to 4.
  if ((elementAddress / 8) % 2 == 1) ++bytes;
  return static_cast<WORD>((bytes + 1) & ~1u);
}

// Writes the most significant digit first and drops what does not fit: 0x1234 with 2 digits
// appends "34".
void AppendHex(std::vector<BYTE>& message, unsigned value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    message.push_back(static_cast<BYTE>(kHexDigits[(value >> shift) & 0x0F]));
  }
}

// Takes lower-case digits too, although AppendHex writes upper case. The value is written only
// when all digits are valid.
bool ParseHex(const std::vector<BYTE>& message, std::size_t offset, int digits, unsigned* value) {
  if (offset + static_cast<std::size_t>(digits) > message.size()) return false;
  unsigned result = 0;
  for (int i = 0; i < digits; ++i) {
    const BYTE c = message[offset + static_cast<std::size_t>(i)];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10u;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10u;
    } else {
      return false;
    }
    result = result * 16 + digit;
  }
  *value = result;
  return true;
}

WORD KoyoReference(const KoyoDeviceParameters& device, DWORD memoryArea, WORD elementAddress) {
  return ReferenceAddress(MemoryCodeFromArea(device.KoyoCpuType, memoryArea), elementAddress,
                          device.KoyoCpuType);
}

// v is the character '0' or '1', not a number. Another character leaves the byte unchanged and
// still returns true; false means only that position is past the end.
bool ApplyBit(std::vector<BYTE>& data, std::size_t position, unsigned bit, BYTE v) {
  if (position >= data.size()) return false;
  if (v == '1') data[position] = static_cast<BYTE>(data[position] | (1u << bit));
  if (v == '0') data[position] = static_cast<BYTE>(data[position] & ~(1u << bit));
  return true;
}

const IKoyoFraming* KoyoFramingFor(WORD protocol) {
  switch (protocol) {
    case kProtocolDirectNet:
      return &DirectNetFraming();
    case kProtocolKSequence:
      return &KSequenceFraming();
    default:
      return nullptr;
  }
}

HRESULT BuildReadRequest(const KoyoBlockRange& block, const KoyoDeviceParameters& device,
                         KoyoRequest* request) {
  return Build(block, device, false, request);
}

HRESULT BuildWriteRequest(const KoyoBlockRange& block, const KoyoDeviceParameters& device,
                          KoyoRequest* request) {
  return Build(block, device, true, request);
}

int SendRequest(ISerialPort& port, const KoyoDeviceParameters& device, const KoyoRequest& request,
                DWORD* errorCode, KoyoExchangeBytes* bytes) {
  if (errorCode != nullptr) *errorCode = 0;
  const IKoyoFraming* framing = KoyoFramingFor(device.Protocol);
  BYTE station = 0;
  // The station comes from the message itself, not from device.StationAddress.
  if (framing == nullptr || !ParseStation(request, &station)) return kExchangeFailed;
  KoyoLink link(port, bytes);
  // Purging first keeps stale input from being taken for the answer to this request. If the purge
  // fails, nothing is sent.
  const bool sent = link.PurgeInput() && framing->Send(link, device, station, request);
  if (errorCode != nullptr) *errorCode = link.ErrorCode();
  return sent ? kExchangeSucceeded : kExchangeFailed;
}

int ReceiveReply(ISerialPort& port, const KoyoDeviceParameters& device, const KoyoRequest& request,
                 std::vector<BYTE>* reply, DWORD* errorCode, KoyoExchangeBytes* bytes) {
  if (errorCode != nullptr) *errorCode = 0;
  if (reply == nullptr) return kExchangeFailed;
  reply->clear();
  const IKoyoFraming* framing = KoyoFramingFor(device.Protocol);
  if (framing == nullptr) return kExchangeFailed;
  KoyoLink link(port, bytes);
  // Received into a local so that a partial frame never reaches the caller's reply.
  std::vector<BYTE> received;
  if (!framing->Receive(link, request, received)) return kExchangeFailed;
  *reply = std::move(received);
  return kExchangeSucceeded;
}

int Transact(ISerialPort& port, const KoyoDeviceParameters& device, const KoyoRequest& request,
             std::vector<BYTE>* reply, DWORD* errorCode, KoyoExchangeBytes* bytes) {
  // Cleared here as well, because a failed send returns before ReceiveReply would do it.
  if (reply != nullptr) reply->clear();
  std::string name;
  port.GetName(&name);
  const std::string traceName = SerialTraceName(name);
  SetTransactionTimeouts(port, device.ReadTimeout, device.WriteTimeout);  // the exchange runs either way
  DWORD sendError = 0;
  if (SendRequest(port, device, request, &sendError, bytes) != kExchangeSucceeded) {
    if (errorCode != nullptr) *errorCode = sendError;
    TraceMessage("%s send error", traceName.c_str());
    return kExchangeFailed;
  }
  // reply must not be null: the request would already be on the line when ReceiveReply refuses it.
  if (ReceiveReply(port, device, request, reply, errorCode, bytes) != kExchangeSucceeded) {
    TraceMessage("%s recv error", traceName.c_str());
    return kExchangeFailed;
  }
  return kExchangeSucceeded;
}
