// DA figures of TessalyRun over the bus, each a ratio measured in one run: OnDataChange item updates
// per second delivered to one client against a minimal sender replaying the same callbacks on the
// same bus; the latency from a change in plcsim's memory to the client's callback against the
// update rate plus one wire cycle; synchronous cache reads of N items against a minimal responder
// giving the same reply on the same bus.
//
// bench_da [--items N] [--rate MS] [--latency-rate MS] [--samples N] [--seconds S]
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/com.dalmoret.OPC.IOPCDataCallback_adaptor.h"
#include "interfaces/marshal/BusTypes.h"
#include "platform/registry/Registry.h"
#include "tests/da_bus/BusContract.h"
#include "tests/host/BusNameOwner.h"
#include "tests/host/PrivateBus.h"
#include "tests/koyo_integration/PlcSimulator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Path = sdbus::ObjectPath;
using marshal::BusItemDef;
using marshal::BusItemResult;
using marshal::BusItemState;
using marshal::BusVariant;

constexpr const char* kSinkPath = "/bench/sink";
constexpr const char* kResponderPath = "/bench/responder";
constexpr const char* kResponderInterface = "com.dalmoret.Bench.Responder";
constexpr const char* kAsyncIO2 = "com.dalmoret.OPC.IOPCAsyncIO2";
constexpr uint32_t kThroughputGroup = 1;
constexpr uint32_t kLatencyGroup = 2;
constexpr uint32_t kLatencyHandle = 100000;
constexpr uint16_t kVtI2 = 2;

struct Options {
  int items = 1000;
  int rate = 2;           // ms, the smallest rate: the server is offered more than it can send
  int latencyRate = 100;  // ms
  int samples = 100;
  int seconds = 10;
};

// Thrown to end the run: the private bus, plcsim and the server are stopped on the way out.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& text) { throw BenchFailure(text); }

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }
double Milliseconds(Clock::duration duration) { return Seconds(duration) * 1000.0; }

// The client's IOPCDataCallback: counts the items of the throughput group's callbacks, keeps one of
// them whole (the minimal sender replays it), and notes the arrival of each latency value.
class BenchSink : public sdbus::AdaptorInterfaces<com::dalmoret::OPC::IOPCDataCallback_adaptor> {
 public:
  BenchSink(sdbus::IConnection& connection) : AdaptorInterfaces(connection, kSinkPath) { registerAdaptor(); }
  ~BenchSink() { unregisterAdaptor(); }

  struct Change {
    uint32_t transaction, group;
    int32_t masterQuality, masterError;
    std::vector<uint32_t> items;
    std::vector<BusVariant> values;
    std::vector<uint16_t> qualities;
    std::vector<uint64_t> times;
    std::vector<int32_t> errors;
  };
  struct Arrival {
    int16_t value;
    Clock::time_point time;
  };

  std::atomic<uint64_t> items{0};
  std::atomic<uint64_t> calls{0};

