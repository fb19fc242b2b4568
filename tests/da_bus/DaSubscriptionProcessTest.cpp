// Subscriptions end to end: TessalyRun with the demo plant on plcsim, clients on a private bus that
// export their own IOPCDataCallback objects, advise them and receive the changes made in plcsim.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "interfaces/com.dalmoret.OPC.IOPCDataCallback_adaptor.h"
#include "interfaces/marshal/StructMarshal.h"
#include "interfaces/marshal/VariantMarshal.h"
#include "platform/registry/Registry.h"
#include "tests/da_bus/BusContract.h"
#include "tests/da_bus/DemoPlantProcessTest.h"
#include "tests/host/BusNameOwner.h"

namespace {

using namespace std::chrono_literals;
using Path = sdbus::ObjectPath;
using ItemDef = marshal::BusItemDef;
using ItemResult = marshal::BusItemResult;

// Checks that a change written to the simulated PLC comes back as a callback on the client's own
// bus object. Subscribe walks the chain of remote objects (server, group, items, connection point)
// and ends by advising the sink. plc_.Command then alters PLC memory, and WaitFor serves the
// client's connection so that DataSink can decode the incoming arrays into Callback records, which
// the tests judge with Carries. Sink and test body share the changes vector without a lock,
// because the callbacks run on the thread that serves the connection.
constexpr const char* kContainer = "com.dalmoret.COM.IConnectionPointContainer";
constexpr const char* kPoint = "com.dalmoret.COM.IConnectionPoint";
// Several clients can use this same path, because each registers its sink on a bus connection of
// its own.
constexpr const char* kSinkPath = "/tessaly/test/sink";

// One item's entry of a callback, decoded.
struct Entry {
  VARIANT value;
  WORD quality = 0;
  FILETIME time = 0;
  HRESULT error = S_OK;
};
struct Callback {
  uint32_t clientGroup = 0;
  HRESULT masterQuality = S_OK;
  HRESULT masterError = S_OK;
  std::map<uint32_t, Entry> items;  // by client handle
};

// The client's own sink object. Its calls arrive while the test pumps the client's connection.
class DataSink : public sdbus::AdaptorInterfaces<com::dalmoret::OPC::IOPCDataCallback_adaptor> {
 public:
  DataSink(sdbus::IConnection& connection, std::string path)
      : AdaptorInterfaces(connection, std::move(path)) {
    // Registration belongs in the most derived constructor and its undoing in the destructor
    // below: a call that arrived outside that span would meet an object whose overrides are not in
    // place.
    registerAdaptor();
  }
  ~DataSink() { unregisterAdaptor(); }
  std::vector<Callback> changes;

 private:
  // The five arrays run in parallel: index i describes one item in each of them. The call is
  // turned into one Callback, so the tests can look items up by client handle instead of by
  // position.
  int32_t OnDataChange(const uint32_t&, const uint32_t& clientGroup, const int32_t& masterQuality,
                       const int32_t& masterError, const std::vector<uint32_t>& clientItems,
                       const std::vector<sdbus::Struct<uint16_t, sdbus::Variant>>& values,
                       const std::vector<uint16_t>& qualities, const std::vector<uint64_t>& times,
                       const std::vector<int32_t>& errors) override {
    Callback callback{clientGroup, masterQuality, masterError, {}};
    for (std::size_t i = 0; i < clientItems.size(); ++i) {
      Entry entry;
      // at() throws if an array is shorter than clientItems, so a malformed callback cannot be
      // read past its end. A value that fails to decode is reported as a test failure, but the
      // entry is still stored.
      EXPECT_EQ(marshal::VariantFromBus(values.at(i), entry.value), S_OK);
      entry.quality = qualities.at(i);
      entry.time = times.at(i);
      entry.error = errors.at(i);
      // A client handle that occurred twice in one callback would keep only its last entry, so
      // items.size() counts distinct handles.
      callback.items[clientItems[i]] = std::move(entry);
    }
    changes.push_back(std::move(callback));
    return S_OK;
  }
  int32_t OnReadComplete(const uint32_t&, const uint32_t&, const int32_t&, const int32_t&,
                         const std::vector<uint32_t>&,
                         const std::vector<sdbus::Struct<uint16_t, sdbus::Variant>>&,
                         const std::vector<uint16_t>&, const std::vector<uint64_t>&,
                         const std::vector<int32_t>&) override {
    return S_OK;
  }
  int32_t OnWriteComplete(const uint32_t&, const uint32_t&, const int32_t&, const std::vector<uint32_t>&,
                          const std::vector<int32_t>&) override {
    return S_OK;
  }
  int32_t OnCancelComplete(const uint32_t&, const uint32_t&) override { return S_OK; }
};

// A client with its own connection: a server object, one active group of the two items and its
// sink advised on the group's connection point.
struct Client {
  std::unique_ptr<sdbus::IConnection> connection = sdbus::createSessionBusConnection();
  // Declared after connection because it is built on it; members are destroyed in reverse order,
  // so the sink unregisters while its connection still exists.
  std::unique_ptr<DataSink> sink = std::make_unique<DataSink>(*connection, kSinkPath);
  std::string group;
  std::vector<uint32_t> serverHandles;
};

// The two handles must differ, as they are the keys of Callback::items.
constexpr uint32_t kRunning = 11;  // client handles
constexpr uint32_t kCurrent = 12;
// Passed to AddGroup and expected back as clientGroup in the initial update.
constexpr uint32_t kClientGroup = 77;

class DaSubscriptionProcessTest : public DemoPlantProcessTest {
 protected:
  void SetUp() override {
    // A fatal assertion only leaves the function it stands in, so the wrapper is needed to stop
    // here when the bus or the simulator did not start.
    ASSERT_NO_FATAL_FAILURE(DemoPlantProcessTest::SetUp());
    ASSERT_NE(plc_.Command("set 1 2 0 0"), "");             // PumpStation.Running off
    // The float travels as two 16-bit words, low word first: 0000 4148 is 0x41480000, which is
    // 12.5.
    ASSERT_NE(plc_.Command("set 1 3 2004 0000 4148"), "");  // Motor.Current 12.5 A
  }

