// Reply layouts of Koyo read blocks and placement of write data into request messages.
//
// A read block (start S, count C, area, device) gets a reply from Transact; these functions take
// the elements [A, A + n) of it, with S <= A and A + n <= S + C, in the layout of the framing, CPU
// type and area. They check the reply's form (first byte, length) and that the range lies inside
// it, and fail with E_FAIL otherwise; they never read outside the reply.
#pragma once
#include <vector>

#include "platform/com/HResult.h"
#include "server/koyo/KoyoProtocol.h"

// Words of a word area (3, 6, 8, 10), low byte first. On the register CPU types with DirectNET,
// data registers (area 3) deliver register pairs and system registers (area 10) one zero-extended
// register per element.
HRESULT ExtractBlockWords(const KoyoDeviceParameters& device, const KoyoBlockRange& block,
                          const std::vector<BYTE>& reply, WORD first, WORD count, WORD* words);

// Bits of a bit area as 0 or 1.
HRESULT ExtractBlockBits(const KoyoDeviceParameters& device, const KoyoBlockRange& block,
                         const std::vector<BYTE>& reply, WORD first, WORD count, DWORD* bits);

// Stores words (low byte first) for elements [first, first + count) into a word-write request.
HRESULT PlaceBlockWords(KoyoRequest& request, WORD first, WORD count, const WORD* words);
// Stores bits as the characters '0' / '1' for elements [first, first + count) into a bit-write request.
HRESULT PlaceBlockBits(KoyoRequest& request, WORD first, WORD count, const DWORD* bits);
