// CKoyoReadOperation: range registration, planning, the block run, and the area reads of the tags.
#include "server/koyo/CKoyoReadOperation.h"

#include "platform/com/TaskAllocator.h"
#include "server/config/DBExchangeBranches.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/Locks.h"
#include "server/koyo/CKoyoScanner.h"
#include "server/koyo/KoyoBitArea.h"
#include "server/koyo/KoyoWordArea.h"

// Turns registered element ranges into block reads and answers the tags from the replies.
// RegisterMembers fills the registry and builds the plan; Execute runs the plan into results_ and
// then starts the engine's read, during which ReadWordArea and ReadBitArea look only at results_
// and touch no port. One operation lock guards registry, plan and results; nested calls take it
// again on the same thread, so it has to be re-entrant.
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
  // The members add their ranges during the base call below, so the registry must be emptied
  // first; otherwise ranges of tags that left the set would stay in the plan.
  registry_.Clear();
  HRESULT hr = COPCReadOperation::RegisterMembers();
  if (FAILED(hr)) return hr;
  const HRESULT planned = BuildPlan();
  if (FAILED(planned)) CountIfOutOfMemory(planned);
  return hr;
}

HRESULT CKoyoReadOperation::BuildPlan() {
  CWriteLock lock(operationLock_);
  // Results belong to the plan that produced them; after a new plan the area reads return E_FAIL
  // until blocks have run again.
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
  // Cleared before the early returns, so that a missing port service leaves no old results for the
  // area reads to find.
  results_.clear();
  // Without planned groups no port service is needed, so this succeeds even on a detached
  // operation.
  if (plan_.Groups().empty()) return S_OK;
  ComPtr<IKoyoPortService> service;
  if (FAILED(GetPortService(service))) return E_FAIL;
  return plan_.Execute(*service, nullptr, nullptr, results_);
}

HRESULT CKoyoReadOperation::Execute(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps,
                                    WORD* qualities, VARIANT* values, HRESULT* errors) {
  // Held from the block run through the tags' reads, so that no other thread replaces results_ in
  // between.
  CWriteLock lock(operationLock_);
  const HRESULT blocks = ExecuteBlocks();
  // The engine's read runs even when the blocks could not: items without results then read bad
  // instead of keeping the values of an earlier execution as if they were fresh.
  const HRESULT read = COPCReadOperation::Execute(count, clientHandles, timestamps, qualities, values, errors);
  return FAILED(blocks) ? blocks : read;
}

HRESULT CKoyoReadOperation::ReadWordArea(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress,
                                         WORD elementCount, FILETIME* time, WORD* quality,
                                         std::vector<WORD>& words) {
  CWriteLock lock(operationLock_);
  const KoyoDeviceResults* results = FindResults(device);
  if (results == nullptr) return E_FAIL;  // the device's port could not be served
  // The leading :: picks the free function, which the member of the same name would otherwise
  // hide.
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
