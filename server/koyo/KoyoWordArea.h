// Block results of an execution, the request of a planned block, and the word-area reads and
// writes over them (ReadWordArea, WriteWordArea). Pure functions over block data: no I/O, no locks.
//
// The read and write operations keep, per device, the blocks they planned and the results of their
// latest execution and call these functions with them:
//   KoyoRequest request;
//   BuildKoyoBlockRequest(settings.Parameters, plannedRange, /*write=*/false, &request);
//   ... Transact ...
//   results.push_back({request.range, reply, status, errorCode, startTime});
//   ReadWordArea(settings, results, area, A, N, &time, &quality, words);
#pragma once
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "server/koyo/KoyoItemAddress.h"
#include "server/koyo/KoyoProtocol.h"

// BlockStatus values of an executed block.
constexpr DWORD kBlockStatusDone = 0;
constexpr DWORD kBlockStatusSuspended = 1;  // device suspended, not sent
constexpr DWORD kBlockStatusPortError = 2;  // error code set
constexpr DWORD kBlockStatusNoReply = 3;    // empty reply
// Qualities of a block: good for status 0, bad (communication failure) otherwise.
constexpr WORD kBlockQualityGood = 192;
constexpr WORD kBlockQualityCommFailure = 24;

constexpr WORD KoyoBlockQuality(DWORD status) {
  return status == kBlockStatusDone ? kBlockQualityGood : kBlockQualityCommFailure;
}

// One block of the latest execution of a read operation.
struct KoyoBlockResult {
  KoyoBlockRange range;  // the range the request was built for (KoyoRequest::range)
  std::vector<BYTE> reply;
  DWORD status = kBlockStatusDone;
  DWORD errorCode = 0;
  FILETIME startTime = 0;
};

// The range a request is built for from a planned block (elements [S, S + C) of an area). It is
// the planned range itself, except in the register pair area of CPU types 9 and 10: there writes
// and K-sequence reads count register pairs (C / 2, rounded up), since both framings move 2 bytes per
// counted element, while DirectNET reads count the registers themselves.
KoyoBlockRange KoyoRequestRange(const KoyoDeviceParameters& device, const KoyoBlockRange& planned,
                                bool write);
// BuildReadRequest or BuildWriteRequest for KoyoRequestRange of the planned block.
HRESULT BuildKoyoBlockRequest(const KoyoDeviceParameters& device, const KoyoBlockRange& planned, bool write,
                              KoyoRequest* request);
// The elements [first, end) a request range covers (the inverse of KoyoRequestRange; a DirectNET
// read of the register pair area covers whole pairs).
struct KoyoElementSpan {
  DWORD first = 0;
  DWORD end = 0;
};
KoyoElementSpan KoyoRequestCoverage(const KoyoDeviceParameters& device, const KoyoBlockRange& range,
                                    bool write);

// The result of the area whose coverage holds element (span receives the coverage); null when none.
const KoyoBlockResult* FindKoyoBlockResult(const KoyoDeviceParameters& device,
                                           const std::vector<KoyoBlockResult>& results, DWORD memoryArea,
                                           DWORD element, KoyoElementSpan* span);
// The write request of the area whose coverage holds element; null when none.
KoyoRequest* FindKoyoWriteBlock(const KoyoDeviceParameters& device, std::vector<KoyoRequest>& blocks,
                                DWORD memoryArea, DWORD element, KoyoElementSpan* span);

// The N elements of a word area from A on, taken from the device's results of the latest
// execution, block after block: KoyoAreaValueCount(cpu, area, N) words, each bit-reversed when the
// device says so. time is the latest start time and quality the lowest quality of the blocks used;
// a block that failed contributes quality 24 and zero words, and the call still succeeds. E_FAIL
// when a part of the range lies in no block, or a block of status 0 has not the expected reply;
// E_INVALIDARG for an area above 12; E_FAIL for a bit area.
HRESULT ReadWordArea(const KoyoValueDevice& device, const std::vector<KoyoBlockResult>& results,
                     DWORD memoryArea, WORD elementAddress, WORD elementCount, FILETIME* time, WORD* quality,
                     std::vector<WORD>& words);

// Places KoyoAreaValueCount(cpu, area, N) words for the elements from A on into the device's planned
// write requests (bit-reversed when the device says so). E_FAIL, with nothing placed, when a part of
// the range lies in no write request or words is too short.
HRESULT WriteWordArea(const KoyoValueDevice& device, std::vector<KoyoRequest>& blocks, DWORD memoryArea,
                      WORD elementAddress, WORD elementCount, const std::vector<WORD>& words);
