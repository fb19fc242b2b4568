// Scanner: tag registry, dormant tags, MaxTags, channel registry, start references, operation pools.
#include <gtest/gtest.h>

#include <thread>

#include "server/engine/EngineCounters.h"
#include "tests/engine_scanner/ScannerTestSupport.h"

using namespace scanner_test;

namespace {

class ScannerTest : public ScannerFixture {};

// Two clients on the value and one on a second key; the tag follows the fastest rate and moves
// with every key when that client goes. The channel it left stops and leaves the registry.
TEST_F(ScannerTest, RateChangeMovesTagWithAllItsKeysBetweenChannels) {
  Start();
  ComPtr<COPCTag> tag = Tag("moving");
  auto slow = MakeCom<TestClient>(60);
  auto fast = MakeCom<TestClient>(20);
  ASSERT_EQ(tag->AddClient(slow.Get(), 0, slow.Get()), S_OK);
  ASSERT_EQ(tag->AddClient(slow.Get(), kDataTypeProperty, slow.Get()), S_OK);
  ASSERT_EQ(tag->AddClient(fast.Get(), 0, fast.Get()), S_OK);
  EXPECT_EQ(tag->GetUpdateRate(), 20u);
  ASSERT_TRUE(WaitFor([&] { return ReaderMembers(20) == 2; }));
  ASSERT_TRUE(WaitFor([&] { return scanner_->GetChannels(ChannelName(60)).empty(); }));

  ASSERT_EQ(tag->RemoveClient(fast.Get(), 0, fast.Get()), S_OK);
  EXPECT_EQ(tag->GetUpdateRate(), 60u);
  ASSERT_TRUE(WaitFor([&] { return ReaderMembers(60) == 2; }));
  ASSERT_TRUE(WaitFor([&] { return scanner_->GetChannels(ChannelName(20)).empty(); }));

  // Both keys are polled on the new channel: the second key reaches the cache too.
  const int before = slow->updates.load();
  ASSERT_TRUE(WaitFor([&] { return slow->updates.load() >= before + 4; }));
  FILETIME updateTime = 0;
  tag->GetUpdateTime(kDataTypeProperty, &updateTime);
  EXPECT_NE(updateTime, 0u);

  // And back: a faster client again moves both keys to its channel.
  fast->rate = 20;
  ASSERT_EQ(tag->AddClient(fast.Get(), 0, fast.Get()), S_OK);
  ASSERT_TRUE(WaitFor([&] { return ReaderMembers(20) == 2; }));
  ASSERT_TRUE(WaitFor([&] { return scanner_->GetChannels(ChannelName(60)).empty(); }));

  ASSERT_EQ(tag->RemoveClient(fast.Get(), 0, fast.Get()), S_OK);
  ASSERT_EQ(tag->RemoveClient(slow.Get(), 0, slow.Get()), S_OK);
  ASSERT_EQ(tag->RemoveClient(slow.Get(), kDataTypeProperty, slow.Get()), S_OK);
  scanner_->ReleaseTag(tag.Get());
  tag = nullptr;
  EXPECT_TRUE(WaitFor([&] { return EverythingGone(); }));
  EXPECT_EQ(scanner_->CountChannels(), 0u);
}

TEST_F(ScannerTest, TwentyFiveHundredTagsAtOneRateUseThreeChannels) {
  settings_.channelMaxTags = 1000;
  Start();
  auto client = MakeCom<TestClient>(200);
  std::vector<ComPtr<COPCTag>> tags;
  for (int i = 0; i < 2500; ++i) {
    tags.push_back(Tag("tag" + std::to_string(i)));
    ASSERT_EQ(tags.back()->AddClient(client.Get(), 0, client.Get()), S_OK);
  }
  auto channels = scanner_->GetChannels(ChannelName(200));
  ASSERT_EQ(channels.size(), 3u);
  ASSERT_TRUE(WaitFor([&] { return ReaderMembers(200) == 2500; }));
  for (auto& channel : channels) EXPECT_LE(channel->GetMembers().size(), 1000u);

  for (auto& tag : tags) {
    ASSERT_EQ(tag->RemoveClient(client.Get(), 0, client.Get()), S_OK);
    scanner_->ReleaseTag(tag.Get());
  }
  tags.clear();
  channels.clear();
  EXPECT_TRUE(WaitFor([&] { return EverythingGone(); }));
}

// A tag with two keys takes one place; the search for room starts after the channels it found full,
// but a channel that lost a tag is filled again before the newest one.
TEST_F(ScannerTest, ChannelThatLostATagIsFilledFirstAgain) {
  settings_.channelMaxTags = 3;
  Start();
  auto client = MakeCom<TestClient>(200);
  std::vector<ComPtr<COPCTag>> tags;
  for (int i = 0; i < 7; ++i) {
    tags.push_back(Tag("tag" + std::to_string(i)));
    ASSERT_EQ(tags.back()->AddClient(client.Get(), 0, client.Get()), S_OK);
    ASSERT_EQ(tags.back()->AddClient(client.Get(), kDataTypeProperty, client.Get()), S_OK);
  }
  auto channels = scanner_->GetChannels(ChannelName(200));
  ASSERT_EQ(channels.size(), 3u);
  const auto channelOf = [](COPCTag* tag) {
    ComPtr<IOPCTagChannel> channel;
    tag->GetChannel(channel);
    return channel.Get();
  };
  EXPECT_EQ(channelOf(tags[0].Get()), static_cast<IOPCTagChannel*>(channels[0].Get()));
  EXPECT_EQ(channelOf(tags[6].Get()), static_cast<IOPCTagChannel*>(channels[2].Get()));

  // tag1 leaves the first channel; once a tick has taken it out, that channel has room again.
  ASSERT_EQ(tags[1]->RemoveClient(client.Get(), kDataTypeProperty, client.Get()), S_OK);
  ASSERT_EQ(tags[1]->RemoveClient(client.Get(), 0, client.Get()), S_OK);
  ASSERT_TRUE(WaitFor([&] { return channels[0]->GetMembers().size() == 4; }));  // two tags, two keys
  tags.push_back(Tag("late"));
  ASSERT_EQ(tags.back()->AddClient(client.Get(), 0, client.Get()), S_OK);
  EXPECT_EQ(channelOf(tags.back().Get()), static_cast<IOPCTagChannel*>(channels[0].Get()));
  // Full again: the next one goes to the last channel, the only one with room.
  tags.push_back(Tag("later"));
  ASSERT_EQ(tags.back()->AddClient(client.Get(), 0, client.Get()), S_OK);
  EXPECT_EQ(channelOf(tags.back().Get()), static_cast<IOPCTagChannel*>(channels[2].Get()));
  EXPECT_EQ(scanner_->GetChannels(ChannelName(200)).size(), 3u);

  for (auto& tag : tags) {
    tag->RemoveClient(client.Get(), kDataTypeProperty, client.Get());
    tag->RemoveClient(client.Get(), 0, client.Get());
    scanner_->ReleaseTag(tag.Get());
  }
  tags.clear();
  channels.clear();
  EXPECT_TRUE(WaitFor([&] { return EverythingGone(); }));
}

// Tags of several rates with clients; once every client is gone and the dormant time has passed,
// no tag and no channel is left.
TEST_F(ScannerTest, TagsAndChannelsAreDestroyedWhenClientsAreGoneAndDormantTimeHasPassed) {
  settings_.dormantTime = 100;
  settings_.dormantCollectionRate = 20;
  Start();
  std::vector<ComPtr<TestClient>> clients = {MakeCom<TestClient>(10), MakeCom<TestClient>(30),
                                             MakeCom<TestClient>(1)};
  std::vector<ComPtr<COPCTag>> tags;
  for (int i = 0; i < 30; ++i) {
    tags.push_back(Tag("life" + std::to_string(i)));
    auto& client = clients[i % clients.size()];
    ASSERT_EQ(tags.back()->AddClient(client.Get(), 0, client.Get()), S_OK);
  }
  // Rate 1 is polled at the minimum channel rate of 2 ms, under its own name.
  ASSERT_TRUE(
      WaitFor([&] { return ReaderMembers(1) == 10 && ReaderMembers(10) == 10 && ReaderMembers(30) == 10; }));
  for (size_t i = 0; i < tags.size(); ++i) {
    auto& client = clients[i % clients.size()];
    ASSERT_EQ(tags[i]->RemoveClient(client.Get(), 0, client.Get()), S_OK);
    scanner_->ReleaseTag(tags[i].Get());
  }
  EXPECT_EQ(scanner_->CountDormantTags(), 30u);
  tags.clear();
  EXPECT_TRUE(WaitFor([&] { return EverythingGone(); }));
  EXPECT_EQ(scanner_->CountTags(), 0u);
  EXPECT_EQ(scanner_->CountDormantTags(), 0u);
}

TEST_F(ScannerTest, DormantTagIsRevivedWithItsCacheIntact) {
  settings_.dormantTime = 600000;
  settings_.dormantCollectionRate = 10;
  Start();
  ComPtr<COPCTag> tag = Tag("sleeper");
  const VARIANT value = MakeVariantI4(42);
  const FILETIME stamp = FileTimeNow();
  tag->UpdateCache(0, stamp, stamp, kTagQualityGood, &value, S_OK);
  const long requestedBefore = CounterValue("RequestedTag(Total)");
  COPCTag* raw = tag.Get();
  scanner_->ReleaseTag(tag.Get());
  tag = nullptr;
  EXPECT_EQ(scanner_->CountDormantTags(), 1u);
  EXPECT_EQ(scanner_->CountRequestedTags(), 0u);
  // Several collections run while the tag sleeps; its dormant time is far away.
  scanner_->DormantCollection();

  tag = Tag("sleeper");
  EXPECT_EQ(tag.Get(), raw);
  EXPECT_EQ(scanner_->CountDormantTags(), 0u);
  EXPECT_EQ(scanner_->CountRequestedTags(), 1u);
  EXPECT_EQ(CounterValue("RequestedTag(Total)"), requestedBefore + 1);
  FILETIME updateTime = 0, valueTime = 0;
  WORD quality = 0;
  VARIANT read;
  HRESULT error = E_FAIL;
  ASSERT_EQ(tag->ReadCache(0, &updateTime, &valueTime, &quality, &read, &error), S_OK);
  EXPECT_EQ(error, S_OK);
  EXPECT_EQ(quality, kTagQualityGood);
  EXPECT_EQ(read.vt, VT_I4);
  EXPECT_EQ(read.lVal, 42);
  EXPECT_EQ(valueTime, stamp);

  // A second request of an active tag does not revive anything.
  ComPtr<COPCTag> again = Tag("sleeper");
  EXPECT_EQ(scanner_->CountRequestedTags(), 1u);
  scanner_->ReleaseTag(again.Get());
  scanner_->ReleaseTag(tag.Get());
  EXPECT_EQ(scanner_->CountDormantTags(), 1u);
}

TEST_F(ScannerTest, DormantTimeBelowCollectionRateRemovesTagAtOnce) {
  settings_.dormantTime = 0;
  settings_.dormantCollectionRate = 10000;
  Start();
  ComPtr<COPCTag> tag = Tag("brief");
  scanner_->ReleaseTag(tag.Get());
  EXPECT_EQ(scanner_->CountTags(), 0u);
  EXPECT_EQ(scanner_->CountDormantTags(), 0u);
  // Releasing it again, or a tag never registered, changes nothing.
  EXPECT_EQ(scanner_->ReleaseTag(tag.Get()), S_FALSE);
  tag = nullptr;
  EXPECT_TRUE(EverythingGone());
}

TEST_F(ScannerTest, MaxTagsCountsOnlyActiveTagsAndFailuresCreateNothing) {
  settings_.maxTags = 2;
  settings_.dormantTime = 600000;
  settings_.dormantCollectionRate = 10000;
  Start();
  ComPtr<COPCTag> a = Tag("a");
  ComPtr<COPCTag> b = Tag("b");
  ComPtr<COPCTag> c;
  EXPECT_EQ(scanner_->GetTag("c", "c", c), E_FAIL);
  EXPECT_FALSE(c);
  EXPECT_EQ(factory_->created.load(), 2);
  EXPECT_EQ(scanner_->CountTags(), 2u);
  // An existing tag is still handed out at the limit.
  ComPtr<COPCTag> a2 = Tag("a");
  EXPECT_EQ(a2.Get(), a.Get());
  scanner_->ReleaseTag(a2.Get());

  // A dormant tag frees its place.
  scanner_->ReleaseTag(a.Get());
  EXPECT_EQ(scanner_->GetTag("c", "c", c), S_OK);
  EXPECT_EQ(scanner_->CountTags(), 3u);
  EXPECT_EQ(scanner_->CountRequestedTags(), 2u);

  // A failing factory's result comes back unchanged and nothing is filed or counted.
  scanner_->ReleaseTag(c.Get());
  ComPtr<COPCTag> failed;
  EXPECT_EQ(scanner_->GetTag("failing", "failing", failed), TestTagFactory::kFailure);
  EXPECT_FALSE(failed);
  EXPECT_EQ(scanner_->CountTags(), 3u);
  EXPECT_EQ(scanner_->CountRequestedTags(), 1u);
  scanner_->ReleaseTag(b.Get());
}

TEST_F(ScannerTest, UpdateTagsStoresValuesOfKnownReadableTagsOnly) {
  Start();
  ComPtr<COPCTag> readable = Tag("known");
  ComPtr<COPCTag> writeOnly = Tag("wo-known");
  OPCTagUpdateRecord records[3];
  records[0].key = "known";
  records[0].itemId = "known";
  records[0].quality = kTagQualityGood;
  records[0].value = MakeVariantI4(5);
  records[0].updateTime = records[0].valueTime = FileTimeNow();
  records[1] = records[0];
  records[1].key = "unknown";
  records[2] = records[0];
  records[2].key = "wo-known";
  EXPECT_EQ(scanner_->UpdateTags(3, records), S_OK);
  EXPECT_EQ(scanner_->UpdateTags(0, nullptr), S_OK);
  EXPECT_EQ(readable->IsGood(0), S_OK);
  EXPECT_EQ(writeOnly->IsGood(0), S_FALSE);
  EXPECT_EQ(scanner_->CountGoodTags(), 1u);
  EXPECT_EQ(scanner_->CountTags(), 2u);
  scanner_->ReleaseTag(readable.Get());
  scanner_->ReleaseTag(writeOnly.Get());
}

// ---------------------------------------------------------------------------------------------
// Start references and the delayed stop

TEST_F(ScannerTest, DelayedStopIsCancelledByANewStartReference) {
  settings_.stopDelay = 600000;
  settings_.dormantCollectionRate = 0;  // the delayed stop is then the shared pool's only task
  Start(false);
  ASSERT_EQ(scanner_->AddStartRef(), S_OK);
  EXPECT_EQ(scanner_->starts.load(), 1);
  EXPECT_TRUE(scanner_->IsRunning());
  const DWORD scheduledBefore = shared_->GetScheduledCount();
  ASSERT_EQ(scanner_->ReleaseStartRef(), S_OK);
  EXPECT_EQ(shared_->GetScheduledCount(), scheduledBefore + 1);  // the stop waits
  EXPECT_TRUE(scanner_->IsRunning());
  ASSERT_EQ(scanner_->AddStartRef(), S_OK);
  EXPECT_EQ(shared_->GetScheduledCount(), scheduledBefore);  // and is gone
  EXPECT_EQ(scanner_->starts.load(), 1);
  EXPECT_EQ(scanner_->stops.load(), 0);

  // With a short delay the stop happens, once, and the next reference starts again.
  settings_.stopDelay = 30;
  scanner_->SetSettings(settings_);
  ASSERT_EQ(scanner_->ReleaseStartRef(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return !scanner_->IsRunning(); }));
  EXPECT_EQ(scanner_->stops.load(), 1);
  ASSERT_EQ(scanner_->AddStartRef(), S_OK);
  EXPECT_EQ(scanner_->starts.load(), 2);
  EXPECT_TRUE(scanner_->IsRunning());
  EXPECT_EQ(scanner_->ReleaseStartRef(), S_OK);
  EXPECT_EQ(scanner_->ReleaseStartRef(), S_FALSE);  // no reference left to release
}

