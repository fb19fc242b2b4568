// This server's application object.
#include "server/app/CKoyoApplication.h"

#include <mutex>
#include <new>

#include "server/config/CKoyoConfigStore.h"
#include "server/koyo/CKoyoScanner.h"
#include "server/serial/OpenSerialPort.h"

namespace {

// Supplies the Koyo configuration store and scanner to the base application and passes the minimum
// frame time-out to the serial layer. Creating the scanner installs the hook; each later
// initialisation reads the setting and calls it. The hook is process-wide and is read or replaced
// under this lock.
std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}

// Built on first use, so it is ready even for a call made during static initialisation. Callers
// hold HookLock().
std::function<void(float)>& FrameTimeoutHook() {
  static std::function<void(float)> hook;
  return hook;
}

}  // namespace

HRESULT CKoyoApplication::CreateInstance(ComPtr<CKoyoApplication>& application) {
  application = nullptr;
  ComPtr<CKoyoApplication> created;
  try {
    created = MakeCom<CKoyoApplication>();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  HRESULT hr = created->Construct();
  if (FAILED(hr)) return hr;
  application = std::move(created);
  return S_OK;
}

HRESULT CKoyoApplication::CreateConfigStore(ComPtr<COPCConfigStore>& store) {
  try {
    store = MakeCom<CKoyoConfigStore>();
  } catch (const std::bad_alloc&) {
    store = nullptr;
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT CKoyoApplication::CreateScanner(ComPtr<COPCScanner>& scanner) {
  ComPtr<CKoyoScanner> created;
  HRESULT hr = CKoyoScanner::CreateInstance(created);
  if (FAILED(hr)) return hr;
  // Construct creates the scanner before any initialisation, so the hook is in place when the
  // first value is read.
  SetMinimumFrameTimeoutHook(&SetMinimumRTUFrameTimeout);
  scanner = created;
  return S_OK;
}

void CKoyoApplication::SetMinimumFrameTimeoutHook(std::function<void(float)> hook) {
  std::lock_guard<std::mutex> guard(HookLock());
  FrameTimeoutHook() = std::move(hook);
}

HRESULT CKoyoApplication::InitializeApplication() {
  // The base takes the lock again, so it must be re-entrant.
  CCriticalSectionLock guard(Lock());
  HRESULT hr = COPCApplication::InitializeApplication();
  if (FAILED(hr)) return hr;
  // Stays 0, giving 0 seconds, if the value cannot be read.
  DWORD milliseconds = 0;
  ReadRegistryDword("MinimumRTUFrameTimeout", milliseconds);
  // Unsigned, so 4294967295 ms is about 4294967.3 s and never negative.
  const float seconds = static_cast<float>(static_cast<double>(milliseconds) * 0.001);
  minimumRTUFrameTimeout_.store(seconds, std::memory_order_relaxed);
  std::function<void(float)> hook;
  {
    std::lock_guard<std::mutex> hookGuard(HookLock());
    // Copied so that the hook runs without HookLock and may itself replace the hook.
    hook = FrameTimeoutHook();
  }
  if (hook) hook(seconds);
  return S_OK;
}
