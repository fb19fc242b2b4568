// CKoyoReadOperation: the driver's read operation: its member tags register their element ranges,
// which it merges into blocks once per member set; each execution runs the blocks over the ports
// and lets the tags take their values from the replies.
#pragma once
#include <vector>

#include "server/engine/COPCReadOperation.h"
#include "server/koyo/CKoyoRangeOperation.h"

class CKoyoReadOperation : public CKoyoRangeOperation<COPCReadOperation, IKoyoReadOperation> {
 public:
  CKoyoReadOperation() = default;

  // Detaching (nullptr) also drops the plan and the results, so a pooled operation keeps no
  // configuration nodes alive.
  HRESULT Attach(COPCScanner* scanner) override;
  // Empties the registry, lets the members register, and replaces the plan.
  HRESULT RegisterMembers() override;
  // Discards the previous results, runs the blocks, then the engine's read, in which every tag takes
  // its value from the new results (a tag without results reads bad). The blocks' failure, when
  // they failed, else the engine's result.
  HRESULT Execute(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                  VARIANT* values, HRESULT* errors) override;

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

 protected:
  ~CKoyoReadOperation() override = default;
  void* GetInterface(REFIID iid) override;
};
