// The AE interfaces as a bus client sees them: arguments and results in their D-Bus form, bad shapes
// answered with HRESULTs, subscriptions handed out per client, and the client's own IOPCEventSink
// called through the subscription's connection point.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "interfaces/com.dalmoret.OPC.IOPCEventSink_adaptor.h"
#include "interfaces/marshal/AeMarshal.h"
#include "interfaces/marshal/VariantMarshal.h"
#include "server/ae/bus/AeInterfaces.h"
#include "tests/ae_bus/FakeAeObjects.h"
#include "tests/da_bus/BusContract.h"
#include "tests/da_bus/InProcessServer.h"
#include "tests/host/PrivateBus.h"

namespace {

using namespace std::chrono_literals;
using Path = sdbus::ObjectPath;
using Strings = std::vector<std::string>;

// Each test drives the fake AE server over a private bus: the fixture starts bus and server,
// creates a server object through its class factory and a subscription through that, then calls
// methods by interface and method name and checks the returned tuple, whose first element is the
// HRESULT. What arrived at the far end is read from fakeAeRecord, which the fake's methods fill
// and which the fixture resets before each test. For events the direction turns round: an
// EventSink exported on the client's connection is advised on a connection point and collects
// batches while the test serves that connection.
constexpr const char* kEventServer = "com.dalmoret.OPC.IOPCEventServer";
constexpr const char* kSubscriptionMgt = "com.dalmoret.OPC.IOPCEventSubscriptionMgt";
constexpr const char* kContainer = "com.dalmoret.COM.IConnectionPointContainer";
constexpr const char* kPoint = "com.dalmoret.COM.IConnectionPoint";
constexpr const char* kSinkPath = "/tessaly/test/events";

// One OnEvent call as the sink received it, with the events already turned back from their bus
// form so that they compare directly with the structures from FakeRefreshEvents.
struct Batch {
  uint32_t clientSubscription = 0;
  bool refresh = false;
  bool lastRefresh = false;
  std::vector<ONEVENTSTRUCT> events;
};

// The client's own sink object; its calls arrive while the test pumps the client's connection.
class EventSink : public sdbus::AdaptorInterfaces<com::dalmoret::OPC::IOPCEventSink_adaptor> {
 public:
  // The object is exported at the given path as soon as it is constructed, so it can be named in
  // Advise right away. The connection is held by reference and must outlive the sink.
  EventSink(sdbus::IConnection& connection, std::string path)
      : AdaptorInterfaces(connection, std::move(path)) {
    registerAdaptor();
  }
  // Unregistering belongs in this class's own destructor, while its OnEvent still exists. In a
  // base destructor a late call could meet a half-destroyed object.
  ~EventSink() { unregisterAdaptor(); }
  std::vector<Batch> batches;

 private:
  // Runs while the test is inside WaitForBatches, which reads batches on the same connection. A
  // decoding failure is reported as a test failure, but the batch is still stored, so the wait
  // ends by its count and not by its time limit.
  int32_t OnEvent(const uint32_t& clientSubscription, const bool& refresh, const bool& lastRefresh,
                  const std::vector<marshal::BusEvent>& events) override {
    Batch batch{clientSubscription, refresh, lastRefresh, {}};
    EXPECT_EQ(marshal::EventsFromBus(events, batch.events), S_OK);
    batches.push_back(std::move(batch));
    return S_OK;
  }
};

// Members are destroyed in reverse order: the client's connection goes first, then the server, and
// the bus they both use last. Keep the declarations in this order.
class AeAdaptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record is a global shared by the tests of this process, so values from an earlier test
    // would otherwise satisfy or break the checks of the next one.
    fakeAeRecord.Reset();
    std::string error;
    ASSERT_TRUE(bus_.Start(error)) << error;
    // The server knows a single class here, and RegisterAeInterfaces gives it the AE adaptors
    // under test. Without that argument the event interfaces would not be set up by this fixture.
    ASSERT_TRUE(server_.Start(error, {{CLSID_FakeAeServer, &CreateFakeAeServer}}, RegisterAeInterfaces))
        << error;
    client_ = sdbus::createSessionBusConnection();
  }

  // Asks the class object, whose path is the prefix plus the compact CLSID, for an instance and
  // returns the new object's path. The connection is a parameter because ownership follows the
  // client: the vanishing client test creates its objects on a connection of its own.
  std::string CreateServer(sdbus::IConnection& connection) {
    auto [hr, path] = Call<int32_t, Path>(
        connection, std::string(kClassObjectPathPrefix) + FormatGuidCompact(CLSID_FakeAeServer),
        kClassFactory, "CreateInstance", std::string("IOPCEventServer"));
    EXPECT_EQ(hr, S_OK);
    return path;
  }

  // Creates an active subscription with client handle 55. Buffer time 1000 and max size 100 lie
  // within the fake's limits, so neither is revised and the answer is plain S_OK; a value such as
  // 0 would give a different success code and fail the check here.
  std::string CreateSubscription(sdbus::IConnection& connection, const std::string& server) {
    auto [hr, subscription, bufferTime, maxSize] = Call<int32_t, Path, uint32_t, uint32_t>(
        connection, server, kEventServer, "CreateEventSubscription", true, 1000u, 100u, 55u,
        std::string("IOPCEventSubscriptionMgt"));
    EXPECT_EQ(hr, S_OK);
    return subscription;
  }

  // Serves the client's connection until sink holds count batches or the generous limit passes.
  bool WaitForBatches(sdbus::IConnection& connection, EventSink& sink, std::size_t count) {
    return ServeUntil(
        connection, [&] { return sink.batches.size() >= count; }, 60s);
  }

  CPrivateBus bus_;
  CInProcessServer server_;
  std::unique_ptr<sdbus::IConnection> client_;
};

