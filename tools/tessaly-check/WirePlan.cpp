// tessaly-check --plan: the read plan of every device at its configured gaps and at the best gaps,
// with the bytes, exchanges and poll time each costs on the device's line.
#include "tools/tessaly-check/WirePlan.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "interfaces/OpcDa.h"
#include "server/config/COPCMemoryBranch.h"
#include "server/config/DBExchangeBranches.h"
#include "server/engine/COPCTagFactory.h"
#include "server/koyo/CKoyoReadOperation.h"
#include "server/koyo/CKoyoTag.h"
#include "server/koyo/KoyoMemoryMap.h"
#include "tools/tessaly-check/CheckListing.h"

namespace {

// Bytes of an exchange beside the reply's data: enquiry (3) and its answer (3), the request, the
// header's ACK, the reply frame's own bytes, the master's ACK and the two EOTs.
constexpr DWORD kDirectNetOverhead = 3 + 3 + 17 + 1 + 3 + 1 + 1 + 1;  // frame: STX, ETX, check byte
// These bytes are paid once per exchange however much it reads, so they are what joining two
// blocks saves. With 26 bytes here and 2 per word, reading across a hole of 12 unused words adds
// 24 bytes and saves 26; a hole of 14 words adds 28 and costs more than a second exchange.
constexpr DWORD kKSequenceOverhead = 3 + 3 + 8 + 1 + 8 + 1 + 1 + 1;  // frame: STX, length, 3 header, ETX, check

// Data bytes of the reply to a read request: DirectNET carries the byte count in the header (hex,
// bytes 9..12), K-sequence the count of 16-bit words (byte 7).
DWORD ReplyDataBytes(const KoyoDeviceParameters& device, const KoyoRequest& request) {
  const std::vector<BYTE>& message = request.message;
  // The count is four hex characters, so "0080" gives 128 data bytes. A message of fewer than 13
  // bytes has no complete count and is taken to bring no data, which also keeps the iterators
  // inside the message.
  if (device.Protocol == kProtocolDirectNet) {
    if (message.size() < 13) return 0;
    return static_cast<DWORD>(std::stoul(std::string(message.begin() + 9, message.begin() + 13), nullptr, 16));
  }
  // The count is one byte, so a request for 20 words gives 40 data bytes and the largest possible
  // result is 510.
  return message.size() > 7 ? 2u * message[7] : 0;
}

// Decides which of the two gaps an area belongs to: word areas go with WordBlockGap, all others
// with BitBlockGap. FindBestGaps compares costs by this split.
bool IsWordAreaOfGap(DWORD area) { return IsKoyoWordArea(area); }

// The cost of the blocks of one kind of area (words or bits) only.
WirePollCost CostOfAreas(const KoyoDevicePlan& plan, bool words, const WireLineSpeed& line) {
  std::vector<KoyoRequest> requests;
  // planned and requests run in parallel: requests[i] is the message that reads planned[i]. The
  // area is known only from the block, the bytes only from the request, so both lists must keep
  // the same length and order.
  for (std::size_t i = 0; i < plan.planned.size(); ++i) {
    if (IsWordAreaOfGap(plan.planned[i].MemoryArea) == words) requests.push_back(plan.requests[i]);
  }
  return CostOfPoll(plan.settings.Wire, requests, line);
}

// A strict order: equal costs answer false, so the gap found first is kept. Bytes decide,
// exchanges break a tie, and the times are not compared.
bool Cheaper(const WirePollCost& a, const WirePollCost& b) {
  if (a.bytes != b.bytes) return a.bytes < b.bytes;
  return a.exchanges < b.exchanges;
}

// The area's letters as the configuration documents them.
const char* AreaName(DWORD area) {
  // Indexed by the area number, so the order of the names must not change: area 3 is V, area 12 is
  // GY. Numbers from 13 up have no entry and print as "?".
  static const char* const kNames[] = {"X",  "Y",  "C",   "V", "SP", "T",  "T values",
                                       "CT", "CT values", "S", "system words", "GX", "GY"};
  return area < std::size(kNames) ? kNames[area] : "?";
}

// The values go through C varargs, so a std::string must be passed as c_str(). Text beyond 511
// characters is cut.
std::string Format(const char* format, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

std::string FormatCost(const WirePollCost& cost, DWORD baudRate) {
  return Format("%u exchanges, %u bytes, %.1f ms per poll at %u baud (%.1f ms of bytes, %.1f ms of pauses)",
                cost.exchanges, cost.bytes, cost.PollMs(), baudRate, cost.wireMs, cost.pauseMs);
}

// The address is printed in decimal and in octal, so element 16384 also shows as 40000, the form
// the configuration warnings use.
std::string FormatBlock(const KoyoBlockRange& block) {
  return Format("    area %2u %-12s start %5u (octal %o)  count %4u", block.MemoryArea, AreaName(block.MemoryArea),
                block.ElementAddress, block.ElementAddress, block.ElementCount);
}

// Every protocol other than DirectNET counts as K-sequence, the same two-way choice as in
// KoyoReadExchangeBytes and ReplyDataBytes; the three must agree, or the printed framing would not
// be the one costed.
std::string FramingName(const KoyoDeviceParameters& device) {
  return device.Protocol == kProtocolDirectNet ? "DirectNET" : "K-sequence";
}

std::string NodeName(COPCMemoryNode* node) {
  std::string name;
  if (node != nullptr) node->GetName(name);
  return name;
}

}  // namespace

WireLineSpeed LineSpeedOf(const SerialPortConfiguration& port) {
  // StopBits is a code, not a number of bits: 0 means 1, 1 means 1.5, and anything else counts as
  // 2. With 8 data bits, parity and code 0 a character takes 1 + 8 + 1 + 1 = 11 bits.
  const double stopBits = port.StopBits == 0 ? 1 : (port.StopBits == 1 ? 1.5 : 2);
  return {port.BaudRate, 1 + port.ByteSize + (port.ParityScheme != 0 ? 1 : 0) + stopBits};
}

DWORD KoyoReadExchangeBytes(const KoyoDeviceParameters& device, const KoyoRequest& request) {
  const DWORD overhead = device.Protocol == kProtocolDirectNet ? kDirectNetOverhead : kKSequenceOverhead;
  return overhead + ReplyDataBytes(device, request);
}

WirePollCost CostOfPoll(const KoyoDeviceParameters& device, const std::vector<KoyoRequest>& requests,
                        const WireLineSpeed& line) {
  WirePollCost cost;
  for (const KoyoRequest& request : requests) {
    ++cost.exchanges;
    cost.bytes += KoyoReadExchangeBytes(device, request);
    // The pause depends on the line speed and the length of the request, so it is added per
    // exchange. The time a device takes to think before it answers is not part of the cost.
    cost.pauseMs += KoyoInterFramePauseMs(line.baudRate, request.message.size());
  }
  // A baud rate of 0 leaves the time at 0 instead of dividing by it. For example, 66 bytes of 11
  // bits at 9600 baud take 66 * 11 * 1000 / 9600 = 75.6 ms.
  if (line.baudRate != 0) cost.wireMs = cost.bytes * line.bitsPerCharacter * 1000.0 / line.baudRate;
  return cost;
}

HRESULT PlanDeviceReads(const KoyoDeviceSettings& settings, const KoyoRangeRegistry& registry,
                        CDBExchangeDevice* device, WireGaps gaps, KoyoDevicePlan& plan) {
  // FindBestGaps passes the same plan for each gap it tries, so the blocks of the previous trial
  // must go first.
  plan = KoyoDevicePlan{};
  plan.device = device;
  plan.settings = settings;
  // The gaps are replaced in the plan's own copy; the caller's settings keep the configured ones.
  plan.settings.WordBlockGap = gaps.word;
  plan.settings.BitBlockGap = gaps.bit;
  for (DWORD area : kKoyoReadPlanOrder) {
    for (const KoyoRangeRegistry::DeviceElements& entry : registry.Area(area)) {
      // An area's list holds the ranges of all registered devices, so the entries of the others
      // are passed over. Devices are told apart by pointer, not by name or station.
      if (entry.device.Get() != device) continue;
      HRESULT hr = PlanDeviceArea(plan, area, entry.elements, false);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

HRESULT FindBestGaps(const KoyoDeviceSettings& settings, const KoyoRangeRegistry& registry,
                     CDBExchangeDevice* device, const WireLineSpeed& line, WireGaps& best) {
  best = {settings.WordBlockGap, settings.BitBlockGap};
  // The word gap is settled first; the second round then varies the bit gap with the chosen word
  // gap in place.
  for (const bool words : {true, false}) {
    KoyoBlockLimits limits;
    // One area stands for each kind when the block limits are read: area 3 (V) for words, area 0
    // (X) for bits.
    HRESULT hr = ReadBlockLimits(settings, words ? 3 : 0, &limits);
    if (FAILED(hr)) return hr;
    // A block limit of 64 elements gives gaps 0 to 63 to try. The test for 0 keeps the unsigned
    // subtraction from wrapping into a loop of four thousand million rounds.
    const DWORD largest = limits.MaximumElements > 0 ? limits.MaximumElements - 1 : 0;
    // The configured gap stays unless another is cheaper, so no change is advised that saves nothing.
    KoyoDevicePlan plan;
    hr = PlanDeviceReads(settings, registry, device, best, plan);
    if (FAILED(hr)) return hr;
    WirePollCost bestCost = CostOfAreas(plan, words, line);
    // The counter is wider than the WORD it is stored in, so the loop also ends when largest is
    // 65535. Each round plans the whole device again, so the work grows with the block size.
    for (DWORD gap = 0; gap <= largest; ++gap) {
      WireGaps trial = best;
      (words ? trial.word : trial.bit) = static_cast<WORD>(gap);
      hr = PlanDeviceReads(settings, registry, device, trial, plan);
      if (FAILED(hr)) return hr;
      const WirePollCost cost = CostOfAreas(plan, words, line);
      // As gaps are tried upwards and only a cheaper one replaces the best, the smallest of equals
      // wins: if 5 and 9 both cost 120 bytes, 5 stays.
      if (Cheaper(cost, bestCost)) {
        bestCost = cost;
        best = trial;
      }
    }
  }
  return S_OK;
}

HRESULT PlanConfiguration(CheckedConfiguration& checked, std::vector<DeviceWirePlan>& devices) {
  devices.clear();
  if (!checked.addressSpace) return E_UNEXPECTED;
  CheckCounts counts;
  std::vector<ListedLeaf> leaves = CollectLeaves(*checked.addressSpace, counts);
  try {
    // The driver's tags of the readable items, made as the scanner's factory makes them; no scanner
    // and no port is needed to plan.
    auto factory = MakeCom<COPCTagFactory>(checked.addressSpace.Get(), checked.settings.conversionStrictness);
    std::vector<ComPtr<COPCTag>> tags;
    std::vector<ComPtr<CDBExchangeDevice>> order;
    for (const ListedLeaf& leaf : leaves) {
      if ((leaf.accessRights & OPC_READABLE) == 0) continue;
      ComPtr<COPCTag> tag;
      // An item whose tag cannot be made is left out of the plan and does not make it fail.
      if (FAILED(factory->CreateTag(nullptr, leaf.itemId, leaf.itemId, nullptr, tag)) || !tag) continue;
      ComPtr<CKoyoTag> koyoTag;
      // Only tags that answer to this interface have a device address to read; other items, such
      // as static ones, add nothing to the line and are skipped.
      if (FAILED(QueryInterfaceAs(static_cast<IUnknown*>(tag.Get()), IID_CKoyoTag, koyoTag))) continue;
      KoyoItemAddress address;
      KoyoValueDevice value;
      ComPtr<CDBExchangeDevice> device;
      koyoTag->GetKoyoItem(&address, &value, device);
      if (!device) continue;
      // The linear search keeps the devices in the order of their first item, which is the order
      // of the output.
      if (std::find(order.begin(), order.end(), device) == order.end()) order.push_back(device);
      tags.push_back(tag);
    }
    auto operation = MakeCom<CKoyoReadOperation>();
    std::vector<COPCTag*> members;
    // These are plain pointers; the references held in tags keep the objects alive while the
    // operation uses them.
    for (const ComPtr<COPCTag>& tag : tags) members.push_back(tag.Get());
    const std::vector<DWORD> propertyIds(members.size(), 0);
    HRESULT hr = operation->SetMembers(static_cast<DWORD>(members.size()), members.data(), propertyIds.data());
    if (FAILED(hr)) return hr;
    // The ranges are copied before the members are taken away in the next step, so all planning
    // below works on the copy and no longer needs the operation.
    const KoyoRangeRegistry registry = operation->RegisteredRanges();
    operation->SetMembers(0, nullptr, nullptr);

    for (const ComPtr<CDBExchangeDevice>& device : order) {
      DeviceWirePlan plan;
      IUnknown* node = static_cast<IUnknown*>(device.Get());
      // Each step needs the one before it: the port comes from the device, the line settings from
      // the port. The first failure ends the whole plan, not just this device.
      hr = GetKoyoDeviceSettings(node, &plan.settings);
      ComPtr<COPCMemoryBranch> port;
      if (SUCCEEDED(hr)) hr = GetDevicePort(node, port);
      if (SUCCEEDED(hr)) hr = GetKoyoPortConfiguration(static_cast<IUnknown*>(port.Get()), &plan.port);
      if (FAILED(hr)) return hr;
      plan.name = NodeName(port.Get()) + "." + NodeName(device.Get());
      plan.line = LineSpeedOf(plan.port);
      plan.configuredGaps = {plan.settings.WordBlockGap, plan.settings.BitBlockGap};
      KoyoDevicePlan blocks;
      hr = PlanDeviceReads(plan.settings, registry, device.Get(), plan.configuredGaps, blocks);
      if (FAILED(hr)) return hr;
      plan.blocks = blocks.planned;
      plan.cost = CostOfPoll(plan.settings.Wire, blocks.requests, plan.line);
      hr = FindBestGaps(plan.settings, registry, device.Get(), plan.line, plan.bestGaps);
      // blocks is used a second time here; the configured plan was already copied into plan.blocks
      // and plan.cost above.
      if (SUCCEEDED(hr)) hr = PlanDeviceReads(plan.settings, registry, device.Get(), plan.bestGaps, blocks);
      if (FAILED(hr)) return hr;
      plan.bestBlocks = blocks.planned;
      plan.bestCost = CostOfPoll(plan.settings.Wire, blocks.requests, plan.line);
      devices.push_back(std::move(plan));
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

std::vector<std::string> FormatDeviceWirePlan(const DeviceWirePlan& device) {
  std::vector<std::string> lines;
  const KoyoDeviceParameters& wire = device.settings.Wire;
  lines.push_back(Format("%s: %s, station %u, CPU type %u, %s at %u baud", device.name.c_str(),
                         FramingName(wire).c_str(), wire.StationAddress, wire.KoyoCpuType,
                         device.port.FileName.c_str(), device.port.BaudRate));
  lines.push_back(Format("  blocks at the configured gaps (WordBlockGap %u, BitBlockGap %u):",
                         device.configuredGaps.word, device.configuredGaps.bit));
  for (const KoyoBlockRange& block : device.blocks) {
    lines.push_back(FormatBlock(block));
  }
  lines.push_back("  " + FormatCost(device.cost, device.port.BaudRate));
  const bool same = device.bestGaps.word == device.configuredGaps.word &&
                    device.bestGaps.bit == device.configuredGaps.bit;
  // Gaps that differ but save nothing are reported like equal ones, so the lines below always show
  // fewer bytes, or the same bytes in fewer exchanges.
  if (same || !Cheaper(device.bestCost, device.cost)) {
    lines.push_back("  the configured gaps give the fewest bytes already");
    return lines;
  }
  lines.push_back(Format("  best gaps: WordBlockGap %u, BitBlockGap %u: %s", device.bestGaps.word,
                         device.bestGaps.bit, FormatCost(device.bestCost, device.port.BaudRate).c_str()));
  // Going from 400 to 300 bytes prints 100 bytes and 25 %. The percentage divides by at least 1,
  // so a device without bytes cannot cause a division by zero.
  const double savedBytes = static_cast<double>(device.cost.bytes) - device.bestCost.bytes;
  lines.push_back(Format("  setting them saves %.0f bytes (%.0f %%) and %.1f ms per poll; their blocks:",
                         savedBytes, 100.0 * savedBytes / std::max<DWORD>(device.cost.bytes, 1),
                         device.cost.PollMs() - device.bestCost.PollMs()));
  for (const KoyoBlockRange& block : device.bestBlocks) {
    lines.push_back(FormatBlock(block));
  }
  return lines;
}

int PrintWirePlan(CheckedConfiguration& checked) {
  std::vector<DeviceWirePlan> devices;
  const HRESULT hr = PlanConfiguration(checked, devices);
  if (FAILED(hr)) {
    std::fprintf(stderr, "tessaly-check: the devices of %s could not be planned\nHRESULT %s\n",
                 checked.path.c_str(), FormatHResult(hr).c_str());
    return 1;
  }
  // Only bytes and exchanges are summed. The times stay with each device, since devices can be on
  // different ports with different speeds.
  WirePollCost total, best;
  for (const DeviceWirePlan& device : devices) {
    for (const std::string& line : FormatDeviceWirePlan(device)) std::printf("%s\n", line.c_str());
    total.bytes += device.cost.bytes;
    total.exchanges += device.cost.exchanges;
    best.bytes += device.bestCost.bytes;
    best.exchanges += device.bestCost.exchanges;
  }
  std::printf("%zu devices: %u exchanges, %u bytes per poll; %u exchanges, %u bytes at the best gaps\n",
              devices.size(), total.exchanges, total.bytes, best.exchanges, best.bytes);
  return 0;
}
