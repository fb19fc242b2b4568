// IOPCEventGenerator: how the engine raises simple and tracking events without knowing the
// alarms-and-events side that delivers them (the write path's write tracking uses it).
#pragma once
#include <string>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"

// {4C2E8B17-6A3D-4F90-B1E5-93D07A2C6E48}
inline constexpr IID IID_IOPCEventGenerator =
    MakeGuid(0x4C2E8B17, 0x6A3D, 0x4F90, {0xB1, 0xE5, 0x93, 0xD0, 0x7A, 0x2C, 0x6E, 0x48});

// The categories of the write-tracking events: "Advanced Control" for the tracking event, "System
// Message" for the simple one.
inline constexpr DWORD kWriteTrackingEventCategory = 0xEC00000A;
inline constexpr DWORD kWriteSimpleEventCategory = 0xEC000007;
// Severities of write-tracking events by the item's result.
inline constexpr DWORD kWriteSeveritySucceeded = 100;     // S_OK
inline constexpr DWORD kWriteSeverityOtherSuccess = 200;  // any other success code
inline constexpr DWORD kWriteSeverityFailed = 500;

// Implemented by the alarms-and-events component. While it is not running the calls generate nothing
// and answer S_OK. attributeIds and values run in parallel (count entries each; both may be null
// when count is 0). An unknown category, or an attribute the category does not have, is
// E_INVALIDARG and nothing is sent.
struct IOPCEventGenerator : public virtual IUnknown {
  virtual HRESULT GenerateSimpleEvent(const std::string& source, FILETIME time, const std::string& message,
                                      DWORD category, DWORD severity, DWORD count, const DWORD* attributeIds,
                                      const VARIANT* values) = 0;
  virtual HRESULT GenerateTrackingEvent(const std::string& source, FILETIME time, const std::string& message,
                                        DWORD category, DWORD severity, DWORD count,
                                        const DWORD* attributeIds, const VARIANT* values,
                                        const std::string& actorId) = 0;
};
