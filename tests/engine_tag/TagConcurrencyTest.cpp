// Tags shared by client threads, channel threads and the scanner: no deadlock, no lost registration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "TagFakes.h"

namespace {

// A lock-order fault shows as threads that never finish; end the run with a clear message instead
// of hanging the suite.
class DeadlockWatchdog {
 public:
  explicit DeadlockWatchdog(std::chrono::seconds limit)
      : finished_(done_.get_future()), watcher_([this, limit] {
          if (finished_.wait_for(limit) == std::future_status::timeout) {
            std::fprintf(stderr, "tag threads still blocked after %lld s: deadlock\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~DeadlockWatchdog() {
    done_.set_value();
    watcher_.join();
  }

 private:
  std::promise<void> done_;
  std::future<void> finished_;
  std::thread watcher_;
};

// The scanner asks tags about themselves while holding its own lock, and tags ask the scanner for
// channels while holding their client lock; neither may end up waiting for the other.
TEST(TagConcurrencyTest, ClientsChannelsAndScannerRunTogether) {
  TagFixtureParts parts = MakeDeviceTag();
  COPCTag* tag = parts.tag.Get();
  FakeScanner* scanner = parts.scanner.Get();
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  DeadlockWatchdog watchdog(std::chrono::seconds(300));

  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      auto client = MakeCom<FakeClient>(100 * (t + 1), t == 0, t == 1);
      for (int i = 0; i < kRounds; ++i) {
        const DWORD key = (i % 3 == 0) ? kTagPropertyRequestCount : 0;
        EXPECT_EQ(tag->AddClient(client.Get(), key, client.Get()), S_OK);
        client->SetRate(50 + (i % 5) * 50);
        EXPECT_EQ(tag->SetClientRate(client.Get(), 50 + (i % 5) * 50), S_OK);
        EXPECT_EQ(tag->RemoveClient(client.Get(), key, client.Get()), S_OK);
      }
    });
  }
  threads.emplace_back([&] {  // the channel side
    int i = 0;
    while (!stop) {
      const VARIANT value = MakeVariantI2(static_cast<SHORT>(i++));
      tag->UpdateCache(0, FileTimeNow(), FileTimeNow(), 0xC0, &value, S_OK);
      FILETIME valueTime = 0;
      WORD quality = 0;
      VARIANT read;
      tag->ReadDevice(nullptr, kTagPropertyExpired, &valueTime, &quality, &read);
    }
  });
  threads.emplace_back([&] {  // the scanner side, under its own lock
    while (!stop) {
      std::lock_guard<std::recursive_mutex> guard(scanner->mainLock);
      BOOL flag = FALSE;
      tag->AdjustRequestCount(+1, nullptr);
      tag->IsExpired(&flag);
      tag->IsForeground(0, &flag);
      tag->IsBackground(0, &flag);
      tag->IsGood(0);
      tag->IsBad(0);
      tag->GetLastReleaseTime();
      tag->AdjustRequestCount(-1, nullptr);
    }
  });
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();

  EXPECT_EQ(tag->GetTotalClientCount(), 0u);
  EXPECT_EQ(tag->GetUpdateRate(), kTagNoRate);
  EXPECT_EQ(tag->GetRequestCount(), 0);
  BOOL flag = TRUE;
  tag->IsForeground(0, &flag);
  EXPECT_FALSE(flag);
  ComPtr<IOPCTagChannel> channel;
  tag->GetChannel(channel);
  EXPECT_EQ(channel, nullptr);
  // No channel keeps a membership of the tag.
  for (DWORD rate = 50; rate <= 250; rate += 50) {
    if (ComPtr<FakeChannel> c = scanner->Channel(ChannelName(rate))) {
      EXPECT_TRUE(c->Keys(tag).empty()) << rate;
    }
  }
}

}  // namespace
