// CKoyoRangeOperation: what the driver's read and write operations have in common: the range
// registry with its one add method per memory area, the plan, the latest results, and the port
// service of the scanner. Operation is the engine's operation class, Interface the driver's
// interface the tags query for.
#pragma once
#include <vector>

#include "server/engine/COPCScanner.h"
#include "server/engine/Locks.h"
#include "server/koyo/CKoyoScanner.h"
#include "server/koyo/IKoyoRangeRegistry.h"
#include "server/koyo/KoyoBlockPlanner.h"

template <class Operation, class Interface>
class CKoyoRangeOperation : public Operation, public Interface {
 public:
  // The numbers are the memory areas as the registry and the block planner number them.
  HRESULT AddInputs(CDBExchangeDevice* d, WORD a, WORD n) override { return AddRange(0, d, a, n); }
  HRESULT AddOutputs(CDBExchangeDevice* d, WORD a, WORD n) override { return AddRange(1, d, a, n); }
  HRESULT AddControlRelays(CDBExchangeDevice* d, WORD a, WORD n) override { return AddRange(2, d, a, n); }
  HRESULT AddDataWords(CDBExchangeDevice* d, WORD a, WORD n) override { return AddRange(3, d, a, n); }
  HRESULT AddSpecialRelays(CDBExchangeDevice* d, WORD a, WORD n) override { return AddRange(4, d, a, n); }
  HRESULT AddTimerStatus(CDBExchangeDevice* d, WORD a, WORD n) override { return AddRange(5, d, a, n); }
  HRESULT AddTimerCurrentValues(CDBExchangeDevice* d, WORD a, WORD n) override {
    return AddRange(6, d, a, n);
  }
  HRESULT AddCounterStatus(CDBExchangeDevice* d, WORD a, WORD n) override { return AddRange(7, d, a, n); }
  HRESULT AddCounterCurrentValues(CDBExchangeDevice* d, WORD a, WORD n) override {
    return AddRange(8, d, a, n);
  }
  HRESULT AddStages(CDBExchangeDevice* d, WORD a, WORD n) override { return AddRange(9, d, a, n); }
  HRESULT AddSystemWords(CDBExchangeDevice* d, WORD a, WORD n) override { return AddRange(10, d, a, n); }
  HRESULT AddRemoteInputs(CDBExchangeDevice* d, WORD a, WORD n) override { return AddRange(11, d, a, n); }
  HRESULT AddRemoteOutputs(CDBExchangeDevice* d, WORD a, WORD n) override { return AddRange(12, d, a, n); }

  // The plan and the latest results (diagnostics, tests and benchmarks).
  DWORD CountPlannedBlocks() {
    CWriteLock lock(this->operationLock_);
    return plan_.CountBlocks();
  }
  std::vector<KoyoBlockRange> PlannedBlocks(CDBExchangeDevice* device) {
    CWriteLock lock(this->operationLock_);
    const KoyoDevicePlan* plan = plan_.FindDevice(device);
    return plan != nullptr ? plan->planned : std::vector<KoyoBlockRange>{};
  }
  // The ranges the members registered at the latest member set, per area and device (tools that
  // plan the same ranges with other limits).
  KoyoRangeRegistry RegisteredRanges() {
    CWriteLock lock(this->operationLock_);
    return registry_;
  }
  std::vector<KoyoBlockResult> LatestResults(CDBExchangeDevice* device) {
    CWriteLock lock(this->operationLock_);
    const KoyoDeviceResults* results = FindResults(device);
    return results != nullptr ? results->results : std::vector<KoyoBlockResult>{};
  }

 protected:
  ~CKoyoRangeOperation() override = default;

  HRESULT AddRange(DWORD memoryArea, CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) {
    CWriteLock lock(this->operationLock_);
    HRESULT hr = registry_.Add(memoryArea, device, elementAddress, elementCount);
    return FAILED(hr) ? hr : S_OK;
  }

  const KoyoDeviceResults* FindResults(CDBExchangeDevice* device) const {
    for (const KoyoDeviceResults& results : results_) {
      if (results.device.Get() == device) return &results;
    }
    return nullptr;
  }

  // E_FAIL when the operation is detached or its scanner serves no Koyo ports.
  HRESULT GetPortService(ComPtr<IKoyoPortService>& service) {
    ComPtr<COPCScanner> scanner;
    this->GetScanner(scanner);
    if (!scanner ||
        FAILED(QueryInterfaceAs(static_cast<IUnknown*>(scanner.Get()), IID_IKoyoPortService, service))) {
      return E_FAIL;
    }
    return S_OK;
  }

  KoyoRangeRegistry registry_;
  KoyoBlockPlan plan_;
  std::vector<KoyoDeviceResults> results_;
};
