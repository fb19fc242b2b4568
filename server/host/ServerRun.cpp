// Start-up, message loop and orderly stop of the server process.
#include "server/host/ServerRun.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "server/ae/AEComponent.h"
#include "server/ae/COPCEventServer.h"
#include "server/ae/bus/AeInterfaces.h"
#include "server/app/ComModule.h"
#include "server/app/Registration.h"
#include "server/da/COPCDAComponent.h"
#include "server/da/COPCServer.h"
#include "server/da/bus/DaInterfaces.h"
#include "server/mgmt/COPCManager.h"
#include "server/mgmt/bus/MgmtInterfaces.h"

// Runs the server process from bus connection to orderly stop. RunServer opens one connection for
// incoming calls and a second for client callbacks, fills the interface registry, and registers
// the class objects. It then starts the module's monitor, resumes the class objects and stays in
// the host's loop. The monitor's callbacks suspend the class objects and quit that loop.
std::vector<HostedClass> TessalyClasses() {
  return {{CLSID_Tessaly30DA, &COPCServer::CreateInstance},
          {CLSID_Tessaly30AE, &COPCEventServer::CreateInstance},
          {CLSID_Tessaly30Manager, &COPCManager::CreateInstance}};
}

std::unique_ptr<sdbus::IConnection> OpenServerBus(bool systemBus, std::string& error) {
  const char* starterType = std::getenv("DBUS_STARTER_BUS_TYPE");
  const char* starterAddress = std::getenv("DBUS_STARTER_ADDRESS");
  // A variable that is set but empty counts as not started by D-Bus.
  bool activated = starterType != nullptr && starterType[0] != '\0';
  try {
    // A starter type of "system" wins even when systemBus is false, and the starter address is
    // then not used.
    if (systemBus || (activated && std::strcmp(starterType, "system") == 0)) {
      return sdbus::createSystemBusConnection();
    }
    if (activated && starterAddress != nullptr && starterAddress[0] != '\0') {
      return sdbus::createSessionBusConnectionWithAddress(starterAddress);
    }
    return sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    error = e.getName() + ": " + e.getMessage();
    return nullptr;
  }
}

HRESULT RunServer(bool systemBus) {
  std::string error;
  std::unique_ptr<sdbus::IConnection> connection = OpenServerBus(systemBus, error);
  if (!connection) {
    std::fprintf(stderr, "TessalyRun: cannot connect to the %s bus: %s\n", systemBus ? "system" : "session",
                 error.c_str());
    return -1;
  }
  // Declared before the host, which is given a reference to it, so it is destroyed after the host.
  CComModule module;
  CBusHost host(std::move(connection), module);
  // Callbacks are optional: if this second connection fails, the server logs it and still serves
  // calls.
  if (std::unique_ptr<sdbus::IConnection> sinks = OpenServerBus(systemBus, error)) {
    host.OpenSinkLine(std::move(sinks));
  } else {
    std::fprintf(stderr, "TessalyRun: no connection for client callbacks: %s\n", error.c_str());
  }
  RegisterHostInterfaces(host.Interfaces());
  RegisterDaInterfaces(host.Interfaces());
  RegisterAeInterfaces(host.Interfaces());
  RegisterMgmtInterfaces(host.Interfaces());
  RegisterDAComponent();
  RegisterAEComponent();

  HRESULT hr = host.RegisterClassObjects(TessalyClasses());
  if (SUCCEEDED(hr)) hr = host.WatchClients();
  if (FAILED(hr)) return hr;
  // Both callbacks hold the host by reference, so the monitor is stopped below before the host
  // shuts down.
  if (FAILED(module.StartMonitor([&host] { host.SuspendClassObjects(); }, [&host] { host.Quit(); }))) {
    host.RevokeClassObjects();
    return E_FAIL;
  }
  hr = host.ResumeClassObjects();
  // If resuming failed, the loop is skipped but the stop steps below still run, and the failure is
  // returned.
  if (SUCCEEDED(hr)) hr = host.Run();

  // Revokes the class objects once the calls in progress are answered.
  module.StopMonitor();
  host.Shutdown();
  std::this_thread::sleep_for(std::chrono::milliseconds(CComModule::ShutdownPause));
  return hr;
}
