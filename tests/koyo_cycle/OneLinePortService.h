// The scanner's side of one line for the block tests: the test's line, its turnaround clock, and a
// device gate per device made with the test's failure limit and suspend time.
#pragma once
#include <map>

#include "platform/com/Unknown.h"
#include "server/config/DBExchangeBranches.h"
#include "server/engine/COPCScheduler.h"
#include "server/koyo/CKoyoDeviceGate.h"
#include "server/koyo/CKoyoLineTurnaround.h"
#include "server/koyo/CKoyoScanner.h"

template <class Line>
class COneLinePortService : public CUnknown, public IKoyoPortService {
 public:
  explicit COneLinePortService(DWORD maxFailures = 3, DWORD suspendMs = 600000)
      : maxFailures_(maxFailures), suspendMs_(suspendMs) {}

  HRESULT GetDeviceGate(CDBExchangeDevice* device, ComPtr<CKoyoDeviceGate>& gate) override {
    ComPtr<CKoyoDeviceGate>& made = gates_[device];
    if (!made) made = MakeCom<CKoyoDeviceGate>(maxFailures_, suspendMs_);
    gate = made;
    return S_OK;
  }
  HRESULT RemoveDeviceGate(CDBExchangeDevice*) override { return S_FALSE; }
  HRESULT GetPort(COPCMemoryBranch*, ComPtr<ISerialPort>& port) override {
    port = line;
    return S_OK;
  }
  HRESULT ClosePort(COPCMemoryBranch*) override { return S_FALSE; }
  HRESULT GetLineTurnaround(COPCMemoryBranch*, ComPtr<CKoyoLineTurnaround>& clock) override {
    clock = turnaround;
    return S_OK;
  }
  HRESULT GetPortScheduler(ComPtr<COPCScheduler>& scheduler) override {
    scheduler = nullptr;
    return E_FAIL;
  }

  ComPtr<Line> line = MakeCom<Line>();
  ComPtr<CKoyoLineTurnaround> turnaround = MakeCom<CKoyoLineTurnaround>();

 private:
  const DWORD maxFailures_;
  const DWORD suspendMs_;
  std::map<CDBExchangeDevice*, ComPtr<CKoyoDeviceGate>> gates_;
};
