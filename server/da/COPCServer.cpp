// Creation, attachment and final release of the OPC DA server object.
#include "server/da/COPCServer.h"

#include <new>

#include "server/app/ProcessApplication.h"

HRESULT COPCServer::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  ComPtr<COPCServer> server(new (std::nothrow) COPCServer());
  if (!server) return CountIfOutOfMemory(E_OUTOFMEMORY);
  if (HRESULT hr = server->FinalConstruct(); FAILED(hr)) return hr;
  return server->QueryInterface(iid, object);
}

HRESULT COPCServer::FinalConstruct() {
  HRESULT hr = GetApplication(application_);
  if (FAILED(hr)) return hr;
  ComPtr<COPCComponentManager> manager;
  hr = application_->AttachComponent(ComponentKind::DataAccess, manager);
  if (FAILED(hr)) return hr;
  manager_ = manager;
  return S_OK;
}

void COPCServer::OnFinalRelease() {
  if (manager_ && application_) application_->DetachComponent(ComponentKind::DataAccess, manager_.Get());
  manager_ = nullptr;
}