  // Returns void because the ASSERT macros need it; callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop when a step fails. Every call depends on an object path returned by an earlier one, so
  // the order is fixed.
  void Subscribe(Client& client) {
    auto [hr, server] = Call<int32_t, Path>(
        *client.connection, "/com/dalmoret/Tessaly35/class/" + FormatGuidCompact(CLSID_Tessaly30DA),
        kClassFactory, "CreateInstance", std::string("IOPCServer"));
    ASSERT_EQ(hr, S_OK);
    // Comes after CreateInstance, the call that starts the server, because the bus name has an
    // owner process to look up only from then on.
    TrackServer(*client.connection);
    auto [addHr, serverGroup, revised, group] = Call<int32_t, uint32_t, uint32_t, Path>(
        *client.connection, server, kServer, "AddGroup", std::string("Subscribed"), true, 100u, kClientGroup,
        std::vector<int32_t>{}, std::vector<double>{}, 0u, std::string("IOPCItemMgt"));
    ASSERT_EQ(addHr, S_OK);
    EXPECT_EQ(revised, 100u);
    client.group = group;
    std::vector<ItemDef> items = {
        ItemDef("", "Line1.PumpStation.Running", true, kRunning, std::vector<uint8_t>{}, VT_EMPTY, 0),
        ItemDef("", "Line1.PumpStation.Motor.Current", true, kCurrent, std::vector<uint8_t>{}, VT_EMPTY, 0)};
    auto [itemsHr, results, errors] = Call<int32_t, std::vector<ItemResult>, std::vector<int32_t>>(
        *client.connection, group, kItemMgt, "AddItems", items);
    // S_OK means that both items were accepted; a partial success would be S_FALSE.
    ASSERT_EQ(itemsHr, S_OK);
    // A point for any other interface is not there.
    auto [otherHr, none] = Call<int32_t, Path>(*client.connection, group, kContainer, "FindConnectionPoint",
                                               std::string("IOPCServer"));
    EXPECT_EQ(otherHr, CONNECT_E_NOCONNECTION);
    // A D-Bus object path cannot be empty, so the root path stands for "no object" here.
    EXPECT_EQ(none, "/");
    auto [findHr, point] = Call<int32_t, Path>(*client.connection, group, kContainer, "FindConnectionPoint",
                                               std::string("IOPCDataCallback"));
    ASSERT_EQ(findHr, S_OK);
    auto [adviseHr, cookie] =
        Call<int32_t, uint32_t>(*client.connection, point, kPoint, "Advise", Path(kSinkPath));
    ASSERT_EQ(adviseHr, S_OK);
    EXPECT_NE(cookie, 0u);
    // A cookie that was not handed out must be refused. The real subscription has to survive this
    // attempt, as the tests go on to wait for its callbacks.
    auto [wrongHr] = Call<int32_t>(*client.connection, point, kPoint, "Unadvise", cookie + 1000);
    EXPECT_EQ(wrongHr, CONNECT_E_NOCONNECTION);
  }

  void TrackServer(sdbus::IConnection& connection) {
    bus_.Track(BusNameOwnerPid(connection, kTessalyBusName));
  }

