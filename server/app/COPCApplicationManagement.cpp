// The application's management interface (IOPCTKComponentManager): counters as a supervision tool
// reads them, the server status, the load figure and the shutdown request to the clients.
#include <chrono>
#include <thread>

#include "platform/time/Time.h"
#include "server/app/COPCApplication.h"
#include "server/app/ProcessSettings.h"
#include "server/mgmt/CDebugWatch.h"

namespace {

bool LocalDate(FILETIME utc, DATE& date) { return FileTimeToDate(UtcToLocal(utc), date); }

}  // namespace

HRESULT COPCApplication::get_Counter(LONG index, LONG* value) {
  if (value == nullptr) return E_POINTER;
  DWORD read = 0;
  // A negative index is a large unsigned one, so it is refused like any id beyond the table.
  HRESULT hr = ReadCounter(static_cast<DWORD>(index), &read);
  *value = static_cast<LONG>(read);
  return hr;
}

HRESULT COPCApplication::get_CountersClearedDateTime(DATE* value) {
  return GetCountersClearedDateTime(value);
}

HRESULT COPCApplication::get_BandWidth(LONG* value) {
  if (value == nullptr) return E_POINTER;
  // Without the debug watch switched on there are no samples, hence no figure.
  *value = DebugWatchEnable() ? DebugWatch().BandWidth(NominalLoad()) : -1;
  return S_OK;
}

HRESULT COPCApplication::ConfigurationChanged() { return S_OK; }

HRESULT COPCApplication::ShutdownOPCServerRequest(const std::string& reason) {
  // A manager answers S_FALSE when one of its server objects could not pass the request on; that
  // makes the whole request S_FALSE as much as a failure does, and the other managers still hear it.
  HRESULT result = S_OK;
  {
    CCriticalSectionLock guard(lock_);
    for (ComponentKind kind : kComponentKinds) {
      auto found = managers_.find(kind);
      if (found != managers_.end() && found->second->NotifyShutdown(reason) != S_OK) result = S_FALSE;
    }
  }
  // Clients get time to disconnect; attaches and detaches go on meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(kShutdownRequestPause));
  {
    CCriticalSectionLock guard(lock_);
    for (ComponentKind kind : kComponentKinds) {
      auto found = managers_.find(kind);
      if (found != managers_.end() && found->second->AfterShutdown() != S_OK) result = S_FALSE;
    }
  }
  return result;
}

HRESULT COPCApplication::GetServerStatus(DWORD* serverState, DATE* currentTime, DATE* startTime,
                                         DWORD* bandWidth, WORD* majorVersion, WORD* minorVersion,
                                         WORD* buildNumber, BSTR* vendorInfo) {
  if (serverState == nullptr || currentTime == nullptr || startTime == nullptr || bandWidth == nullptr ||
      majorVersion == nullptr || minorVersion == nullptr || buildNumber == nullptr || vendorInfo == nullptr) {
    return E_INVALIDARG;
  }
  DATE now = 0;
  DATE started = 0;
  if (!LocalDate(FileTimeNow(), now) || !LocalDate(StartTime(), started)) return E_INVALIDARG;
  LONG load = -1;
  get_BandWidth(&load);
  WORD major = 0, minor = 0, build = 0;
  GetVersion(major, minor, build);
  try {
    *vendorInfo = VendorInfo();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  *serverState = ServerState();
  *currentTime = now;
  *startTime = started;
  *bandWidth = static_cast<DWORD>(load);
  *majorVersion = major;
  *minorVersion = minor;
  *buildNumber = build;
  return S_OK;
}

HRESULT COPCApplication::GetCompanyName(BSTR* companyName) {
  if (companyName == nullptr) return E_POINTER;
  try {
    *companyName = CompanyName();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCApplication::GetApplicationName(BSTR* applicationName) {
  if (applicationName == nullptr) return E_POINTER;
  try {
    *applicationName = ApplicationName();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}
