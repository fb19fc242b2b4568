// CKoyoWriteOperation: range registration, planning, data placement, the block run and the per-item
// outcome of a write.
#include "server/koyo/CKoyoWriteOperation.h"

#include <algorithm>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/config/DBExchangeBranches.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/Locks.h"
#include "server/koyo/CKoyoScanner.h"
#include "server/koyo/KoyoBitArea.h"
#include "server/koyo/KoyoMemoryMap.h"
#include "server/koyo/KoyoWordArea.h"

namespace {

// Compares half-open ranges, so neighbours do not overlap: a block at 10 with 4 elements ends at
// 14, and a range [14, 16) misses it. The end is computed as a DWORD because a WORD sum would wrap
// to 0 for a block that reaches element 65535.
bool Overlaps(const KoyoBlockRange& block, DWORD memoryArea, DWORD first, DWORD end) {
  const DWORD blockEnd = static_cast<DWORD>(block.ElementAddress) + block.ElementCount;
  return block.MemoryArea == memoryArea && first < blockEnd && block.ElementAddress < end;
}

}  // namespace

// The static_cast picks the base subobject of the interface asked for; the void* result carries no
// type, so a plain this could hand out the wrong vtable.
void* CKoyoWriteOperation::GetInterface(REFIID iid) {
  if (iid == IID_IKoyoRangeRegistry) return static_cast<IKoyoRangeRegistry*>(this);
  if (iid == IID_IKoyoWriteOperation) return static_cast<IKoyoWriteOperation*>(this);
  return COPCWriteOperation::GetInterface(iid);
}

HRESULT CKoyoWriteOperation::Attach(COPCScanner* scanner) {
  // Detaching empties the members by swapping them into locals, which are destroyed on return,
  // after the lock's scope has closed and the base has detached.
  if (scanner == nullptr) {
    KoyoBlockPlan oldPlan, oldWorking;  // the nodes are let go of outside the lock
    std::vector<KoyoDeviceResults> oldResults;
    {
      CWriteLock lock(operationLock_);
      std::swap(oldPlan, plan_);
      std::swap(oldWorking, working_);
      oldResults.swap(results_);
      registry_.Clear();
      blockStates_.clear();
      placements_.clear();
      taken_.clear();
    }
    return COPCWriteOperation::Attach(nullptr);
  }
  return COPCWriteOperation::Attach(scanner);
}

HRESULT CKoyoWriteOperation::RegisterMembers() {
  CWriteLock lock(operationLock_);
  // Ranges of the previous member set must go before the members register again, or the new plan
  // would still hold blocks for them.
  registry_.Clear();
  HRESULT hr = COPCWriteOperation::RegisterMembers();
  if (FAILED(hr)) return hr;
  // BuildPlan takes operationLock_ again on this thread, as WriteTag and the area writes do inside
  // Execute, so the lock has to be re-entrant. A planning failure does not change the result,
  // which stays that of the base registration.
  const HRESULT planned = BuildPlan();
  if (FAILED(planned)) CountIfOutOfMemory(planned);
  return hr;
}

HRESULT CKoyoWriteOperation::BuildPlan() {
  CWriteLock lock(operationLock_);
  // The block states are matched to blocks by position in the plan, so they are dropped together
  // with the working copy. working_ stays empty until BeginPlacement copies the new plan.
  working_.Clear();
  blockStates_.clear();
  results_.clear();
  return plan_.Build(registry_, true);
}

void CKoyoWriteOperation::ClearPlan() {
  CWriteLock lock(operationLock_);
  registry_.Clear();
  plan_.Clear();
  working_.Clear();
  blockStates_.clear();
  placements_.clear();
  taken_.clear();
  results_.clear();
}

void CKoyoWriteOperation::BeginPlacement() {
  CWriteLock lock(operationLock_);
  results_.clear();
  placements_.clear();
  blockStates_.clear();
  taken_.clear();
  try {
    // Data of an earlier execution must never go out again: every execution starts from the
    // planned requests, whose data areas are zero.
    working_ = plan_;
    for (const KoyoPortGroup& group : working_.Groups()) {
      for (const KoyoDevicePlan& device : group.devices) {
        // Entry i of the states belongs to planned[i] of the same device; RecordPlacement,
        // ShouldSend and ExecuteBlocks all rely on this pairing.
        std::vector<BlockState>& states = blockStates_[device.device.Get()];
        states.resize(device.planned.size());
        for (std::size_t i = 0; i < device.planned.size(); ++i)
          states[i].placed.assign(device.planned[i].ElementCount, false);
      }
    }
  } catch (const std::bad_alloc&) {
    CountOutOfMemory();
    // A half-built copy is dropped whole: the area writes then find no device and answer E_FAIL,
    // and ExecuteBlocks has nothing to send.
    working_.Clear();
    blockStates_.clear();
  }
}

