// CManagement: the management object of the server as a client holds it (holds, component tokens)
// and the application's management interface it leads to (counters, status, shutdown request).
#pragma once
#include <cstdint>
#include <string>

#include "interfaces/OpcMgmt.h"
#include "tools/tessaly-client/lib/CTessalyClient.h"

// The application's status as GetServerStatus reports it; times are the server's local time.
struct ManagedServerStatus {
  DWORD state = 0;
  DATE currentTime = 0;
  DATE startTime = 0;
  LONG bandWidth = -1;
  WORD majorVersion = 0, minorVersion = 0, buildNumber = 0;
  std::string vendorInfo;
};

enum class HeldSide { DataAccess, AlarmsAndEvents };

class CManagement {
 public:
  static constexpr const char* kProgId = "Dalmoret.Tessaly30.Manager.1";

  explicit CManagement(CTessalyClient& client) : client_(client) {}

  // Creates the management object by its ProgID. CO_E_CLASSSTRING when the ProgID is not registered.
  HRESULT Create();
  CRemoteObject& Object() { return manager_; }

  HRESULT GetHold(HeldSide side, LONG& value);
  HRESULT PutHold(HeldSide side, LONG value);

  // The application's management interface, kept for the calls below. E_FAIL while no component of
  // the server is attached (no client and no hold).
  HRESULT OpenComponentManager();
  HRESULT ReadCounter(DWORD id, std::uint32_t& value);
  HRESULT ClearCounters();
  HRESULT CountersClearedDateTime(DATE& date);
  HRESULT GetServerStatus(ManagedServerStatus& status);
  HRESULT GetCompanyName(std::string& name);
  HRESULT GetApplicationName(std::string& name);
  HRESULT ShutdownOPCServerRequest(const std::string& reason);

 private:
  CTessalyClient& client_;
  CRemoteObject manager_;
  CRemoteObject componentManager_;
};
