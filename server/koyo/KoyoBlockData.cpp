// Reply layouts per framing, CPU type and area, and write-data placement, all bounds-checked.
#include "server/koyo/KoyoBlockData.h"

#include "server/koyo/KoyoMemoryMap.h"

namespace {

// Where the data of a reply lies and how long the reply must be.
struct ReplyData {
  // 1 for a DirectNET frame, to step over STX, and 0 for the other replies, which are bare data.
  std::size_t begin = 0;  // index of the first data byte
  // Counts data bytes only, so ByteAt refuses an index that would land on ETX or LRC.
  std::size_t length = 0;
};

bool IsDirectNet(const KoyoDeviceParameters& device) { return device.Protocol == kProtocolDirectNet; }

// A DirectNET frame: STX, dataLength bytes, ETX, LRC.
bool CheckDirectNetFrame(const std::vector<BYTE>& reply, std::size_t dataLength, ReplyData* data) {
  // The size test comes first: a matching reply has at least 3 bytes, so reply[0] exists.
  if (reply.size() != dataLength + 3 || reply[0] != STX) return false;
  *data = {1, dataLength};
  return true;
}

bool CheckRange(const KoyoBlockRange& block, WORD first, WORD count) {
  // The ends are compared wider than a WORD: a block at 65530 with 6 elements ends at 65536, which
  // a WORD would hold as 0.
  return first >= block.ElementAddress &&
         static_cast<unsigned>(first) + count <=
             static_cast<unsigned>(block.ElementAddress) + block.ElementCount;
}

bool ByteAt(const std::vector<BYTE>& reply, const ReplyData& data, std::size_t index, BYTE* value) {
  if (index >= data.length) return false;
  *value = reply[data.begin + index];
  return true;
}

bool WordAt(const std::vector<BYTE>& reply, const ReplyData& data, std::size_t index, WORD* value) {
  BYTE low = 0;
  BYTE high = 0;
  // Both bytes must lie inside the data; otherwise the caller's word is left alone.
  if (!ByteAt(reply, data, index, &low) || !ByteAt(reply, data, index + 1, &high)) return false;
  *value = static_cast<WORD>(low | (high << 8));
  return true;
}

bool BitOfWords(const std::vector<BYTE>& reply, const ReplyData& data, unsigned p, DWORD* bit) {
  WORD word = 0;
  // p counts bits from the start of the data: p = 21 reads the word at bytes 2 and 3 and takes its
  // bit 5.
  if (!WordAt(reply, data, 2u * (p / 16), &word)) return false;
  *bit = (word >> (p % 16)) & 1u;
  return true;
}

// Size of the data in a write message, where a bit takes a whole character and a word two bytes.
std::size_t DataLengthOf(const KoyoRequest& request) {
  return IsKoyoBitArea(request.range.MemoryArea) ? request.range.ElementCount
                                                 : 2u * request.range.ElementCount;
}

}  // namespace

HRESULT ExtractBlockWords(const KoyoDeviceParameters& device, const KoyoBlockRange& block,
                          const std::vector<BYTE>& reply, WORD first, WORD count, WORD* words) {
  if (words == nullptr && count > 0) return E_POINTER;
  // CheckRange also guarantees first >= ElementAddress, so the subtraction for k below cannot go
  // negative.
  if (!IsKoyoWordArea(block.MemoryArea) || !CheckRange(block, first, count)) return E_FAIL;
  const unsigned k = first - block.ElementAddress;
  const unsigned c = block.ElementCount;
  ReplyData data;
  if (!IsDirectNet(device)) {
    if (reply.size() != 2u * c) return E_FAIL;
    data = {0, reply.size()};
    for (unsigned j = 0; j < count; ++j) {
      if (!WordAt(reply, data, 2u * (k + j), &words[j])) return E_FAIL;
    }
    return S_OK;
  }
  const bool registers =
      IsKoyoRegisterCpu(device.KoyoCpuType) && (block.MemoryArea == 3 || block.MemoryArea == 10);
  // Register CPUs send one byte per register, rounded up to a whole pair: 5 elements need 6 data
  // bytes here, against 10 in the two-byte layout.
  if (!CheckDirectNetFrame(reply, registers ? ((c + 1) & ~1u) : 2u * c, &data)) return E_FAIL;
  for (unsigned j = 0; j < count; ++j) {
    bool inside = false;
    if (!registers) {
      inside = WordAt(reply, data, 2u * (k + j), &words[j]);
    } else if (block.MemoryArea == 3) {
      // Here j counts register pairs, not elements: k = 4 starts at word 2, bytes 4 and 5. The
      // caller's count must be in pairs too, as KoyoBlockValueCount gives it, or the index runs
      // past the data and the call fails.
      inside = WordAt(reply, data, 2u * (k / 2 + j), &words[j]);
    } else {
      BYTE value = 0;
      inside = ByteAt(reply, data, k + j, &value);
      words[j] = value;
    }
    // Earlier entries of words may already be filled at this point, so a caller must discard them
    // on failure.
    if (!inside) return E_FAIL;
  }
  return S_OK;
}

