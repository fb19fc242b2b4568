// The client table of a tag: rates, channel assignment and moves, foreground and background counts.
#include <gtest/gtest.h>

#include "TagFakes.h"

namespace {

using Keys = std::multiset<DWORD>;

class TagChannelTest : public ::testing::Test {
 protected:
  TagFixtureParts parts = MakeDeviceTag();
  COPCTag* tag = parts.tag.Get();
  FakeScanner* scanner = parts.scanner.Get();

  ComPtr<FakeChannel> OnChannel() {
    ComPtr<IOPCTagChannel> channel;
    tag->GetChannel(channel);
    return channel ? ComPtr<FakeChannel>(static_cast<FakeChannel*>(channel.Get())) : nullptr;
  }
  Keys KeysOn(DWORD rate) {
    ComPtr<FakeChannel> channel = scanner->Channel(ChannelName(rate));
    return channel ? channel->Keys(tag) : Keys{};
  }
};

TEST_F(TagChannelTest, WithoutClientsTheTagHasNoRateAndNoChannel) {
  EXPECT_EQ(tag->GetUpdateRate(), kTagNoRate);
  EXPECT_TRUE(tag->NeedsChannel());
  EXPECT_EQ(OnChannel(), nullptr);
  DWORD rate = 0;
  EXPECT_EQ(tag->GetClientRate(0, &rate), S_OK);
  EXPECT_EQ(rate, kTagNoRate);
}

TEST_F(TagChannelTest, FirstClientJoinsTheChannelOfItsRate) {
  auto client = MakeCom<FakeClient>(500);
  ASSERT_EQ(tag->AddClient(client.Get(), 0, client.Get()), S_OK);
  EXPECT_EQ(tag->GetUpdateRate(), 500u);
  ASSERT_NE(OnChannel(), nullptr);
  EXPECT_EQ(OnChannel()->Name(), "$$Default@500");
  EXPECT_FALSE(tag->NeedsChannel());
  EXPECT_EQ(KeysOn(500), (Keys{0}));
}

TEST_F(TagChannelTest, RemovingTheFastClientMovesTheTagWithAllItsKeys) {
  auto slow = MakeCom<FakeClient>(1000);
  auto fast = MakeCom<FakeClient>(250);
  ASSERT_EQ(tag->AddClient(slow.Get(), 0, slow.Get()), S_OK);
  ASSERT_EQ(tag->AddClient(slow.Get(), kTagPropertyRequestCount, slow.Get()), S_OK);
  ASSERT_EQ(tag->AddClient(fast.Get(), 0, fast.Get()), S_OK);
  EXPECT_EQ(tag->GetUpdateRate(), 250u);
  EXPECT_EQ(KeysOn(250), (Keys{0, kTagPropertyRequestCount}));
  EXPECT_EQ(KeysOn(1000), Keys{});
  EXPECT_EQ(tag->GetClientCount(0), 2u);
  EXPECT_EQ(tag->GetTotalClientCount(), 3u);

  ASSERT_EQ(tag->RemoveClient(fast.Get(), 0, fast.Get()), S_OK);
  EXPECT_EQ(tag->GetUpdateRate(), 1000u);
  EXPECT_EQ(OnChannel()->Name(), "$$Default@1000");
  EXPECT_EQ(KeysOn(1000), (Keys{0, kTagPropertyRequestCount}));
  EXPECT_EQ(KeysOn(250), Keys{});
}

// A new key whose rate moves the tag is added to the new channel once, with the other keys, not a
// second time afterwards (a doubled membership would never leave the channel).
TEST_F(TagChannelTest, ANewKeyThatMovesTheTagIsAddedOnce) {
  auto slow = MakeCom<FakeClient>(1000);
  auto fast = MakeCom<FakeClient>(100);
  ASSERT_EQ(tag->AddClient(slow.Get(), 0, slow.Get()), S_OK);
  ASSERT_EQ(tag->AddClient(fast.Get(), kTagPropertyExpired, fast.Get()), S_OK);
  EXPECT_EQ(KeysOn(100), (Keys{0, kTagPropertyExpired}));

  ASSERT_EQ(tag->RemoveClient(fast.Get(), kTagPropertyExpired, fast.Get()), S_OK);
  EXPECT_EQ(KeysOn(100), Keys{});
  EXPECT_EQ(KeysOn(1000), (Keys{0}));
}

TEST_F(TagChannelTest, AnExistingKeyIsNotAddedAgain) {
  auto first = MakeCom<FakeClient>(1000);
  auto second = MakeCom<FakeClient>(1000);
  ASSERT_EQ(tag->AddClient(first.Get(), 0, first.Get()), S_OK);
  ASSERT_EQ(tag->AddClient(second.Get(), 0, second.Get()), S_OK);
  EXPECT_EQ(KeysOn(1000), (Keys{0}));
  ASSERT_EQ(tag->RemoveClient(first.Get(), 0, first.Get()), S_OK);
  EXPECT_EQ(KeysOn(1000), (Keys{0}));
}

TEST_F(TagChannelTest, RemovingTheLastClientDropsTheChannel) {
  auto client = MakeCom<FakeClient>(500);
  ASSERT_EQ(tag->AddClient(client.Get(), 0, client.Get()), S_OK);
  ASSERT_EQ(tag->RemoveClient(client.Get(), 0, client.Get()), S_OK);
  EXPECT_EQ(OnChannel(), nullptr);
  EXPECT_TRUE(tag->NeedsChannel());
  EXPECT_EQ(tag->GetUpdateRate(), kTagNoRate);
  EXPECT_EQ(KeysOn(500), Keys{});
  // A client that comes back gets a channel again.
  ASSERT_EQ(tag->AddClient(client.Get(), 0, client.Get()), S_OK);
  EXPECT_EQ(KeysOn(500), (Keys{0}));
}

// Inactive items register without a rate. A channel of that rate would tick once and then only
// after 49 days, so it would never let go of the tags that leave it: such a tag takes no channel
// until a client with a rate comes, and then joins that rate's channel with every key.
TEST_F(TagChannelTest, AClientWithoutARateTakesNoChannelUntilItHasOne) {
  auto inactive = MakeCom<FakeClient>(kTagNoRate);
  ASSERT_EQ(tag->AddClient(inactive.Get(), 0, inactive.Get()), S_OK);
  ASSERT_EQ(tag->AddClient(inactive.Get(), kTagPropertyRequestCount, inactive.Get()), S_OK);
  EXPECT_EQ(OnChannel(), nullptr);
  EXPECT_TRUE(tag->NeedsChannel());
  EXPECT_EQ(scanner->Channel(ChannelName(kTagNoRate)), nullptr);

  inactive->SetRate(250);  // activated
  ASSERT_EQ(tag->SetClientRate(inactive.Get(), 250), S_OK);
  EXPECT_EQ(KeysOn(250), (Keys{0, kTagPropertyRequestCount}));

  inactive->SetRate(kTagNoRate);  // deactivated: stays where it is polled until it is removed
  ASSERT_EQ(tag->SetClientRate(inactive.Get(), kTagNoRate), S_OK);
  EXPECT_EQ(KeysOn(250), (Keys{0, kTagPropertyRequestCount}));
  ASSERT_EQ(tag->RemoveClient(inactive.Get(), 0, inactive.Get()), S_OK);
  ASSERT_EQ(tag->RemoveClient(inactive.Get(), kTagPropertyRequestCount, inactive.Get()), S_OK);
  EXPECT_EQ(KeysOn(250), Keys{});
  EXPECT_EQ(OnChannel(), nullptr);
  EXPECT_EQ(scanner->Channel(ChannelName(kTagNoRate)), nullptr);
}

TEST_F(TagChannelTest, ClientRateChangesFollowTheFastestClient) {
  auto a = MakeCom<FakeClient>(1000);
  auto b = MakeCom<FakeClient>(2000);
  ASSERT_EQ(tag->AddClient(a.Get(), 0, a.Get()), S_OK);
  ASSERT_EQ(tag->AddClient(b.Get(), 0, b.Get()), S_OK);

  b->SetRate(200);  // faster: taken at once
  ASSERT_EQ(tag->SetClientRate(b.Get(), 200), S_OK);
  EXPECT_EQ(tag->GetUpdateRate(), 200u);
  EXPECT_EQ(KeysOn(200), (Keys{0}));

  b->SetRate(5000);  // slower: the entry is recomputed from what the clients report
  ASSERT_EQ(tag->SetClientRate(b.Get(), 5000), S_OK);
  EXPECT_EQ(tag->GetUpdateRate(), 1000u);
  EXPECT_EQ(KeysOn(1000), (Keys{0}));
  EXPECT_EQ(KeysOn(200), Keys{});
}

TEST_F(TagChannelTest, AScannerFailureIsReturnedAndTheNextAssignmentAddsEveryKey) {
  auto client = MakeCom<FakeClient>(500);
  scanner->FailWith(E_OUTOFMEMORY);
  EXPECT_EQ(tag->AddClient(client.Get(), 0, client.Get()), E_OUTOFMEMORY);
  EXPECT_EQ(tag->GetClientCount(0), 1u);  // the table keeps what was changed
  EXPECT_TRUE(tag->NeedsChannel());

  scanner->FailWith(S_OK);
  ASSERT_EQ(tag->AddClient(client.Get(), kTagPropertyRequestCount, client.Get()), S_OK);
  EXPECT_EQ(KeysOn(500), (Keys{0, kTagPropertyRequestCount}));
}

TEST_F(TagChannelTest, RemovingAnUnknownRegistrationFailsAndChangesNothing) {
  auto client = MakeCom<FakeClient>(500, /*foreground=*/true);
  auto stranger = MakeCom<FakeClient>(500, /*foreground=*/true);
  ASSERT_EQ(tag->AddClient(client.Get(), 0, client.Get()), S_OK);
  EXPECT_EQ(tag->RemoveClient(stranger.Get(), 0, stranger.Get()), E_INVALIDARG);
  EXPECT_EQ(tag->RemoveClient(client.Get(), 7, client.Get()), E_INVALIDARG);
  EXPECT_EQ(tag->AddClient(nullptr, 0, client.Get()), E_INVALIDARG);
  EXPECT_EQ(tag->GetClientCount(0), 1u);
  BOOL foreground = FALSE;
  tag->IsForeground(0, &foreground);
  EXPECT_TRUE(foreground);
  EXPECT_EQ(KeysOn(500), (Keys{0}));
}

class HookCountingTag : public COPCDeviceTag {
 public:
  int firstForeground = 0, lastForeground = 0, firstBackground = 0, lastBackground = 0;

