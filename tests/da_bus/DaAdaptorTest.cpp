// The DA interfaces as a bus client sees them: arguments and results in their D-Bus form, bad shapes
// answered with HRESULTs, objects handed out per client and dropped when the client leaves, and
// calls answered on worker threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "interfaces/marshal/StructMarshal.h"
#include "interfaces/marshal/VariantMarshal.h"
#include "server/app/Registration.h"
#include "server/engine/EngineCounters.h"
#include "server/mgmt/CounterTable.h"
#include "tests/da_bus/BusContract.h"
#include "tests/da_bus/FakeDaObjects.h"
#include "tests/da_bus/InProcessServer.h"
#include "tests/host/PrivateBus.h"

namespace {

using namespace std::chrono_literals;
using marshal::BusVariant;
using Path = sdbus::ObjectPath;
using ItemDef = marshal::BusItemDef;
using ItemResult = marshal::BusItemResult;
using ItemState = marshal::BusItemState;

// Gives the value in the form it has on the bus, a type tag together with a D-Bus variant.
BusVariant Value(const VARIANT& value) { return marshal::VariantToBus(value); }

// An active item with no access path, no blob and no requested data type (VT_EMPTY); tests that
// need those fields filled build the ItemDef themselves.
ItemDef Item(const std::string& itemId, uint32_t clientHandle) {
  return ItemDef("", itemId, true, clientHandle, std::vector<uint8_t>{}, VT_EMPTY, 0);
}

// Runs a private bus, the server in this process and one client connection for each test. Members
// are destroyed in reverse order, so the client leaves first, then the server stops, and the bus
// goes last.
class DaAdaptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record is shared by the tests and the fake objects, so it is emptied before a server
    // exists that could write to it.
    fakeRecord.Reset();
    std::string error;
    // The order is fixed: the server and the client both connect to the bus, so it must be running
    // first. ASSERT ends the set-up at the first step that fails.
    ASSERT_TRUE(bus_.Start(error)) << error;
    ASSERT_TRUE(server_.Start(error)) << error;
    client_ = sdbus::createSessionBusConnection();
  }

  // Takes the connection as an argument because objects belong to the client that asked for them;
  // tests with two clients pass their own. The class object's path is the prefix followed by the
  // compact form of the CLSID.
  std::string CreateServer(sdbus::IConnection& connection) {
    auto [hr, path] = Call<int32_t, Path>(
        connection, std::string(kClassObjectPathPrefix) + FormatGuidCompact(CLSID_FakeDaServer),
        kClassFactory, "CreateInstance", std::string("IOPCServer"));
    EXPECT_EQ(hr, S_OK);
    return path;
  }

  // A group named name with items 100 and 101; its path.
  std::string AddGroupWithItems(sdbus::IConnection& connection, const std::string& server,
                                const std::string& name) {
    // Optional arguments travel as arrays with no element or one, as D-Bus has no null; the two
    // empty vectors mean no time bias and no deadband.
    auto [hr, serverGroup, revised, group] = Call<int32_t, uint32_t, uint32_t, Path>(
        connection, server, kServer, "AddGroup", name, true, 1000u, 1u, std::vector<int32_t>{},
        std::vector<double>{}, 0u, std::string("IOPCItemMgt"));
    EXPECT_EQ(hr, S_OK);
    auto [addHr, results, errors] = Call<int32_t, std::vector<ItemResult>, std::vector<int32_t>>(
        connection, group, kItemMgt, "AddItems",
        std::vector<ItemDef>{Item("Tank.Level", 1), Item("Tank.Flow", 2)});
    EXPECT_EQ(addHr, S_OK);
    return group;
  }

  // Declared before server_ and client_, so that it is destroyed after both.
  CPrivateBus bus_;
  CInProcessServer server_;
  std::unique_ptr<sdbus::IConnection> client_;
};

