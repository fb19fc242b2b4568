// Wire figures of the Koyo driver: exchanges, bytes and time of one poll of items spread over the
// memory of one PLC, side by side for the driver at the configured gaps, the driver at the gaps that
// give the fewest bytes (as tessaly-check --plan finds them), and one exchange per item; over a
// pseudo-terminal served by plcsim and paced at the baud rate, so that a cycle takes as long as on a
// real line.
//
// bench_wire [--plcsim PATH] [--cycles N]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/Registry.h"
#include "server/config/CKoyoConfigStore.h"
#include "server/config/COPCAddressSpaceLoader.h"
#include "server/engine/COPCTagFactory.h"
#include "server/koyo/CKoyoReadOperation.h"
#include "server/koyo/CKoyoScanner.h"
#include "server/koyo/CKoyoTag.h"
#include "server/koyo/KoyoDeviceParameters.h"
#include "server/serial/CSerialPort.h"
#include "server/serial/OpenSerialPort.h"
#include "server/serial/SerialDeviceNames.h"
#include "tests/koyo_integration/KoyoTestConfiguration.h"
#include "tests/koyo_integration/PlcSimulator.h"
#include "tools/tessaly-check/WirePlan.h"

namespace fs = std::filesystem;

namespace {

// A serial port that counts the bytes it moves and takes as long for them as a line of its speed:
// a pseudo-terminal moves bytes at once, so every byte written or read costs one character time
// here (written bytes before the write returns, read bytes before the read returns).
class CCountingSerialPort : public CSerialPort {
 public:
  HRESULT Read(void* buffer, DWORD length, DWORD* count) override {
    HRESULT hr = CSerialPort::Read(buffer, length, count);
    if (SUCCEEDED(hr) && count != nullptr) {
      received += *count;
      Pace(*count);
    }
    return hr;
  }
  HRESULT Write(const void* buffer, DWORD length, DWORD* count) override {
    HRESULT hr = CSerialPort::Write(buffer, length, count);
    if (SUCCEEDED(hr) && count != nullptr) {
      sent += *count;
      Pace(*count);
    }
    return hr;
  }
  void Pace(DWORD bytes) {
    if (characterSeconds > 0 && bytes > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(characterSeconds * bytes));
    }
  }
  unsigned long long sent = 0;
  unsigned long long received = 0;
  double characterSeconds = 0;
};

class CBenchScanner : public CKoyoScanner {
 public:
  ComPtr<CCountingSerialPort> port;

 protected:
  HRESULT OpenSerialPort(COPCMemoryBranch* node, ComPtr<ISerialPort>& serialPort) override {
    SerialPortConfiguration configuration;
    HRESULT hr = GetKoyoPortConfiguration(static_cast<IUnknown*>(node), &configuration);
    if (FAILED(hr)) return hr;
    port = MakeCom<CCountingSerialPort>();
    const WireLineSpeed line = LineSpeedOf(configuration);
    port->characterSeconds = line.bitsPerCharacter / line.baudRate;
    hr = port->Open(configuration.FileName);
    if (SUCCEEDED(hr)) hr = ConfigureSerialPort(*port, configuration);
    if (FAILED(hr)) return hr;
    serialPort = port.Get();
    return S_OK;
  }
};

// Items spread over V memory, control relays and inputs: runs of several items, holes of a few
// words that a gap bridges, and items far apart.
std::vector<TestItem> Items() {
  std::vector<TestItem> items;
  int id = 1;
  auto add = [&](int area, int address, int format, int arrayLength = 0) {
    items.push_back({id, 1, "I" + std::to_string(id), area, address, format, arrayLength});
    ++id;
  };
  add(3, 1024, 3);                                   // V2000
  add(3, 1025, 3);                                   // V2001
  add(3, 1026, 4);                                   // V2002-V2003
  add(3, 1030, 7);                                   // V2006 (hole of 2)
  add(3, 1032, 10);                                  // V2010-V2011
  add(3, 1040, 20);                                  // V2020 (hole of 6)
  add(3, 1056, 3, 8);                                // V2040-V2047
  add(3, 1072, 21);                                  // V2060-V2061 (hole of 8)
  add(3, 1100, 3);                                   // V2114 (hole of 26)
  add(3, 1152, 16);                                  // V2200 string of 2 words
  add(3, 1536, 7);                                   // V3000, far away
  add(3, 1540, 7);                                   // V3004
  for (int bit = 0; bit < 8; ++bit) add(2, bit, 1);  // C0-C7
  add(2, 12, 1);                                     // C14
  add(2, 40, 1);                                     // C50
  add(0, 0, 1);                                      // X0
  add(0, 3, 1);                                      // X3
  return items;
}

// The three ways of polling the items.
enum class PlanKind { Configured, Best, PerItem };