HRESULT ExtractBlockBits(const KoyoDeviceParameters& device, const KoyoBlockRange& block,
                         const std::vector<BYTE>& reply, WORD first, WORD count, DWORD* bits) {
  if (bits == nullptr && count > 0) return E_POINTER;
  if (!IsKoyoBitArea(block.MemoryArea) || !CheckRange(block, first, count)) return E_FAIL;
  const unsigned s = block.ElementAddress;
  const unsigned k = first - s;
  const unsigned words = KoyoWordsHoldingBits(block.ElementAddress, block.ElementCount);
  ReplyData data;
  if (!IsDirectNet(device)) {
    if (reply.size() != 2u * words) return E_FAIL;
    data = {0, reply.size()};
    for (unsigned j = 0; j < count; ++j) {
      // The data starts at the word that holds bit s, so s % 16 bits come before the block. With s
      // = 20 and first = 25, k = 5 and the index is 9, which is bit 25 counted from 16.
      if (!BitOfWords(reply, data, k + s % 16 + j, &bits[j])) return E_FAIL;
    }
    return S_OK;
  }
  if (!IsKoyoRegisterCpu(device.KoyoCpuType)) {
    if (!CheckDirectNetFrame(reply, 2u * words, &data)) return E_FAIL;
    for (unsigned j = 0; j < count; ++j) {
      if (!BitOfWords(reply, data, k + s % 16 + j, &bits[j])) return E_FAIL;
    }
    return S_OK;
  }
  const unsigned byteCount = KoyoBytesHoldingBits(block.ElementAddress, block.ElementCount);
  if (!CheckDirectNetFrame(reply, byteCount, &data)) return E_FAIL;
  const unsigned area = block.MemoryArea;
  // Subtracting 8 cannot underflow, since an odd byte number means s is at least 8. For s = 27,
  // byte 3 is odd and alignedStart becomes 19.
  const unsigned alignedStart = (s / 8) % 2 == 1 ? s - 8 : s;  // the read starts on an even byte
  for (unsigned j = 0; j < count; ++j) {
    bool inside = false;
    if (area == 5 || area == 7) {
      // Gives the same bit position as p below, but requires both bytes of the word to be inside
      // the data.
      inside = BitOfWords(reply, data, k + s % 16 + j, &bits[j]);
    } else {
      // Bit position from the even byte: with s = first = 27 and alignedStart = 19, p = 8 + 3 =
      // 11, so byte 1, bit 3.
      const unsigned p = (first - alignedStart) + alignedStart % 8 + j;
      // Special relays sit in a single register of their range.
      BYTE value = 0;
      inside = ByteAt(reply, data, area == 4 ? 0 : p / 8, &value);
      bits[j] = (value >> (p % 8)) & 1u;
    }
    if (!inside) return E_FAIL;
  }
  return S_OK;
}

HRESULT PlaceBlockWords(KoyoRequest& request, WORD first, WORD count, const WORD* words) {
  if (words == nullptr && count > 0) return E_POINTER;
  if (!request.isWrite || IsKoyoBitArea(request.range.MemoryArea) ||
      !CheckRange(request.range, first, count)) {
    return E_FAIL;
  }
  const std::size_t begin = request.dataOffset + 2u * (first - request.range.ElementAddress);
  // Tests the data of the whole block, not just this part, before the first store, so a refused
  // call leaves the message unchanged.
  if (request.dataOffset + DataLengthOf(request) > request.message.size()) return E_FAIL;
  for (unsigned j = 0; j < count; ++j) {
    request.message[begin + 2 * j] = static_cast<BYTE>(words[j]);
    request.message[begin + 2 * j + 1] = static_cast<BYTE>(words[j] >> 8);
  }
  return S_OK;
}

HRESULT PlaceBlockBits(KoyoRequest& request, WORD first, WORD count, const DWORD* bits) {
  if (bits == nullptr && count > 0) return E_POINTER;
  if (!request.isWrite || !IsKoyoBitArea(request.range.MemoryArea) ||
      !CheckRange(request.range, first, count)) {
    return E_FAIL;
  }
  // One byte per element: a block at 10 with first = 13 starts at dataOffset + 3.
  const std::size_t begin = request.dataOffset + (first - request.range.ElementAddress);
  if (request.dataOffset + DataLengthOf(request) > request.message.size()) return E_FAIL;
  for (unsigned j = 0; j < count; ++j) request.message[begin + j] = bits[j] ? '1' : '0';
  return S_OK;
}
