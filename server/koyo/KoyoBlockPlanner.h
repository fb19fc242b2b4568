// Block planning and execution of the driver's operations: PlanBlocks, the range registry that tags
// fill, the plan (port groups, devices, blocks) built from it, and the run of a plan over the ports.
//
// An operation empties its registry, lets its member tags register their ranges, and builds a plan;
// each execution then runs the plan: one port group per port, the devices of a group in turn, the
// blocks of a device one after another, each behind the device's gate and under the port's lock.
#pragma once
#include <array>
#include <set>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"
#include "server/koyo/KoyoDeviceParameters.h"
#include "server/koyo/KoyoElementRanges.h"
#include "server/koyo/KoyoProtocol.h"
#include "server/koyo/KoyoWordArea.h"
#include "server/serial/ISerialPort.h"

class CDBExchangeDevice;
class CKoyoDeviceGate;
class CKoyoLineTurnaround;
class LineHealthCounters;
class COPCMemoryBranch;
struct IKoyoPortService;

// Appends to blocks the blocks of the elements of one memory area, in ascending order. A block
// starts at the first element not yet placed and takes each following element while the block stays
// within maximumElements (0 counts as 1), the hole before the element is at most maximumGap, and,
// with a boundary other than 0, the element lies in the same boundary-sized window. Elements above
// 65535 do not exist on any PLC and are left out. E_OUTOFMEMORY when the list cannot grow. The
// work grows with the runs of elements and the blocks, not with the elements.
HRESULT PlanBlocks(DWORD memoryArea, const KoyoElementRanges& elements, DWORD maximumGap, DWORD maximumElements,
                   DWORD boundary, std::vector<KoyoBlockRange>& blocks);
// The same for elements given one by one.
HRESULT PlanBlocks(DWORD memoryArea, const std::set<DWORD>& elements, DWORD maximumGap, DWORD maximumElements,
                   DWORD boundary, std::vector<KoyoBlockRange>& blocks);

// Memory areas in planning order. Reads start with the special relays and system words.
inline constexpr std::array<DWORD, 13> kKoyoReadPlanOrder = {4, 10, 0, 1, 2, 5, 7, 9, 11, 12, 8, 6, 3};
inline constexpr std::array<DWORD, 11> kKoyoWritePlanOrder = {0, 1, 2, 5, 7, 9, 11, 12, 8, 6, 3};

// The elements to transfer, per memory area and device (devices in the order they first registered).
class KoyoRangeRegistry {
 public:
  struct DeviceElements {
    ComPtr<CDBExchangeDevice> device;
    KoyoElementRanges elements;
  };

  void Clear();
  // Inserts A .. A + N - 1. E_INVALIDARG for an area above 12 or no device; E_OUTOFMEMORY.
  HRESULT Add(DWORD memoryArea, CDBExchangeDevice* device, WORD elementAddress, WORD elementCount);
  const std::vector<DeviceElements>& Area(DWORD memoryArea) const { return areas_[memoryArea]; }
  bool IsEmpty() const;

 private:
  std::array<std::vector<DeviceElements>, 13> areas_;
};

// The planned blocks of one device: the ranges in the registry's units and their requests.
struct KoyoDevicePlan {
  ComPtr<CDBExchangeDevice> device;
  KoyoDeviceSettings settings;
  std::vector<KoyoBlockRange> planned;
  std::vector<KoyoRequest> requests;  // one per planned block; write data goes into these
};

struct KoyoPortGroup {
  ComPtr<COPCMemoryBranch> port;
  std::vector<KoyoDevicePlan> devices;
};

// Appends the blocks of one memory area of a device to its plan: the limits of the kind from the
// device's settings (register pairs kept whole), and a request per block; a block whose request
// cannot be built is left out. Fails only when the area has no limits of that kind.
HRESULT PlanDeviceArea(KoyoDevicePlan& plan, DWORD area, const KoyoElementRanges& elements, bool write);

// The block results of one device in the latest execution.
struct KoyoDeviceResults {
  ComPtr<CDBExchangeDevice> device;
  KoyoValueDevice settings;
  std::vector<KoyoBlockResult> results;
};

// The pause before an exchange keeps the PLC's turnaround time: 10 or 15 ms up to 9600 baud, 5 ms
// at 19200 baud and above for a short message, 10 ms otherwise. It runs from the end of the last
// exchange on the line (CKoyoLineTurnaround).
DWORD KoyoInterFramePauseMs(DWORD baudRate, std::size_t messageLength);

class KoyoBlockPlan {
 public:
  // Builds the plan of the registry, area by area in the order of the kind (a read plan's runs are
  // the polls whose durations the line and device records keep). A device without port
  // or limits abandons the rest of the planning with that error (what was planned stays); a block
  // whose request cannot be built is left out (E_OUTOFMEMORY is counted).
  HRESULT Build(const KoyoRangeRegistry& registry, bool write);
  void Clear();

  const std::vector<KoyoPortGroup>& Groups() const { return groups_; }
  std::vector<KoyoPortGroup>& Groups() { return groups_; }
  KoyoDevicePlan* FindDevice(CDBExchangeDevice* device);
  DWORD CountBlocks() const;

  // Runs every block once. sendBlock (may be null) tells for each block whether it goes out (a
  // write block whose data is incomplete does not). One group runs on the calling thread and
  // returns the failure of its port; several run in parallel on the service's pool (the caller
  // helps) and the failure of one group is not returned. results receives the devices of every
  // group that could be served. Every exchange is counted on its port's and device's records; a
  // read plan also notes there how long each device's blocks and each port group took, when at
  // least one of their blocks went out.
  using BlockFilter = bool (*)(const KoyoDevicePlan& device, std::size_t block, void* context);
  HRESULT Execute(IKoyoPortService& service, BlockFilter sendBlock, void* context,
                  std::vector<KoyoDeviceResults>& results);

 private:
  std::vector<KoyoPortGroup> groups_;
  bool write_ = false;
};

// Where an exchange is counted: the line's and the device's records (either may be null).
struct KoyoTrafficCounters {
  LineHealthCounters* line = nullptr;
  LineHealthCounters* device = nullptr;
};

// One exchange of a planned block on an open port, behind the device's gate. A suspended device is
// answered at once, before any pause. The pause then waits, under the port lock, for what is left
// of the line's turnaround; without a line (null) it is slept whole. The exchange is counted on
// counters: a failure when it failed, a retry when the device's previous exchange failed, its
// bytes, and a suspension when its failure suspended the device.
KoyoBlockResult ExecuteKoyoBlock(const KoyoRequest& request, const KoyoValueDevice& device, ISerialPort& port,
                                 CKoyoDeviceGate* gate, DWORD baudRate, CKoyoLineTurnaround* line = nullptr,
                                 const KoyoTrafficCounters& counters = {});
