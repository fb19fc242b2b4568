// Bit-area reads and writes over a device's blocks.
#include "server/koyo/KoyoBitArea.h"

#include <algorithm>

#include "server/koyo/KoyoAreaParts.h"
#include "server/koyo/KoyoBlockData.h"
#include "server/koyo/KoyoMemoryMap.h"

// Serves a run of bits that may cross several blocks. ForEachKoyoBlockPart looks up the block of
// each stretch through the find callback and hands the stretch to a second callback. A read
// appends the bits of each part to a local vector while tracking the latest start time and the
// lowest quality. A write first gathers placements and changes messages only in the final
// PlaceKoyoParts call, so the walk itself stores nothing.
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
  const auto find = [&](DWORD element, KoyoElementSpan* span) {
    return FindKoyoBlockResult(device.Parameters, results, memoryArea, element, span);
  };
  HRESULT hr = ForEachKoyoBlockPart(
      elementAddress, elementCount, find,
      [&](const KoyoBlockResult& block, DWORD element, const KoyoElementSpan&, DWORD taken) {
        latest = std::max(latest, block.startTime);
        lowest = std::min(lowest, KoyoBlockQuality(block.status));
        // Parts are joined by position: for 10 bits from element 100 split 6 and 4, the second
        // part has at = 6.
        const std::size_t at = collected.size();
        collected.resize(at + taken, 0);
        // S_OK keeps the walk going, so one failed block costs only its own bits, already zeroed
        // by the resize.
        if (block.status != kBlockStatusDone) return S_OK;
        if (FAILED(ExtractBlockBits(device.Parameters, block.range, block.reply, static_cast<WORD>(element),
                                    static_cast<WORD>(taken), collected.data() + at))) {
          lowest = kBlockQualityCommFailure;  // a reply of the wrong form carries no values
        }
        return S_OK;
      });
  // The outputs are assigned after this check, so a failed walk leaves the caller's values as they
  // were.
  if (FAILED(hr)) return E_FAIL;
  *time = latest;
  *quality = lowest;
  bits = std::move(collected);
  return S_OK;
}

HRESULT WriteBitArea(const KoyoValueDevice& device, std::vector<KoyoRequest>& blocks, DWORD memoryArea,
                     WORD elementAddress, WORD elementCount, const std::vector<DWORD>& bits) {
  if (memoryArea > kKoyoLastMemoryArea) return E_INVALIDARG;
  if (!IsKoyoBitArea(memoryArea) || bits.size() < elementCount) return E_FAIL;
  std::vector<KoyoPlacement> placements;
  const auto find = [&](DWORD element, KoyoElementSpan* span) {
    return FindKoyoWriteBlock(device.Parameters, blocks, memoryArea, element, span);
  };
  HRESULT hr =
      ForEachKoyoBlockPart(elementAddress, elementCount, find,
                           [&](KoyoRequest& block, DWORD element, const KoyoElementSpan&, DWORD taken) {
                             // Keeps a pointer into blocks, which must not be resized before
                             // PlaceKoyoParts has run. The last field is the offset into bits, 6
                             // for element 106 of a range from 100.
                             placements.push_back({&block, static_cast<WORD>(element),
                                                   static_cast<WORD>(taken), element - elementAddress});
                             return S_OK;
                           });
  if (FAILED(hr)) return hr;
  return PlaceKoyoParts(placements, bits.data(), PlaceBlockBits);
}
