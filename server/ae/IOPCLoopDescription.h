// IOPCLoopDescription: what an item node may tell about the control loop it belongs to.
#pragma once
#include <string>

#include "platform/com/Unknown.h"

// {064FE8D0-3CCC-4BCD-A8EF-B3AEA83485A6}
inline constexpr IID IID_IOPCLoopDescription =
    MakeGuid(0x064FE8D0, 0x3CCC, 0x4BCD, {0xA8, 0xEF, 0xB3, 0xAE, 0xA8, 0x34, 0x85, 0xA6});

// The configuration's data items do not offer it: their alarms carry no "LOOP DESC".
struct IOPCLoopDescription : public virtual IUnknown {
  virtual HRESULT GetLoopDescription(std::string& description) = 0;
};
