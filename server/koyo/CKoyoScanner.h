// CKoyoScanner: the engine's scanner with the Koyo driver plugged in: the driver's pooled read and
// write operations, the open serial port of each configured port and the gate of each device, and
// the address space whose tag hook makes the driver's tags.
//
// Usage (what the application does at start):
//   ComPtr<CKoyoScanner> scanner;
//   CKoyoScanner::CreateInstance(scanner);   // fills the pools with CKoyoRead/WriteOperation
// and, for the configuration's tree, CreateKoyoAddressSpace(space) instead of a plain service.
#pragma once
#include <map>

#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/config/COPCAddressSpace.h"
#include "server/engine/COPCScanner.h"
#include "server/koyo/CKoyoDeviceGate.h"
#include "server/koyo/CKoyoLineTurnaround.h"
#include "server/serial/ISerialPort.h"

class CDBExchangeDevice;
class COPCMemoryBranch;
class COPCScheduler;

// {8E2D4C71-6B0A-4F53-9C1E-7A35D0B2E642}
inline constexpr IID IID_IKoyoPortService =
    MakeGuid(0x8E2D4C71, 0x6B0A, 0x4F53, {0x9C, 0x1E, 0x7A, 0x35, 0xD0, 0xB2, 0xE6, 0x42});

// What the driver's operations need of the scanner while they run their blocks.
struct IKoyoPortService : virtual IUnknown {
  // The device's gate, made on first use from its MaxConsecutiveFailures and SuspendTime.
  virtual HRESULT GetDeviceGate(CDBExchangeDevice* device, ComPtr<CKoyoDeviceGate>& gate) = 0;
  virtual HRESULT RemoveDeviceGate(CDBExchangeDevice* device) = 0;
  // The open serial port of a port node, opened on first use. An open failure is returned and
  // nothing is kept, so the next call tries again.
  virtual HRESULT GetPort(COPCMemoryBranch* port, ComPtr<ISerialPort>& serialPort) = 0;
  // Closes the port and forgets it; S_FALSE when it was not open.
  virtual HRESULT ClosePort(COPCMemoryBranch* port) = 0;
  // The turnaround clock of a port node's line, made on first use; every operation on the line
  // shares it.
  virtual HRESULT GetLineTurnaround(COPCMemoryBranch* port, ComPtr<CKoyoLineTurnaround>& line) = 0;
  // The worker pool that serves the port groups of an execution; E_FAIL when there is none (the
  // groups then run one after another on the calling thread).
  virtual HRESULT GetPortScheduler(ComPtr<COPCScheduler>& scheduler) = 0;
};

class CKoyoScanner : public COPCScanner, public IKoyoPortService {
 public:
  // A scanner whose pools hold the driver's operations.
  static HRESULT CreateInstance(ComPtr<CKoyoScanner>& scanner);

  CKoyoScanner();

  HRESULT GetDeviceGate(CDBExchangeDevice* device, ComPtr<CKoyoDeviceGate>& gate) override;
  HRESULT RemoveDeviceGate(CDBExchangeDevice* device) override;
  HRESULT GetPort(COPCMemoryBranch* port, ComPtr<ISerialPort>& serialPort) override;
  HRESULT ClosePort(COPCMemoryBranch* port) override;
  HRESULT GetLineTurnaround(COPCMemoryBranch* port, ComPtr<CKoyoLineTurnaround>& line) override;
  HRESULT GetPortScheduler(ComPtr<COPCScheduler>& scheduler) override;

  // The pool for port groups when the scanner has no application (tools, tests); the application's
  // shared pool serves otherwise.
  void SetPortScheduler(COPCScheduler* scheduler);
  // Ports open now (diagnostics and tests).
  DWORD CountOpenPorts();

 protected:
  ~CKoyoScanner() override;
  void* GetInterface(REFIID iid) override;

  HRESULT CreateReadOperation(ComPtr<COPCReadOperation>& operation) override;
  HRESULT CreateWriteOperation(ComPtr<COPCWriteOperation>& operation) override;
  // Closes every port; E_FAIL when a close failed (the port is forgotten all the same).
  HRESULT OnStop() override;

  virtual HRESULT CreateDeviceGate(CDBExchangeDevice* device, ComPtr<CKoyoDeviceGate>& gate);
  // Opens the port of a port node with its configuration (OpenSerialPort of the serial layer).
  virtual HRESULT OpenSerialPort(COPCMemoryBranch* port, ComPtr<ISerialPort>& serialPort);

 private:
  CCriticalSection portLock_;
  std::map<COPCMemoryBranch*, std::pair<ComPtr<COPCMemoryBranch>, ComPtr<ISerialPort>>> ports_;
  std::map<COPCMemoryBranch*, std::pair<ComPtr<COPCMemoryBranch>, ComPtr<CKoyoLineTurnaround>>> lines_;
  CCriticalSection gateLock_;
  std::map<CDBExchangeDevice*, std::pair<ComPtr<CDBExchangeDevice>, ComPtr<CKoyoDeviceGate>>> gates_;
  CCriticalSection schedulerLock_;
  ComPtr<COPCScheduler> portScheduler_;
};

// The address space of a configuration served by this driver: its tag hook makes a CKoyoTag for
// every data item that is neither static nor simulated.
class CKoyoAddressSpace : public COPCAddressSpace {
 public:
  HRESULT CreateTag(LeafHandle leaf, REFIID iid, void** tag) override;
  // The address of an item that reads its device, checked against the CPU type of the device above
  // it; an item of a template (no device above it) only for what no device can serve.
  std::string DataItemProblem(COPCMemoryLeaf* item) override;
};

HRESULT CreateKoyoAddressSpace(ComPtr<COPCAddressSpace>& space);
