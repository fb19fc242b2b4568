// The host thread of the adaptor tests.
#include "tests/da_bus/InProcessServer.h"

#include <future>

#include "server/da/bus/DaInterfaces.h"
#include "tests/da_bus/FakeDaObjects.h"

// Runs the bus host on a thread of its own and reports the outcome of its start to the caller. The
// three-argument Start builds, registers and runs the host there, and waits on a promise for one
// string: empty once the host is about to run, otherwise a message. The destructor asks the host
// to quit and joins its thread.
CInProcessServer::~CInProcessServer() {
  if (thread_.joinable()) {
    host_->Quit();
    thread_.join();
  }
}

bool CInProcessServer::Start(std::string& error) {
  return Start(error, {{CLSID_FakeDaServer, &CreateFakeDaServer}}, nullptr);
}

bool CInProcessServer::Start(std::string& error, std::vector<HostedClass> classes,
                             std::function<void(CInterfaceRegistry&)> registerMore) {
  std::promise<std::string> started;
  auto result = started.get_future();
  thread_ =
      std::thread([this, &started, classes = std::move(classes), registerMore = std::move(registerMore)] {
        try {
          host_ = std::make_unique<CBusHost>(sdbus::createSessionBusConnection(), module_);
          RegisterHostInterfaces(host_->Interfaces());
          RegisterDaInterfaces(host_->Interfaces());
          if (registerMore) {
            host_->OpenSinkLine(sdbus::createSessionBusConnection());
            registerMore(host_->Interfaces());
          }
          HRESULT hr = host_->RegisterClassObjects(classes);
          // Each step runs only if the one before succeeded, so hr holds the first failure.
          if (SUCCEEDED(hr)) hr = host_->WatchClients();
          if (SUCCEEDED(hr)) hr = host_->ResumeClassObjects();
          if (FAILED(hr)) {
            started.set_value("the host could not start: " + FormatHResult(hr));
            return;
          }
        } catch (const sdbus::Error& e) {
          started.set_value(e.getMessage());
          return;
        }
        started.set_value("");
        host_->Run();
        host_->Shutdown();
      });
  error = result.get();
  if (error.empty()) return true;
  // The join leaves thread_ not joinable, so the destructor skips Quit on a host_ that may still
  // be null.
  thread_.join();
  return false;
}
