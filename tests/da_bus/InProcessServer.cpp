// The host thread of the adaptor tests.
#include "tests/da_bus/InProcessServer.h"

#include <future>

#include "server/da/bus/DaInterfaces.h"
#include "tests/da_bus/FakeDaObjects.h"

CInProcessServer::~CInProcessServer() {
  if (thread_.joinable()) {
    host_->Quit();
    thread_.join();
  }
}

bool CInProcessServer::Start(std::string& error) {
  std::promise<std::string> started;
  auto result = started.get_future();
  thread_ = std::thread([this, &started] {
    try {
      host_ = std::make_unique<CBusHost>(sdbus::createSessionBusConnection(), module_);
      RegisterHostInterfaces(host_->Interfaces());
      RegisterDaInterfaces(host_->Interfaces());
      HRESULT hr = host_->RegisterClassObjects({{CLSID_FakeDaServer, &CreateFakeDaServer}});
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
  thread_.join();
  return false;
}