TEST_F(DaAdaptorTest, ServerAndGroupCallsCarryTheirArgumentsBothWays) {
  const std::string server = CreateServer(*client_);

  // The rate of 50 is not supported and comes back as 100. OPC_S_UNSUPPORTEDRATE is a success
  // code: the group exists and its path is valid. A time bias is given here and no deadband; the
  // second AddGroup does the reverse.
  auto [hr, serverGroup, revised, group] = Call<int32_t, uint32_t, uint32_t, Path>(
      *client_, server, kServer, "AddGroup", std::string(""), true, 50u, 7u, std::vector<int32_t>{-60},
      std::vector<double>{}, 0x409u, std::string("IOPCItemMgt"));
  EXPECT_EQ(hr, OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(serverGroup, 1u);
  EXPECT_EQ(revised, 100u);
  // rfind from position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(group.rfind(kExportedObjectPathPrefix, 0), 0u) << group;
  {
    // The fake objects write the record on the server's threads. The block ends the lock before
    // the next call, since a fake that needs the mutex could otherwise not answer it.
    std::lock_guard lock(fakeRecord.mutex);
    EXPECT_EQ(fakeRecord.timeBias, std::optional<LONG>(-60));
    EXPECT_FALSE(fakeRecord.deadband);
  }
  // Names the interface by its IID in braces where the first call used its name; both forms are
  // accepted.
  auto [hr2, serverGroup2, revised2, second] = Call<int32_t, uint32_t, uint32_t, Path>(
      *client_, server, kServer, "AddGroup", std::string("Second"), false, 1000u, 8u, std::vector<int32_t>{},
      std::vector<double>{12.5}, 0u, std::string("{39C13A50-011E-11D0-9675-0020AFD8ADB3}"));
  EXPECT_EQ(hr2, S_OK);
  EXPECT_EQ(revised2, 1000u);
  {
    std::lock_guard lock(fakeRecord.mutex);
    EXPECT_FALSE(fakeRecord.timeBias);
    // The bus carries the deadband as a double and the object takes a FLOAT; 12.5 is exact in
    // both, so equality holds.
    EXPECT_EQ(fakeRecord.deadband, std::optional<FLOAT>(12.5f));
  }

  auto [statusHr, status] = Call<int32_t, marshal::BusServerStatus>(*client_, server, kServer, "GetStatus");
  EXPECT_EQ(statusHr, S_OK);
  // The three times have values of their own, so two fields swapped on the way would show.
  EXPECT_EQ(status,
            marshal::BusServerStatus(111, 222, 333, OPC_STATUS_RUNNING, 2, 0, 3, 50, 1, 0, "Fake vendor"));
  auto [textHr, text] =
      Call<int32_t, std::string>(*client_, server, kServer, "GetErrorString", OPC_E_UNKNOWNITEMID, 0u);
  EXPECT_EQ(textHr, S_OK);
  EXPECT_EQ(text, "The item ID is not defined in the server address space.");
  // Asks for another interface than AddGroup did; the path names the object and not one of its
  // interfaces.
  auto [byNameHr, byName] = Call<int32_t, Path>(*client_, server, kServer, "GetGroupByName",
                                                std::string("Second"), std::string("IOPCSyncIO"));
  EXPECT_EQ(byNameHr, S_OK);
  EXPECT_EQ(byName, second);  // the same object keeps its path

  auto state = Call<int32_t, uint32_t, bool, std::string, int32_t, double, uint32_t, uint32_t, uint32_t>(
      *client_, group, kStateMgt, "GetState");
  EXPECT_EQ(state, std::make_tuple(S_OK, 500u, true, std::string("$Group_0"), -60, 2.5, 0x409u, 7u, 1u));
  // Six optional arguments, each an array of none or one. Only the first, the rate, and the last,
  // the client handle, are filled.
  auto [setHr, setRevised] = Call<int32_t, uint32_t>(
      *client_, group, kStateMgt, "SetState", std::vector<uint32_t>{250}, std::vector<bool>{},
      std::vector<int32_t>{}, std::vector<double>{}, std::vector<uint32_t>{}, std::vector<uint32_t>{9});
  EXPECT_EQ(setHr, OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(setRevised, 500u);
  {
    std::lock_guard lock(fakeRecord.mutex);
    // One bit for each argument that reached the object as a pointer to a value: 1 for the first,
    // 32 for the sixth. An empty array must arrive as null and leave its bit clear.
    EXPECT_EQ(fakeRecord.setStateGiven, 1 | 32);  // the rate and the client handle, nothing else
  }

  // Differs from what Item builds in the active flag, blob and requested type, so a field lost on
  // the way in would be noticed.
  ItemDef withBlob("", "Tank.Level", false, 33, std::vector<uint8_t>{1, 2, 3}, VT_I2, 0);
  auto [addHr, results, errors] = Call<int32_t, std::vector<ItemResult>, std::vector<int32_t>>(
      *client_, group, kItemMgt, "AddItems", std::vector<ItemDef>{withBlob, Item("bad.item", 34)});
  // One item was added and one was not, so the call as a whole gives S_FALSE and the errors tell
  // which. The results keep an entry for the failed item, so that positions match those of the
  // request.
  EXPECT_EQ(addHr, S_FALSE);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], ItemResult(100, VT_R4, 0, OPC_READABLE | OPC_WRITEABLE, {}));
  EXPECT_EQ(errors, (std::vector<int32_t>{S_OK, OPC_E_UNKNOWNITEMID}));
  {
    std::lock_guard lock(fakeRecord.mutex);
    ASSERT_EQ(fakeRecord.addedItems.size(), 2u);
    // The definition as the object received it, converted from the bus struct into the COM one.
    const OPCITEMDEF& def = fakeRecord.addedItems[0];
    EXPECT_EQ(def.szItemID, "Tank.Level");
    EXPECT_EQ(def.bActive, FALSE);
    EXPECT_EQ(def.hClient, 33u);
    EXPECT_EQ(def.blob, (std::vector<BYTE>{1, 2, 3}));
    EXPECT_EQ(def.vtRequestedDataType, VT_I2);
  }

  auto [readHr, states, readErrors] = Call<int32_t, std::vector<ItemState>, std::vector<int32_t>>(
      *client_, group, kSyncIO, "Read", static_cast<uint32_t>(OPC_DS_CACHE), std::vector<uint32_t>{100});
  EXPECT_EQ(readHr, S_OK);
  ASSERT_EQ(states.size(), 1u);
  OPCITEMSTATE read;
  // Converted back with the marshalling code a client would use, so the check covers the value's
  // type as well as its number.
  ASSERT_EQ(marshal::ItemStateFromBus(states[0], read), S_OK);
  EXPECT_EQ(read.hClient, 1100u);
  EXPECT_EQ(read.wQuality, OPC_QUALITY_GOOD);
  EXPECT_TRUE(VariantEqual(read.vDataValue, MakeVariantR8(150.0)));
  EXPECT_EQ(readErrors, std::vector<int32_t>{S_OK});

  EXPECT_EQ(std::get<0>(Call<int32_t>(*client_, server, kServer, "RemoveGroup", serverGroup, false)), S_OK);
  // The first call removed the group, so the same server handle is unknown the second time.
  EXPECT_EQ(std::get<0>(Call<int32_t>(*client_, server, kServer, "RemoveGroup", serverGroup, false)), E_FAIL);
}

