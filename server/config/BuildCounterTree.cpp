// BuildCounterTree: the "__Counters" branch with one read-only item per counter of the application.
#include "server/config/BuildCounterTree.h"

#include <new>
#include <vector>

#include "platform/com/TaskAllocator.h"
#include "server/config/COPCAddressSpace.h"
#include "server/config/COPCConfigStore.h"
#include "server/config/COPCCounterLeaf.h"
#include "server/mgmt/CounterTable.h"

namespace {

// Turns a static table of branch names and counter id ranges into tree nodes. BuildCounterTree
// first adds the child branches, then the two clearing items directly below "__Counters", and last
// one leaf for each id in the ranges. The branches are matched to their table rows by index, so
// they must be created in table order.
struct IdRange {
  DWORD first;
  DWORD last;
};

// The branches below "__Counters" and the counter ids each holds, in the order they are added.
struct CounterBranch {
  const char* name;
  // Both ends are included: {0x2C, 0x4D} gives 77 - 44 + 1 = 34 ids, and {0x9D, 0x9D} gives one.
  // Ranges are added as listed, so ids 0x5A to 0x94 come before 0x4E to 0x59.
  std::vector<IdRange> ranges;
};

const std::vector<CounterBranch>& CounterBranches() {
  static const std::vector<CounterBranch> branches = {
      {"OPC_AE_calls", {{0x00, 0x2B}}},
      {"OPC_DA_calls", {{0x2C, 0x4D}, {0x5A, 0x94}, {0x4E, 0x59}, {0x95, 0x9C}}},
      {"Performance_counters", {{0x9D, 0x9D}, {counters::kCallbacksLost, counters::kCallsRefused}}},
      {"Internal_counters", {{0x9E, 0xBE}}},
      {"CPP_object_counters", {{0xBF, 0xE8}}},
  };
  return branches;
}

HRESULT AddCounterLeaf(COPCMemoryBranch* branch, COPCAddressSpace* space, COPCConfigStore* store, DWORD id) {
  ComPtr<COPCCounterLeaf> leaf(new (std::nothrow) COPCCounterLeaf(id, store));
  // The nothrow new reports failure as null, not as an exception.
  if (!leaf) return CountIfOutOfMemory(E_OUTOFMEMORY);
  // The owner is set before the leaf joins the branch, so it is never in the tree without one.
  leaf->SetOwner(space);
  return branch->AddChildLeaf(leaf.Get());
}

HRESULT AddBranch(COPCMemoryBranch* parent, COPCAddressSpace* space, const char* name,
                  ComPtr<COPCMemoryBranch>& branch) {
  branch = space->NewBranch(name);
  if (!branch) return E_OUTOFMEMORY;
  return parent->AddChildBranch(branch.Get());
}

}  // namespace

HRESULT BuildCounterTree(COPCConfigStore* store, COPCAddressSpace* addressSpace) {
  // Counters that are switched off count as success, so the load goes on without the branch.
  if (store == nullptr || addressSpace == nullptr || !store->CreateCounters()) return S_OK;
  ComPtr<COPCMemoryBranch> counters;
  HRESULT hr = AddBranch(addressSpace->Root().Get(), addressSpace, "__Counters", counters);
  if (FAILED(hr)) return hr;
  std::vector<ComPtr<COPCMemoryBranch>> children;
  try {
    for (const CounterBranch& branch : CounterBranches()) {
      ComPtr<COPCMemoryBranch> child;
      hr = AddBranch(counters.Get(), addressSpace, branch.name, child);
      if (FAILED(hr)) return hr;
      children.push_back(child);
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  for (DWORD id : {counters::kClearCounters, counters::kCountersClearedDateTime}) {
    hr = AddCounterLeaf(counters.Get(), addressSpace, store, id);
    if (FAILED(hr)) return hr;
  }
  // children[i] was made from row i of the table; a skipped or reordered branch would put leaves
  // under the wrong name.
  for (std::size_t i = 0; i < children.size(); ++i) {
    for (const IdRange& range : CounterBranches()[i].ranges) {
      for (DWORD id = range.first; id <= range.last; ++id) {
        hr = AddCounterLeaf(children[i].Get(), addressSpace, store, id);
        if (FAILED(hr)) return hr;
      }
    }
  }
  return S_OK;
}
