// CKoyoScanner: the driver's operation factories, the port and gate maps, and the driver's tag hook.
#include "server/koyo/CKoyoScanner.h"

#include <new>
#include <vector>

#include "platform/com/TaskAllocator.h"
#include "server/app/COPCApplication.h"
#include "server/config/DBExchangeBranches.h"
#include "server/config/DBExchangeDataItem.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/Locks.h"
#include "server/koyo/CKoyoReadOperation.h"
#include "server/koyo/CKoyoTag.h"
#include "server/koyo/CKoyoWriteOperation.h"
#include "server/koyo/KoyoDeviceParameters.h"
#include "server/serial/OpenSerialPort.h"

// Supplies the driver's operations and owns what they share while running: one open port and one
// turnaround clock per port node, and one gate per device. Each is looked up in a map and made on
// first use under that map's lock, so concurrent callers get the same object. The map entries hold
// references to both the configuration node and the shared object. The address space at the end
// makes the driver's tags and checks item addresses against the device above them.
HRESULT CKoyoScanner::CreateInstance(ComPtr<CKoyoScanner>& scanner) {
  scanner = nullptr;
  ComPtr<CKoyoScanner> created;
  try {
    created = MakeCom<CKoyoScanner>();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // A separate step after construction, because a virtual call from the base constructor would not
  // reach this class's CreateReadOperation and CreateWriteOperation.
  HRESULT hr = created->Construct();
  if (FAILED(hr)) return hr;
  scanner = std::move(created);
  return S_OK;
}

CKoyoScanner::CKoyoScanner() = default;

CKoyoScanner::~CKoyoScanner() {
  // A scanner that never stopped still lets go of its lines.
  for (auto& [key, entry] : ports_) entry.second->Close();
}

void* CKoyoScanner::GetInterface(REFIID iid) {
  if (iid == IID_IKoyoPortService) return static_cast<IKoyoPortService*>(this);
  return COPCScanner::GetInterface(iid);
}

HRESULT CKoyoScanner::CreateReadOperation(ComPtr<COPCReadOperation>& operation) {
  try {
    operation = MakeCom<CKoyoReadOperation>();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT CKoyoScanner::CreateWriteOperation(ComPtr<COPCWriteOperation>& operation) {
  try {
    operation = MakeCom<CKoyoWriteOperation>();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT CKoyoScanner::OnStop() {
  // The scanner lets go of its lines, and each line closes with its last reference: a read still
  // running on a worker holds its port, and closing the descriptor under that read would let the
  // next file the server opens take the same number and receive the read's frames.
  std::vector<ComPtr<ISerialPort>> closing;
  {
    CWriteLock lock(portLock_);
    // The extra references move the map's last release of each port, and any close that follows
    // from it, to after portLock_ is let go.
    for (auto& [key, entry] : ports_) closing.push_back(entry.second);
    ports_.clear();
    // The turnaround clocks go too, so after a restart the first exchange on each line waits its
    // full pause.
    lines_.clear();
  }
  return S_OK;
}

// The limits are read once and are constant in the gate, so changed device settings take effect
// only through a gate made after RemoveDeviceGate.
HRESULT CKoyoScanner::CreateDeviceGate(CDBExchangeDevice* device, ComPtr<CKoyoDeviceGate>& gate) {
  KoyoDeviceSettings configuration;
  HRESULT hr = GetKoyoDeviceSettings(static_cast<IUnknown*>(device), &configuration);
  if (FAILED(hr)) return hr;
  try {
    gate = MakeCom<CKoyoDeviceGate>(configuration.MaxConsecutiveFailures, configuration.SuspendTime);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT CKoyoScanner::OpenSerialPort(COPCMemoryBranch* port, ComPtr<ISerialPort>& serialPort) {
  SerialPortConfiguration configuration;
  HRESULT hr = GetKoyoPortConfiguration(static_cast<IUnknown*>(port), &configuration);
  if (FAILED(hr)) return hr;
  return ::OpenSerialPort(configuration, serialPort);
}

// Lookup and creation share one hold of gateLock_. Two gates for one device would let its
// exchanges overlap and split its failure count.
HRESULT CKoyoScanner::GetDeviceGate(CDBExchangeDevice* device, ComPtr<CKoyoDeviceGate>& gate) {
  gate = nullptr;
  if (device == nullptr) return E_INVALIDARG;
  CWriteLock lock(gateLock_);
  if (auto found = gates_.find(device); found != gates_.end()) {
    gate = found->second.second;
    return S_OK;
  }
  ComPtr<CKoyoDeviceGate> created;
  HRESULT hr = CreateDeviceGate(device, created);
  if (FAILED(hr)) return hr;
  try {
    // The map is keyed by the bare pointer, so the entry also holds a reference to the device: a
    // freed device's address could otherwise be reused and find the wrong gate.
    gates_[device] = {ComPtr<CDBExchangeDevice>(device), created};
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  gate = std::move(created);
  return S_OK;
}

// S_FALSE when the device has no gate. Whoever already holds the gate keeps it through its own
// reference; the next GetDeviceGate makes a new one with no failures and no suspension.
HRESULT CKoyoScanner::RemoveDeviceGate(CDBExchangeDevice* device) {
  std::pair<ComPtr<CDBExchangeDevice>, ComPtr<CKoyoDeviceGate>> removed;  // released after the lock
  CWriteLock lock(gateLock_);
  auto found = gates_.find(device);
  if (found == gates_.end()) return S_FALSE;
  removed = std::move(found->second);
  gates_.erase(found);
  return S_OK;
}

HRESULT CKoyoScanner::GetPort(COPCMemoryBranch* port, ComPtr<ISerialPort>& serialPort) {
  serialPort = nullptr;
  if (port == nullptr) return E_INVALIDARG;
  // The open runs under the map's lock so that two port groups never open one line twice.
  CWriteLock lock(portLock_);
  if (auto found = ports_.find(port); found != ports_.end()) {
    serialPort = found->second.second;
    return S_OK;
  }
  ComPtr<ISerialPort> opened;
  HRESULT hr = OpenSerialPort(port, opened);
  if (FAILED(hr)) return hr;
  // A null port must not enter the map: later lookups would return it with S_OK, and the
  // destructor would call Close through it.
  if (!opened) return E_UNEXPECTED;
  try {
    ports_[port] = {ComPtr<COPCMemoryBranch>(port), opened};
  } catch (const std::bad_alloc&) {
    // The map did not take the port, so nothing would hand it out again; it is closed here before
    // the error returns.
    opened->Close();
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  serialPort = std::move(opened);
  return S_OK;
}

// The entry is removed under the lock but closed outside it, so a slow close does not hold up the
// other ports. The line's turnaround clock stays in lines_, so a reopened port still keeps the
// pause since its last exchange.
HRESULT CKoyoScanner::ClosePort(COPCMemoryBranch* port) {
  ComPtr<ISerialPort> closing;
  {
    CWriteLock lock(portLock_);
    auto found = ports_.find(port);
    if (found == ports_.end()) return S_FALSE;
    closing = found->second.second;
    ports_.erase(found);
  }
  return closing->Close();
}

HRESULT CKoyoScanner::GetLineTurnaround(COPCMemoryBranch* port, ComPtr<CKoyoLineTurnaround>& line) {
  line = nullptr;
  if (port == nullptr) return E_INVALIDARG;
  CWriteLock lock(portLock_);
  if (auto found = lines_.find(port); found != lines_.end()) {
    line = found->second.second;
    return S_OK;
  }
  try {
    ComPtr<CKoyoLineTurnaround> created = MakeCom<CKoyoLineTurnaround>();
    lines_[port] = {ComPtr<COPCMemoryBranch>(port), created};
    // Set last, so a failed insert leaves line null.
    line = std::move(created);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// A scheduler given to SetPortScheduler wins over the application's shared pool. The lock covers
// only the copy, so the application is asked without it.
HRESULT CKoyoScanner::GetPortScheduler(ComPtr<COPCScheduler>& scheduler) {
  {
    CWriteLock lock(schedulerLock_);
    scheduler = portScheduler_;
  }
  if (scheduler) return S_OK;
  ComPtr<COPCApplication> application;
  if (SUCCEEDED(GetApplication(application)) && application) {
    application->GetWorkerPool(WorkerPool::Shared, scheduler);
  }
  return scheduler ? S_OK : E_FAIL;
}

void CKoyoScanner::SetPortScheduler(COPCScheduler* scheduler) {
  // Declared before the lock and therefore destroyed after it: the old scheduler's release never
  // runs under schedulerLock_.
  ComPtr<COPCScheduler> old;
  CWriteLock lock(schedulerLock_);
  old = std::move(portScheduler_);
  portScheduler_ = scheduler;
}

DWORD CKoyoScanner::CountOpenPorts() {
  CWriteLock lock(portLock_);
  return static_cast<DWORD>(ports_.size());
}

HRESULT CKoyoAddressSpace::CreateTag(LeafHandle leaf, REFIID iid, void** tag) {
  if (tag == nullptr) return E_POINTER;
  *tag = nullptr;
  ComPtr<CKoyoTag> created;
  HRESULT hr = CKoyoTag::CreateForLeaf(this, leaf, created);
  if (FAILED(hr)) return CountIfOutOfMemory(hr);
  // The caller gets its own reference here and created drops its one on return, so a tag that does
  // not support iid is freed.
  return created->QueryInterface(iid, tag);
}

std::string CKoyoAddressSpace::DataItemProblem(COPCMemoryLeaf* item) {
  ComPtr<CDBExchangeDataItem> dataItem;
  if (item == nullptr || FAILED(QueryInterfaceAs(static_cast<IUnknown*>(item), IID_CDBExchangeDataItem, dataItem)))
    return "";
  // A static or simulated item never reads the device: its address does not matter.
  VARIANT fixed;
  if (dataItem->GetStaticValue(fixed) == S_OK || dataItem->GetLinks().simulationSignal) return "";
  KoyoDeviceSettings device;
  bool deviceKnown = false;
  ComPtr<COPCMemoryNode> node;
  item->GetParent(node);
  // Climbs until a node yields device settings, so folders between the item and its device are
  // passed over. Running out of parents leaves deviceKnown false.
  while (node && !deviceKnown) {
    deviceKnown = SUCCEEDED(GetKoyoDeviceSettings(static_cast<IUnknown*>(node.Get()), &device));
    ComPtr<COPCMemoryNode> parent;
    node->GetParent(parent);
    node = std::move(parent);
  }
  const WORD cpuType = device.Wire.KoyoCpuType;
  KoyoItemAddress address;
  // Offset 0 checks the address as the row stores it, without the shift a template attachment
  // would add.
  MakeKoyoItemAddress(dataItem->Row(), 0, cpuType, &address);
  return DescribeKoyoItemProblem(address, deviceKnown ? &cpuType : nullptr);
}

HRESULT CreateKoyoAddressSpace(ComPtr<COPCAddressSpace>& space) {
  try {
    space = MakeCom<CKoyoAddressSpace>();
  } catch (const std::bad_alloc&) {
    space = nullptr;
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}