TEST_F(DaAdaptorTest, WriteRefusesOnlyTheValuesWhoseBusTypeDoesNotMatch) {
  const std::string group = AddGroupWithItems(*client_, CreateServer(*client_), "Writes");
  // The middle value is tagged VT_R8 but carries a string. Tag and content disagree, so it cannot
  // become a VARIANT, although the text looks like a number.
  std::vector<BusVariant> values{Value(MakeVariantR8(1.5)),
                                 BusVariant(VT_R8, sdbus::Variant(std::string("1.5"))),
                                 Value(MakeVariantI2(3))};
  // The count before the calls; the checks below compare against it and not against zero.
  const long refusedBefore = CounterValue(counters::kCallsRefusedName);
  // Three handles, three outcomes: 100 is written, 101 has the mismatched value and is refused
  // before the group is called, and 7 is passed on and refused by the group as unknown. The errors
  // must come back at the positions of the request, although the group saw only two entries.
  auto [hr, errors] = Call<int32_t, std::vector<int32_t>>(*client_, group, kSyncIO, "Write",
                                                          std::vector<uint32_t>{100, 101, 7}, values);
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_EQ(errors, (std::vector<int32_t>{S_OK, E_INVALIDARG, OPC_E_INVALIDHANDLE}));
  // Only the mismatched value counts as refused; the unknown handle was the object's own answer.
  EXPECT_EQ(CounterValue(counters::kCallsRefusedName) - refusedBefore, 1);
  {
    std::lock_guard lock(fakeRecord.mutex);
    // Handle and value are left out together: 7 keeps its I2 value 3, now at index 1.
    EXPECT_EQ(fakeRecord.writtenHandles, (std::vector<OPCHANDLE>{100, 7}));
    ASSERT_EQ(fakeRecord.writtenValues.size(), 2u);
    EXPECT_TRUE(VariantEqual(fakeRecord.writtenValues[1], MakeVariantI2(3)));
    // Emptied so that the check at the end can tell whether a second write reached the group.
    fakeRecord.writtenHandles.clear();
  }
  // Nothing left to write: the group is not called.
  auto [allBadHr, allBad] = Call<int32_t, std::vector<int32_t>>(
      *client_, group, kSyncIO, "Write", std::vector<uint32_t>{100}, std::vector<BusVariant>{values[1]});
  // S_FALSE even with every item refused: the failures are reported item by item and the call
  // itself succeeded.
  EXPECT_EQ(allBadHr, S_FALSE);
  EXPECT_EQ(allBad, std::vector<int32_t>{E_INVALIDARG});
  // Counted from the same starting point as before, so this is one for each of the two calls.
  EXPECT_EQ(CounterValue(counters::kCallsRefusedName) - refusedBefore, 2);
  std::lock_guard lock(fakeRecord.mutex);
  EXPECT_TRUE(fakeRecord.writtenHandles.empty());
}