TEST_F(ScannerTest, StopDelayZeroStopsInsideTheLastRelease) {
  settings_.stopDelay = 0;
  Start(false);
  ASSERT_EQ(scanner_->AddStartRef(), S_OK);
  ASSERT_EQ(scanner_->AddStartRef(), S_OK);
  ASSERT_EQ(scanner_->ReleaseStartRef(), S_OK);
  EXPECT_EQ(scanner_->stops.load(), 0);
  ASSERT_EQ(scanner_->ReleaseStartRef(), S_OK);
  EXPECT_EQ(scanner_->stops.load(), 1);
  EXPECT_FALSE(scanner_->IsRunning());
}

// A reference that comes while the stop's callback is already stopping: the stop completes and
// the scanner then starts again, so it never stays stopped with a reference held.
TEST_F(ScannerTest, StartReferenceDuringARunningStopStartsAgain) {
  settings_.stopDelay = 5;
  Start(false);
  CEvent releaseStop(true, false);
  scanner_->stopGate = &releaseStop;
  ASSERT_EQ(scanner_->AddStartRef(), S_OK);
  ASSERT_EQ(scanner_->ReleaseStartRef(), S_OK);
  ASSERT_TRUE(scanner_->stopEntered.Wait(60000));
  std::thread adder([&] { EXPECT_EQ(scanner_->AddStartRef(), S_OK); });
  releaseStop.Set();
  adder.join();
  EXPECT_EQ(scanner_->stops.load(), 1);
  EXPECT_EQ(scanner_->starts.load(), 2);
  EXPECT_TRUE(scanner_->IsRunning());
  EXPECT_EQ(scanner_->GetStartRefs(), 1);
  scanner_->stopGate = nullptr;
}