  // A whole callback of the throughput group carrying count items, once one has come.
  bool Sample(std::size_t count, Change& change) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 60s, [&] { return sample_.items.size() >= count; });
    change = sample_;
    return change.items.size() >= count;
  }
  // The time the latency item was first reported with value, or nothing within limit.
  bool WaitForValue(int16_t value, Clock::duration limit, Clock::time_point& when) {
    std::unique_lock lock(mutex_);
    const bool found = arrived_.wait_for(lock, limit, [&] {
      return std::any_of(arrivals_.begin(), arrivals_.end(), [&](const Arrival& a) { return a.value == value; });
    });
    if (found) {
      when = std::find_if(arrivals_.begin(), arrivals_.end(), [&](const Arrival& a) { return a.value == value; })->time;
    }
    arrivals_.clear();
    return found;
  }

 private:
  int32_t OnDataChange(const uint32_t& transaction, const uint32_t& group, const int32_t& masterQuality,
                       const int32_t& masterError, const std::vector<uint32_t>& clientItems,
                       const std::vector<BusVariant>& values, const std::vector<uint16_t>& qualities,
                       const std::vector<uint64_t>& times, const std::vector<int32_t>& errors) override {
    const Clock::time_point now = Clock::now();
    if (group == kLatencyGroup) {
      for (std::size_t i = 0; i < clientItems.size(); ++i) {
        if (clientItems[i] != kLatencyHandle || values[i].get<0>() != kVtI2 || (qualities[i] & 0xC0) != 0xC0) continue;
        std::lock_guard lock(mutex_);
        arrivals_.push_back({values[i].get<1>().get<int16_t>(), now});
        arrived_.notify_all();
      }
      return 0;
    }
    items.fetch_add(clientItems.size(), std::memory_order_relaxed);
    calls.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (clientItems.size() > sample_.items.size()) {
      sample_ = Change{transaction, group, masterQuality, masterError, clientItems, values, qualities, times, errors};
      arrived_.notify_all();
    }
    return 0;
  }
  int32_t OnReadComplete(const uint32_t&, const uint32_t&, const int32_t&, const int32_t&,
                         const std::vector<uint32_t>&, const std::vector<BusVariant>&,
                         const std::vector<uint16_t>&, const std::vector<uint64_t>&,
                         const std::vector<int32_t>&) override {
    return 0;
  }
  int32_t OnWriteComplete(const uint32_t&, const uint32_t&, const int32_t&, const std::vector<uint32_t>&,
                          const std::vector<int32_t>&) override {
    return 0;
  }
  int32_t OnCancelComplete(const uint32_t&, const uint32_t&) override { return 0; }

  std::mutex mutex_;
  std::condition_variable arrived_;
  Change sample_;
  std::vector<Arrival> arrivals_;
};

// The demo plant with items more in its Simulation folder (Line2.Boiler.Simulation.BenchNNNN), each
// a counter signal of its own, so every poll changes every one of them.
std::string WritePlant(const std::string& directory, int items) {
  std::ifstream in(std::string(TESSALY_SOURCE_DIR) + "/examples/plant.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string plant = text.str();
  if (plant.empty()) Fail("cannot read examples/plant.txt");
  if (plant.back() != '\n') plant += "\r\n";
  for (int i = 0; i < items; ++i) {
    char row[400];
    std::snprintf(row, sizeof row,
                  "%d,8,Bench%04d,0,False,False,1,False,0,0,False,\"\",False,0,\"\",\"\",\"\",\"\",\"\",0,0,False,"
                  "\"\",\"\",\"\",\"\",3,%d,False,0,0,4,0,False,Bench item,0,0,0\r\n",
                  1000 + i, i, 2000 + 2 * (i % 1000));
    plant += row;
  }
  const std::string path = directory + "/bench-plant.txt";
  std::ofstream(path, std::ios::binary) << plant;
  return path;
}

void Configure(const std::string& plant, const std::string& line1, const std::string& line2) {
  CRegKey server, configuration, serial;
  const std::string key = "SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE";
  if (server.Create(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS ||
      configuration.Create(HKEY_LOCAL_MACHINE, key + "\\Configuration") != ERROR_SUCCESS ||
      serial.Create(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM") != ERROR_SUCCESS ||
      RegSetString(configuration.Get(), "FileName", plant) != ERROR_SUCCESS ||
      RegSetDword(server.Get(), "CreateCounters", 1) != ERROR_SUCCESS ||
      RegSetString(serial.Get(), "COM1:", line1) != ERROR_SUCCESS ||
      RegSetString(serial.Get(), "COM2:", line2) != ERROR_SUCCESS) {
    Fail("cannot write the registry store");
  }
}

// A client of the server: one server object, groups with items and the sink advised on them. The
// server calls the sink at the name of the connection that advised it, so the sink is served there.
class Client {
 public:
  explicit Client(sdbus::IConnection& connection) : connection_(connection) {
    auto [hr, server] = Call<int32_t, Path>(connection_, "/com/dalmoret/Tessaly35/class/" +
                                                              FormatGuidCompact(CLSID_Tessaly30DA),
                                            kClassFactory, "CreateInstance", std::string("IOPCServer"));
    if (hr != 0) Fail("CreateInstance failed");
    server_ = server;
  }
  sdbus::IConnection& Connection() { return connection_; }

  struct Group {
    Path path;
    uint32_t serverHandle = 0;
    std::vector<uint32_t> items;  // server handles
  };

  Group AddGroup(const std::string& name, uint32_t rate, uint32_t clientGroup, const std::vector<std::string>& ids,
                 uint32_t firstHandle) {
    auto [hr, serverGroup, revised, path] = Call<int32_t, uint32_t, uint32_t, Path>(
        connection_, server_, kServer, "AddGroup", name, true, rate, clientGroup, std::vector<int32_t>{},
        std::vector<double>{}, 0u, std::string("IOPCItemMgt"));
    if (hr != 0 || revised != rate) Fail("AddGroup " + name + " failed");
    std::vector<BusItemDef> definitions;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      definitions.emplace_back("", ids[i], true, firstHandle + static_cast<uint32_t>(i), std::vector<uint8_t>{},
                               uint16_t{0}, uint16_t{0});
    }
    auto [itemsHr, results, errors] = Call<int32_t, std::vector<BusItemResult>, std::vector<int32_t>>(
        connection_, path, kItemMgt, "AddItems", definitions);
    if (itemsHr != 0) Fail("AddItems of " + name + " failed");
    Group group{path, serverGroup, {}};
    for (const BusItemResult& result : results) group.items.push_back(result.get<0>());
    return group;
  }

  void Advise(const Group& group) {
    auto [findHr, point] = Call<int32_t, Path>(connection_, group.path, "com.dalmoret.COM.IConnectionPointContainer",
                                               "FindConnectionPoint", std::string("IOPCDataCallback"));
    auto [adviseHr, cookie] = Call<int32_t, uint32_t>(connection_, point, "com.dalmoret.COM.IConnectionPoint",
                                                      "Advise", Path(kSinkPath));
    if (findHr != 0 || adviseHr != 0) Fail("Advise failed");
  }

  void RemoveGroup(const Group& group) {
    auto [hr] = Call<int32_t>(connection_, server_, kServer, "RemoveGroup", group.serverHandle, true);
    if (hr != 0) Fail("RemoveGroup failed");
  }

  // One synchronous read: the call's result and the item states.
  std::tuple<int32_t, std::vector<BusItemState>, std::vector<int32_t>> Read(const Group& group, uint32_t source) {
    return Call<int32_t, std::vector<BusItemState>, std::vector<int32_t>>(connection_, group.path, kSyncIO, "Read",
                                                                          source, group.items);
  }

 private:
  sdbus::IConnection& connection_;
  Path server_;
};

bool AllGood(const std::vector<BusItemState>& states) {
  return std::all_of(states.begin(), states.end(), [](const BusItemState& s) { return (s.get<2>() & 0xC0) == 0xC0; });
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5));
  return values[index];
}

