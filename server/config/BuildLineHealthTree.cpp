// BuildLineHealthTree: keeps "__Counters.Lines" in step with the ports and devices of the tree.
#include "server/config/BuildLineHealthTree.h"

#include <new>
#include <set>
#include <vector>

#include "platform/com/TaskAllocator.h"
#include "server/config/CLineHealthLeaf.h"
#include "server/config/COPCAddressSpace.h"
#include "server/config/DBExchangeBranches.h"

namespace {

// The configuration node whose record an entry's items read (null for a foreign branch).
CDBExchangeBranch* BoundNode(COPCMemoryBranch* entry) {
  ComPtr<COPCMemoryLeaf> leaf;
  ComPtr<CLineHealthLeaf> healthLeaf;
  // The first health item stands for the whole entry, since SyncEntry gives all items of an entry
  // the same node. A leaf that only shares the name fails the interface query.
  if (FAILED(entry->FindChildLeaf(LineHealthCounterItems()[0].name, leaf)) ||
      FAILED(QueryInterfaceAs(leaf.Get(), IID_CLineHealthLeaf, healthLeaf))) {
    return nullptr;
  }
  // Callers use this pointer only for comparison, to tell whether an entry belongs to a given
  // node.
  return healthLeaf->Node();
}

// The visible child branches of parent that answer iid.
template <class Node>
std::vector<ComPtr<Node>> ChildNodes(COPCMemoryBranch* parent, REFIID iid) {
  // The list holds counted references, so the nodes stay alive while their entries are
  // synchronized.
  std::vector<ComPtr<Node>> nodes;
  for (ComPtr<COPCMemoryBranch> child = parent->NextOwnBranch(nullptr); child;
       child = parent->NextOwnBranch(child.Get())) {
    ComPtr<Node> node;
    if (SUCCEEDED(QueryInterfaceAs(child.Get(), iid, node))) nodes.push_back(node);
  }
  return nodes;
}

// Matches by name alone, unlike SyncEntry, because "Lines" and "Devices" are not bound to a
// configuration node.
HRESULT FindOrAddBranch(COPCAddressSpace* space, COPCMemoryBranch* parent, const char* name,
                        ComPtr<COPCMemoryBranch>& branch) {
  if (SUCCEEDED(parent->FindChildBranch(name, branch))) return S_OK;
  branch = space->NewBranch(name);
  if (!branch) return CountIfOutOfMemory(E_OUTOFMEMORY);
  return parent->AddChildBranch(branch.Get());
}

// The entry of node under parent: kept when it reads node, else made anew with the nine items.
template <class Node>
HRESULT SyncEntry(COPCAddressSpace* space, COPCMemoryBranch* parent, Node* node,
                  ComPtr<COPCMemoryBranch>& entry) {
  std::string name;
  node->GetName(name);
  if (SUCCEEDED(parent->FindChildBranch(name, entry))) {
    // Equal names are not enough. If a port was replaced by a new object of the same name, the old
    // items still read the old node, so the entry has to be rebuilt.
    if (BoundNode(entry.Get()) == node) return S_OK;
    // Removed first, so that the name is free when the new entry is added below.
    parent->RemoveChildBranch(entry.Get());
    entry->RetireNode(true, true);
  }
  entry = space->NewBranch(name);
  if (!entry) return CountIfOutOfMemory(E_OUTOFMEMORY);
  for (const LineHealthCounterItem& item : LineHealthCounterItems()) {
    ComPtr<CLineHealthLeaf> leaf(new (std::nothrow) CLineHealthLeaf(item, node, node->Health()));
    if (!leaf) return CountIfOutOfMemory(E_OUTOFMEMORY);
    leaf->SetOwner(space);
    HRESULT hr = entry->AddChildLeaf(leaf.Get());
    if (FAILED(hr)) return hr;
  }
  // Attached only once all items are in, so a failure in the loop leaves no partly filled entry in
  // the tree.
  return parent->AddChildBranch(entry.Get());
}

// Removes and retires the entries under parent that read none of the nodes kept.
void DropStaleEntries(COPCMemoryBranch* parent, const std::set<CDBExchangeBranch*>& kept) {
  // Collected first and removed afterwards, because the walk needs the current entry as its cursor
  // to find the next one.
  std::vector<ComPtr<COPCMemoryBranch>> stale;
  for (ComPtr<COPCMemoryBranch> entry = parent->NextOwnBranch(nullptr); entry;
       entry = parent->NextOwnBranch(entry.Get())) {
    // A foreign branch yields null, which is never in kept, so it is dropped too. With nodes A and
    // B kept, an entry reading C goes as well.
    if (kept.count(BoundNode(entry.Get())) == 0) stale.push_back(entry);
  }
  for (const ComPtr<COPCMemoryBranch>& entry : stale) {
    parent->RemoveChildBranch(entry.Get());
    entry->RetireNode(true, true);
  }
}

HRESULT SyncPort(COPCAddressSpace* space, COPCMemoryBranch* lines, CDBExchangePort* port) {
  ComPtr<COPCMemoryBranch> entry;
  HRESULT hr = SyncEntry(space, lines, port, entry);
  if (FAILED(hr)) return hr;
  ComPtr<COPCMemoryBranch> devices;
  // A port entry that was just rebuilt has no "Devices" branch yet; a kept one still has its own
  // with the device entries.
  hr = FindOrAddBranch(space, entry.Get(), "Devices", devices);
  if (FAILED(hr)) return hr;
  std::set<CDBExchangeBranch*> kept;
  for (const ComPtr<CDBExchangeDevice>& device : ChildNodes<CDBExchangeDevice>(port, IID_CDBExchangeDevice)) {
    ComPtr<COPCMemoryBranch> deviceEntry;
    hr = SyncEntry(space, devices.Get(), device.Get(), deviceEntry);
    if (FAILED(hr)) return hr;
    // Recorded for new and unchanged entries alike, otherwise the clean-up below would remove
    // them.
    kept.insert(device.Get());
  }
  // Reached only when every device was synchronized. An earlier failure returns with the stale
  // entries still in place, as kept would be incomplete.
  DropStaleEntries(devices.Get(), kept);
  return S_OK;
}

}  // namespace

HRESULT BuildLineHealthTree(COPCAddressSpace* addressSpace) {
  if (addressSpace == nullptr) return S_OK;
  ComPtr<COPCMemoryBranch> root = addressSpace->Root();
  ComPtr<COPCMemoryBranch> counters;
  // Without "__Counters" there is nowhere to put the lines, and that is no error. BuildCounterTree
  // therefore has to run first for the lines to appear.
  if (!root || FAILED(root->FindChildBranch("__Counters", counters))) return S_OK;
  try {
    ComPtr<COPCMemoryBranch> lines;
    HRESULT hr = FindOrAddBranch(addressSpace, counters.Get(), "Lines", lines);
    if (FAILED(hr)) return hr;
    std::set<CDBExchangeBranch*> kept;
    // "__Counters" is itself a child of the root; the interface query keeps it and other non-port
    // branches out of the list.
    for (const ComPtr<CDBExchangePort>& port : ChildNodes<CDBExchangePort>(root.Get(), IID_CDBExchangePort)) {
      hr = SyncPort(addressSpace, lines.Get(), port.Get());
      if (FAILED(hr)) return hr;
      kept.insert(port.Get());
    }
    // Dropping a port's entry takes its "Devices" branch along, so the devices of a vanished port
    // need no pass of their own.
    DropStaleEntries(lines.Get(), kept);
  } catch (const std::bad_alloc&) {
    // The name strings, node lists and kept sets can all throw on allocation; entries synchronized
    // before that stay.
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}
