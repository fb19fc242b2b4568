// CKoyoReadOperation: the driver's read operation: its member tags register their element ranges,
// which it merges into blocks once per member set; each execution runs the blocks over the ports
// and lets the tags take their values from the replies.
#pragma once
#include <vector>

#include "server/engine/COPCReadOperation.h"
#include "server/koyo/IKoyoRangeRegistry.h"
#include "server/koyo/KoyoBlockPlanner.h"

class CKoyoReadOperation : public COPCReadOperation, public IKoyoReadOperation {
 public:
  CKoyoReadOperation() = default;

  // Detaching (nullptr) also drops the plan and the results, so a pooled operation keeps no
  // configuration nodes alive.
  HRESULT Attach(COPCScanner* scanner) override;
  // Empties the registry, lets the members register, and replaces the plan.
  HRESULT RegisterMembers() override;
  // Discards the previous results, runs the blocks, then (when that succeeded) the engine's read,
  // in which every tag takes its value from the new results.
  HRESULT Execute(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                  VARIANT* values, HRESULT* errors) override;

  HRESULT AddInputs(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) override;
  HRESULT AddOutputs(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) override;
  HRESULT AddControlRelays(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) override;
  HRESULT AddSpecialRelays(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) override;
  HRESULT AddStages(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) override;
  HRESULT AddTimerStatus(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) override;
  HRESULT AddCounterStatus(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) override;
  HRESULT AddRemoteInputs(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) override;
  HRESULT AddRemoteOutputs(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) override;
  HRESULT AddDataWords(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) override;
  HRESULT AddSystemWords(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) override;
  HRESULT AddTimerCurrentValues(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) override;
  HRESULT AddCounterCurrentValues(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) override;

  HRESULT ReadWordArea(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress, WORD elementCount,
                       FILETIME* time, WORD* quality, std::vector<WORD>& words) override;
  HRESULT ReadBitArea(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress, WORD elementCount,
                      FILETIME* time, WORD* quality, std::vector<DWORD>& bits) override;

  // Runs the planned blocks only (the first half of Execute).
  HRESULT ExecuteBlocks();
  // Plans from the ranges registered so far without asking the members (tools and tests that feed
  // the registry themselves through the add methods).
  HRESULT BuildPlan();
  // Empties the registry, the plan and the results.
  void ClearPlan();
  // The plan and the latest results (diagnostics, tests and benchmarks).
  DWORD CountPlannedBlocks();
  std::vector<KoyoBlockRange> PlannedBlocks(CDBExchangeDevice* device);
  std::vector<KoyoBlockResult> LatestResults(CDBExchangeDevice* device);

 protected:
  ~CKoyoReadOperation() override = default;
  void* GetInterface(REFIID iid) override;

 private:
  HRESULT AddRange(DWORD memoryArea, CDBExchangeDevice* device, WORD elementAddress, WORD elementCount);
  const KoyoDeviceResults* FindResults(CDBExchangeDevice* device) const;

  KoyoRangeRegistry registry_;
  KoyoBlockPlan plan_;
  std::vector<KoyoDeviceResults> results_;
};
