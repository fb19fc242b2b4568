// CKoyoDeviceGate: the device's exchange lock, its failure count and its suspension.
#include "server/koyo/CKoyoDeviceGate.h"

#include "platform/time/Time.h"

// Two locks split the work: a one-slot semaphore serialises the exchanges, while a short-held
// mutex guards the failure count and the suspension. IsAvailable ends a suspension that is over,
// and ReportResult feeds each outcome back and may start one.
CKoyoDeviceGate::CKoyoDeviceGate(DWORD maxConsecutiveFailures, DWORD suspendTimeMs)
    : maxConsecutiveFailures_(maxConsecutiveFailures), suspendTimeMs_(suspendTimeMs) {}

void* CKoyoDeviceGate::GetInterface(REFIID iid) {
  if (iid == IID_CKoyoDeviceGate) return static_cast<CKoyoDeviceGate*>(this);
  return CUnknown::GetInterface(iid);
}

HRESULT CKoyoDeviceGate::Lock() { return exchangeLock_.Wait(INFINITE) ? S_OK : E_FAIL; }

HRESULT CKoyoDeviceGate::Unlock() { return exchangeLock_.Release(1) ? S_OK : E_FAIL; }

bool CKoyoDeviceGate::IsAvailable(FILETIME now) {
  std::lock_guard<std::mutex> guard(stateLock_);
  if (!suspended_) return true;
  // The end is exclusive: at now equal to suspendedUntil_ the device may be asked again.
  if (now < suspendedUntil_) return false;
  suspended_ = false;
  suspendedUntil_ = 0;
  failureCount_ = 0;
  return true;
}

bool CKoyoDeviceGate::ReportResult(bool failed, FILETIME now) {
  std::lock_guard<std::mutex> guard(stateLock_);
  if (!failed) {
    failureCount_ = 0;
    return false;
  }
  if (suspendTimeMs_ == 0) return false;
  ++failureCount_;
  // Equality, not "at least": with a limit of 3 the third failure in a row suspends and returns
  // true, while a fourth reported during the suspension neither extends it nor returns true.
  if (failureCount_ != maxConsecutiveFailures_) return false;
  suspended_ = true;
  suspendedUntil_ = now + static_cast<FILETIME>(suspendTimeMs_) * kFileTimeTicksPerMs;
  return true;
}

DWORD CKoyoDeviceGate::FailureCount() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return failureCount_;
}

bool CKoyoDeviceGate::IsSuspended() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return suspended_;
}

FILETIME CKoyoDeviceGate::SuspendedUntil() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return suspendedUntil_;
}
