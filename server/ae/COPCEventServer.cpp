// Creation, attachment and final release of the OPC AE server object.
#include "server/ae/COPCEventServer.h"

#include <new>

#include "server/app/ProcessApplication.h"

HRESULT COPCEventServer::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  ComPtr<COPCEventServer> server(new (std::nothrow) COPCEventServer());
  if (!server) return CountIfOutOfMemory(E_OUTOFMEMORY);
  if (HRESULT hr = server->FinalConstruct(); FAILED(hr)) return hr;
  return server->QueryInterface(iid, object);
}

HRESULT COPCEventServer::FinalConstruct() {
  HRESULT hr = GetApplication(application_);
  if (FAILED(hr)) return hr;
  ComPtr<COPCComponentManager> manager;
  hr = application_->AttachComponent(ComponentKind::AlarmsAndEvents, manager);
  if (FAILED(hr)) return hr;
  manager_ = manager;
  manager_->ServerObjectAttached();
  return S_OK;
}

void COPCEventServer::OnFinalRelease() {
  if (manager_) manager_->ServerObjectDetached();
  if (manager_ && application_) {
    application_->DetachComponent(ComponentKind::AlarmsAndEvents, manager_.Get());
  }
  manager_ = nullptr;
}
