// Lock counting and the idle-shutdown monitor of the COM module.
#include "server/app/ComModule.h"

#include <system_error>

LONG CComModule::Lock() { return ++lockCount_; }

LONG CComModule::Unlock() {
  LONG remaining = --lockCount_;
  if (remaining == 0) {
    // The flag tells a monitor that is already counting down that the count touched zero again.
    activity_ = true;
    shutdownEvent_.Set();
  }
  return remaining;
}

HRESULT CComModule::StartMonitor(std::function<void()> suspendClassObjects, std::function<void()> postQuit) {
  if (monitor_.joinable()) return E_UNEXPECTED;
  suspendClassObjects_ = std::move(suspendClassObjects);
  postQuit_ = std::move(postQuit);
  stopping_ = false;
  // The countdown starts now, as if the count had just dropped to zero.
  activity_ = true;
  shutdownEvent_.Set();
  try {
    monitor_ = std::thread([this] { MonitorShutdown(); });
  } catch (const std::system_error&) {
    return E_FAIL;
  }
  return S_OK;
}

void CComModule::StopMonitor() {
  if (!monitor_.joinable()) return;
  stopping_ = true;
  shutdownEvent_.Set();
  if (monitor_.get_id() == std::this_thread::get_id()) {
    monitor_.detach();  // a quit callback that ends the module from the monitor itself
  } else {
    monitor_.join();
  }
}

void CComModule::MonitorShutdown() {
  for (;;) {
    shutdownEvent_.Wait(INFINITE);
    if (stopping_) return;
    bool signalled = false;
    do {
      activity_ = false;
      signalled = shutdownEvent_.Wait(idleShutdownTimeout_);
      if (stopping_) return;
    } while (signalled);
    // Quiet for the whole timeout; a client that came meanwhile keeps the count above zero.
    if (!activity_ && lockCount_ == 0) {
      if (suspendClassObjects_) suspendClassObjects_();
      if (!activity_ && lockCount_ == 0) break;
    }
  }
  if (postQuit_) postQuit_();
}