// Marks the part of the range that falls into each planned block, by index relative to the block's
// start. With blocks [0, 8) and [8, 16), a range of 4 elements from 6 marks indexes 6 and 7 of the
// first and 0 and 1 of the second.
void CKoyoWriteOperation::RecordPlacement(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress,
                                          WORD elementCount) {
  const DWORD first = elementAddress;
  const DWORD end = first + elementCount;
  const KoyoDevicePlan* plan = working_.FindDevice(device);
  auto states = blockStates_.find(device);
  if (plan == nullptr || states == blockStates_.end()) return;
  for (std::size_t i = 0; i < plan->planned.size() && i < states->second.size(); ++i) {
    const KoyoBlockRange& block = plan->planned[i];
    if (!Overlaps(block, memoryArea, first, end)) continue;
    std::vector<bool>& placed = states->second[i].placed;
    const DWORD from = std::max<DWORD>(first, block.ElementAddress);
    const DWORD to = std::min<DWORD>(end, static_cast<DWORD>(block.ElementAddress) + block.ElementCount);
    for (DWORD element = from; element < to; ++element) placed[element - block.ElementAddress] = true;
  }
  // Set only while WriteTag runs; an area write called directly marks the blocks but is credited
  // to no tag.
  if (currentPlacements_ != nullptr) {
    try {
      currentPlacements_->push_back({device, memoryArea, first, end});
    } catch (const std::bad_alloc&) {
      CountOutOfMemory();
    }
  }
}

// Called back by the plan's run while ExecuteBlocks holds operationLock_, so it takes no lock. It
// uses find rather than operator[], which could insert into the map while other port threads read
// it. An unknown device or block is not sent.
bool CKoyoWriteOperation::ShouldSend(const KoyoDevicePlan& device, std::size_t block, void* context) {
  const auto* self = static_cast<const CKoyoWriteOperation*>(context);
  auto states = self->blockStates_.find(device.device.Get());
  return states != self->blockStates_.end() && block < states->second.size() && states->second[block].send;
}

HRESULT CKoyoWriteOperation::ExecuteBlocks() {
  CWriteLock lock(operationLock_);
  results_.clear();
  if (working_.Groups().empty()) return S_OK;
  // Decided before the run, so that the port groups' threads only read the states.
  for (const KoyoPortGroup& group : working_.Groups()) {
    for (const KoyoDevicePlan& device : group.devices) {
      std::vector<BlockState>& states = blockStates_[device.device.Get()];
      for (std::size_t i = 0; i < states.size() && i < device.planned.size(); ++i) {
        // With three of four elements placed, a word block is held back, while a bit block goes
        // out for a single placed bit. The empty test is needed because all_of answers true for an
        // empty range.
        const std::vector<bool>& placed = states[i].placed;
        // A bit write changes only the bits it names; a word write writes every word of its block.
        states[i].send =
            IsKoyoBitArea(device.planned[i].MemoryArea)
                ? std::any_of(placed.begin(), placed.end(), [](bool b) { return b; })
                : !placed.empty() && std::all_of(placed.begin(), placed.end(), [](bool b) { return b; });
        states[i].written = false;
      }
    }
  }
  ComPtr<IKoyoPortService> service;
  // Every written flag is already false here, so without the port service each item that placed
  // data is reported as failed.
  if (FAILED(GetPortService(service))) return E_FAIL;
  HRESULT hr = working_.Execute(*service, &CKoyoWriteOperation::ShouldSend, this, results_);
  for (const KoyoDeviceResults& device : results_) {
    std::vector<BlockState>& states = blockStates_[device.device.Get()];
    // Results are matched to the sent blocks only, in plan order: with send flags true, false,
    // true, results[0] belongs to block 0 and results[1] to block 2. Blocks beyond the last result
    // stay unwritten.
    std::size_t next = 0;
    for (BlockState& state : states) {
      if (!state.send) continue;
      if (next >= device.results.size()) break;
      state.written = device.results[next++].status == kBlockStatusDone;
    }
  }
  return hr;
}

bool CKoyoWriteOperation::PlacementWritten(const Placement& placement) const {
  const KoyoDevicePlan* plan = const_cast<KoyoBlockPlan&>(working_).FindDevice(placement.device);
  auto states = blockStates_.find(placement.device);
  if (plan == nullptr || states == blockStates_.end()) return false;
  // Guards against a range that meets no block at all: without it the loop would find no failure
  // and report success.
  bool any = false;
  for (std::size_t i = 0; i < plan->planned.size() && i < states->second.size(); ++i) {
    if (!Overlaps(plan->planned[i], placement.memoryArea, placement.first, placement.end)) continue;
    if (!states->second[i].written) return false;
    any = true;
  }
  return any;
}