TEST_F(DaAdaptorTest, BadArgumentsAreAnsweredWithHResultsAndLeaveNoObjectBehind) {
  const std::string server = CreateServer(*client_);
  const std::string group = AddGroupWithItems(*client_, server, "Kept");
  // Taken with the server and one group exported; the refused calls below must bring it back to
  // exactly this number.
  const std::size_t objects = server_.ObjectCount();

  // Checks what each refused AddGroup has in common, then returns the HRESULT for the table to
  // compare. An object path cannot be empty on D-Bus, so "/" stands for no object.
  auto addGroup = [&](std::vector<int32_t> bias, std::vector<double> deadband, const std::string& iid) {
    auto [hr, serverGroup, revised, path] = Call<int32_t, uint32_t, uint32_t, Path>(
        *client_, server, kServer, "AddGroup", std::string(""), true, 1000u, 1u, bias, deadband, 0u, iid);
    EXPECT_EQ(serverGroup, 0u);
    EXPECT_EQ(revised, 0u);
    EXPECT_EQ(path, "/");
    return hr;
  };
  // For calls refused as a whole: the error list is empty then, unlike a call in which single
  // items fail and each has its entry.
  auto errorsOnly = [&](const char* interface, const char* method, auto... ins) {
    auto [hr, errors] = Call<int32_t, std::vector<int32_t>>(*client_, group, interface, method, ins...);
    EXPECT_TRUE(errors.empty());
    return hr;
  };
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    HRESULT expected;
    long refusalsCounted;  // in "CallsRefused": arguments refused before the object saw them
  };
  const std::vector<uint32_t> two{100, 101};
  // The last column separates two kinds of refusal. Arguments of the wrong shape, such as two
  // values for an optional one, lists of different lengths or a malformed IID, give E_INVALIDARG
  // and are counted. A well-formed request for an interface that cannot be had gives E_NOINTERFACE
  // and is not.
  const std::vector<Case> cases{
      {"two time biases",
       [&] {
         return addGroup({1, 2}, {}, "IOPCItemMgt");
       },
       E_INVALIDARG, 1},
      {"two deadbands",
       [&] {
         return addGroup({}, {1.0, 2.0}, "IOPCItemMgt");
       },
       E_INVALIDARG, 1},
      {"malformed iid", [&] { return addGroup({}, {}, "{not-a-guid"); }, E_INVALIDARG, 1},
      {"empty iid", [&] { return addGroup({}, {}, ""); }, E_INVALIDARG, 1},
      {"unknown interface name", [&] { return addGroup({}, {}, "INoSuchThing"); }, E_NOINTERFACE, 0},
      {"interface a group lacks", [&] { return addGroup({}, {}, "IOPCServer"); }, E_NOINTERFACE, 0},
      {"interface the server refuses", [&] { return addGroup({}, {}, "IOPCCommon"); }, E_NOINTERFACE, 0},
      {"enumerator of no known kind",
       [&] {
         // The IID is well formed but names no enumerator, so it fails as an interface and not as
         // an argument.
         auto [hr, path] = Call<int32_t, Path>(*client_, server, kServer, "CreateGroupEnumerator",
                                               static_cast<uint32_t>(OPC_ENUM_ALL),
                                               std::string("{01234567-89AB-CDEF-0123-456789ABCDEF}"));
         EXPECT_EQ(path, "/");
         return hr;
       },
       E_NOINTERFACE, 0},
      {"two update rates",
       [&] {
         auto [hr, revised] = Call<int32_t, uint32_t>(
             *client_, group, kStateMgt, "SetState", std::vector<uint32_t>{1, 2}, std::vector<bool>{},
             std::vector<int32_t>{}, std::vector<double>{}, std::vector<uint32_t>{}, std::vector<uint32_t>{});
         EXPECT_EQ(revised, 0u);
         return hr;
       },
       E_INVALIDARG, 1},
      {"client handles of another length",
       [&] { return errorsOnly(kItemMgt, "SetClientHandles", two, std::vector<uint32_t>{1}); }, E_INVALIDARG, 1},
      {"data types of another length",
       [&] {
         // Three types for two handles; the client handle case above has too few, so both
         // directions are covered.
         return errorsOnly(kItemMgt, "SetDatatypes", two, std::vector<uint16_t>{VT_I2, VT_I2, VT_I2});
       },
       E_INVALIDARG, 1},
      {"values of another length",
       [&] { return errorsOnly(kSyncIO, "Write", two, std::vector<BusVariant>{Value(MakeVariantI2(1))}); },
       E_INVALIDARG, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, so that the difference belongs to that case alone.
    const long refusedBefore = CounterValue(counters::kCallsRefusedName);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(CounterValue(counters::kCallsRefusedName) - refusedBefore, c.refusalsCounted);
  }

  // A call whose D-Bus signature is wrong, or on a path that is no object, is a D-Bus error; the
  // server goes on answering.
  auto proxy = sdbus::createProxy(*client_, kTessalyBusName, server);
  // AddGroup takes ten arguments and gets one of the wrong type. There is no HRESULT in such an
  // answer, so it surfaces as an exception.
  EXPECT_THROW(proxy->callMethod("AddGroup").onInterface(kServer).withArguments(int32_t{1}), sdbus::Error);
  // The root path is what a client holds after a refused AddGroup; calling on it must fail
  // cleanly.
  auto root = sdbus::createProxy(*client_, kTessalyBusName, "/");
  EXPECT_THROW(root->callMethod("GetStatus").onInterface(kServer), sdbus::Error);
  // Has the right prefix but a number that was not handed out in this test.
  auto unknown =
      sdbus::createProxy(*client_, kTessalyBusName, std::string(kExportedObjectPathPrefix) + "999");
  EXPECT_THROW(unknown->callMethod("GetStatus").onInterface(kServer), sdbus::Error);
  // A group does not carry the server's interface.
  auto groupProxy = sdbus::createProxy(*client_, kTessalyBusName, group);
  EXPECT_THROW(groupProxy->callMethod("GetStatus").onInterface(kServer), sdbus::Error);

  EXPECT_EQ(std::get<0>(Call<int32_t, marshal::BusServerStatus>(*client_, server, kServer, "GetStatus")),
            S_OK);
  // Nothing was exported for the refused calls, not even for those that got as far as the object.
  EXPECT_EQ(server_.ObjectCount(), objects);
}