const char* PlanName(PlanKind kind) {
  switch (kind) {
    case PlanKind::Configured:
      return "driver, configured gaps";
    case PlanKind::Best:
      return "driver, best gaps";
    case PlanKind::PerItem:
      return "one exchange per item";
  }
  return "";
}

struct Figures {
  double exchanges = 0;
  double bytes = 0;
  double modelBytes = 0;  // what tessaly-check --plan says one poll costs
  double milliseconds = 0;
  double wireMs = 0;      // the bytes at the line's speed
  double pauseMs = 0;     // the inter-frame pauses the plan needs (tessaly-check --plan)
  WireGaps gaps;
  bool ok = false;
};

// The configured gaps of the demo plant's devices.
constexpr WireGaps kConfiguredGaps = {8, 16};

// Polls the items cycles times with the gaps given (PerItem: one read operation per item, so every
// item is an exchange of its own) and measures one poll.
Figures Measure(const std::string& directory, int baud, int protocol, PlanKind kind, WireGaps gaps, int cycles) {
  Figures figures;
  figures.gaps = gaps;
  TestPort port{1, "Line1", "COM1:", baud};
  TestDevice device{1, 1, "Plc", 1, 4};
  device.protocol = protocol;
  device.wordGap = gaps.word;
  device.bitGap = gaps.bit;
  const std::vector<TestItem> items = Items();
  std::vector<TestItem> rootItems = items;
  const std::string path = directory + "/wire.txt";
  if (!WriteTextFile(path, TestConfigurationText({port}, {device}, {}, rootItems))) return figures;
  auto store = MakeCom<CKoyoConfigStore>();
  ComPtr<COPCAddressSpace> space;
  if (FAILED(store->Load(path, STGM_READ)) || FAILED(CreateKoyoAddressSpace(space)) ||
      FAILED(LoadAddressSpace(store.Get(), space.Get()))) {
    std::fprintf(stderr, "bench_wire: the configuration does not load: %s\n", store->LastMessage().c_str());
    return figures;
  }
  auto scanner = MakeCom<CBenchScanner>();
  if (FAILED(scanner->Construct())) return figures;
  scanner->SetTagFactory(MakeCom<COPCTagFactory>(space.Get()).Get());
  std::vector<ComPtr<COPCTag>> tags;
  for (const TestItem& item : items) {
    ComPtr<COPCTag> tag;
    const std::string itemId = "Line1.Plc." + item.name;
    if (FAILED(scanner->GetTag(itemId, itemId, tag))) return figures;
    tags.push_back(tag);
  }
  // One read operation with every item, or one per item.
  std::vector<ComPtr<CKoyoReadOperation>> readers;
  const DWORD propertyId = 0;
  const auto addReader = [&](std::vector<COPCTag*> members) {
    ComPtr<CKoyoReadOperation> reader = MakeCom<CKoyoReadOperation>();
    reader->Attach(scanner.Get());
    const std::vector<DWORD> ids(members.size(), propertyId);
    reader->SetMembers(static_cast<DWORD>(members.size()), members.data(), ids.data());
    readers.push_back(reader);
  };
  if (kind == PlanKind::PerItem) {
    for (const auto& tag : tags) addReader({tag.Get()});
  } else {
    std::vector<COPCTag*> all;
    for (const auto& tag : tags) all.push_back(tag.Get());
    addReader(all);
  }
  for (const auto& reader : readers) {
    figures.exchanges += reader->CountPlannedBlocks();
    // The model of tessaly-check --plan, over the same plan.
    KoyoDeviceSettings settings;
    ComPtr<CDBExchangeDevice> node;
    ComPtr<CKoyoTag> koyoTag;
    KoyoItemAddress address;
    KoyoValueDevice value;
    if (SUCCEEDED(QueryInterfaceAs(static_cast<IUnknown*>(tags.front().Get()), IID_CKoyoTag, koyoTag))) {
      koyoTag->GetKoyoItem(&address, &value, node);
    }
    KoyoDevicePlan plan;
    if (!node || FAILED(GetKoyoDeviceSettings(static_cast<IUnknown*>(node.Get()), &settings)) ||
        FAILED(PlanDeviceReads(settings, reader->RegisteredRanges(), node.Get(), gaps, plan))) {
      return figures;
    }
    SerialPortConfiguration line;
    line.BaudRate = baud;
    const WirePollCost cost = CostOfPoll(settings.Wire, plan.requests, LineSpeedOf(line));
    figures.modelBytes += cost.bytes;
    figures.pauseMs += cost.pauseMs;
  }
  // The first poll opens the line.
  for (const auto& reader : readers) {
    if (FAILED(reader->ExecuteBlocks()) || !scanner->port) return figures;
  }
  const unsigned long long sentBefore = scanner->port->sent, receivedBefore = scanner->port->received;
  const auto start = std::chrono::steady_clock::now();
  bool good = true;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    for (const auto& reader : readers) {
      if (reader->Execute(0, nullptr, nullptr, nullptr, nullptr, nullptr) != S_OK) good = false;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  for (const auto& tag : tags) {
    if (tag->IsGood(0) != S_OK) good = false;
  }
  figures.bytes =
      static_cast<double>(scanner->port->sent - sentBefore + scanner->port->received - receivedBefore) /
      cycles;
  figures.milliseconds = std::chrono::duration<double, std::milli>(elapsed).count() / cycles;
  figures.wireMs = figures.bytes * scanner->port->characterSeconds * 1000.0;
  figures.ok = good;
  for (const auto& reader : readers) reader->Attach(nullptr);
  readers.clear();
  for (const auto& tag : tags) scanner->ReleaseTag(tag.Get());
  scanner->Shutdown();
  return figures;
}

// The gaps tessaly-check --plan would advise for the items in the framing.
WireGaps BestGaps(const std::string& directory, int baud, int protocol) {
  WireGaps best = kConfiguredGaps;
  TestPort port{1, "Line1", "COM1:", baud};
  TestDevice device{1, 1, "Plc", 1, 4};
  device.protocol = protocol;
  device.wordGap = kConfiguredGaps.word;
  device.bitGap = kConfiguredGaps.bit;
  const std::string path = directory + "/plan.txt";
  if (!WriteTextFile(path, TestConfigurationText({port}, {device}, {}, Items()))) return best;
  CheckedConfiguration checked = LoadCheckedConfiguration(path);
  std::vector<DeviceWirePlan> devices;
  if (SUCCEEDED(checked.result) && SUCCEEDED(PlanConfiguration(checked, devices)) && devices.size() == 1) {
    best = devices.front().bestGaps;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plcsim = (fs::path(argv[0]).parent_path() / "plcsim").string();
  int cycles = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plcsim" && i + 1 < argc) {
      plcsim = argv[++i];
    } else if (arg == "--cycles" && i + 1 < argc) {
      cycles = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_wire [--plcsim PATH] [--cycles N]\n");
      return 2;
    }
  }
  char pattern[] = "/tmp/bench-wire-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string directory = pattern;
  ::setenv("TESSALY_REGISTRY", (directory + "/registry.db").c_str(), 1);
  ::setenv("TESSALY_TRACE_DIR", directory.c_str(), 1);
  const std::string link = directory + "/line";
  {
    CRegKey key;
    key.Create(HKEY_LOCAL_MACHINE, kSerialCommKey);
    RegSetString(key.Get(), "COM1:", link);
  }
  PlcSimulator simulator;
  if (!simulator.Start(plcsim, link, {"1:4"})) {
    std::fprintf(stderr, "bench_wire: plcsim (%s) did not start\n", plcsim.c_str());
    fs::remove_all(directory);
    return 1;
  }
  std::printf("%zu items of one PLC (CPU type 4), %d poll cycles each, the line paced at its baud rate "
              "(8N1); per poll cycle:\n",
              Items().size(), cycles);
  std::printf("%-10s %6s  %-24s %-11s %9s %6s %6s %9s %8s %9s %6s\n", "framing", "baud", "plan", "gaps (w/b)",
              "exchanges", "bytes", "model", "cycle ms", "wire ms", "pauses ms", "ratio");
  int status = 0;
  for (int protocol : {0, 1}) {
    for (int baud : {9600, 38400}) {
      const WireGaps best = BestGaps(directory, baud, protocol);
      for (PlanKind kind : {PlanKind::Configured, PlanKind::Best, PlanKind::PerItem}) {
        const WireGaps gaps = kind == PlanKind::Best ? best : kConfiguredGaps;
        const Figures f = Measure(directory, baud, protocol, kind, gaps, cycles);
        const std::string gapText =
            kind == PlanKind::PerItem ? "-" : std::to_string(gaps.word) + "/" + std::to_string(gaps.bit);
        std::printf("%-10s %6d  %-24s %-11s %9.0f %6.0f %6.0f %9.1f %8.1f %9.1f %6.2f%s\n",
                    protocol == 0 ? "DirectNET" : "K-sequence", baud, PlanName(kind), gapText.c_str(),
                    f.exchanges, f.bytes, f.modelBytes, f.milliseconds, f.wireMs, f.pauseMs,
                    f.wireMs > 0 ? f.milliseconds / f.wireMs : 0.0, f.ok ? "" : "  (FAILED)");
        if (!f.ok) status = 1;
      }
    }
  }
  simulator.Stop();
  fs::remove_all(directory);
  return status;
}