 protected:
  void OnFirstForeground() override { ++firstForeground; }
  void OnLastForeground() override { ++lastForeground; }
  void OnFirstBackground() override { ++firstBackground; }
  void OnLastBackground() override { ++lastBackground; }
};

// Removal undoes what the registration counted, even when the client changed its kind since.
TEST_F(TagChannelTest, ForegroundAndBackgroundCountsPairUp) {
  auto counting = MakeCom<HookCountingTag>();
  counting->Initialize(parts.leaf.Get(), 0, nullptr, 0);
  counting->SetScanner(scanner);
  auto front = MakeCom<FakeClient>(500, /*foreground=*/true, /*background=*/false);
  auto back = MakeCom<FakeClient>(500, /*foreground=*/false, /*background=*/true);
  ASSERT_EQ(counting->AddClient(front.Get(), 0, front.Get()), S_OK);
  ASSERT_EQ(counting->AddClient(back.Get(), 0, back.Get()), S_OK);
  ASSERT_EQ(counting->AddClient(front.Get(), 2, front.Get()), S_OK);
  BOOL foreground = FALSE, background = FALSE;
  counting->IsForeground(0, &foreground);
  counting->IsBackground(0, &background);
  EXPECT_TRUE(foreground);
  EXPECT_TRUE(background);
  EXPECT_EQ(counting->firstForeground, 1);
  EXPECT_EQ(counting->firstBackground, 1);

  front->SetKind(false, true);
  ASSERT_EQ(counting->RemoveClient(front.Get(), 0, front.Get()), S_OK);
  ASSERT_EQ(counting->RemoveClient(front.Get(), 2, front.Get()), S_OK);
  counting->IsForeground(0, &foreground);
  counting->IsBackground(0, &background);
  EXPECT_FALSE(foreground);
  EXPECT_TRUE(background);
  EXPECT_EQ(counting->lastForeground, 1);
  EXPECT_EQ(counting->lastBackground, 0);

  ASSERT_EQ(counting->RemoveClient(back.Get(), 0, back.Get()), S_OK);
  counting->IsBackground(0, &background);
  EXPECT_FALSE(background);
  EXPECT_EQ(counting->lastBackground, 1);
}

}  // namespace
