// tessaly-check --plan: what one poll of every device costs on its line with the configured block
// gaps, and what it would cost with the gaps that give the fewest bytes in the device's framing.
#pragma once
#include <string>
#include <vector>

#include "server/koyo/KoyoBlockPlanner.h"
#include "server/koyo/KoyoDeviceParameters.h"
#include "tools/tessaly-check/CheckLoad.h"

// The speed of a line: its baud rate and the bits of one character (start, data, parity, stop).
struct WireLineSpeed {
  DWORD baudRate = 9600;
  double bitsPerCharacter = 10;
};
WireLineSpeed LineSpeedOf(const SerialPortConfiguration& port);

// What one poll of a device's read blocks costs.
struct WirePollCost {
  DWORD exchanges = 0;
  DWORD bytes = 0;      // both ways, every control byte counted
  double wireMs = 0;    // the bytes at the line's speed
  double pauseMs = 0;   // the inter-frame pauses before the exchanges
  double PollMs() const { return wireMs + pauseMs; }
};

// Bytes on the line, both ways, of one read exchange in the device's framing: enquiry and its
// answer, the request, the acknowledgements, the reply frame and the closing EOTs. DirectNET costs
// 30 bytes beside the data, K-sequence 26.
DWORD KoyoReadExchangeBytes(const KoyoDeviceParameters& device, const KoyoRequest& request);
WirePollCost CostOfPoll(const KoyoDeviceParameters& device, const std::vector<KoyoRequest>& requests,
                        const WireLineSpeed& line);

struct WireGaps {
  WORD word = 0;
  WORD bit = 0;
};

// The read blocks of the ranges one device registered, planned with gaps instead of its own.
HRESULT PlanDeviceReads(const KoyoDeviceSettings& settings, const KoyoRangeRegistry& registry,
                        CDBExchangeDevice* device, WireGaps gaps, KoyoDevicePlan& plan);
// The gaps whose plan costs the fewest bytes per poll, then the fewest exchanges; among equals the
// configured gap, else the smallest. Word and bit gaps act on different areas, so each is chosen on
// its own, from 0 up to one less than the block size (a larger hole never fits into a block).
HRESULT FindBestGaps(const KoyoDeviceSettings& settings, const KoyoRangeRegistry& registry,
                     CDBExchangeDevice* device, const WireLineSpeed& line, WireGaps& best);

// One device of the configuration, planned both ways.
struct DeviceWirePlan {
  std::string name;  // "<port>.<device>" as item IDs begin
  KoyoDeviceSettings settings;
  SerialPortConfiguration port;
  WireLineSpeed line;
  WireGaps configuredGaps;
  std::vector<KoyoBlockRange> blocks;
  WirePollCost cost;
  WireGaps bestGaps;
  std::vector<KoyoBlockRange> bestBlocks;
  WirePollCost bestCost;
};

// Every device that has readable items in a loaded configuration, in the order of its first item.
// Nothing is opened: the items register their ranges with a read operation of the driver, which
// plans them as a poll would.
HRESULT PlanConfiguration(CheckedConfiguration& checked, std::vector<DeviceWirePlan>& devices);
// The lines tessaly-check prints for one device.
std::vector<std::string> FormatDeviceWirePlan(const DeviceWirePlan& device);
// Prints the plan of every device on standard output; 0, or 1 with the reason on standard error
// when the plan could not be made.
int PrintWirePlan(CheckedConfiguration& checked);
