// A plant-sized configuration and where its memory and CPU go: S stations of CPU type 5 on one
// line, each with M word items in runs over V memory. Writes the configuration (--write PATH), or
// runs it against plcsim: load, one tag per item, the read plan, one read of every item, with the
// resident memory and the CPU time after each step.
//
// bench_plant [--stations S] [--items M] [--baud B] [--write PATH] [--plcsim PATH]
#include <stdlib.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/registry/Registry.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/COPCTagFactory.h"
#include "server/koyo/CKoyoReadOperation.h"
#include "server/koyo/CKoyoScanner.h"
#include "server/serial/SerialDeviceNames.h"
#include "tests/koyo_integration/KoyoTestConfiguration.h"
#include "tests/koyo_integration/PlcSimulator.h"
#include "tools/tessaly-check/CheckListing.h"
#include "tools/tessaly-check/CheckLoad.h"

namespace fs = std::filesystem;

namespace {

struct PlantShape {
  int stations = 10;
  int itemsPerStation = 10000;
  int baud = 38400;
};

// V memory of CPU type 5 as element numbers: V400-V777, V1400-V7377, V10000-V35777.
constexpr std::pair<int, int> kDataWords[] = {{256, 512}, {768, 3840}, {4096, 15360}};
// Runs of 24 one-word items with holes of 9 words: the demo's word gap of 8 leaves every run a
// block of its own, a gap of 9 bridges three runs into one block of 90 words.
constexpr int kRun = 24;
constexpr int kHole = 9;

std::string PlantText(const PlantShape& shape) {
  std::vector<TestDevice> devices;
  std::vector<TestItem> items;
  int id = 1;
  for (int station = 1; station <= shape.stations; ++station) {
    TestDevice device{station, 1, "Plc" + std::to_string(station), station, 5};
    device.readTimeout = 300;
    devices.push_back(device);
    int placed = 0;
    for (const auto& [first, end] : kDataWords) {
      for (int run = first; run + kRun <= end && placed < shape.itemsPerStation; run += kRun + kHole) {
        for (int word = run; word < run + kRun && placed < shape.itemsPerStation; ++word, ++placed) {
          items.push_back({id++, station, "V" + std::to_string(word), 3, word, 7});
        }
      }
    }
  }
  TestPort port{1, "Plant", "COM1:", shape.baud};
  return TestConfigurationText({port}, devices, {}, items);
}

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Bytes the program holds on the heap now (what it allocated and has not freed).
double HeapMiB() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class StepTable {
 public:
  explicit StepTable(std::size_t items)
      : items_(items), rss_(ResidentMiB()), heap_(HeapMiB()), cpu_(CpuSeconds()) {
    std::printf("%-28s %8s %8s %8s %8s %10s %7s\n", "step", "RSS MiB", "+MiB", "heap MiB", "+MiB",
                "+B per item", "CPU s");
    std::printf("%-28s %8.1f %8s %8.1f\n", "start", rss_, "", heap_);
  }
  // The change of the resident memory and of the heap in use since the last step; the bytes per
  // item are the heap's (what the step's objects hold).
  void Step(const char* name) {
    const double rss = ResidentMiB(), heap = HeapMiB(), cpu = CpuSeconds();
    std::printf("%-28s %8.1f %8.1f %8.1f %8.1f %10.0f %7.2f\n", name, rss, rss - rss_, heap, heap - heap_,
                items_ > 0 ? (heap - heap_) * 1024.0 * 1024.0 / items_ : 0.0, cpu - cpu_);
    std::fflush(stdout);
    rss_ = rss;
    heap_ = heap;
    cpu_ = cpu;
  }

 private:
  std::size_t items_;
  double rss_, heap_, cpu_;
};

int Run(const PlantShape& shape, const std::string& plcsim) {
  char pattern[] = "/tmp/bench-plant-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string directory = pattern;
  ::setenv("TESSALY_REGISTRY", (directory + "/registry.db").c_str(), 1);
  ::setenv("TESSALY_TRACE_DIR", directory.c_str(), 1);
  const std::string link = directory + "/line", path = directory + "/plant.txt";
  {
    CRegKey key;
    key.Create(HKEY_LOCAL_MACHINE, kSerialCommKey);
    RegSetString(key.Get(), "COM1:", link);
  }
  if (!WriteTextFile(path, PlantText(shape))) return 1;
  std::vector<std::string> stations;
  for (int station = 1; station <= shape.stations; ++station) stations.push_back(std::to_string(station) + ":5");
  PlcSimulator simulator;
  if (!simulator.Start(plcsim, link, stations)) {
    std::fprintf(stderr, "bench_plant: plcsim (%s) did not start\n", plcsim.c_str());
    return 1;
  }
  const std::size_t items = static_cast<std::size_t>(shape.stations) * shape.itemsPerStation;
  std::printf("%d stations of CPU type 5 at %d baud, %d word items each (%zu items)\n", shape.stations, shape.baud,
              shape.itemsPerStation, items);
  StepTable table(items);
  int status = 0;
  {
    CheckedConfiguration checked = LoadCheckedConfiguration(path);
    if (FAILED(checked.result)) {
      std::fprintf(stderr, "bench_plant: the configuration does not load\n");
      return 1;
    }
    CheckCounts counts;
    std::vector<ListedLeaf> leaves = CollectLeaves(*checked.addressSpace, counts);
    table.Step("load (address space)");

    ComPtr<COPCScheduler> pool;
    COPCScheduler::CreateScheduler(2, pool);
    ComPtr<CKoyoScanner> scanner;
    CKoyoScanner::CreateInstance(scanner);
    scanner->SetPortScheduler(pool.Get());
    scanner->SetTagFactory(MakeCom<COPCTagFactory>(checked.addressSpace.Get()).Get());
    std::vector<ComPtr<COPCTag>> tags;
    for (const ListedLeaf& leaf : leaves) {
      ComPtr<COPCTag> tag;
      if (SUCCEEDED(scanner->GetTag(leaf.itemId, leaf.itemId, tag))) tags.push_back(tag);
    }
    table.Step("tags (one per item)");

    ComPtr<COPCReadOperation> operation;
    scanner->NewReadOperation(operation);
    auto* reader = static_cast<CKoyoReadOperation*>(operation.Get());
    reader->Attach(scanner.Get());
    std::vector<COPCTag*> members;
    for (const auto& tag : tags) members.push_back(tag.Get());
    const std::vector<DWORD> ids(members.size(), 0);
    reader->SetMembers(static_cast<DWORD>(members.size()), members.data(), ids.data());
    char planned[64];
    std::snprintf(planned, sizeof planned, "read plan (%u blocks)", reader->CountPlannedBlocks());
    table.Step(planned);

    reader->Execute(0, nullptr, nullptr, nullptr, nullptr, nullptr);
    std::size_t good = 0;
    for (const auto& tag : tags) good += tag->IsGood(0) == S_OK ? 1 : 0;
    char read[64];
    std::snprintf(read, sizeof read, "one read (%zu good)", good);
    table.Step(read);
    if (good != tags.size()) status = 1;

    reader->Attach(nullptr);
    for (const auto& tag : tags) scanner->ReleaseTag(tag.Get());
    tags.clear();
    scanner->Shutdown();
    scanner->SetPortScheduler(nullptr);
    COPCScheduler::DestroyScheduler(pool);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.1f MiB, %.2f KB per item\n", usage.ru_maxrss / 1024.0,
              static_cast<double>(usage.ru_maxrss) / items);
  simulator.Stop();
  fs::remove_all(directory);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  PlantShape shape;
  std::string write;
  std::string plcsim = (fs::path(argv[0]).parent_path() / "plcsim").string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--stations" && hasValue) {
      shape.stations = std::max(1, std::min(223, std::atoi(argv[++i])));
    } else if (arg == "--items" && hasValue) {
      shape.itemsPerStation = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--baud" && hasValue) {
      shape.baud = std::max(300, std::atoi(argv[++i]));
    } else if (arg == "--write" && hasValue) {
      write = argv[++i];
    } else if (arg == "--plcsim" && hasValue) {
      plcsim = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench_plant [--stations S] [--items M] [--baud B] [--write PATH] [--plcsim PATH]\n");
      return 2;
    }
  }
  if (!write.empty()) return WriteTextFile(write, PlantText(shape)) ? 0 : 1;
  return Run(shape, plcsim);
}
