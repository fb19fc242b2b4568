// The process-wide application object.
#include "server/app/ProcessApplication.h"

#include <mutex>

#include "server/app/CKoyoApplication.h"

namespace {

std::mutex& SlotLock() {
  static std::mutex lock;
  return lock;
}

// Kept for the life of the process: an application that went idle is initialised again by the next
// attach, so there is never a second one (the scanner and the worker pools are one per process).
ComPtr<COPCApplication>& Slot() {
  static ComPtr<COPCApplication>* slot = new ComPtr<COPCApplication>();  // never destroyed at exit
  return *slot;
}

}  // namespace

HRESULT GetApplication(ComPtr<COPCApplication>& application) {
  std::lock_guard<std::mutex> guard(SlotLock());
  if (!Slot()) {
    ComPtr<CKoyoApplication> created;
    HRESULT hr = CKoyoApplication::CreateInstance(created);
    if (FAILED(hr)) {
      application = nullptr;
      return hr;
    }
    Slot() = created;
  }
  application = Slot();
  return S_OK;
}

HRESULT GetApplication(COPCApplication** application) {
  if (application == nullptr) return E_POINTER;
  ComPtr<COPCApplication> found;
  HRESULT hr = GetApplication(found);
  *application = found.Detach();
  return hr;
}

HRESULT FindApplication(ComPtr<COPCApplication>& application) {
  ComPtr<COPCApplication> found;
  {
    std::lock_guard<std::mutex> guard(SlotLock());
    found = Slot();
  }
  if (!found || found->TotalAttachCount() == 0) {
    application = nullptr;
    return E_FAIL;
  }
  application = std::move(found);
  return S_OK;
}
