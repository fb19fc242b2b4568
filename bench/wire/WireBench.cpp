// Wire figures of the Koyo driver: exchanges, bytes and time of one poll of items spread over the
// memory of one PLC, as the driver plans them (device gaps bridged) and as the least the framing
// allows without bridging (one block per contiguous run), over a pseudo-terminal served by plcsim.
//
// bench_wire [--plcsim PATH] [--cycles N]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "server/config/CKoyoConfigStore.h"
#include "server/config/COPCAddressSpaceLoader.h"
#include "server/engine/COPCTagFactory.h"
#include "server/koyo/CKoyoReadOperation.h"
#include "server/koyo/CKoyoScanner.h"
#include "server/koyo/KoyoDeviceParameters.h"
#include "server/serial/CSerialPort.h"
#include "server/serial/OpenSerialPort.h"
#include "server/serial/SerialDeviceNames.h"
#include "tests/koyo_integration/KoyoTestConfiguration.h"
#include "tests/koyo_integration/PlcSimulator.h"

namespace fs = std::filesystem;

namespace {

// A serial port that counts the bytes it moves.
class CCountingSerialPort : public CSerialPort {
 public:
  HRESULT Read(void* buffer, DWORD length, DWORD* count) override {
    HRESULT hr = CSerialPort::Read(buffer, length, count);
    if (SUCCEEDED(hr) && count != nullptr) received += *count;
    return hr;
  }
  HRESULT Write(const void* buffer, DWORD length, DWORD* count) override {
    HRESULT hr = CSerialPort::Write(buffer, length, count);
    if (SUCCEEDED(hr) && count != nullptr) sent += *count;
    return hr;
  }
  unsigned long long sent = 0;
  unsigned long long received = 0;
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

struct Figures {
  double exchanges = 0;
  double bytes = 0;
  double milliseconds = 0;
  bool ok = false;
};

Figures Measure(const std::string& directory, int baud, int protocol, bool bridged, int cycles) {
  Figures figures;
  TestPort port{1, "Line1", "COM1:", baud};
  TestDevice device{1, 1, "Plc", 1, 4};
  device.protocol = protocol;
  device.wordGap = bridged ? 8 : 0;
  device.bitGap = bridged ? 16 : 0;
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
  std::vector<COPCTag*> raw;
  for (const TestItem& item : items) {
    ComPtr<COPCTag> tag;
    const std::string itemId = "Line1.Plc." + item.name;
    if (FAILED(scanner->GetTag(itemId, itemId, tag))) return figures;
    raw.push_back(tag.Get());
    tags.push_back(tag);
  }
  ComPtr<COPCReadOperation> operation;
  scanner->NewReadOperation(operation);
  auto* reader = static_cast<CKoyoReadOperation*>(operation.Get());
  reader->Attach(scanner.Get());
  const std::vector<DWORD> ids(raw.size(), 0);
  reader->SetMembers(static_cast<DWORD>(raw.size()), raw.data(), ids.data());
  if (FAILED(reader->ExecuteBlocks()) || !scanner->port) return figures;  // opens the line
  const unsigned long long sentBefore = scanner->port->sent, receivedBefore = scanner->port->received;
  const auto start = std::chrono::steady_clock::now();
  bool good = true;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    if (reader->Execute(0, nullptr, nullptr, nullptr, nullptr, nullptr) != S_OK) good = false;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  for (const auto& tag : tags) {
    if (tag->IsGood(0) != S_OK) good = false;
  }
  figures.exchanges = reader->CountPlannedBlocks();
  figures.bytes =
      static_cast<double>(scanner->port->sent - sentBefore + scanner->port->received - receivedBefore) /
      cycles;
  figures.milliseconds = std::chrono::duration<double, std::milli>(elapsed).count() / cycles;
  figures.ok = good;
  reader->Attach(nullptr);
  for (const auto& tag : tags) scanner->ReleaseTag(tag.Get());
  scanner->Shutdown();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plcsim = (fs::path(argv[0]).parent_path() / "plcsim").string();
  int cycles = 20;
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
  std::printf("%zu items of one PLC (CPU type 4), %d poll cycles each; per poll cycle:\n", Items().size(),
              cycles);
  // A pseudo-terminal moves bytes at once; "line ms" is what the bytes take at the nominal speed with
  // 10 bits per character, which a real line adds to "ms".
  std::printf("%-10s %6s  %-30s %9s %7s %9s %8s\n", "framing", "baud", "plan", "exchanges", "bytes", "ms",
              "line ms");
  int status = 0;
  for (int protocol : {0, 1}) {
    for (int baud : {9600, 38400}) {
      for (bool bridged : {true, false}) {
        const Figures f = Measure(directory, baud, protocol, bridged, cycles);
        std::printf("%-10s %6d  %-30s %9.0f %7.0f %9.1f %8.1f%s\n",
                    protocol == 0 ? "DirectNET" : "K-sequence", baud,
                    bridged ? "driver (gaps 8 words, 16 bits)" : "least (one block per run)", f.exchanges,
                    f.bytes, f.milliseconds, f.bytes * 10.0 * 1000.0 / baud, f.ok ? "" : "  (FAILED)");
        if (!f.ok) status = 1;
      }
    }
  }
  simulator.Stop();
  fs::remove_all(directory);
  return status;
}
