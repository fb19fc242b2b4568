// Benchmarks of the engine's hot paths: a tag cache update with its registered clients, filling one
// update rate with tags (channel setup), and one channel tick (hand-over-free poll: read every
// member, update every cache).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/time/Time.h"
#include "server/config/COPCMemoryLeaf.h"
#include "server/engine/COPCChannel.h"
#include "server/engine/COPCReadOperation.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/COPCTag.h"
#include "server/engine/COPCTagClient.h"

namespace {

// A device item whose value is a counter, read without any device.
class BenchTag : public COPCTag {
 public:
  static ComPtr<BenchTag> Make(COPCScanner* scanner) {
    ComPtr<COPCMemoryLeaf> leaf = MakeCom<COPCMemoryLeaf>("bench");
    leaf->SetAccessRights(OPC_READABLE | OPC_WRITEABLE);
    leaf->SetCanonicalType(VT_I4);
    ComPtr<BenchTag> tag = MakeCom<BenchTag>();
    tag->Initialize(leaf.Get(), 0, nullptr, 0);
    tag->SetScanner(scanner);
    return tag;
  }

 protected:
  HRESULT ReadValue(COPCReadOperation*, DWORD, FILETIME* valueTime, WORD* quality, VARIANT* value) override {
    *value = MakeVariantI4(++counter_);
    *quality = kTagQualityGood;
    *valueTime = FileTimeNow();
    return S_OK;
  }

 private:
  LONG counter_ = 0;
};

// A subscriber the way an OPC item is one: it looks at what changed and remembers it.
class BenchClient : public CUnknown, public COPCTagClient, public IOPCTagSink {
 public:
  explicit BenchClient(DWORD rate) : rate_(rate) {}
  HRESULT GetRate(DWORD* ms) override {
    *ms = rate_;
    return S_OK;
  }
  HRESULT IsForeground(BOOL* foreground) override {
    *foreground = TRUE;
    return S_OK;
  }
  HRESULT IsBackground(BOOL* background) override {
    *background = FALSE;
    return S_OK;
  }
  HRESULT OnCacheUpdate(DWORD, HRESULT*, FILETIME, FILETIME, WORD* quality, const VARIANT* value) override {
    changed_ = changed_ || value->lVal != last_ || *quality != 0xC0;
    last_ = value->lVal;
    return S_OK;
  }

 private:
  DWORD rate_;
  LONG last_ = 0;
  bool changed_ = false;
};

constexpr DWORD kSlowRate = 3600000;  // no tick of its own during a run

// UpdateCache of one tag with N registered clients (each a sink of the value).
void BM_TagCacheUpdate(benchmark::State& state) {
  // A scanner that is not running hands out channels without starting them, which is all a tag
  // needs to accept clients.
  ComPtr<COPCScanner> scanner = MakeCom<COPCScanner>();
  ComPtr<BenchTag> tag = BenchTag::Make(scanner.Get());
  std::vector<ComPtr<BenchClient>> clients;
  for (int64_t i = 0; i < state.range(0); ++i) {
    clients.push_back(MakeCom<BenchClient>(kSlowRate));
    tag->AddClient(clients.back().Get(), 0, clients.back().Get());
  }
  LONG n = 0;
  for (auto _ : state) {
    const VARIANT value = MakeVariantI4(++n);
    const FILETIME now = FileTimeNow();
    tag->UpdateCache(0, now, now, kTagQualityGood, &value, S_OK);
  }
  state.SetItemsProcessed(state.iterations());
  for (auto& client : clients) tag->RemoveClient(client.Get(), 0, client.Get());
  scanner->Shutdown();
}
BENCHMARK(BM_TagCacheUpdate)->Arg(1)->Arg(4)->Arg(16);

// A running scanner with its two worker pools, torn down in the right order.
class BenchScanner {
 public:
  explicit BenchScanner(DWORD channelMaxTags) {
    COPCScheduler::CreateScheduler(1, shared_);
    COPCScheduler::CreateScheduler(1, dataAccess_);
    scanner = MakeCom<COPCScanner>();
    ScannerSettings settings;
    settings.channelMaxTags = channelMaxTags;
    scanner->SetSettings(settings);
    scanner->SetWorkerPools(shared_.Get(), dataAccess_.Get());
    scanner->Initialize();
    scanner->AddStartRef();
  }
  ~BenchScanner() {
    scanner->Shutdown();
    scanner = nullptr;
    COPCScheduler::DestroyScheduler(dataAccess_);
    COPCScheduler::DestroyScheduler(shared_);
  }
  std::vector<ComPtr<COPCChannel>> Channels() {
    return scanner->GetChannels(std::string(kDefaultChannelPrefix) + std::to_string(kSlowRate));
  }

