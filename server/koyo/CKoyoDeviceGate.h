// CKoyoDeviceGate: one per device; serialises the device's exchanges, counts consecutive failures
// and suspends a device that keeps failing, so that a silent PLC stops costing read time-outs.
#pragma once
#include <mutex>

#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"

// {8E2D4C71-6B0A-4F53-9C1E-7A35D0B2E641}
inline constexpr IID IID_CKoyoDeviceGate =
    MakeGuid(0x8E2D4C71, 0x6B0A, 0x4F53, {0x9C, 0x1E, 0x7A, 0x35, 0xD0, 0xB2, 0xE6, 0x41});

class CKoyoDeviceGate : public CUnknown {
 public:
  // suspendTimeMs 0 never suspends (failures are then not counted); maxConsecutiveFailures 0 never
  // reaches its count either.
  CKoyoDeviceGate(DWORD maxConsecutiveFailures, DWORD suspendTimeMs);

  // The device's exchange lock; held from before the port lock until the result is reported.
  HRESULT Lock();
  HRESULT Unlock();

  // True when the device may be asked: not suspended, or its suspension has ended at now (which
  // clears the suspension and the count).
  bool IsAvailable(FILETIME now);
  // A success clears the count; a failure counts (when suspensions are on) and suspends the device
  // until now + SuspendTime when the count reaches MaxConsecutiveFailures. True when this report
  // suspended the device.
  bool ReportResult(bool failed, FILETIME now);

  DWORD MaxConsecutiveFailures() const { return maxConsecutiveFailures_; }
  DWORD SuspendTime() const { return suspendTimeMs_; }
  DWORD FailureCount();
  bool IsSuspended();
  FILETIME SuspendedUntil();

 protected:
  ~CKoyoDeviceGate() override = default;
  void* GetInterface(REFIID iid) override;

 private:
  const DWORD maxConsecutiveFailures_;
  const DWORD suspendTimeMs_;
  CSemaphore exchangeLock_{1, 1};
  std::mutex stateLock_;  // the fields below; never held while waiting for anything
  DWORD failureCount_ = 0;
  bool suspended_ = false;
  FILETIME suspendedUntil_ = 0;
};
