// CKoyoWriteOperation: the driver's write operation: its member tags register their element ranges,
// which it plans into write blocks once per member set; each execution lets every tag place its data
// into the blocks, then sends the blocks and reports per item whether its data reached the PLC.
#pragma once
#include <map>
#include <vector>

#include "server/engine/COPCWriteOperation.h"
#include "server/koyo/CKoyoRangeOperation.h"

class CKoyoWriteOperation : public CKoyoRangeOperation<COPCWriteOperation, IKoyoWriteOperation> {
 public:
  CKoyoWriteOperation() = default;

  HRESULT Attach(COPCScanner* scanner) override;
  // Empties the registry, lets the members register, and replaces the plan.
  HRESULT RegisterMembers() override;
  // The engine's write first (every tag places its data through WriteValue), then, when that
  // succeeded, the blocks. A word block is sent only when every element of it received data this
  // time (its other words would be written as zero otherwise); an item whose block was not sent or
  // failed gets E_FAIL in errors, and the result becomes S_FALSE. A single port that cannot be
  // opened fails the call with the open error.
  HRESULT Execute(DWORD count, const VARIANT* values, const OPCWriteQualityTime* qualityTimes,
                  HRESULT* errors) override;
  HRESULT WriteTag(COPCTag* tag, DWORD propertyId, FILETIME timestamp, WORD quality,
                   const VARIANT& value) override;

  HRESULT WriteWordArea(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress, WORD elementCount,
                        const std::vector<WORD>& words) override;
  HRESULT WriteBitArea(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress, WORD elementCount,
                       const std::vector<DWORD>& bits) override;

  // Plans from the ranges registered so far without asking the members (tools and tests).
  HRESULT BuildPlan();
  void ClearPlan();
  // Starts an execution by hand: fresh data areas, nothing placed (tools and tests; Execute does it).
  void BeginPlacement();
  // Sends the blocks whose data is complete (the second half of Execute).
  HRESULT ExecuteBlocks();

 protected:
  ~CKoyoWriteOperation() override = default;
  void* GetInterface(REFIID iid) override;
  // Kept until the blocks have run: the message and the cache update follow the device's answer.
  HRESULT DeviceWriteTaken(COPCTag* tag, DWORD base, FILETIME timestamp, const VARIANT& value,
                           const VARIANT& device, HRESULT result) override;

 private:
  // Elements [first, end) of an area of a device that one tag placed.
  struct Placement {
    CDBExchangeDevice* device = nullptr;
    DWORD memoryArea = 0;
    DWORD first = 0;
    DWORD end = 0;
  };

  // A device write a tag took in this execution, finished once its blocks have run.
  struct TakenWrite {
    ComPtr<COPCTag> tag;
    DWORD base = 0;
    FILETIME timestamp = 0;
    VARIANT value;
    VARIANT device;
    HRESULT result = S_OK;
  };

  void RecordPlacement(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress, WORD elementCount);
  static bool ShouldSend(const KoyoDevicePlan& device, std::size_t block, void* context);
  // True when every block that holds a part of the placement went out and was answered.
  bool PlacementWritten(const Placement& placement) const;
  // True when every placement of the tag reached the PLC (a tag that placed nothing has none to lose).
  bool TagWritten(COPCTag* tag) const;

  // This execution's copy of plan_ (whose data areas stay zero), with the data the tags placed.
  KoyoBlockPlan working_;
  // Per device and block of working_: which elements received data, and whether the block is sent
  // and whether it succeeded in this execution.
  struct BlockState {
    std::vector<bool> placed;
    bool send = false;
    bool written = false;
  };
  std::map<CDBExchangeDevice*, std::vector<BlockState>> blockStates_;
  std::map<COPCTag*, std::vector<Placement>> placements_;
  std::vector<Placement>* currentPlacements_ = nullptr;
  std::vector<TakenWrite> taken_;
};
