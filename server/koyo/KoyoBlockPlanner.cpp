// Block planning, the range registry, and the run of a plan over the ports and devices.
#include "server/koyo/KoyoBlockPlanner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <thread>

#include "platform/com/TaskAllocator.h"
#include "platform/sync/Sync.h"
#include "platform/time/Time.h"
#include "server/config/COPCMemoryBranch.h"
#include "server/config/DBExchangeBranches.h"
#include "server/engine/COPCScheduler.h"
#include "server/koyo/CKoyoDeviceGate.h"
#include "server/koyo/CKoyoLineTurnaround.h"
#include "server/koyo/CKoyoScanner.h"
#include "server/koyo/KoyoItemAddress.h"

namespace {

using PollClock = std::chrono::steady_clock;

// The record of a port group's line; null for a port node that is not a configuration port (tools).
LineHealthCounters* HealthOfPort(COPCMemoryBranch* port) {
  ComPtr<CDBExchangePort> node;
  if (port == nullptr || FAILED(QueryInterfaceAs(port, IID_CDBExchangePort, node))) return nullptr;
  return &node->Health();  // the plan holds the port node, so the record outlives the run
}

void CountPoll(LineHealthCounters* record, PollClock::time_point start) {
  if (record == nullptr) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(PollClock::now() - start);
  record->CountPoll(static_cast<DWORD>(elapsed.count()));
}

void CountExchange(const KoyoTrafficCounters& counters, bool failed, bool retry,
                   const KoyoExchangeBytes& bytes) {
  const LineHealthCounters::Clock::time_point now = LineHealthCounters::Clock::now();
  for (LineHealthCounters* record : {counters.line, counters.device}) {
    if (record != nullptr) record->CountExchange(failed, retry, bytes.sent, bytes.received, now);
  }
}

void CountSuspension(const KoyoTrafficCounters& counters) {
  for (LineHealthCounters* record : {counters.line, counters.device}) {
    if (record != nullptr) record->CountSuspension();
  }
}

constexpr DWORD kLargestElement = 0xFFFF;

// The window of an element for a boundary: floor((e - 1) / boundary), so element 0 lies in the window
// before elements 1 .. boundary. WindowEnd is the first element of the next window (none without a
// boundary).
long long Window(DWORD element, DWORD boundary) {
  const long long shifted = static_cast<long long>(element) - 1;
  const long long size = boundary;
  return shifted >= 0 ? shifted / size : -((-shifted + size - 1) / size);
}

DWORD WindowEnd(DWORD element, DWORD boundary) {
  if (boundary == 0) return 0xFFFFFFFFu;
  const long long end = (Window(element, boundary) + 1) * static_cast<long long>(boundary) + 1;
  return static_cast<DWORD>(std::min<long long>(end, 0xFFFFFFFFll));
}

// The port groups of one execution, handed out to whichever thread asks first: the pool's workers
// and the caller itself, so an execution never waits for a group that no thread has taken.
class CPortGroupRun : public CUnknown {
 public:
  CPortGroupRun(std::size_t count, std::function<void(std::size_t)> job)
      : count_(count), job_(std::move(job)), remaining_(count) {}

  static void Callback(void* context) { static_cast<CPortGroupRun*>(context)->RunAvailable(); }

  void RunAvailable() {
    for (;;) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= count_) return;  // a late worker touches nothing of the finished execution
      job_(index);
      if (remaining_.fetch_sub(1) == 1) done_.Set();
    }
  }
  void Wait() { done_.Wait(INFINITE); }

 private:
  const std::size_t count_;
  const std::function<void(std::size_t)> job_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> remaining_;
  CEvent done_{true, false};
};

// Holds a lock object for one scope.
template <class Lockable>
class ScopedUnlock {
 public:
  explicit ScopedUnlock(Lockable* lockable) : lockable_(lockable) {}
  ~ScopedUnlock() {
    if (lockable_ != nullptr) lockable_->Unlock();
  }
  ScopedUnlock(const ScopedUnlock&) = delete;
  ScopedUnlock& operator=(const ScopedUnlock&) = delete;

 private:
  Lockable* lockable_;
};

}  // namespace

