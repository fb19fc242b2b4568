// The management interfaces of Tessaly: IOPCTKManager (the management object), IOPCTKComponentManager
// (the application object) and the two component tokens, with their IIDs and dispatch ids.
//
// On Windows they are dual interfaces; here they carry only their own members (late binding through
// IDispatch is not offered), and the dispatch ids below name each member in the bus contract
// (interfaces/com.dalmoret.OPC.IOPCTK*.xml). Properties keep the get_/put_ names of their accessors.
// Strings (BSTR) are UTF-8 std::string; an interface handed out through an out pointer carries a
// reference for the caller.
#pragma once
#include <string>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"

// {3A0C6B41-5B6D-11D5-B0F0-009027242C59}
constexpr IID IID_IOPCTKManager =
    MakeGuid(0x3A0C6B41, 0x5B6D, 0x11D5, {0xB0, 0xF0, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59});
// {DDD191E1-5C17-11D5-B0F0-009027242C59}
constexpr IID IID_IOPCTKComponentManager =
    MakeGuid(0xDDD191E1, 0x5C17, 0x11D5, {0xB0, 0xF0, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59});
// {25691C91-A923-11D5-B0F6-009027242C59}
constexpr IID IID_IOPCTKDAComponentManager =
    MakeGuid(0x25691C91, 0xA923, 0x11D5, {0xB0, 0xF6, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59});
// {3BB90F71-A923-11D5-B0F6-009027242C59}
constexpr IID IID_IOPCTKAEComponentManager =
    MakeGuid(0x3BB90F71, 0xA923, 0x11D5, {0xB0, 0xF6, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59});

using DISPID = LONG;

// Dispatch ids of IOPCTKManager.
namespace tkmanager_dispid {
constexpr DISPID kGetComponentManager = 1;
constexpr DISPID kHoldDA = 2;
constexpr DISPID kHoldAE = 3;
constexpr DISPID kGetDAComponentManager = 4;
constexpr DISPID kGetAEComponentManager = 5;
}  // namespace tkmanager_dispid

// Dispatch ids of IOPCTKComponentManager.
namespace tkcomponentmanager_dispid {
constexpr DISPID kClearCounters = 1;
constexpr DISPID kClearCounters2 = 2;
constexpr DISPID kCounter = 3;
constexpr DISPID kCountersClearedDateTime = 4;
constexpr DISPID kBandWidth = 5;
constexpr DISPID kClearTagPerformanceCounts = 6;
constexpr DISPID kConfigurationChanged = 7;
constexpr DISPID kShutdownOPCServerRequest = 8;
constexpr DISPID kGetServerStatus = 9;
constexpr DISPID kGetCompanyName = 10;
constexpr DISPID kGetApplicationName = 11;
}  // namespace tkcomponentmanager_dispid

// Tokens of the two components: no members of their own.
struct IOPCTKDAComponentManager : public virtual IUnknown {};
struct IOPCTKAEComponentManager : public virtual IUnknown {};

// The application's management interface: counters, status and the shutdown request.
struct IOPCTKComponentManager : public virtual IUnknown {
  virtual HRESULT ClearCounters() = 0;
  // E_INVALIDARG for count 0 or first + count beyond the counter array.
  virtual HRESULT ClearCounters2(DWORD first, DWORD count) = 0;
  // E_INVALIDARG above the last counter id (a negative index counts as a large unsigned one).
  virtual HRESULT get_Counter(LONG index, LONG* value) = 0;
  virtual HRESULT get_CountersClearedDateTime(DATE* value) = 0;
  // -1 when no load figure is available.
  virtual HRESULT get_BandWidth(LONG* value) = 0;
  virtual HRESULT ClearTagPerformanceCounts() = 0;
  virtual HRESULT ConfigurationChanged() = 0;
  // Tells the components' server objects; returns after the components' pause. S_FALSE when any
  // component could not pass the request on.
  virtual HRESULT ShutdownOPCServerRequest(const std::string& reason) = 0;
  // E_INVALIDARG when any pointer is null. Times are local times as OLE dates.
  virtual HRESULT GetServerStatus(DWORD* serverState, DATE* currentTime, DATE* startTime, DWORD* bandWidth,
                                  WORD* majorVersion, WORD* minorVersion, WORD* buildNumber,
                                  BSTR* vendorInfo) = 0;
  virtual HRESULT GetCompanyName(BSTR* companyName) = 0;
  virtual HRESULT GetApplicationName(BSTR* applicationName) = 0;
};

// The management object.
struct IOPCTKManager : public virtual IUnknown {
  // E_FAIL while no component is attached (no application in use).
  virtual HRESULT GetComponentManager(IOPCTKComponentManager** componentManager) = 0;
  virtual HRESULT get_HoldDA(LONG* value) = 0;
  // Non-zero attaches the data-access component (loading the configuration when nothing else is
  // attached); zero detaches it again. A put with the same truth as the held value does nothing.
  virtual HRESULT put_HoldDA(LONG value) = 0;
  virtual HRESULT get_HoldAE(LONG* value) = 0;
  virtual HRESULT put_HoldAE(LONG value) = 0;
  virtual HRESULT GetDAComponentManager(IOPCTKDAComponentManager** daComponentManager) = 0;
  virtual HRESULT GetAEComponentManager(IOPCTKAEComponentManager** aeComponentManager) = 0;
};
