// Channels: minimum rate, pending membership changes, hand-over to the reader, resend, stop.
#include <gtest/gtest.h>

#include "tests/engine_scanner/ScannerTestSupport.h"

using namespace scanner_test;

namespace {

TEST(ChannelRateTest, RateIsNeverBelowTheMinimum) {
  const struct {
    DWORD requested;
    DWORD expected;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {1000, 1000}, {0xFFFFFFFF, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    auto channel = MakeCom<COPCChannel>();
    channel->SetRate(c.requested);
    DWORD rate = 0;
    channel->GetRate(&rate);
    EXPECT_EQ(rate, c.expected) << c.requested;
  }
}

TEST(ChannelRateTest, UnscheduledChannelAnswersTagCountWithSFalse) {
  auto channel = MakeCom<COPCChannel>();
  DWORD count = 99;
  EXPECT_EQ(channel->GetTagCount(&count), S_FALSE);
  // Without a scanner there is nothing to start on, and nothing is left behind.
  EXPECT_TRUE(FAILED(channel->Start()));
  EXPECT_FALSE(channel->IsScheduled());
  EXPECT_FALSE(channel->GetReader());
}

// A channel with a one-hour period: its first tick waits at the paused scanner's gate until the
// test has set up the membership; every later tick is the test's own.
class ChannelTest : public ScannerFixture {
 protected:
  void SetUp() override {
    ScannerFixture::SetUp();
    Start();
    t1_ = Tag("t1");
    t2_ = Tag("t2");
    scanner_->Pause();
    ComPtr<IOPCTagChannel> acquired;
    ASSERT_EQ(scanner_->GetOrCreateChannel("slow", 3600000, acquired), S_OK);
    ASSERT_EQ(QueryInterfaceAs(acquired.Get(), IID_COPCChannel, channel_), S_OK);
    ASSERT_TRUE(channel_->IsScheduled());
    reader_ = dynamic_cast<CountingReadOperation*>(channel_->GetReader().Get());
    ASSERT_NE(reader_, nullptr);
  }

  void TearDown() override {
    scanner_->Resume();  // a failed set-up must not leave the first tick waiting at the gate
    reader_ = nullptr;
    channel_ = nullptr;
    t1_ = t2_ = nullptr;
    ScannerFixture::TearDown();
  }

  // Lets the first tick run and waits for its read.
  void FirstTick() {
    scanner_->Resume();
    ASSERT_TRUE(WaitFor([&] { return reader_->executions.load() == 1; }));
  }

  std::vector<std::pair<COPCTag*, DWORD>> ReaderPairs() {
    std::vector<std::pair<COPCTag*, DWORD>> pairs;
    for (auto& [tag, id] : reader_->GetMembers()) pairs.emplace_back(tag.Get(), id);
    return pairs;
  }

  ComPtr<COPCTag> t1_, t2_;
  ComPtr<COPCChannel> channel_;
  ComPtr<CountingReadOperation> reader_;
};

TEST_F(ChannelTest, MembershipChangesTakeEffectAtTheNextTickAndPollUpdatesTheCache) {
  ASSERT_EQ(channel_->AddTagKey(t1_.Get(), 0), S_OK);
  EXPECT_TRUE(channel_->GetMembers().empty());  // pending until the tick
  FirstTick();
  EXPECT_EQ(reader_->handOvers.load(), 1);
  using Pairs = std::vector<std::pair<COPCTag*, DWORD>>;
  EXPECT_EQ(ReaderPairs(), (Pairs{{t1_.Get(), 0}}));
  EXPECT_EQ(t1_->IsGood(0), S_OK);  // the poll stored the device value

  // Added and removed again before a tick: nothing changes, but it counts as a change.
  ASSERT_EQ(channel_->AddTagKey(t2_.Get(), 0), S_OK);
  ASSERT_EQ(channel_->RemoveTagKey(t2_.Get(), 0), S_OK);
  channel_->Tick();
  EXPECT_EQ(reader_->handOvers.load(), 2);
  EXPECT_EQ(reader_->executions.load(), 2);
  EXPECT_EQ(ReaderPairs(), (Pairs{{t1_.Get(), 0}}));

  // Removed and added again before a tick: still one membership, not two.
  ASSERT_EQ(channel_->RemoveTagKey(t1_.Get(), 0), S_OK);
  ASSERT_EQ(channel_->AddTagKey(t1_.Get(), 0), S_OK);
  channel_->Tick();
  EXPECT_EQ(channel_->GetMembers().size(), 1u);

  // RemoveTag drops every key of the tag at the next tick.
  ASSERT_EQ(channel_->AddTagKey(t2_.Get(), 0), S_OK);
  ASSERT_EQ(channel_->AddTagKey(t2_.Get(), kDataTypeProperty), S_OK);
  channel_->Tick();
  EXPECT_EQ(channel_->GetMembers().size(), 3u);
  DWORD count = 0;
  EXPECT_EQ(channel_->GetTagCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(channel_->RemoveTag(t2_.Get()), S_OK);
  channel_->Tick();
  EXPECT_EQ(ReaderPairs(), (Pairs{{t1_.Get(), 0}}));
}

TEST_F(ChannelTest, ResendHandsTheUnchangedMembershipOverAgain) {
  ASSERT_EQ(channel_->AddTagKey(t1_.Get(), 0), S_OK);
  FirstTick();
  channel_->Tick();
  EXPECT_EQ(reader_->handOvers.load(), 1);
  EXPECT_EQ(reader_->executions.load(), 2);
  channel_->RequestResend();
  channel_->Tick();
  EXPECT_EQ(reader_->handOvers.load(), 2);
  EXPECT_EQ(reader_->executions.load(), 3);
  channel_->Tick();
  EXPECT_EQ(reader_->handOvers.load(), 2);
}

TEST_F(ChannelTest, EmptiedChannelStopsWithoutReadingUnlessATagIsJoining) {
  ASSERT_EQ(channel_->AddTagKey(t1_.Get(), 0), S_OK);
  FirstTick();
  ASSERT_EQ(channel_->RemoveTagKey(t1_.Get(), 0), S_OK);
  // A tag is handed this channel (on this thread) but has not added its key yet: the emptied
  // channel must wait for it rather than stop under it.
  ComPtr<IOPCTagChannel> again;
  ASSERT_EQ(scanner_->GetOrCreateChannel("slow", 3600000, again), S_OK);
  EXPECT_EQ(again.Get(), static_cast<IOPCTagChannel*>(channel_.Get()));
  channel_->Tick();
  EXPECT_FALSE(channel_->IsStopped());
  EXPECT_EQ(reader_->executions.load(), 1);
  ASSERT_EQ(channel_->AddTagKey(t2_.Get(), 0), S_OK);
  channel_->Tick();
  EXPECT_EQ(reader_->executions.load(), 2);

  ASSERT_EQ(channel_->RemoveTagKey(t2_.Get(), 0), S_OK);
  channel_->Tick();
  EXPECT_TRUE(channel_->IsStopped());
  EXPECT_FALSE(channel_->IsScheduled());
  EXPECT_EQ(reader_->executions.load(), 2);
  EXPECT_FALSE(channel_->GetReader());
  EXPECT_TRUE(scanner_->GetChannels("slow").empty());
  // A stopped channel keeps no tag and is never handed out again.
  ASSERT_EQ(channel_->AddTagKey(t1_.Get(), 0), S_OK);
  EXPECT_TRUE(channel_->GetMembers().empty());
  ComPtr<IOPCTagChannel> fresh;
  ASSERT_EQ(scanner_->GetOrCreateChannel("slow", 3600000, fresh), S_OK);
  EXPECT_NE(fresh.Get(), static_cast<IOPCTagChannel*>(channel_.Get()));
}

}  // namespace