// Walks through the event server's methods with distinct values in each position, so that swapped
// or dropped arguments show up either in the reply or in fakeAeRecord.
TEST_F(AeAdaptorTest, EventServerCallsCarryTheirArgumentsBothWays) {
  const std::string server = CreateServer(*client_);

  auto [statusHr, status] =
      Call<int32_t, marshal::BusEventServerStatus>(*client_, server, kEventServer, "GetStatus");
  EXPECT_EQ(statusHr, S_OK);
  EXPECT_EQ(status,
            marshal::BusEventServerStatus(111, 222, 333, OPCAE_STATUS_RUNNING, 3, 50, 1, 0, "Fake vendor"));

  // Both zeros are revised by the fake: buffer time 0 becomes 50 and max size 0 becomes 10000. The
  // fake tests the size first, hence OPC_S_INVALIDMAXSIZE although the buffer time changed too.
  // The interface is given as a braced GUID here, while the helper uses its name, so both
  // spellings are covered.
  auto [createHr, subscription, bufferTime, maxSize] = Call<int32_t, Path, uint32_t, uint32_t>(
      *client_, server, kEventServer, "CreateEventSubscription", true, 0u, 0u, 55u,
      std::string("{65168855-5783-11D1-84A0-00608CB8A7E9}"));
  EXPECT_EQ(createHr, OPC_S_INVALIDMAXSIZE);
  // rfind with start position 0 can match just at the beginning, which makes this a test for the
  // prefix.
  EXPECT_EQ(subscription.rfind(kExportedObjectPathPrefix, 0), 0u) << subscription;
  EXPECT_EQ(bufferTime, 50u);
  EXPECT_EQ(maxSize, 10000u);
  {
    // The inner block ends the lock before the next bus call. The fake's GetConditionState and
    // AckCondition take the same mutex and would wait for it while this thread waits for their
    // reply.
    std::lock_guard lock(fakeAeRecord.mutex);
    EXPECT_EQ(fakeAeRecord.clientSubscription, 55u);
    EXPECT_TRUE(fakeAeRecord.subscriptionActive);
  }
  auto state =
      Call<int32_t, bool, uint32_t, uint32_t, uint32_t>(*client_, subscription, kSubscriptionMgt, "GetState");
  // The fake answers GetState with a fixed 1000 and 10000, whatever was asked at creation. The
  // flag and the 55 are what the subscription was created with.
  EXPECT_EQ(state, std::make_tuple(S_OK, true, 1000u, 10000u, 55u));

  auto [conditionHr, busState] = Call<int32_t, marshal::BusConditionState>(
      *client_, server, kEventServer, "GetConditionState", std::string("Tank1.Level"),
      std::string("LIMIT_EXCEEDED"), std::vector<uint32_t>{0xEA000002, 0xEA000007});
  // Of the two attribute ids the fake knows 0xEA000002 and answers 88.0 with S_OK; 0xEA000007
  // comes back as an empty value with E_FAIL. The call as a whole still succeeds.
  EXPECT_EQ(conditionHr, S_OK);
  OPCCONDITIONSTATE condition;
  // The remaining checks read the decoded structure, so a failed decoding has to end the test
  // here.
  ASSERT_EQ(marshal::ConditionStateFromBus(busState, condition), S_OK);
  EXPECT_EQ(condition.wState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
  EXPECT_EQ(condition.szActiveSubCondition, "HI");
  EXPECT_EQ(condition.ftSubCondLastActive, 133000000000000099ull);
  EXPECT_EQ(condition.subConditionSeverities, (std::vector<DWORD>{500, 800}));
  // A fatal check, since the next line indexes the vector.
  ASSERT_EQ(condition.eventAttributes.size(), 2u);
  EXPECT_TRUE(VariantEqual(condition.eventAttributes[0], MakeVariantR8(88.0)));
  EXPECT_EQ(condition.errors, (std::vector<HRESULT>{S_OK, E_FAIL}));

  auto [ackHr, ackErrors] = Call<int32_t, std::vector<int32_t>>(
      *client_, server, kEventServer, "AckCondition", std::string("operator"), std::string("seen"),
      Strings{"Tank1.Level", "Tank2.Level"}, Strings{"LIMIT_EXCEEDED", "LIMIT_EXCEEDED"},
      std::vector<uint64_t>{133000000000000099ull, 5}, std::vector<uint32_t>{7, 8});
  // Cookie 7 is accepted and 8 is not, so the errors are S_OK and E_INVALIDARG and the overall
  // result is S_FALSE: a partial failure is a success code with details per entry.
  EXPECT_EQ(ackHr, S_FALSE);
  EXPECT_EQ(ackErrors, (std::vector<int32_t>{S_OK, E_INVALIDARG}));
  {
    std::lock_guard lock(fakeAeRecord.mutex);
    EXPECT_EQ(fakeAeRecord.ackSources, (Strings{"Tank1.Level", "Tank2.Level"}));
    // The active time 133000000000000099 needs more than 32 bits, so a time cut to its lower half
    // on the way would be noticed.
    EXPECT_EQ(fakeAeRecord.ackTimes, (std::vector<FILETIME>{133000000000000099ull, 5}));
    EXPECT_EQ(fakeAeRecord.ackCookies, (std::vector<DWORD>{7, 8}));
    EXPECT_EQ(fakeAeRecord.ackComment, "seen");
  }

  // The extra parentheses around Call are needed because the preprocessor would split the macro's
  // arguments at the commas between the template arguments.
  EXPECT_EQ((Call<int32_t, Strings>(*client_, server, kEventServer, "QuerySubConditionNames",
                                    std::string("LIMIT_EXCEEDED"))),
            std::make_tuple(S_OK, Strings{"LO_LO", "LO", "HI", "HI_HI"}));
  // Attribute id 2 gives the item "Item2", an empty node name and the fake's class id, which
  // crosses the bus as braced text. The three lists stay parallel, one entry per requested id, and
  // an empty string still counts as an entry.
  EXPECT_EQ((Call<int32_t, Strings, Strings, Strings>(
                *client_, server, kEventServer, "TranslateToItemIDs", std::string("Tank1.Level"), 0xEC000100u,
                std::string("LIMIT_EXCEEDED"), std::string("HI"), std::vector<uint32_t>{2})),
            std::make_tuple(S_OK, Strings{"Item2"}, Strings{""},
                            Strings{"{6A1D2B3C-4E5F-4A6B-9C7D-8E9FA0B1C2D3}"}));
}

// Covers refusals from both sides, those the adaptor decides on the shape of the arguments and
// those the fake returns. Each must come back as an ordinary reply with an HRESULT, not as a D-Bus
// error, with its outputs in their empty form.
TEST_F(AeAdaptorTest, RefusalsAreAnsweredWithHResultsAndEmptyOutputs) {
  const std::string server = CreateServer(*client_);
  const std::string subscription = CreateSubscription(*client_, server);
  // Taken after the setup calls, so the comparison at the end shows whether a refused creation
  // left an exported object behind.
  const std::size_t objects = server_.ObjectCount();

  // Just the interface varies, since 1000 and 10 are values the fake accepts unrevised. A null
  // object is the path "/" on the bus, because D-Bus has no empty object path.
  auto createWith = [&](const std::string& iid) {
    auto [hr, path, bufferTime, maxSize] = Call<int32_t, Path, uint32_t, uint32_t>(
        *client_, server, kEventServer, "CreateEventSubscription", true, 1000u, 10u, 1u, iid);
    EXPECT_EQ(path, "/");
    EXPECT_EQ(bufferTime, 0u);
    EXPECT_EQ(maxSize, 0u);
    return hr;
  };
  // One source and one cookie are fixed, so names and times must have length one too. The callers
  // pass zero names or two times to break that rule.
  auto ack = [&](Strings names, std::vector<uint64_t> times) {
    auto [hr, errors] = Call<int32_t, std::vector<int32_t>>(
        *client_, server, kEventServer, "AckCondition", std::string("operator"), std::string(""),
        Strings{"Tank1.Level"}, names, times, std::vector<uint32_t>{7});
    EXPECT_TRUE(errors.empty());
    return hr;
  };
  // SetState's optional arguments travel as arrays: an empty one means not given, one element is
  // the value, and two have no meaning and are refused. The max size is left out, so that the
  // array under test is the reason for the refusal.
  auto setState = [&](std::vector<bool> active, std::vector<uint32_t> bufferTime) {
    auto [hr, revisedTime, revisedSize] =
        Call<int32_t, uint32_t, uint32_t>(*client_, subscription, kSubscriptionMgt, "SetState", active,
                                          bufferTime, std::vector<uint32_t>{}, 1u);
    EXPECT_EQ(revisedTime, 0u);
    EXPECT_EQ(revisedSize, 0u);
    return hr;
  };
  // The call is kept as a function so that it runs inside the loop, where the trace with the
  // case's name is active for the checks made within the lambdas.
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    HRESULT expected;
  };
  const std::vector<Case> cases{
      {"subscription for an interface it lacks", [&] { return createWith("IOPCEventServer"); },
       E_NOINTERFACE},
      {"subscription for the interface it does not offer",
       [&] { return createWith("IOPCEventSubscriptionMgt2"); }, E_NOINTERFACE},
      {"subscription for a malformed iid", [&] { return createWith("{65168855"); }, E_INVALIDARG},
      {"ack names of another length", [&] { return ack({}, {1}); }, E_INVALIDARG},
      {"ack times of another length",
       [&] {
         return ack({"LIMIT_EXCEEDED"}, {1, 2});
       },
       E_INVALIDARG},
      {"two active flags",
       [&] {
         return setState({true, false}, {});
       },
       E_INVALIDARG},
      {"two buffer times",
       [&] {
         return setState({}, {100, 200});
       },
       E_INVALIDARG},
      {"condition state of an unknown condition",
       [&] {
         // The shape is right here, so the request goes through to the fake, which refuses any
         // condition name other than LIMIT_EXCEEDED.
         auto [hr, state] = Call<int32_t, marshal::BusConditionState>(
             *client_, server, kEventServer, "GetConditionState", std::string("Tank1.Level"),
             std::string("NO_SUCH"), std::vector<uint32_t>{2});
         // Positions follow the signature in ExportedSignaturesFollowTheBusRules, counted from 0:
         // 2 is the first string, 14 the first string array and 18 the array of variants.
         EXPECT_TRUE(std::get<2>(state).empty() && std::get<14>(state).empty() &&
                     std::get<18>(state).empty());
         return hr;
       },
       E_INVALIDARG},
      {"categories the server does not list",
       [&] {
         // The fake returns E_NOTIMPL without touching its output lists, and the reply must still
         // carry two empty arrays to match its signature.
         auto [hr, ids, descriptions] = Call<int32_t, std::vector<uint32_t>, Strings>(
             *client_, server, kEventServer, "QueryEventCategories", uint32_t{OPC_ALL_EVENTS});
         EXPECT_TRUE(ids.empty() && descriptions.empty());
         return hr;
       },
       E_NOTIMPL},
      {"an area browser",
       [&] {
         auto [hr, browser] = Call<int32_t, Path>(*client_, server, kEventServer, "CreateAreaBrowser",
                                                  std::string("IOPCEventAreaBrowser"));
         EXPECT_EQ(browser, "/");
         return hr;
       },
       E_NOTIMPL},
      {"a filter with severity 0",
       [&] {
         // Severity 0 is refused by the fake before it records the categories. The event type 7 is
         // non-zero and 1000 is a valid upper bound, so the lower bound is what fails.
         return std::get<0>(Call<int32_t>(*client_, subscription, kSubscriptionMgt, "SetFilter", 7u,
                                          std::vector<uint32_t>{}, 0u, 1000u, Strings{}, Strings{}));
       },
       E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
  // Calls the adaptor refused itself never reached the object.
  {
    std::lock_guard lock(fakeAeRecord.mutex);
    EXPECT_EQ(fakeAeRecord.ackCalls, 0);
    // The optionals are tested for presence, not value, so a recorded FALSE or 0 would also count
    // as a call that got through.
    EXPECT_FALSE(fakeAeRecord.stateActive || fakeAeRecord.stateBufferTime);
  }
  EXPECT_EQ(server_.ObjectCount(), objects);
}

// Checks that values arrive unchanged and that an argument left out stays distinguishable from one
// given as FALSE or 0.
TEST_F(AeAdaptorTest, SubscriptionCallsPassWhatWasGivenAndOnlyThat) {
  const std::string subscription = CreateSubscription(*client_, CreateServer(*client_));
  // The fake stores the categories and then answers E_NOTIMPL, so one call shows both that the
  // arguments arrived and that a failure code of the object is passed on as it is.
  EXPECT_EQ(std::get<0>(Call<int32_t>(*client_, subscription, kSubscriptionMgt, "SetFilter", 4u,
                                      std::vector<uint32_t>{0xEC000100, 0xEC000101}, 1u, 1000u, Strings{},
                                      Strings{"Tank*"})),
            E_NOTIMPL);
  EXPECT_EQ(std::get<0>(Call<int32_t>(*client_, subscription, kSubscriptionMgt, "SelectReturnedAttributes",
                                      0xEC000100u, std::vector<uint32_t>{0xEA000002, 0xEA000007})),
            S_OK);
  // The fake refuses this category before recording anything, so the checks below must still find
  // the ids of the call before it.
  EXPECT_EQ(std::get<0>(Call<int32_t>(*client_, subscription, kSubscriptionMgt, "SelectReturnedAttributes",
                                      0xEC000101u, std::vector<uint32_t>{})),
            E_INVALIDARG);
  {
    std::lock_guard lock(fakeAeRecord.mutex);
    EXPECT_EQ(fakeAeRecord.filterCategories, (std::vector<DWORD>{0xEC000100, 0xEC000101}));
    EXPECT_EQ(fakeAeRecord.selectedCategory, 0xEC000100u);
    EXPECT_EQ(fakeAeRecord.selectedIds, (std::vector<DWORD>{0xEA000002, 0xEA000007}));
  }

  using Revised = std::tuple<int32_t, uint32_t, uint32_t>;
  // The vectors are what is sent, the optionals what the fake should have seen: an empty vector
  // must arrive as a null pointer, recorded as nullopt.
  struct Case {
    const char* name;
    std::vector<bool> active;
    std::vector<uint32_t> bufferTime, maxSize;
    std::optional<BOOL> seenActive;
    std::optional<DWORD> seenBufferTime, seenMaxSize;
    Revised revised;
  };
  // Without a request the fake answers 1000 and 5. A buffer time of 10 is raised to 50 and a size
  // of 20000 cut to 10000, and the cut size also changes the result to OPC_S_INVALIDMAXSIZE.
  const Case cases[] = {
      {"nothing given", {}, {}, {}, std::nullopt, std::nullopt, std::nullopt, Revised(S_OK, 1000, 5)},
      {"deactivated only", {false}, {}, {}, FALSE, std::nullopt, std::nullopt, Revised(S_OK, 1000, 5)},
      {"buffer time and size",
       {},
       {10},
       {20000},
       std::nullopt,
       10u,
       20000u,
       Revised(OPC_S_INVALIDMAXSIZE, 50, 10000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((Call<int32_t, uint32_t, uint32_t>(*client_, subscription, kSubscriptionMgt, "SetState",
                                                 c.active, c.bufferTime, c.maxSize, 9u)),
              c.revised);
    // Taken after the call has returned and released at the end of each round, because the fake's
    // SetState locks the same mutex.
    std::lock_guard lock(fakeAeRecord.mutex);
    EXPECT_EQ(fakeAeRecord.stateActive, c.seenActive);
    EXPECT_EQ(fakeAeRecord.stateBufferTime, c.seenBufferTime);
    EXPECT_EQ(fakeAeRecord.stateMaxSize, c.seenMaxSize);
  }
  // The handle 9 sent with SetState has replaced the 55 from creation. It is a plain argument and
  // not an array, so it is set even when nothing else is given.
  EXPECT_EQ(std::get<4>(Call<int32_t, bool, uint32_t, uint32_t, uint32_t>(*client_, subscription,
                                                                          kSubscriptionMgt, "GetState")),
            9u);
}

// Follows the whole path of an event: find the point, advise the sink, refresh, receive. The
// refusals on the way are checked before a sink is connected.
TEST_F(AeAdaptorTest, EventsReachTheAdvisedSinkInOrderWithEveryField) {
  const std::string subscription = CreateSubscription(*client_, CreateServer(*client_));
  // Declared after the connection it uses and exported before Advise names its path. Being a
  // local, it is gone before the fixture closes the connection.
  EventSink sink(*client_, kSinkPath);

  // The subscription has no point for this interface, so the lookup fails and the path is the null
  // object's.
  auto [noneHr, none] = Call<int32_t, Path>(*client_, subscription, kContainer, "FindConnectionPoint",
                                            std::string("IOPCDataCallback"));
  EXPECT_EQ(noneHr, CONNECT_E_NOCONNECTION);
  EXPECT_EQ(none, "/");
  // A point of an interface that has no sink proxy takes no sink.
  auto [otherHr, other] = Call<int32_t, Path>(*client_, subscription, kContainer, "FindConnectionPoint",
                                              std::string("IOPCEventAreaBrowser"));
  ASSERT_EQ(otherHr, S_OK);
  EXPECT_EQ((Call<int32_t, uint32_t>(*client_, other, kPoint, "Advise", Path(kSinkPath))),
            std::make_tuple(int32_t{CONNECT_E_CANNOTCONNECT}, 0u));

  auto [findHr, point] = Call<int32_t, Path>(*client_, subscription, kContainer, "FindConnectionPoint",
                                             std::string("IOPCEventSink"));
  ASSERT_EQ(findHr, S_OK);
  // The path "/" stands for a null sink, and the point has nothing to connect to. The refused call
  // answers cookie 0.
  EXPECT_EQ((Call<int32_t, uint32_t>(*client_, point, kPoint, "Advise", Path("/"))),
            std::make_tuple(int32_t{CONNECT_E_CANNOTCONNECT}, 0u));
  auto [adviseHr, cookie] = Call<int32_t, uint32_t>(*client_, point, kPoint, "Advise", Path(kSinkPath));
  ASSERT_EQ(adviseHr, S_OK);

  // A refresh for another connection reaches nobody; the client's own gives its two batches.
  EXPECT_EQ(std::get<0>(Call<int32_t>(*client_, subscription, kSubscriptionMgt, "Refresh", cookie + 1)),
            S_OK);
  EXPECT_EQ(std::get<0>(Call<int32_t>(*client_, subscription, kSubscriptionMgt, "Refresh", cookie)), S_OK);
  ASSERT_TRUE(WaitForBatches(*client_, sink, 2));
  // The wait is satisfied by two or more batches, so the exact number needs its own check before
  // the loop indexes them.
  ASSERT_EQ(sink.batches.size(), 2u);
  // The fake's Refresh builds its events with the same function, so expectation and source can't
  // drift apart.
  const std::vector<ONEVENTSTRUCT> sent = FakeRefreshEvents();
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Batch& batch = sink.batches[i];
    EXPECT_EQ(batch.clientSubscription, 55u);
    EXPECT_TRUE(batch.refresh);
    // The fake sends one event per call and sets the last flag on the second, so the flag also
    // tells whether the order was kept.
    EXPECT_EQ(batch.lastRefresh, i == 1);
    ASSERT_EQ(batch.events.size(), 1u);
    const ONEVENTSTRUCT& got = batch.events[0];
    EXPECT_EQ(got.szSource, sent[i].szSource);
    EXPECT_EQ(got.szMessage, sent[i].szMessage);
    EXPECT_EQ(got.dwEventType, sent[i].dwEventType);
    EXPECT_EQ(got.dwEventCategory, sent[i].dwEventCategory);
    EXPECT_EQ(got.szSubconditionName, sent[i].szSubconditionName);
    EXPECT_EQ(got.bAckRequired, sent[i].bAckRequired);
    EXPECT_EQ(got.ftActiveTime, sent[i].ftActiveTime);
    EXPECT_EQ(got.dwCookie, sent[i].dwCookie);
    // Ends the test on different lengths, since the loop below uses one index for both vectors.
    ASSERT_EQ(got.eventAttributes.size(), sent[i].eventAttributes.size());
    for (std::size_t k = 0; k < got.eventAttributes.size(); ++k) {
      EXPECT_TRUE(VariantEqual(got.eventAttributes[k], sent[i].eventAttributes[k]));
    }
  }

  // The cookie reaches the point: it is taken back once.
  EXPECT_EQ(std::get<0>(Call<int32_t>(*client_, point, kPoint, "Unadvise", cookie)), S_OK);
  EXPECT_EQ(std::get<0>(Call<int32_t>(*client_, point, kPoint, "Unadvise", cookie)), CONNECT_E_NOCONNECTION);
}

// The client goes away without Unadvise or any release, and the server has to notice this by
// itself and drop what it held for that client.
TEST_F(AeAdaptorTest, ClientThatVanishesLeavesNoSubscriptionOrSinkBehind) {
  // Objects left over from an earlier test would make the final count meaningless, so the start
  // must be at zero.
  ASSERT_EQ(fakeObjectsAlive.load(), 0);
  {
    // A separate connection, closed at the end of this block. The sink is declared after it and so
    // is unregistered first, while the connection still exists.
    auto leaving = sdbus::createSessionBusConnection();
    EventSink sink(*leaving, kSinkPath);
    const std::string subscription = CreateSubscription(*leaving, CreateServer(*leaving));
    auto [findHr, point] = Call<int32_t, Path>(*leaving, subscription, kContainer, "FindConnectionPoint",
                                               std::string("IOPCEventSink"));
    ASSERT_EQ(findHr, S_OK);
    ASSERT_EQ(std::get<0>(Call<int32_t, uint32_t>(*leaving, point, kPoint, "Advise", Path(kSinkPath))), S_OK);
    // The three are the event server, the subscription and the connection point that
    // FindConnectionPoint exported.
    EXPECT_EQ(server_.ObjectCount(), 3u);
    EXPECT_GT(fakeObjectsAlive.load(), 0);
  }
  // The server learns of the closed connection some time after the block ends, so the counts are
  // read after this wait.
  server_.WaitUntilAllReleased(60s);
  EXPECT_EQ(server_.ObjectCount(), 0u);
  // The bus objects being gone is not enough: a reference kept elsewhere, for instance to the sink
  // point, would keep a fake alive and show here.
  EXPECT_EQ(fakeObjectsAlive.load(), 0);
  EXPECT_EQ(server_.LockCount(), 0);
}

// The signatures outside clients are written from: the interfaces as exported must carry them.
TEST_F(AeAdaptorTest, ExportedSignaturesFollowTheBusRules) {
  const std::string server = CreateServer(*client_);
  const std::string subscription = CreateSubscription(*client_, server);
  // Each entry gives the input and the output signature. The outputs begin with i for the HRESULT,
  // times are t, and SetState's optional arguments are arrays, ab and au. Changing a type or an
  // order here breaks clients already written against it, even if the other tests still pass.
  const ExportedMethod expected[] = {
      {&server, kEventServer, "GetStatus", "", "i(tttuqqqqs)"},
      {&server, kEventServer, "CreateEventSubscription", "buuus", "iouu"},
      {&server, kEventServer, "GetConditionState", "ssau", "i(qqssusqqttttssasasauasa(qv)ai)"},
      {&server, kEventServer, "AckCondition", "ssasasatau", "iai"},
      {&server, kEventServer, "TranslateToItemIDs", "sussau", "iasasas"},
      {&subscription, kSubscriptionMgt, "SetFilter", "uauuuasas", "i"},
      {&subscription, kSubscriptionMgt, "SetState", "abauauu", "iuu"},
      {&subscription, kSubscriptionMgt, "Refresh", "u", "i"},
      {&subscription, kContainer, "FindConnectionPoint", "s", "io"},
  };
  for (const ExportedMethod& e : expected) {
    SCOPED_TRACE(std::string(e.interface) + "." + e.method);
    // The signature is read from the live object's introspection data, so it is what a client
    // would discover and not what the headers declare.
    EXPECT_EQ(IntrospectedSignature(*client_, *e.path, e.interface, e.method),
              std::make_pair(std::string(e.in), std::string(e.out)));
  }
}

}  // namespace