  // Serves the client's connection on this thread until a callback satisfies wanted (which sees
  // each new one once) or the generous limit passes. The callback that did, if any.
  std::optional<Callback> WaitFor(Client& client, const std::function<bool(const Callback&)>& wanted,
                                  std::chrono::seconds limit = 60s) {
    // Starts at the present end of the list, so callbacks received before this call are not looked
    // at. A caller who needs an earlier one must have kept it.
    std::size_t seen = client.sink->changes.size();
    std::optional<Callback> found;
    ServeUntil(
        *client.connection,
        [&] {
          // seen is captured by reference and keeps its place between runs of the predicate. An
          // index stays valid when changes grows and reallocates, which an iterator would not.
          for (; seen < client.sink->changes.size(); ++seen) {
            if (wanted(client.sink->changes[seen])) {
              found = client.sink->changes[seen];
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // The mask drops the substatus and limit bits, so a good quality with extra detail still counts.
  // An item missing from the callback is simply not good.
  static bool IsGood(const Callback& callback, uint32_t handle) {
    auto found = callback.items.find(handle);
    return found != callback.items.end() && found->second.error == S_OK &&
           (found->second.quality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD;
  }
  // IsGood comes first because it proves that the handle is present, which the at() calls rely on.
  // The type is checked before the union member is read, and comparing with VARIANT_FALSE copes
  // with VARIANT_TRUE being -1.
  static bool Carries(const Callback& callback, uint32_t handle, bool running) {
    return IsGood(callback, handle) && callback.items.at(handle).value.vt == VT_BOOL &&
           (callback.items.at(handle).value.boolVal != VARIANT_FALSE) == running;
  }
  // Exact comparison works because 12.5 and 13.25 have exact float forms. Callers must write the f
  // suffix: a double argument would be ambiguous between this overload and the bool one.
  static bool Carries(const Callback& callback, uint32_t handle, float current) {
    return IsGood(callback, handle) && callback.items.at(handle).value.vt == VT_R4 &&
           callback.items.at(handle).value.fltVal == current;
  }
};

TEST_F(DaSubscriptionProcessTest, InitialUpdateCarriesEveryItemAndEachChangeInThePlcFollows) {
  Client client;
  ASSERT_NO_FATAL_FAILURE(Subscribe(client));

  std::optional<Callback> initial = WaitFor(client, [](const Callback&) { return true; });
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->clientGroup, kClientGroup);
  EXPECT_EQ(initial->items.size(), 2u);
  EXPECT_TRUE(initial->items.count(kRunning) && initial->items.count(kCurrent));

  // The first device reads arrive as changes, or were already in the initial update.
  std::optional<Callback> running, current;
  // The two values may come in separate callbacks, so the lambda collects them over several and is
  // satisfied once it has both.
  auto last = WaitFor(client, [&](const Callback& c) {
    if (Carries(c, kRunning, false)) running = c;
    if (Carries(c, kCurrent, 12.5f)) current = c;
    return running && current;
  });
  // The wait above saw only callbacks after the initial one, so the initial update is examined
  // here by itself.
  if (Carries(*initial, kRunning, false)) running = initial;
  if (Carries(*initial, kCurrent, 12.5f)) current = initial;
  ASSERT_TRUE(running && current) << "the plant's first values never came";
  // Kept as the baseline: the time stamp of the later change must be greater than this one.
  const FILETIME before = running->items.at(kRunning).time;
  EXPECT_GT(before, 0u);

  ASSERT_NE(plc_.Command("set 1 2 0 1"), "");
  std::optional<Callback> started =
      WaitFor(client, [](const Callback& c) { return Carries(c, kRunning, true); });
  ASSERT_TRUE(started);
  // Only what changed is reported, with its own time stamp and a good master quality.
  EXPECT_EQ(started->items.count(kCurrent), 0u);
  EXPECT_EQ(started->masterQuality, S_OK);
  EXPECT_EQ(started->masterError, S_OK);
  EXPECT_GT(started->items.at(kRunning).time, before);

  // 0000 4154 is 0x41540000, again low word first, which is 13.25 as a float.
  ASSERT_NE(plc_.Command("set 1 3 2004 0000 4154"), "");  // 13.25 A
  std::optional<Callback> more =
      WaitFor(client, [](const Callback& c) { return Carries(c, kCurrent, 13.25f); });
  ASSERT_TRUE(more);
  EXPECT_EQ(more->items.count(kRunning), 0u);
}

TEST_F(DaSubscriptionProcessTest, ASinkThatNeverAnswersDoesNotHoldUpAnotherClient) {
  // Stays in scope to the end of the test, so its connection and subscription remain open while
  // the other client is served.
  Client stuck;
  ASSERT_NO_FATAL_FAILURE(Subscribe(stuck));
  // stuck's connection is never served again: its sink answers nothing.
  Client client;
  ASSERT_NO_FATAL_FAILURE(Subscribe(client));
  ASSERT_TRUE(WaitFor(client, [](const Callback& c) { return Carries(c, kRunning, false); }));

  for (int round = 1; round <= 6; ++round) {
    // SetUp left the motor off, so odd rounds switch it on and even rounds off, and every round is
    // a real change. Waiting within the round keeps the next command from overwriting a state
    // before it was reported.
    const bool on = round % 2 == 1;
    ASSERT_NE(plc_.Command(on ? "set 1 2 0 1" : "set 1 2 0 0"), "");
    EXPECT_TRUE(WaitFor(client, [on](const Callback& c) { return Carries(c, kRunning, on); }))
        << "round " << round;
  }
}

}  // namespace