// Channels asked for while the device side is stopped wait, and start with it.
TEST_F(ScannerTest, ChannelsCreatedWhileStoppedStartWithTheScanner) {
  Start(false);
  ComPtr<COPCTag> tag = Tag("early");
  auto client = MakeCom<TestClient>(15);
  ASSERT_EQ(tag->AddClient(client.Get(), 0, client.Get()), S_OK);
  auto channels = scanner_->GetChannels(ChannelName(15));
  ASSERT_EQ(channels.size(), 1u);
  DWORD count = 0;
  EXPECT_EQ(channels[0]->GetTagCount(&count), S_FALSE);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(scanner_->AddStartRef(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return client->updates.load() > 0; }));
  EXPECT_EQ(channels[0]->GetTagCount(&count), S_OK);
  ASSERT_EQ(tag->RemoveClient(client.Get(), 0, client.Get()), S_OK);
  scanner_->ReleaseTag(tag.Get());
  tag = nullptr;
  channels.clear();
  EXPECT_TRUE(WaitFor([&] { return EverythingGone(); }));
}

TEST_F(ScannerTest, ChannelThatCannotBeScheduledIsNotHandedOut) {
  Start();
  scanner_->SetWorkerPools(shared_.Get(), nullptr);
  ComPtr<IOPCTagChannel> channel;
  EXPECT_TRUE(FAILED(scanner_->GetOrCreateChannel(ChannelName(100), 100, channel)));
  EXPECT_FALSE(channel);
  EXPECT_EQ(scanner_->CountChannels(), 0u);
  // The tag whose channel cannot run reports the failure to its client.
  ComPtr<COPCTag> tag = Tag("orphan");
  auto client = MakeCom<TestClient>(100);
  EXPECT_TRUE(FAILED(tag->AddClient(client.Get(), 0, client.Get())));
  tag->RemoveClient(client.Get(), 0, client.Get());
  scanner_->ReleaseTag(tag.Get());
}

// ---------------------------------------------------------------------------------------------
// Operation pools

TEST_F(ScannerTest, TwentyFirstConcurrentReadWaitsForAFreeOperation) {
  Start();
  CEvent gate(true, false);
  CountingReadOperation::inside = 0;
  CountingReadOperation::mostInside = 0;
  CountingReadOperation::gate = &gate;
  auto group = MakeCom<TestGroup>();
  std::atomic<int> finished{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 21; ++i) {
    readers.emplace_back([&] {
      EXPECT_EQ(scanner_->ExecuteRead(group.Get(), 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                S_OK);
      ++finished;
    });
  }
  ASSERT_TRUE(WaitFor([] { return CountingReadOperation::inside.load() == 20; }));
  // The 21st caller is blocked at the semaphore, not inside an operation.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(CountingReadOperation::inside.load(), 20);
  EXPECT_EQ(finished.load(), 0);
  gate.Set();
  for (auto& reader : readers) reader.join();
  CountingReadOperation::gate = nullptr;
  EXPECT_EQ(finished.load(), 21);
  EXPECT_EQ(CountingReadOperation::mostInside.load(), 20);
}

}  // namespace
