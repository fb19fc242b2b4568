// CKoyoReadOperation: range registration, planning, the block run, and the area reads of the tags.
#include "server/koyo/CKoyoReadOperation.h"

#include "platform/com/TaskAllocator.h"
#include "server/config/DBExchangeBranches.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/Locks.h"
#include "server/koyo/CKoyoScanner.h"
#include "server/koyo/KoyoBitArea.h"
#include "server/koyo/KoyoWordArea.h"

void* CKoyoReadOperation::GetInterface(REFIID iid) {
  if (iid == IID_IKoyoRangeRegistry) return static_cast<IKoyoRangeRegistry*>(this);
  if (iid == IID_IKoyoReadOperation) return static_cast<IKoyoReadOperation*>(this);
  return COPCReadOperation::GetInterface(iid);
}

HRESULT CKoyoReadOperation::Attach(COPCScanner* scanner) {
  if (scanner == nullptr) {
    KoyoBlockPlan oldPlan;  // the nodes are let go of outside the lock
    std::vector<KoyoDeviceResults> oldResults;
    {
      CWriteLock lock(operationLock_);
      std::swap(oldPlan, plan_);
      oldResults.swap(results_);
      registry_.Clear();
    }
    return COPCReadOperation::Attach(nullptr);
  }
  return COPCReadOperation::Attach(scanner);
}

HRESULT CKoyoReadOperation::RegisterMembers() {
  CWriteLock lock(operationLock_);
  registry_.Clear();
  HRESULT hr = COPCReadOperation::RegisterMembers();
  if (FAILED(hr)) return hr;
  const HRESULT planned = BuildPlan();
  if (FAILED(planned)) CountIfOutOfMemory(planned);
  return hr;
}

HRESULT CKoyoReadOperation::BuildPlan() {
  CWriteLock lock(operationLock_);
  results_.clear();
  return plan_.Build(registry_, false);
}

void CKoyoReadOperation::ClearPlan() {
  CWriteLock lock(operationLock_);
  registry_.Clear();
  plan_.Clear();
  results_.clear();
}

HRESULT CKoyoReadOperation::ExecuteBlocks() {
  CWriteLock lock(operationLock_);
  results_.clear();
  if (plan_.Groups().empty()) return S_OK;
  ComPtr<COPCScanner> scanner;
  GetScanner(scanner);
  ComPtr<IKoyoPortService> service;
  if (!scanner ||
      FAILED(QueryInterfaceAs(static_cast<IUnknown*>(scanner.Get()), IID_IKoyoPortService, service))) {
    return E_FAIL;
  }
  return plan_.Execute(*service, nullptr, nullptr, results_);
}

HRESULT CKoyoReadOperation::Execute(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps,
                                    WORD* qualities, VARIANT* values, HRESULT* errors) {
  CWriteLock lock(operationLock_);
  HRESULT hr = ExecuteBlocks();
  if (FAILED(hr)) return hr;
  return COPCReadOperation::Execute(count, clientHandles, timestamps, qualities, values, errors);
}

HRESULT CKoyoReadOperation::AddRange(DWORD memoryArea, CDBExchangeDevice* device, WORD elementAddress,
                                     WORD elementCount) {
  CWriteLock lock(operationLock_);
  HRESULT hr = registry_.Add(memoryArea, device, elementAddress, elementCount);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CKoyoReadOperation::AddInputs(CDBExchangeDevice* d, WORD a, WORD n) { return AddRange(0, d, a, n); }
HRESULT CKoyoReadOperation::AddOutputs(CDBExchangeDevice* d, WORD a, WORD n) { return AddRange(1, d, a, n); }
HRESULT CKoyoReadOperation::AddControlRelays(CDBExchangeDevice* d, WORD a, WORD n) {
  return AddRange(2, d, a, n);
}
HRESULT CKoyoReadOperation::AddDataWords(CDBExchangeDevice* d, WORD a, WORD n) {
  return AddRange(3, d, a, n);
}
HRESULT CKoyoReadOperation::AddSpecialRelays(CDBExchangeDevice* d, WORD a, WORD n) {
  return AddRange(4, d, a, n);
}
HRESULT CKoyoReadOperation::AddTimerStatus(CDBExchangeDevice* d, WORD a, WORD n) {
  return AddRange(5, d, a, n);
}
HRESULT CKoyoReadOperation::AddTimerCurrentValues(CDBExchangeDevice* d, WORD a, WORD n) {
  return AddRange(6, d, a, n);
}
HRESULT CKoyoReadOperation::AddCounterStatus(CDBExchangeDevice* d, WORD a, WORD n) {
  return AddRange(7, d, a, n);
}
HRESULT CKoyoReadOperation::AddCounterCurrentValues(CDBExchangeDevice* d, WORD a, WORD n) {
  return AddRange(8, d, a, n);
}
HRESULT CKoyoReadOperation::AddStages(CDBExchangeDevice* d, WORD a, WORD n) { return AddRange(9, d, a, n); }
HRESULT CKoyoReadOperation::AddSystemWords(CDBExchangeDevice* d, WORD a, WORD n) {
  return AddRange(10, d, a, n);
}
HRESULT CKoyoReadOperation::AddRemoteInputs(CDBExchangeDevice* d, WORD a, WORD n) {
  return AddRange(11, d, a, n);
}
HRESULT CKoyoReadOperation::AddRemoteOutputs(CDBExchangeDevice* d, WORD a, WORD n) {
  return AddRange(12, d, a, n);
}

const KoyoDeviceResults* CKoyoReadOperation::FindResults(CDBExchangeDevice* device) const {
  for (const KoyoDeviceResults& results : results_) {
    if (results.device.Get() == device) return &results;
  }
  return nullptr;
}

HRESULT CKoyoReadOperation::ReadWordArea(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress,
                                         WORD elementCount, FILETIME* time, WORD* quality,
                                         std::vector<WORD>& words) {
  CWriteLock lock(operationLock_);
  const KoyoDeviceResults* results = FindResults(device);
  if (results == nullptr) return E_FAIL;  // the device's port could not be served
  return ::ReadWordArea(results->settings, results->results, memoryArea, elementAddress, elementCount, time,
                        quality, words);
}

HRESULT CKoyoReadOperation::ReadBitArea(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress,
                                        WORD elementCount, FILETIME* time, WORD* quality,
                                        std::vector<DWORD>& bits) {
  CWriteLock lock(operationLock_);
  const KoyoDeviceResults* results = FindResults(device);
  if (results == nullptr) return E_FAIL;
  return ::ReadBitArea(results->settings, results->results, memoryArea, elementAddress, elementCount, time,
                       quality, bits);
}

DWORD CKoyoReadOperation::CountPlannedBlocks() {
  CWriteLock lock(operationLock_);
  return plan_.CountBlocks();
}

std::vector<KoyoBlockRange> CKoyoReadOperation::PlannedBlocks(CDBExchangeDevice* device) {
  CWriteLock lock(operationLock_);
  const KoyoDevicePlan* plan = plan_.FindDevice(device);
  return plan != nullptr ? plan->planned : std::vector<KoyoBlockRange>{};
}

std::vector<KoyoBlockResult> CKoyoReadOperation::LatestResults(CDBExchangeDevice* device) {
  CWriteLock lock(operationLock_);
  const KoyoDeviceResults* results = FindResults(device);
  return results != nullptr ? results->results : std::vector<KoyoBlockResult>{};
}
