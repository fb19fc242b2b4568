// The bit-area reads and writes over a device's blocks (ReadBitArea, WriteBitArea). Pure functions
// over block data, companions of the word-area ones in KoyoWordArea.h.
#pragma once
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "server/koyo/KoyoItemAddress.h"
#include "server/koyo/KoyoWordArea.h"

// The N bits of a bit area from A on, each 0 or 1, block after block, with the time and quality
// rules of ReadWordArea (a failed block gives zero bits and quality 24). E_FAIL when a part of the
// range lies in no block, a block of status 0 has not the expected reply, or the area is a word
// area; E_INVALIDARG for an area above 12.
HRESULT ReadBitArea(const KoyoValueDevice& device, const std::vector<KoyoBlockResult>& results,
                    DWORD memoryArea, WORD elementAddress, WORD elementCount, FILETIME* time, WORD* quality,
                    std::vector<DWORD>& bits);

// Places N bits (non-zero sets the bit) for the elements from A on into the device's planned write
// requests. E_FAIL, with nothing placed, when a part of the range lies in no write request or bits is
// too short.
HRESULT WriteBitArea(const KoyoValueDevice& device, std::vector<KoyoRequest>& blocks, DWORD memoryArea,
                     WORD elementAddress, WORD elementCount, const std::vector<DWORD>& bits);
