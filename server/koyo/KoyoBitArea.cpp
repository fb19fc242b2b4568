// Bit-area reads and writes over a device's blocks.
#include "server/koyo/KoyoBitArea.h"

#include <algorithm>

#include "server/koyo/KoyoBlockData.h"
#include "server/koyo/KoyoMemoryMap.h"

HRESULT ReadBitArea(const KoyoValueDevice& device, const std::vector<KoyoBlockResult>& results,
                    DWORD memoryArea, WORD elementAddress, WORD elementCount, FILETIME* time, WORD* quality,
                    std::vector<DWORD>& bits) {
  if (time == nullptr || quality == nullptr) return E_POINTER;
  if (memoryArea > kKoyoLastMemoryArea) return E_INVALIDARG;
  if (!IsKoyoBitArea(memoryArea)) return E_FAIL;
  FILETIME latest = 0;
  WORD lowest = kBlockQualityGood;
  std::vector<DWORD> collected;
  collected.reserve(elementCount);
  DWORD element = elementAddress;
  DWORD left = elementCount;
  while (left > 0) {
    KoyoElementSpan span;
    const KoyoBlockResult* block =
        FindKoyoBlockResult(device.Parameters, results, memoryArea, element, &span);
    if (block == nullptr) return E_FAIL;
    const DWORD taken = std::min(span.end - element, left);
    latest = std::max(latest, block->startTime);
    lowest = std::min(lowest, KoyoBlockQuality(block->status));
    const std::size_t at = collected.size();
    collected.resize(at + taken, 0);
    if (block->status == kBlockStatusDone) {
      HRESULT hr = ExtractBlockBits(device.Parameters, block->range, block->reply, static_cast<WORD>(element),
                                    static_cast<WORD>(taken), collected.data() + at);
      if (FAILED(hr)) return E_FAIL;
    }
    element += taken;
    left -= taken;
  }
  *time = latest;
  *quality = lowest;
  bits = std::move(collected);
  return S_OK;
}

HRESULT WriteBitArea(const KoyoValueDevice& device, std::vector<KoyoRequest>& blocks, DWORD memoryArea,
                     WORD elementAddress, WORD elementCount, const std::vector<DWORD>& bits) {
  if (memoryArea > kKoyoLastMemoryArea) return E_INVALIDARG;
  if (!IsKoyoBitArea(memoryArea) || bits.size() < elementCount) return E_FAIL;
  struct Placement {
    KoyoRequest* block;
    WORD first;
    WORD count;
    std::size_t from;
  };
  std::vector<Placement> placements;
  DWORD element = elementAddress;
  DWORD left = elementCount;
  while (left > 0) {
    KoyoElementSpan span;
    KoyoRequest* block = FindKoyoWriteBlock(device.Parameters, blocks, memoryArea, element, &span);
    if (block == nullptr) return E_FAIL;
    const DWORD taken = std::min(span.end - element, left);
    placements.push_back(
        {block, static_cast<WORD>(element), static_cast<WORD>(taken), element - elementAddress});
    element += taken;
    left -= taken;
  }
  for (const Placement& placement : placements) {
    HRESULT hr =
        PlaceBlockBits(*placement.block, placement.first, placement.count, bits.data() + placement.from);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}