TEST_F(DaAdaptorTest, EnumeratorsFetchWhatIsAskedAndHandOutWhatTheyHold) {
  const std::string server = CreateServer(*client_);
  // The empty name is sent as a string, as the bus has no null; the record checked below shows
  // what the object made of it.
  EXPECT_EQ(std::get<0>(Call<int32_t>(*client_, server, kBrowse, "ChangeBrowsePosition",
                                      static_cast<uint32_t>(OPC_BROWSE_TO), std::string(""))),
            S_OK);
  auto [browseHr, enumerator] =
      Call<int32_t, Path>(*client_, server, kBrowse, "BrowseOPCItemIDs", static_cast<uint32_t>(OPC_LEAF),
                          std::string(""), uint16_t{VT_EMPTY}, 0u);
  ASSERT_EQ(browseHr, S_OK);
  {
    std::lock_guard lock(fakeRecord.mutex);
    EXPECT_TRUE(fakeRecord.browseNameWasNull);  // an empty string reaches the object as null
    EXPECT_TRUE(fakeRecord.browseCriteriaWasNull);
    fakeRecord.enumNextCalls = 0;
  }
  using Strings = std::vector<std::string>;
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((Call<int32_t, Strings>(*client_, enumerator, kEnumString, "Next", 2u)),
            std::make_tuple(S_OK, Strings{"Leaf0", "Leaf1"}));
  // Cloned after two names were read, so the copy stands at Leaf2; it is used at the end, after
  // the original has moved.
  auto [cloneHr, clone] = Call<int32_t, Path>(*client_, enumerator, kEnumString, "Clone");
  EXPECT_EQ(cloneHr, S_OK);
  EXPECT_NE(clone, enumerator);
  // A client may ask for any number; it gets what there is.
  auto [allHr, all] = Call<int32_t, Strings>(*client_, enumerator, kEnumString, "Next", 0xFFFFFFFFu);
  // S_FALSE says that fewer were returned than asked for, not that the call failed.
  EXPECT_EQ(allHr, S_FALSE);
  ASSERT_EQ(all.size(), kBrowseLeafCount - 2);
  EXPECT_EQ(all.back(), "Leaf2999");
  // At the end Next returns an empty list with S_FALSE, and may be called again.
  EXPECT_EQ((Call<int32_t, Strings>(*client_, enumerator, kEnumString, "Next", 1u)),
            std::make_tuple(S_FALSE, Strings{}));
  EXPECT_EQ(std::get<0>(Call<int32_t>(*client_, enumerator, kEnumString, "Reset")), S_OK);
  // Skips Leaf0 to Leaf2998, which leaves one name for the Next that asks for five.
  EXPECT_EQ(std::get<0>(Call<int32_t>(*client_, enumerator, kEnumString, "Skip", 2999u)), S_OK);
  EXPECT_EQ((Call<int32_t, Strings>(*client_, enumerator, kEnumString, "Next", 5u)),
            std::make_tuple(S_FALSE, Strings{"Leaf2999"}));
  // The clone went on from where the enumerator stood when it was cloned.
  EXPECT_EQ((Call<int32_t, Strings>(*client_, clone, kEnumString, "Next", 1u)),
            std::make_tuple(S_OK, Strings{"Leaf2"}));

  const std::string first = AddGroupWithItems(*client_, server, "First");
  const std::string second = AddGroupWithItems(*client_, server, "Second");
  // The interface asked for selects the kind of enumerator: IEnumUnknown hands out the groups as
  // objects, IEnumString their names.
  auto [groupsHr, groups] =
      Call<int32_t, Path>(*client_, server, kServer, "CreateGroupEnumerator",
                          static_cast<uint32_t>(OPC_ENUM_ALL), std::string("IEnumUnknown"));
  ASSERT_EQ(groupsHr, S_OK);
  auto [nextHr, paths] = Call<int32_t, std::vector<Path>>(*client_, groups, kEnumUnknown, "Next", 10u);
  EXPECT_EQ(nextHr, S_FALSE);
  // The groups come back under the paths AddGroup gave, in the order they were added; no second
  // export is made for them.
  EXPECT_EQ(paths, (std::vector<Path>{first, second}));
  // Each object Next returned carries a reference for the caller, beside the one from AddGroup.
  EXPECT_EQ(std::get<0>(Call<uint32_t>(*client_, first, kUnknown, "AddRef")), 3u);
  // Same scope as above, but the entries are plain strings, so no references are handed out.
  auto [namesHr, names] =
      Call<int32_t, Path>(*client_, server, kServer, "CreateGroupEnumerator",
                          static_cast<uint32_t>(OPC_ENUM_ALL), std::string("IEnumString"));
  ASSERT_EQ(namesHr, S_OK);
  EXPECT_EQ((Call<int32_t, Strings>(*client_, names, kEnumString, "Next", 10u)),
            std::make_tuple(S_FALSE, Strings{"First", "Second"}));
}

