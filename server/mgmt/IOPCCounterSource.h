// IOPCCounterSource: what the counter items of the address space read and clear (the application).
#pragma once
#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"

// {8E2C4A61-1D5B-4C7F-A390-6B1E2F4D8C01}
inline constexpr IID IID_IOPCCounterSource =
    MakeGuid(0x8E2C4A61, 0x1D5B, 0x4C7F, {0xA3, 0x90, 0x6B, 0x1E, 0x2F, 0x4D, 0x8C, 0x01});

struct IOPCCounterSource : virtual IUnknown {
  // The counter's value as a 32-bit number; E_INVALIDARG for an id above the last counter.
  virtual HRESULT ReadCounter(DWORD id, DWORD* value) = 0;
  // When the counters were last cleared, in local time as an OLE date.
  virtual HRESULT GetCountersClearedDateTime(DATE* date) = 0;
  // Zeroes every counted counter and stamps the time of clearing.
  virtual HRESULT ClearCounters() = 0;
};
