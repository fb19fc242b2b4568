// The configuration store's application-facing operations.
#include "server/config/COPCConfigStore.h"

#include "server/app/COPCApplication.h"

// Keeps the two counter settings and a counted reference to the application, guarding each access
// with lock_. Every call is consistent by itself, but two calls in a row may see a change in
// between.
COPCConfigStore::COPCConfigStore() = default;

COPCConfigStore::~COPCConfigStore() = default;

HRESULT COPCConfigStore::SetCreateCounters(bool createCounters) {
  CCriticalSectionLock guard(lock_);
  createCounters_ = createCounters;
  return S_OK;
}

HRESULT COPCConfigStore::SetShowCounters(bool showCounters) {
  CCriticalSectionLock guard(lock_);
  showCounters_ = showCounters;
  return S_OK;
}

bool COPCConfigStore::CreateCounters() const {
  CCriticalSectionLock guard(lock_);
  return createCounters_;
}

bool COPCConfigStore::ShowCounters() const {
  CCriticalSectionLock guard(lock_);
  return showCounters_;
}

HRESULT COPCConfigStore::SetApplication(COPCApplication* application) {
  CCriticalSectionLock guard(lock_);
  application_ = application;
  return S_OK;
}

// Goes through the virtual setter, so a derived store's override of SetApplication also sees the
// detachment.
HRESULT COPCConfigStore::DetachApplication() { return SetApplication(nullptr); }

// Without an application the output is set to null as well as E_FAIL returned.
HRESULT COPCConfigStore::GetApplication(ComPtr<COPCApplication>& application) {
  CCriticalSectionLock guard(lock_);
  application = application_;
  return application_ ? S_OK : E_FAIL;
}