// The order matters: fresh blocks, then the base write in which the tags fill them, then the run,
// and only then the item errors and the deferred FinishWrite calls, which need the written flags.
HRESULT CKoyoWriteOperation::Execute(DWORD count, const VARIANT* values,
                                     const OPCWriteQualityTime* qualityTimes, HRESULT* errors) {
  CWriteLock lock(operationLock_);
  BeginPlacement();
  const HRESULT hr = COPCWriteOperation::Execute(count, values, qualityTimes, errors);
  if (FAILED(hr)) return hr;
  const HRESULT blocks = ExecuteBlocks();
  bool lost = false;
  for (const Member& member : members_) {
    if (TagWritten(member.tag.Get())) continue;
    for (DWORD index : MemberPositions(member)) {
      // Only entries that still show success are changed, so a more specific error from the
      // placement phase survives.
      if (errors != nullptr && index < count && SUCCEEDED(errors[index])) {
        errors[index] = E_FAIL;
        lost = true;
      }
    }
  }
  // Only a value the PLC received may reach the cache; a lost one leaves the cache as it was.
  std::vector<TakenWrite> taken;
  // Moved to a local first, so the loop walks a list that no further DeviceWriteTaken call can
  // grow.
  taken.swap(taken_);
  for (const TakenWrite& write : taken) {
    FinishWrite(write.tag.Get(), write.base, write.timestamp, kTagQualityGood, write.value, write.device,
                TagWritten(write.tag.Get()) ? write.result : E_FAIL);
  }
  // A failed run outranks S_FALSE, but is returned only after the item errors and taken writes
  // have been settled.
  if (FAILED(blocks)) return blocks;
  return lost ? S_FALSE : hr;
}

// One lost placement fails the whole tag, even if its other blocks were answered.
bool CKoyoWriteOperation::TagWritten(COPCTag* tag) const {
  auto placed = placements_.find(tag);
  if (placed == placements_.end()) return true;
  return std::all_of(placed->second.begin(), placed->second.end(),
                     [this](const Placement& p) { return PlacementWritten(p); });
}

// Called during the base write, before any block has gone out, so it only queues the arguments for
// Execute. The ComPtr keeps the tag alive until then.
HRESULT CKoyoWriteOperation::DeviceWriteTaken(COPCTag* tag, DWORD base, FILETIME timestamp, const VARIANT& value,
                                              const VARIANT& device, HRESULT result) {
  CWriteLock lock(operationLock_);
  try {
    taken_.push_back({ComPtr<COPCTag>(tag), base, timestamp, value, device, result});
  } catch (const std::bad_alloc&) {
    // Without a record the write cannot be finished with the device's answer: it fails.
    CountOutOfMemory();
    FinishWrite(tag, base, timestamp, kTagQualityGood, value, device, E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  return result;
}

HRESULT CKoyoWriteOperation::WriteTag(COPCTag* tag, DWORD propertyId, FILETIME timestamp, WORD quality,
                                      const VARIANT& value) {
  CWriteLock lock(operationLock_);
  std::vector<Placement> placed;
  // The area writes are not told which tag calls them, so this collector ties their ranges to the
  // tag. It points to a local and must be reset before returning.
  currentPlacements_ = &placed;
  const HRESULT hr = COPCWriteOperation::WriteTag(tag, propertyId, timestamp, quality, value);
  currentPlacements_ = nullptr;
  if (!placed.empty()) {
    try {
      std::vector<Placement>& all = placements_[tag];
      // Appends rather than replaces, since one execution can write the same tag more than once.
      all.insert(all.end(), placed.begin(), placed.end());
    } catch (const std::bad_alloc&) {
      CountOutOfMemory();
    }
  }
  return hr;
}

HRESULT CKoyoWriteOperation::WriteWordArea(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress,
                                           WORD elementCount, const std::vector<WORD>& words) {
  CWriteLock lock(operationLock_);
  KoyoDevicePlan* plan = working_.FindDevice(device);
  if (plan == nullptr) return E_FAIL;  // no planned block holds the range
  // The :: selects the free function, which the member of the same name would otherwise hide. It
  // fills the requests of working_, so plan_ keeps its zero data.
  HRESULT hr = ::WriteWordArea(KoyoValueDeviceOf(plan->settings), plan->requests, memoryArea, elementAddress,
                               elementCount, words);
  if (SUCCEEDED(hr)) RecordPlacement(device, memoryArea, elementAddress, elementCount);
  return hr;
}

HRESULT CKoyoWriteOperation::WriteBitArea(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress,
                                          WORD elementCount, const std::vector<DWORD>& bits) {
  CWriteLock lock(operationLock_);
  KoyoDevicePlan* plan = working_.FindDevice(device);
  if (plan == nullptr) return E_FAIL;
  HRESULT hr = ::WriteBitArea(KoyoValueDeviceOf(plan->settings), plan->requests, memoryArea, elementAddress,
                              elementCount, bits);
  // Recorded only after success, so that refused data never marks a block for sending.
  if (SUCCEEDED(hr)) RecordPlacement(device, memoryArea, elementAddress, elementCount);
  return hr;
}
