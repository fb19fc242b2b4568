// The walk that the word- and bit-area reads and writes share: a range of elements of an area is
// taken block by block, and a write places nothing unless every part of it has its block.
#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "server/koyo/KoyoWordArea.h"

// find(element, &span) answers the block that holds element and its span (nullptr when there is
// none: E_FAIL); part(block, element, span, taken) then takes the taken elements from element on.
// Stops at the first part that fails and answers its error.
template <class Find, class Part>
HRESULT ForEachKoyoBlockPart(WORD elementAddress, WORD elementCount, Find find, Part part) {
  DWORD element = elementAddress;
  DWORD left = elementCount;
  while (left > 0) {
    KoyoElementSpan span;
    auto* block = find(element, &span);
    if (block == nullptr) return E_FAIL;
    const DWORD taken = std::min(span.end - element, left);
    HRESULT hr = part(*block, element, span, taken);
    if (FAILED(hr)) return hr;
    element += taken;
    left -= taken;
  }
  return S_OK;
}

// One part of a write: count values, from values[from] on, into block from its element first.
struct KoyoPlacement {
  KoyoRequest* block;
  WORD first;
  WORD count;
  std::size_t from;
};

// place is PlaceBlockWords or PlaceBlockBits (KoyoBlockData.h).
template <class Value, class Place>
HRESULT PlaceKoyoParts(const std::vector<KoyoPlacement>& placements, const Value* values, Place place) {
  for (const KoyoPlacement& placement : placements) {
    HRESULT hr = place(*placement.block, placement.first, placement.count, values + placement.from);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}