  ComPtr<COPCScanner> scanner;

 private:
  ComPtr<COPCScheduler> shared_, dataAccess_;
};

// Tags that joined after a channel's first tick (at once, on the pool) wait for the next one; a
// tick of the benchmark's own takes them in and hands them to the reader.
void TakeInJoinedTags(BenchScanner& bench) {
  for (const ComPtr<COPCChannel>& channel : bench.Channels()) channel->Tick();
}

// Filling one rate with N tags (one client each): every tag asks the scanner for a channel with
// room and adds its key; then one tick of every channel takes its tags in and hands them to its
// reader. Arguments: N, ChannelMaxTags (so 100000/1000 fills 100 channels of one name).
void BM_ChannelSetup(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<BenchScanner>(static_cast<DWORD>(state.range(1)));
    auto client = MakeCom<BenchClient>(kSlowRate);
    std::vector<ComPtr<BenchTag>> tags;
    tags.reserve(count);
    for (std::size_t i = 0; i < count; ++i) tags.push_back(BenchTag::Make(bench->scanner.Get()));
    state.ResumeTiming();
    for (auto& tag : tags) tag->AddClient(client.Get(), 0, client.Get());
    TakeInJoinedTags(*bench);
    state.PauseTiming();
    std::size_t members = 0;
    for (const ComPtr<COPCChannel>& channel : bench->Channels()) members += channel->GetMembers().size();
    if (members != count) state.SkipWithError("the channels did not take every tag");
    for (auto& tag : tags) tag->RemoveClient(client.Get(), 0, client.Get());
    bench.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChannelSetup)
    ->Args({10, 100000})
    ->Args({1000, 100000})
    ->Args({10000, 100000})
    ->Args({100000, 100000})
    ->Args({100000, 1000})
    ->Unit(benchmark::kMillisecond);

// One tick of a channel of N tags (one client each), without membership change: the read
// operation reads every tag and updates its cache, which notifies the client.
void BM_ChannelTick(benchmark::State& state) {
  BenchScanner bench(static_cast<DWORD>(state.range(0)));
  auto client = MakeCom<BenchClient>(kSlowRate);
  std::vector<ComPtr<BenchTag>> tags;
  for (int64_t i = 0; i < state.range(0); ++i) {
    tags.push_back(BenchTag::Make(bench.scanner.Get()));
    tags.back()->AddClient(client.Get(), 0, client.Get());
  }
  std::vector<ComPtr<COPCChannel>> channels = bench.Channels();
  if (channels.size() != 1) {
    state.SkipWithError("expected one channel");
    return;
  }
  COPCChannel* channel = channels.front().Get();
  channel->Tick();
  if (channel->GetMembers().size() != tags.size()) {
    state.SkipWithError("the channel did not take every tag");
    return;
  }
  for (auto _ : state) channel->Tick();
  state.SetItemsProcessed(state.iterations() * state.range(0));
  for (auto& tag : tags) tag->RemoveClient(client.Get(), 0, client.Get());
}
BENCHMARK(BM_ChannelTick)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
