// Requests of planned blocks and the word-area reads and writes over a device's blocks.
#include "server/koyo/KoyoWordArea.h"

#include <algorithm>

#include "server/koyo/KoyoAreaParts.h"
#include "server/koyo/KoyoBlockData.h"
#include "server/koyo/KoyoMemoryMap.h"
#include "server/koyo/KoyoValues.h"

namespace {

// In the register pair area, writes and K-sequence reads count pairs.
bool CountsPairs(const KoyoDeviceParameters& device, DWORD memoryArea, bool write) {
  // DirectNET reads are the one case in this area that counts registers; any other protocol value
  // is handled as K-sequence, and writes count pairs under both.
  return IsKoyoRegisterPairArea(device.KoyoCpuType, memoryArea) &&
         (write || device.Protocol != kProtocolDirectNet);
}

bool Covers(const KoyoElementSpan& span, DWORD element) {
  // The end is exclusive, so of the neighbours [100, 104) and [104, 108) just the second covers
  // element 104.
  return element >= span.first && element < span.end;
}

// The first element of the extraction or placement call for the registers from element on: the
// framing functions count pairs where the request does.
WORD CallElement(const KoyoDeviceParameters& device, const KoyoBlockRange& range, DWORD element, bool write) {
  if (!CountsPairs(device, range.MemoryArea, write)) return static_cast<WORD>(element);
  // Only the distance from the block's start is halved, not the address itself: in a block at 100,
  // register 104 opens the third pair and becomes 100 + 4 / 2 = 102.
  return static_cast<WORD>(range.ElementAddress + (element - range.ElementAddress) / 2);
}

}  // namespace

KoyoBlockRange KoyoRequestRange(const KoyoDeviceParameters& device, const KoyoBlockRange& planned,
                                bool write) {
  KoyoBlockRange range = planned;
  if (CountsPairs(device, planned.MemoryArea, write)) {
    // Rounding up keeps an odd last register in the request: 5 planned registers become 3 pairs,
    // which KoyoRequestCoverage turns back into 6 elements.
    range.ElementCount = static_cast<WORD>((planned.ElementCount + 1u) / 2);
  }
  return range;
}

HRESULT BuildKoyoBlockRequest(const KoyoDeviceParameters& device, const KoyoBlockRange& planned, bool write,
                              KoyoRequest* request) {
  // Takes the planned range and converts it here; a range that already counts pairs would be
  // halved a second time.
  const KoyoBlockRange range = KoyoRequestRange(device, planned, write);
  return write ? BuildWriteRequest(range, device, request) : BuildReadRequest(range, device, request);
}

KoyoElementSpan KoyoRequestCoverage(const KoyoDeviceParameters& device, const KoyoBlockRange& range,
                                    bool write) {
  // The end is a DWORD because a block that includes element 65535 ends at 65536, which a WORD
  // would wrap to 0.
  KoyoElementSpan span{range.ElementAddress, static_cast<DWORD>(range.ElementAddress) + range.ElementCount};
  if (CountsPairs(device, range.MemoryArea, write)) {
    span.end = range.ElementAddress + 2u * range.ElementCount;
  } else if (IsKoyoRegisterPairArea(device.KoyoCpuType, range.MemoryArea)) {
    // The count is still in registers here: 5 registers at 100 end at 106, the same span as a
    // request for 3 pairs.
    span.end = range.ElementAddress + ((range.ElementCount + 1u) & ~1u);  // the reply holds whole pairs
  }
  return span;
}

const KoyoBlockResult* FindKoyoBlockResult(const KoyoDeviceParameters& device,
                                           const std::vector<KoyoBlockResult>& results, DWORD memoryArea,
                                           DWORD element, KoyoElementSpan* span) {
  // Where blocks overlap, the first in list order wins. The returned pointer refers into results,
  // so it holds only while that vector is unchanged; span is left alone when nothing matches.
  for (const KoyoBlockResult& result : results) {
    if (result.range.MemoryArea != memoryArea) continue;
    const KoyoElementSpan coverage = KoyoRequestCoverage(device, result.range, false);
    if (Covers(coverage, element)) {
      if (span != nullptr) *span = coverage;
      return &result;
    }
  }
  return nullptr;
}

KoyoRequest* FindKoyoWriteBlock(const KoyoDeviceParameters& device, std::vector<KoyoRequest>& blocks,
                                DWORD memoryArea, DWORD element, KoyoElementSpan* span) {
  for (KoyoRequest& block : blocks) {
    // Read requests in the list are passed over even when they cover the element. Coverage then
    // follows the write rule, which counts pairs under DirectNET too.
    if (!block.isWrite || block.range.MemoryArea != memoryArea) continue;
    const KoyoElementSpan coverage = KoyoRequestCoverage(device, block.range, true);
    if (Covers(coverage, element)) {
      if (span != nullptr) *span = coverage;
      return &block;
    }
  }
  return nullptr;
}