TEST_F(DaAdaptorTest, ClientThatVanishesLeavesNothingBehind) {
  // A starting point of zero is needed for the zero at the end to mean that this client's objects
  // are gone.
  ASSERT_EQ(fakeObjectsAlive.load(), 0);
  {
    // A connection of its own, closed by the end of the block. No Release is sent, as with a
    // client that crashes.
    auto leaving = sdbus::createSessionBusConnection();
    const std::string server = CreateServer(*leaving);
    AddGroupWithItems(*leaving, server, "Left behind");
    auto [hr, enumerator] =
        Call<int32_t, Path>(*leaving, server, kBrowse, "BrowseOPCItemIDs", static_cast<uint32_t>(OPC_FLAT),
                            std::string(""), uint16_t{VT_EMPTY}, 0u);
    EXPECT_EQ(hr, S_OK);
    // The server, the group and the enumerator.
    EXPECT_EQ(server_.ObjectCount(), 3u);
    EXPECT_GT(fakeObjectsAlive.load(), 0);
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The server learns of the departure from the bus and cleans up on its own threads, so the test
  // polls. All three counts must reach zero: exported objects, fake objects and the locks that
  // keep the server running. The deadline matters only when cleaning up fails.
  while ((server_.ObjectCount() != 0 || fakeObjectsAlive.load() != 0 || server_.LockCount() != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Checked again after the loop, so that a timeout shows which of the three was left over.
  EXPECT_EQ(server_.ObjectCount(), 0u);
  EXPECT_EQ(fakeObjectsAlive.load(), 0);
  EXPECT_EQ(server_.LockCount(), 0);
}

TEST_F(DaAdaptorTest, CallThatWaitsHoldsUpNoOtherClient) {
  // A separate connection, as the blocking read keeps it busy until it is answered.
  auto waiting = sdbus::createSessionBusConnection();
  const std::string waitingGroup = AddGroupWithItems(*waiting, CreateServer(*waiting), "Slow");
  std::atomic<bool> answered{false};
  // A plain int is enough: it is read only after join. It starts as E_FAIL, so a read that throws
  // does not pass for a success.
  int32_t waitingHr = E_FAIL;
  std::thread slowClient([&] {
    // An exception that left the thread function would end the whole test program, so it is caught
    // here and shows in waitingHr.
    try {
      waitingHr = std::get<0>(Call<int32_t, std::vector<ItemState>, std::vector<int32_t>>(
          *waiting, waitingGroup, kSyncIO, "Read", static_cast<uint32_t>(OPC_DS_DEVICE),
          std::vector<uint32_t>{kBlockingHandle}));
    } catch (const sdbus::Error&) {
    }
    answered = true;
  });
  {
    std::unique_lock lock(fakeRecord.mutex);
    // Waits until the read is inside the fake object. Without this the other client might be
    // served before the read had begun, and the test would prove nothing.
    ASSERT_TRUE(fakeRecord.readReleased.wait_for(lock, 60s, [] { return fakeRecord.readWaiting; }));
  }
  // While that read waits on its device, another client is served.
  const std::string other = CreateServer(*client_);
  EXPECT_EQ(std::get<0>(Call<int32_t, marshal::BusServerStatus>(*client_, other, kServer, "GetStatus")),
            S_OK);
  // Must come before the release below; it shows that the read was still unanswered when the other
  // client had its reply.
  EXPECT_FALSE(answered.load());
  {
    std::lock_guard lock(fakeRecord.mutex);
    // Set under the mutex that the waiting read checks it with, so the wake-up cannot fall between
    // its check and its sleep.
    fakeRecord.releaseRead = true;
  }
  // The same condition variable signals both that the read waits and that it may go on, hence all
  // waiters are woken.
  fakeRecord.readReleased.notify_all();
  slowClient.join();
  EXPECT_EQ(waitingHr, S_OK);
}

// The signatures outside clients are written from: the interfaces as exported must carry them.
TEST_F(DaAdaptorTest, ExportedSignaturesFollowTheBusRules) {
  const std::string server = CreateServer(*client_);
  const std::string group = AddGroupWithItems(*client_, server, "Introspected");
  auto [hr, enumerator] =
      Call<int32_t, Path>(*client_, server, kBrowse, "BrowseOPCItemIDs", static_cast<uint32_t>(OPC_FLAT),
                          std::string(""), uint16_t{VT_EMPTY}, 0u);
  // The table keeps pointers to the paths, so each needs a string that lives until the loop is
  // done.
  const std::string enumeratorPath = enumerator;
  // Every out signature begins with i, the HRESULT. Optional arguments appear as arrays, so
  // AddGroup's "aiad" is the time bias and the deadband. A VARIANT is (qv), its type tag and the
  // value, and a returned object is o, its path. A changed signature breaks clients already
  // written from it.
  const ExportedMethod expected[] = {
      {&server, kServer, "AddGroup", "sbuuaiadus", "iuuo"},
      {&server, kServer, "GetStatus", "", "i(tttuuuqqqqs)"},
      {&server, kBrowse, "BrowseOPCItemIDs", "usqu", "io"},
      {&group, kItemMgt, "AddItems", "a(ssbuayqq)", "ia(uqquay)ai"},
      {&group, kSyncIO, "Read", "uau", "ia(utqq(qv))ai"},
      {&group, kSyncIO, "Write", "aua(qv)", "iai"},
      {&group, kStateMgt, "SetState", "auabaiadauau", "iu"},
      {&enumeratorPath, kEnumString, "Next", "u", "ias"},
  };
  for (const ExportedMethod& e : expected) {
    SCOPED_TRACE(std::string(e.interface) + "." + e.method);
    // A method that is not exported gives two empty strings, which match no row, so a missing one
    // fails here too.
    EXPECT_EQ(IntrospectedSignature(*client_, *e.path, e.interface, e.method),
              std::make_pair(std::string(e.in), std::string(e.out)));
  }
}

}  // namespace