// A count over a measured time.
struct Tally {
  double count = 0;
  double seconds = 0;
  void Add(double more, double over) {
    count += more;
    seconds += over;
  }
  Tally& operator+=(const Tally& other) {
    Add(other.count, other.seconds);
    return *this;
  }
  double Rate() const { return seconds > 0 ? count / seconds : 0; }
};

// Calls as many as fit in the time, one at a time.
template <class MakeCall>
Tally Repeat(Clock::duration time, MakeCall&& makeCall) {
  const Clock::time_point start = Clock::now();
  Tally calls;
  while (Clock::now() < start + time) {
    makeCall();
    ++calls.count;
  }
  calls.seconds = Seconds(Clock::now() - start);
  return calls;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    int* target = option == "--items"          ? &options.items
                  : option == "--rate"         ? &options.rate
                  : option == "--latency-rate" ? &options.latencyRate
                  : option == "--samples"      ? &options.samples
                  : option == "--seconds"      ? &options.seconds
                                               : nullptr;
    if (target == nullptr || i + 1 >= argc || (*target = std::atoi(argv[++i])) <= 0) {
      std::fprintf(stderr,
                   "usage: bench_da [--items N] [--rate MS] [--latency-rate MS] [--samples N] [--seconds S]\n");
      std::exit(2);
    }
  }
  return options;
}

}  // namespace

