// Test support: the D-Bus host with the DA adaptors and the fake DA class, run on its own thread in
// the test process against a private bus.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/app/ComModule.h"
#include "server/host/CBusHost.h"

class CInProcessServer {
 public:
  CInProcessServer() = default;
  ~CInProcessServer();
  CInProcessServer(const CInProcessServer&) = delete;
  CInProcessServer& operator=(const CInProcessServer&) = delete;

  // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS), exports the fake class and owns the
  // server's bus name. False with a message when that fails.
  bool Start(std::string& error);
  // The same with other classes and more interfaces beside the host's and the DA ones, and with a
  // sink line for the sinks clients advise.
  bool Start(std::string& error, std::vector<HostedClass> classes,
             std::function<void(CInterfaceRegistry&)> registerMore);
  // Objects exported for clients right now.
  std::size_t ObjectCount() const { return host_ ? host_->Objects().ObjectCount() : 0; }
  LONG LockCount() const { return module_.GetLockCount(); }

 private:
  CComModule module_;
  std::unique_ptr<CBusHost> host_;
  std::thread thread_;
};