HRESULT PlanBlocks(DWORD memoryArea, const KoyoElementRanges& elements, DWORD maximumGap, DWORD maximumElements,
                   DWORD boundary, std::vector<KoyoBlockRange>& blocks) {
  // A block count is 16 bits wide.
  const DWORD maximum = maximumElements == 0 ? 1 : std::min<DWORD>(maximumElements, kLargestElement);
  const KoyoElementRanges::Runs& runs = elements.GetRuns();
  // The walk goes element by element as the rule reads, but takes each contiguous stretch of a run
  // at once: inside a run the hole is 0, so only the size and the window can end a block there.
  auto run = runs.begin();
  DWORD next = run != runs.end() ? run->first : 0;  // the first element not yet placed
  const auto advanceTo = [&](DWORD element) {
    next = element;
    if (next >= run->second && ++run != runs.end()) next = run->first;
  };
  try {
    while (run != runs.end() && next <= kLargestElement) {
      const DWORD first = next;
      const DWORD limit = std::min<DWORD>({first + maximum, WindowEnd(first, boundary), kLargestElement + 1});
      DWORD end = first + 1;
      advanceTo(end);
      while (run != runs.end() && next < limit && next - end <= maximumGap) {
        end = std::min(run->second, limit);
        advanceTo(end);
      }
      blocks.push_back({memoryArea, static_cast<WORD>(first), static_cast<WORD>(end - first)});
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT PlanBlocks(DWORD memoryArea, const std::set<DWORD>& elements, DWORD maximumGap, DWORD maximumElements,
                   DWORD boundary, std::vector<KoyoBlockRange>& blocks) {
  KoyoElementRanges ranges;
  try {
    for (DWORD element : elements) ranges.Add(element, element + 1);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return PlanBlocks(memoryArea, ranges, maximumGap, maximumElements, boundary, blocks);
}

// ---------------------------------------------------------------------------------------------
// Range registry

void KoyoRangeRegistry::Clear() {
  for (auto& area : areas_) area.clear();
}

HRESULT KoyoRangeRegistry::Add(DWORD memoryArea, CDBExchangeDevice* device, WORD elementAddress,
                               WORD elementCount) {
  if (memoryArea >= areas_.size() || device == nullptr) return E_INVALIDARG;
  std::vector<DeviceElements>& area = areas_[memoryArea];
  try {
    auto entry = std::find_if(area.begin(), area.end(),
                              [device](const DeviceElements& e) { return e.device.Get() == device; });
    if (entry == area.end()) {
      area.push_back({ComPtr<CDBExchangeDevice>(device), {}});
      entry = area.end() - 1;
    }
    const DWORD end = std::min<DWORD>(static_cast<DWORD>(elementAddress) + elementCount, kLargestElement + 1);
    entry->elements.Add(elementAddress, end);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

bool KoyoRangeRegistry::IsEmpty() const {
  return std::all_of(areas_.begin(), areas_.end(), [](const auto& area) { return area.empty(); });
}

// ---------------------------------------------------------------------------------------------
// Plan

DWORD KoyoInterFramePauseMs(DWORD baudRate, std::size_t messageLength) {
  const bool shortMessage = messageLength < 10;
  if (baudRate <= 9600) return shortMessage ? 10 : 15;
  if (baudRate >= 19200 && shortMessage) return 5;
  return 10;
}

void KoyoBlockPlan::Clear() { groups_.clear(); }

KoyoDevicePlan* KoyoBlockPlan::FindDevice(CDBExchangeDevice* device) {
  for (KoyoPortGroup& group : groups_) {
    for (KoyoDevicePlan& plan : group.devices) {
      if (plan.device.Get() == device) return &plan;
    }
  }
  return nullptr;
}

DWORD KoyoBlockPlan::CountBlocks() const {
  DWORD count = 0;
  for (const KoyoPortGroup& group : groups_) {
    for (const KoyoDevicePlan& plan : group.devices) count += static_cast<DWORD>(plan.requests.size());
  }
  return count;
}

HRESULT KoyoBlockPlan::Build(const KoyoRangeRegistry& registry, bool write) {
  groups_.clear();
  write_ = write;
  const DWORD* order = write ? kKoyoWritePlanOrder.data() : kKoyoReadPlanOrder.data();
  const std::size_t areas = write ? kKoyoWritePlanOrder.size() : kKoyoReadPlanOrder.size();
  try {
    for (std::size_t a = 0; a < areas; ++a) {
      const DWORD area = order[a];
      for (const KoyoRangeRegistry::DeviceElements& entry : registry.Area(area)) {
        IUnknown* deviceNode = static_cast<IUnknown*>(entry.device.Get());
        ComPtr<COPCMemoryBranch> port;
        HRESULT hr = GetDevicePort(deviceNode, port);
        if (FAILED(hr)) return hr;
        auto group = std::find_if(groups_.begin(), groups_.end(),
                                  [&port](const KoyoPortGroup& g) { return g.port == port; });
        if (group == groups_.end()) {
          groups_.push_back({port, {}});
          group = groups_.end() - 1;
        }
        auto plan = std::find_if(group->devices.begin(), group->devices.end(),
                                 [&entry](const KoyoDevicePlan& p) { return p.device == entry.device; });
        if (plan == group->devices.end()) {
          KoyoDevicePlan made;
          made.device = entry.device;
          hr = GetKoyoDeviceSettings(deviceNode, &made.settings);
          if (FAILED(hr)) return hr;
          group->devices.push_back(std::move(made));
          plan = group->devices.end() - 1;
        }
        hr = PlanDeviceArea(*plan, area, entry.elements, write);
        if (FAILED(hr)) return hr;
      }
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

namespace {

// The results of a port group whose port could not be opened: every block that would have been
// sent failed with the open error, as a port error on the wire would, so that its items go bad
// (communication failure) instead of keeping the values of an earlier execution.
HRESULT PortErrorResults(const KoyoPortGroup& group, HRESULT openError, KoyoBlockPlan::BlockFilter sendBlock,
                         void* context, std::vector<KoyoDeviceResults>& devices) {
  const FILETIME now = FileTimeNow();
  try {
    for (const KoyoDevicePlan& plan : group.devices) {
      KoyoDeviceResults device{plan.device, KoyoValueDeviceOf(plan.settings), {}};
      for (std::size_t block = 0; block < plan.requests.size(); ++block) {
        if (sendBlock != nullptr && !sendBlock(plan, block, context)) continue;
        KoyoBlockResult result;
        result.range = plan.requests[block].range;
        result.status = kBlockStatusPortError;
        result.errorCode = static_cast<DWORD>(openError);
        result.startTime = now;
        device.results.push_back(std::move(result));
      }
      devices.push_back(std::move(device));
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

}  // namespace

HRESULT PlanDeviceArea(KoyoDevicePlan& plan, DWORD area, const KoyoElementRanges& elements, bool write) {
  KoyoBlockLimits limits;
  HRESULT hr = write ? WriteBlockLimits(plan.settings, area, &limits) : ReadBlockLimits(plan.settings, area, &limits);
  if (FAILED(hr)) return hr;
  const KoyoDeviceParameters& wire = plan.settings.Wire;
  // Register pairs travel whole: a block never ends inside one.
  if (IsKoyoRegisterPairArea(wire.KoyoCpuType, area) && limits.MaximumElements > 1) {
    limits.MaximumElements &= ~1u;
  }
  try {
    std::vector<KoyoBlockRange> ranges;
    hr = PlanBlocks(area, elements, limits.MaximumGap, limits.MaximumElements, limits.Boundary, ranges);
    if (FAILED(hr)) CountIfOutOfMemory(hr);
    for (const KoyoBlockRange& range : ranges) {
      KoyoRequest request;
      // A range the request builders refuse (outside the memory map) has no block; the items in it
      // find no result and fail their reads.
      if (FAILED(CountIfOutOfMemory(BuildKoyoBlockRequest(wire, range, write, &request)))) continue;
      plan.planned.push_back(range);
      plan.requests.push_back(std::move(request));
    }
  } catch (const std::bad_alloc&) {
    CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT KoyoBlockPlan::Execute(IKoyoPortService& service, BlockFilter sendBlock, void* context,
                               std::vector<KoyoDeviceResults>& results) {
  results.clear();
  if (groups_.empty()) return S_OK;
  struct GroupOutcome {
    HRESULT result = E_FAIL;
    std::vector<KoyoDeviceResults> devices;
  };
  std::vector<GroupOutcome> outcomes;
  try {
    outcomes.resize(groups_.size());
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }

  auto runGroup = [&](std::size_t index) {
    const KoyoPortGroup& group = groups_[index];
    GroupOutcome& outcome = outcomes[index];
    ComPtr<ISerialPort> port;
    const HRESULT opened = service.GetPort(group.port.Get(), port);
    if (FAILED(opened)) {
      outcome.result = PortErrorResults(group, opened, sendBlock, context, outcome.devices);
      return;
    }
    outcome.result = S_OK;
    DWORD baudRate = 0;
    port->GetBaudRate(&baudRate);
    ComPtr<CKoyoLineTurnaround> line;
    service.GetLineTurnaround(group.port.Get(), line);  // without one every pause is slept whole
    LineHealthCounters* lineHealth = HealthOfPort(group.port.Get());
    const PollClock::time_point groupStart = PollClock::now();
    bool linePolled = false;
    try {
      for (const KoyoDevicePlan& plan : group.devices) {
        ComPtr<CKoyoDeviceGate> gate;
        service.GetDeviceGate(plan.device.Get(), gate);  // without a gate the device is never suspended
        KoyoDeviceResults device{plan.device, KoyoValueDeviceOf(plan.settings), {}};
        const KoyoTrafficCounters counters{lineHealth, plan.device ? &plan.device->Health() : nullptr};
        const PollClock::time_point deviceStart = PollClock::now();
        bool devicePolled = false;
        for (std::size_t block = 0; block < plan.requests.size(); ++block) {
          if (sendBlock != nullptr && !sendBlock(plan, block, context)) continue;
          device.results.push_back(ExecuteKoyoBlock(plan.requests[block], KoyoValueDeviceOf(plan.settings),
                                                    *port, gate.Get(), baudRate, line.Get(), counters));
          devicePolled = devicePolled || device.results.back().status != kBlockStatusSuspended;
        }
        if (devicePolled && !write_) CountPoll(counters.device, deviceStart);
        linePolled = linePolled || devicePolled;
        outcome.devices.push_back(std::move(device));
      }
    } catch (const std::bad_alloc&) {
      outcome.result = CountIfOutOfMemory(E_OUTOFMEMORY);
    }
    if (linePolled && !write_) CountPoll(lineHealth, groupStart);
  };
  // A port that cannot be opened fails only its own blocks, whether or not other ports take part:
  // the items of the other lines, and the static and simulated items read with them, are still
  // served.
  if (groups_.size() == 1) {
    runGroup(0);
  } else {
    ComPtr<CPortGroupRun> run;
    try {
      run = MakeCom<CPortGroupRun>(groups_.size(), runGroup);
    } catch (const std::bad_alloc&) {
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
    ComPtr<COPCScheduler> scheduler;
    if (SUCCEEDED(service.GetPortScheduler(scheduler)) && scheduler) {
      // One worker per further group; the caller takes a group itself.
      for (std::size_t i = 1; i < groups_.size(); ++i) {
        DWORD handle = 0;
        if (!scheduler->ScheduleTask(&CPortGroupRun::Callback, run.Get(), 0, 0, &handle,
                                     static_cast<IUnknown*>(run.Get()))) {
          break;
        }
      }
    }
    run->RunAvailable();
    run->Wait();
  }
  try {
    for (GroupOutcome& outcome : outcomes) {
      if (FAILED(outcome.result)) continue;
      for (KoyoDeviceResults& device : outcome.devices) results.push_back(std::move(device));
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

KoyoBlockResult ExecuteKoyoBlock(const KoyoRequest& request, const KoyoValueDevice& device, ISerialPort& port,
                                 CKoyoDeviceGate* gate, DWORD baudRate, CKoyoLineTurnaround* line,
                                 const KoyoTrafficCounters& counters) {
  KoyoBlockResult result;
  result.range = request.range;
  std::vector<BYTE> reply;
  DWORD errorCode = 0;
  {
    if (gate != nullptr) gate->Lock();
    ScopedUnlock<CKoyoDeviceGate> gateHeld(gate);
    if (gate != nullptr && !gate->IsAvailable(FileTimeNow())) {
      result.startTime = FileTimeNow();
      result.status = kBlockStatusSuspended;
      return result;
    }
    // The device's previous exchange, under its gate, decides whether this one is a retry.
    const bool retry = counters.device != nullptr && counters.device->LastExchangeFailed();
    int exchange = kExchangeFailed;
    {
      port.Lock();
      ScopedUnlock<ISerialPort> portHeld(&port);
      const DWORD pauseMs = KoyoInterFramePauseMs(baudRate, request.message.size());
      if (line != nullptr) {
        line->WaitBeforeExchange(pauseMs);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      }
      result.startTime = FileTimeNow();
      KoyoExchangeBytes bytes;
      exchange = Transact(port, device.Parameters, request, &reply, &errorCode, &bytes);
      if (line != nullptr) line->NoteExchangeEnd();
      CountExchange(counters, exchange == kExchangeFailed, retry, bytes);
    }
    if (gate != nullptr && gate->ReportResult(exchange == kExchangeFailed, FileTimeNow())) {
      CountSuspension(counters);
    }
  }
  if (errorCode != 0) {
    result.status = kBlockStatusPortError;
    result.errorCode = errorCode;
  } else if (reply.empty()) {
    result.status = kBlockStatusNoReply;
  } else {
    result.status = kBlockStatusDone;
    result.reply = std::move(reply);
  }
  return result;
}