int Run(const Options& options) {
  CPrivateBus bus;
  std::string error;
  if (!bus.Start(error)) Fail(error);
  if (RunProgram({TessalyRunPath(), "/RegServer"}) != 0) Fail("TessalyRun /RegServer failed");
  // Line1 on plcsim (PumpStation and TankFarm); Line2's Simulation folder needs no line.
  PlcSimulator plc;
  if (!plc.Start(std::string(TESSALY_BIN_DIR) + "/plcsim", bus.Directory() + "/line1", {"1:4", "2:9"})) {
    Fail("plcsim did not start");
  }
  Configure(WritePlant(bus.Directory(), options.items), bus.Directory() + "/line1", bus.Directory() + "/no-line2");

  auto sinkConnection = sdbus::createSessionBusConnection();
  BenchSink sink(*sinkConnection);
  std::unique_ptr<sdbus::IObject> responder = sdbus::createObject(*sinkConnection, kResponderPath);
  std::mutex replyLock;
  std::vector<BusItemState> replyStates;
  std::vector<int32_t> replyErrors;
  responder->registerMethod("Read").onInterface(kResponderInterface).implementedAs(
      [&](uint32_t, const std::vector<uint32_t>&) {
        std::lock_guard lock(replyLock);
        return std::make_tuple(int32_t{0}, replyStates, replyErrors);
      });
  responder->finishRegistration();
  sinkConnection->enterEventLoopAsync();

  Client client(*sinkConnection);
  bus.Track(BusNameOwnerPid(client.Connection(), kTessalyBusName));
  std::vector<std::string> ids;
  for (int i = 0; i < options.items; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "Line2.Boiler.Simulation.Bench%04d", i);
    ids.push_back(id);
  }
  const std::size_t items = ids.size();

  // The server's figure and its reference are measured in turns, kRounds slices each, so that the
  // load of a shared machine weighs on both alike.
  constexpr int kRounds = 3;
  const auto slice = std::chrono::milliseconds(options.seconds * 1000 / kRounds);

  // 1. OnDataChange items per second: the server's callbacks, then the same callbacks replayed by a
  // minimal sender, one call in flight at a time as the server's sink line sends them.
  Tally serverItems, serverCalls, rawCalls;
  BenchSink::Change sample;
  auto senderConnection = sdbus::createSessionBusConnection();
  auto sender = sdbus::createProxy(*senderConnection, sinkConnection->getUniqueName(), kSinkPath);
  for (int round = 0; round < kRounds; ++round) {
    Client::Group throughput = client.AddGroup("Throughput", options.rate, kThroughputGroup, ids, 1);
    client.Advise(throughput);
    if (!sink.Sample(items, sample)) {
      Fail("no OnDataChange with every item within 60 s (" + std::to_string(sink.calls.load()) + " callbacks, " +
           std::to_string(sink.items.load()) + " items)");
    }
    std::this_thread::sleep_for(1s);
    const uint64_t itemsBefore = sink.items.load();
    const uint64_t callsBefore = sink.calls.load();
    const Clock::time_point measureStart = Clock::now();
    std::this_thread::sleep_for(slice);
    const double measured = Seconds(Clock::now() - measureStart);
    serverItems.Add(sink.items.load() - itemsBefore, measured);
    serverCalls.Add(sink.calls.load() - callsBefore, measured);
    client.RemoveGroup(throughput);
    rawCalls += Repeat(slice, [&] {
      auto call = sender->createMethodCall("com.dalmoret.OPC.IOPCDataCallback", "OnDataChange");
      call << sample.transaction << sample.group << sample.masterQuality << sample.masterError << sample.items
           << sample.values << sample.qualities << sample.times << sample.errors;
      sender->callMethod(call);
    });
  }
  const double rawItems = rawCalls.Rate() * sample.items.size();
  // Whether the server's sink line was the narrow part: it drops what a full queue cannot take.
  Client::Group counters = client.AddGroup("Counters", 1000, 4, {"__Counters.Performance_counters.CallbacksLost"}, 1);
  auto [lostHr, lostStates, lostErrors] = client.Read(counters, 2);
  const uint32_t lost = lostHr == 0 && lostStates.size() == 1 ? lostStates[0].get<4>().get<1>().get<uint32_t>() : 0;
  client.RemoveGroup(counters);

  // 2. Synchronous cache reads of every item, then the same reply from a minimal responder.
  Client::Group reads = client.AddGroup("Reads", 1000, 3, ids, 1);
  const Clock::time_point goodBy = Clock::now() + 60s;
  for (;;) {
    auto [hr, states, errors] = client.Read(reads, 1);
    if (hr == 0 && AllGood(states)) {
      std::lock_guard lock(replyLock);
      replyStates = states;
      replyErrors = errors;
      break;
    }
    if (Clock::now() > goodBy) Fail("the items never read good from the cache");
    std::this_thread::sleep_for(100ms);
  }
  auto readerConnection = sdbus::createSessionBusConnection();
  auto reader = sdbus::createProxy(*readerConnection, sinkConnection->getUniqueName(), kResponderPath);
  Tally serverReadCalls, rawReadCalls;
  for (int round = 0; round < kRounds; ++round) {
    serverReadCalls += Repeat(slice, [&] { client.Read(reads, 1); });
    rawReadCalls += Repeat(slice, [&] {
      auto call = reader->createMethodCall(kResponderInterface, "Read");
      call << uint32_t{1} << reads.items;
      reader->callMethod(call);
    });
  }
  const double serverReads = serverReadCalls.Rate();
  const double rawReads = rawReadCalls.Rate();
  client.RemoveGroup(reads);

  // 3. Latency: plcsim's memory changes at a random phase of the update; the callback's arrival.
  Client::Group latency = client.AddGroup("Latency", options.latencyRate, kLatencyGroup,
                                          {"Line1.PumpStation.Valve.Position"}, kLatencyHandle);
  // One wire cycle: a synchronous device read of the item (its one exchange with the PLC).
  std::vector<double> wire;
  for (int i = 0; i < 20; ++i) {
    const Clock::time_point start = Clock::now();
    auto [hr, states, errors] = client.Read(latency, 2);
    if (hr != 0 || !AllGood(states)) Fail("the device read of the latency item failed");
    wire.push_back(Milliseconds(Clock::now() - start));
  }
  const double wireMs = Percentile(wire, 0.5);
  client.Advise(latency);
  std::mt19937 random(12345);
  std::vector<double> latencies;
  int missed = 0;
  for (int i = 0; i < options.samples; ++i) {
    const auto value = static_cast<int16_t>(1000 + i);
    char command[64];
    std::snprintf(command, sizeof command, "set 1 3 2006 %04X", static_cast<unsigned>(value));
    if (plc.Command(command) != "ok") Fail("plcsim refused " + std::string(command));
    const Clock::time_point changed = Clock::now();
    Clock::time_point arrived;
    if (sink.WaitForValue(value, 10s, arrived)) {
      latencies.push_back(Milliseconds(arrived - changed));
    } else {
      ++missed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % options.latencyRate));
  }
  client.RemoveGroup(latency);
  if (latencies.empty()) Fail("no change of the latency item arrived");
  const double reference = options.latencyRate + wireMs;
  const double p50 = Percentile(latencies, 0.5);
  const double p99 = Percentile(latencies, 0.99);

  std::printf("bench_da: %zu items, OnDataChange at %d ms, latency at %d ms, %d s per rate\n", items,
              options.rate, options.latencyRate, options.seconds);
  char label[80];
  std::printf("%-44s %12s %14s %7s\n", "figure", "server", "reference", "ratio");
  std::printf("%-44s %12.0f %14.0f %7.2f\n", "OnDataChange items/s (raw sender)", serverItems.Rate(), rawItems,
              serverItems.Rate() / rawItems);
  std::snprintf(label, sizeof label, "  callbacks/s (%u lost by the server)", lost);
  std::printf("%-44s %12.1f %14.1f %7.2f\n", label, serverCalls.Rate(), rawCalls.Rate(),
              serverCalls.Rate() / rawCalls.Rate());
  std::snprintf(label, sizeof label, "sync cache reads of %zu items/s (raw reply)", items);
  std::printf("%-44s %12.1f %14.1f %7.2f\n", label, serverReads, rawReads, serverReads / rawReads);
  std::snprintf(label, sizeof label, "latency p50 ms (rate %d + wire %.1f ms)", options.latencyRate, wireMs);
  std::printf("%-44s %12.1f %14.1f %7.2f\n", label, p50, reference, p50 / reference);
  std::snprintf(label, sizeof label, "latency p99 ms (%zu samples, %d missed)", latencies.size(), missed);
  std::printf("%-44s %12.1f %14.1f %7.2f\n", label, p99, reference, p99 / reference);
  sinkConnection->leaveEventLoop();
  return 0;
}

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_da: %s\n", e.what());
    return 1;
  }
}