// Walks the range part by part: find names the block that holds an element, and the callback
// appends that block's words. Everything is gathered in locals, so time, quality and words keep
// their old contents when the call fails.
HRESULT ReadWordArea(const KoyoValueDevice& device, const std::vector<KoyoBlockResult>& results,
                     DWORD memoryArea, WORD elementAddress, WORD elementCount, FILETIME* time, WORD* quality,
                     std::vector<WORD>& words) {
  if (time == nullptr || quality == nullptr) return E_POINTER;
  if (memoryArea > kKoyoLastMemoryArea) return E_INVALIDARG;
  if (!IsKoyoWordArea(memoryArea)) return E_FAIL;
  const KoyoDeviceParameters& parameters = device.Parameters;
  const bool pairs = IsKoyoRegisterPairArea(parameters.KoyoCpuType, memoryArea);
  // A pair is one word: a range that starts or ends inside one has no words of its own.
  if (pairs && (elementAddress % 2 != 0 || elementCount % 2 != 0)) return E_FAIL;
  FILETIME latest = 0;
  WORD lowest = kBlockQualityGood;
  std::vector<WORD> collected;
  collected.reserve(KoyoAreaValueCount(parameters.KoyoCpuType, memoryArea, elementCount));
  const auto find = [&](DWORD element, KoyoElementSpan* span) {
    return FindKoyoBlockResult(parameters, results, memoryArea, element, span);
  };
  HRESULT hr = ForEachKoyoBlockPart(
      elementAddress, elementCount, find,
      [&](const KoyoBlockResult& block, DWORD element, const KoyoElementSpan& span, DWORD taken) {
        // CallElement halves the distance from the block's start, so that start must be even: from
        // 101, register 104 would give 3 / 2 = 1 and point at registers 103 and 104, halves of two
        // pairs.
        if (pairs && (span.first % 2 != 0 || taken % 2 != 0)) return E_FAIL;  // a block that splits a pair
        // From here on the count is in words: 4 registers of the pair area give 2.
        const DWORD count = pairs ? taken / 2 : taken;
        latest = std::max(latest, block.startTime);
        lowest = std::min(lowest, KoyoBlockQuality(block.status));
        const std::size_t at = collected.size();
        // The zero words are appended before the status is checked, so a failed block still fills
        // its place and the words of later blocks stay at their right index.
        collected.resize(at + count, 0);
        if (block.status != kBlockStatusDone) return S_OK;
        const WORD first = CallElement(parameters, block.range, element, false);
        if (FAILED(ExtractBlockWords(parameters, block.range, block.reply, first, static_cast<WORD>(count),
                                     collected.data() + at))) {
          lowest = kBlockQualityCommFailure;  // a reply of the wrong form carries no values
          return S_OK;
        }
        if (device.BitReverse) {
          // Starts at this part's first word; earlier parts are already reversed, and a second
          // reversal would undo the first.
          for (std::size_t i = at; i < collected.size(); ++i) collected[i] = BitReverse(collected[i]);
        }
        return S_OK;
      });
  if (FAILED(hr)) return E_FAIL;
  *time = latest;
  *quality = lowest;
  words = std::move(collected);
  return S_OK;
}

// Mirror of ReadWordArea in two passes: the walk only records which words go to which block, and
// the blocks are changed afterwards. A range with a gap between its blocks therefore fails before
// any request is touched.
HRESULT WriteWordArea(const KoyoValueDevice& device, std::vector<KoyoRequest>& blocks, DWORD memoryArea,
                      WORD elementAddress, WORD elementCount, const std::vector<WORD>& words) {
  if (memoryArea > kKoyoLastMemoryArea) return E_INVALIDARG;
  if (!IsKoyoWordArea(memoryArea)) return E_FAIL;
  const KoyoDeviceParameters& parameters = device.Parameters;
  const bool pairs = IsKoyoRegisterPairArea(parameters.KoyoCpuType, memoryArea);
  if (pairs && (elementAddress % 2 != 0 || elementCount % 2 != 0)) return E_FAIL;
  // Must come before the copy below, which would otherwise run past the end of words. Extra words
  // are ignored.
  if (words.size() < KoyoAreaValueCount(parameters.KoyoCpuType, memoryArea, elementCount)) return E_FAIL;
  // Works on a copy because the bit reversal must not change the caller's words.
  std::vector<WORD> data(
      words.begin(), words.begin() + KoyoAreaValueCount(parameters.KoyoCpuType, memoryArea, elementCount));
  if (device.BitReverse) {
    for (WORD& word : data) word = BitReverse(word);
  }
  std::vector<KoyoPlacement> placements;
  std::size_t from = 0;
  const auto find = [&](DWORD element, KoyoElementSpan* span) {
    return FindKoyoWriteBlock(parameters, blocks, memoryArea, element, span);
  };
  HRESULT hr = ForEachKoyoBlockPart(
      elementAddress, elementCount, find,
      [&](KoyoRequest& block, DWORD element, const KoyoElementSpan& span, DWORD taken) {
        if (pairs && (span.first % 2 != 0 || taken % 2 != 0)) return E_FAIL;
        const DWORD count = pairs ? taken / 2 : taken;
        // Each placement keeps a pointer into blocks, so that vector must not grow or shrink until
        // PlaceKoyoParts has run. The last field is the index in data of the part's first word:
        // after parts of 3 and 2 words, the next starts at 5.
        placements.push_back(
            {&block, CallElement(parameters, block.range, element, true), static_cast<WORD>(count), from});
        from += count;
        return S_OK;
      });
  if (FAILED(hr)) return hr;
  return PlaceKoyoParts(placements, data.data(), PlaceBlockWords);
}
