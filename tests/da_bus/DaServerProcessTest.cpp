// TessalyRun with the demo plant on a private bus, driven with nothing but the bus contract: status,
// browsing, groups and items, and the counters that count it all, also after a client vanishes.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "interfaces/marshal/StructMarshal.h"
#include "platform/registry/Registry.h"
#include "tests/da_bus/BusContract.h"
#include "tests/host/BusNameOwner.h"
#include "tests/host/PrivateBus.h"

namespace {

using namespace std::chrono_literals;
using Path = sdbus::ObjectPath;
using Strings = std::vector<std::string>;
using ItemDef = marshal::BusItemDef;
using ItemResult = marshal::BusItemResult;
using ItemState = marshal::BusItemState;

// SetUp writes CreateCounters directly into this key and the plant's FileName into its
// Configuration subkey.
const std::string kServerKey = "SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE";

// Each item gets client handle 1, so results are matched to requests by position and not by
// handle. VT_EMPTY leaves the choice of type to the server, which then reports the item's own
// type.
ItemDef Item(const std::string& itemId, uint16_t requestedType = VT_EMPTY) {
  return ItemDef("", itemId, true, 1, std::vector<uint8_t>{}, requestedType, 0);
}

// The counters a test compares, read from a group of counter items of its own.
const Strings kCounterNames = {"CPP_object_counters.COPCServer",
                               "CPP_object_counters.COPCGroup",
                               "CPP_object_counters.COPCItem",
                               "OPC_DA_calls.OPCServer_IOPCServer_GetStatus",
                               "OPC_DA_calls.OPCServer_IOPCServer_AddGroup",
                               "OPC_DA_calls.OPCServer_IOPCServer_RemoveGroup",
                               "OPC_DA_calls.OPCGroup_IOPCItemMgt_AddItems",
                               "Internal_counters.ItemAdd(Total)",
                               "Internal_counters.ItemAddAccepted",
                               "Internal_counters.ItemAddRejected"};
using Counters = std::map<std::string, uint32_t>;

// Drives the server through plain bus calls. CreateServer comes first, then OpenCounters, which
// fills counterGroup_ and counterHandles_; ReadCounters and WaitForObjectCounts depend on both.
// Browse and Walk need just a server path, and they work from the browse position which that
// server object holds.
class DaServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bus_.Start(error)) << error;
    ASSERT_EQ(RunProgram({TessalyRunPath(), "/RegServer"}), 0);
    CRegKey settings, configuration, serial;
    ASSERT_EQ(settings.Create(HKEY_LOCAL_MACHINE, kServerKey), ERROR_SUCCESS);
    // Written before a test creates the server, because OpenCounters expects the items below
    // "__Counters." to exist.
    ASSERT_EQ(RegSetDword(settings.Get(), "CreateCounters", 1), ERROR_SUCCESS);
    ASSERT_EQ(configuration.Create(HKEY_LOCAL_MACHINE, kServerKey + "\\Configuration"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(configuration.Get(), "FileName",
                           std::string(TESSALY_SOURCE_DIR) + "/examples/plant.txt"),
              ERROR_SUCCESS);
    // The lines of the plant lead nowhere: no device of this machine is touched.
    ASSERT_EQ(serial.Create(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM"), ERROR_SUCCESS);
    // The private bus must have been started by now, as these paths lie in its directory.
    ASSERT_EQ(RegSetString(serial.Get(), "COM1:", bus_.Directory() + "/no-line1"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(serial.Get(), "COM2:", bus_.Directory() + "/no-line2"), ERROR_SUCCESS);
    connection_ = sdbus::createSessionBusConnection();
  }

  // The connection is a parameter because the server object belongs to the client that made the
  // call. A failure is recorded without stopping the test, and the path is returned as it came.
  std::string CreateServer(sdbus::IConnection& connection) {
    auto [hr, path] = Call<int32_t, Path>(
        connection, "/com/dalmoret/Tessaly35/class/" + FormatGuidCompact(CLSID_Tessaly30DA), kClassFactory,
        "CreateInstance", std::string("IOPCServer"));
    EXPECT_EQ(hr, S_OK);
    TrackServer(connection);
    return path;
  }

  void TrackServer(sdbus::IConnection& connection) {
    // Looks up the process behind the bus name, so it has to follow a successful CreateInstance.
    bus_.Track(BusNameOwnerPid(connection, kTessalyBusName));
  }

  Strings Enumerate(const std::string& enumerator) {
    Strings all;
    for (;;) {
      // Fetches up to 100 strings per call. S_OK means a full batch, so there may be more; S_FALSE
      // marks the last one. With 250 strings the batches are 100, 100 and 50; with exactly 200 a
      // third, empty batch ends the loop.
      auto [hr, strings] = Call<int32_t, Strings>(*connection_, enumerator, kEnumString, "Next", 100u);
      EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << FormatHResult(hr);
      all.insert(all.end(), strings.begin(), strings.end());
      if (hr != S_OK) break;
    }
    // The caller holds the one reference to the enumerator, so Release must return 0. The path
    // must not be used afterwards.
    EXPECT_EQ(std::get<0>(Call<uint32_t>(*connection_, enumerator, kUnknown, "Release")), 0u);
    return all;
  }

  // Lists names from the server's current browse position. The empty filter, VT_EMPTY and access
  // rights 0 put no restriction on the result.
  Strings Browse(const std::string& server, OPCBROWSETYPE type) {
    auto [hr, enumerator] =
        Call<int32_t, Path>(*connection_, server, kBrowse, "BrowseOPCItemIDs", static_cast<uint32_t>(type),
                            std::string(""), uint16_t{VT_EMPTY}, 0u);
    EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << FormatHResult(hr);
    // A D-Bus object path can't be empty, so "/" stands for no enumerator. There is then nothing
    // to read or release.
    return enumerator == "/" ? Strings{} : Enumerate(enumerator);
  }

  // Every leaf below the current position, by its item ID; branches are entered and left again.
  void Walk(const std::string& server, std::set<std::string>& itemIds, int& branches) {
    // The branch names are fetched completely before the loop body runs, so moving the browse
    // position inside it doesn't disturb the iteration.
    for (const std::string& branch : Browse(server, OPC_BRANCH)) {
      ++branches;
      // The position is state of the server object, not of this call. Each step down is paired
      // with the step up below, so that the next branch name is looked up at the level it was
      // listed on.
      ASSERT_EQ(std::get<0>(Call<int32_t>(*connection_, server, kBrowse, "ChangeBrowsePosition",
                                          static_cast<uint32_t>(OPC_BROWSE_DOWN), branch)),
                S_OK);
      Walk(server, itemIds, branches);
      ASSERT_EQ(std::get<0>(Call<int32_t>(*connection_, server, kBrowse, "ChangeBrowsePosition",
                                          static_cast<uint32_t>(OPC_BROWSE_UP), std::string(""))),
                S_OK);
    }
    for (const std::string& leaf : Browse(server, OPC_LEAF)) {
      // A leaf name is resolved against the current position, so this must happen before the
      // caller moves up again. Below Line1, TankFarm, Tanks and Tank1, the leaf Level becomes
      // "Line1.TankFarm.Tanks.Tank1.Level".
      auto [hr, itemId] = Call<int32_t, std::string>(*connection_, server, kBrowse, "GetItemID", leaf);
      EXPECT_EQ(hr, S_OK) << leaf;
      itemIds.insert(itemId);
    }
  }

  // A group of its own holding the counter items; Counters() reads them from the device.
  void OpenCounters(const std::string& server) {
    // The group is added inactive. Device reads work all the same; the cache is used once a test
    // activates the group.
    auto [hr, serverGroup, revised, group] = Call<int32_t, uint32_t, uint32_t, Path>(
        *connection_, server, kServer, "AddGroup", std::string("Counters"), false, 1000u, 0u,
        std::vector<int32_t>{}, std::vector<double>{}, 0u, std::string("IOPCSyncIO"));
    ASSERT_EQ(hr, S_OK);
    // The reference that came with this path is kept for the rest of the test, so the counter
    // group itself stays part of the object counts.
    counterGroup_ = group;
    std::vector<ItemDef> items;
    for (const auto& name : kCounterNames) items.push_back(Item("__Counters." + name));
    auto [addHr, results, errors] = Call<int32_t, std::vector<ItemResult>, std::vector<int32_t>>(
        *connection_, group, kItemMgt, "AddItems", items);
    ASSERT_EQ(addHr, S_OK);
    // The handles keep the order of kCounterNames. ReadCounters relies on this to give each value
    // its name.
    for (const auto& result : results) counterHandles_.push_back(std::get<0>(result));
  }

  // A device read must deliver every counter as a good VT_UI4. A cache read may return fewer
  // entries, so a caller has to compare the whole map or poll again.
  Counters ReadCounters(OPCDATASOURCE source = OPC_DS_DEVICE) {
    auto [hr, states, errors] = Call<int32_t, std::vector<ItemState>, std::vector<int32_t>>(
        *connection_, counterGroup_, kSyncIO, "Read", static_cast<uint32_t>(source), counterHandles_);
    EXPECT_EQ(hr, S_OK);
    Counters counters;
    // Limited by the shortest of the three lists, so a short or failed reply can't cause an access
    // past the end.
    for (std::size_t i = 0; i < states.size() && i < kCounterNames.size() && i < errors.size(); ++i) {
      OPCITEMSTATE state;
      EXPECT_EQ(marshal::ItemStateFromBus(states[i], state), S_OK);
      // A cache that has not caught up yet leaves the counter out.
      const bool fresh = errors[i] == S_OK && (state.wQuality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD;
      if (source == OPC_DS_DEVICE) {
        EXPECT_TRUE(fresh) << kCounterNames[i];
        EXPECT_EQ(state.vDataValue.vt, VT_UI4) << kCounterNames[i];
      }
      // The type is checked again here because a failed expectation above doesn't stop the loop,
      // and ulVal is meaningful for VT_UI4 only.
      if (fresh && state.vDataValue.vt == VT_UI4) counters[kCounterNames[i]] = state.vDataValue.ulVal;
    }
    return counters;
  }

  // Polls until the object counters are back at start (objects go on a worker after their release).
  Counters WaitForObjectCounts(const Counters& start) {
    const Strings objects = {"CPP_object_counters.COPCServer", "CPP_object_counters.COPCGroup",
                             "CPP_object_counters.COPCItem"};
    Counters now;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // Reads at least once and returns the last reading even when the time runs out. Callers must
    // therefore still compare the result with start.
    do {
      now = ReadCounters();
      bool back = true;
      // Just the three object counters decide when to stop. The call counters have grown since
      // start and would never match it.
      for (const auto& name : objects) back = back && now[name] == start.at(name);
      if (back) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return now;
  }

  // Declared before the connection, so the bus is still there when the connection is destroyed.
  CPrivateBus bus_;
  std::unique_ptr<sdbus::IConnection> connection_;
  // Empty until OpenCounters has run, like the handles below.
  std::string counterGroup_;
  std::vector<uint32_t> counterHandles_;
};

TEST_F(DaServerProcessTest, ClientWithTheBusContractBrowsesAddsGroupsAndItemsAndTheCountersFollow) {
  const std::string server = CreateServer(*connection_);

  auto [statusHr, busStatus] =
      Call<int32_t, marshal::BusServerStatus>(*connection_, server, kServer, "GetStatus");
  ASSERT_EQ(statusHr, S_OK);
  OPCSERVERSTATUS status = marshal::ServerStatusFromBus(busStatus);
  EXPECT_EQ(status.dwServerState, OPC_STATUS_RUNNING);
  EXPECT_GT(status.ftStartTime, 0u);
  // Equality is allowed, since both times can fall into the same clock tick.
  EXPECT_GE(status.ftCurrentTime, status.ftStartTime);
  EXPECT_EQ(std::make_tuple(status.wMajorVersion, status.wMinorVersion, status.wBuildNumber),
            std::make_tuple(3, 50, 1));

  // The tree walked branch by branch holds exactly what a flat browse lists.
  std::set<std::string> walked;
  int branches = 0;
  ASSERT_NO_FATAL_FAILURE(Walk(server, walked, branches));
  // Walk has returned to where it began, so this lists the whole tree. At any other position the
  // flat browse would cover just the part below it, and the sets would differ.
  Strings flat = Browse(server, OPC_FLAT);
  EXPECT_EQ(walked, std::set<std::string>(flat.begin(), flat.end()));
  for (const char* itemId :
       {"Line1.PumpStation.Running", "Line1.TankFarm.Tanks.Tank2.Alarms.HighSwitch",
        "Line2.Boiler.Burner.Flame.Sensors.SteamPressure", "Line2.BoosterStation.Valve.Position"}) {
    EXPECT_EQ(walked.count(itemId), 1u) << itemId;
  }
  EXPECT_GE(branches, 14);

  ASSERT_NO_FATAL_FAILURE(OpenCounters(server));
  // Taken after OpenCounters, so the group, the ten items and the calls that made them are already
  // in the baseline. The expected differences below then come from this test's own calls alone.
  const Counters before = ReadCounters();

  // The one GetStatus call after the baseline; the call at the top of the test is already
  // contained in it.
  EXPECT_EQ(std::get<0>(Call<int32_t, marshal::BusServerStatus>(*connection_, server, kServer, "GetStatus")),
            S_OK);
  // The empty name makes the server choose one, checked below as "$Group_0". The counter group was
  // named by its client and used up no number.
  auto [addHr, serverGroup, revised, group] = Call<int32_t, uint32_t, uint32_t, Path>(
      *connection_, server, kServer, "AddGroup", std::string(""), true, 1000u, 5u, std::vector<int32_t>{},
      std::vector<double>{}, 0u, std::string("IOPCItemMgt"));
  // The server may revise the requested rate of 1000 and report that with a success code of its
  // own, so both results are accepted.
  ASSERT_TRUE(addHr == S_OK || addHr == OPC_S_UNSUPPORTEDRATE) << FormatHResult(addHr);
  ASSERT_NE(group, "/");
  auto [stateHr, rate, active, name, bias, deadband, lcid, clientGroup, handle] =
      Call<int32_t, uint32_t, bool, std::string, int32_t, double, uint32_t, uint32_t, uint32_t>(
          *connection_, group, kStateMgt, "GetState");
  EXPECT_EQ(stateHr, S_OK);
  EXPECT_EQ(name, "$Group_0");
  EXPECT_EQ(handle, serverGroup);
  EXPECT_EQ(clientGroup, 5u);

  // Two of the five items are good. The others each fail for a different reason: a well-formed ID
  // that doesn't exist, an ID with an empty part between two dots, and an existing item with an
  // impossible type.
  auto [itemsHr, results, errors] = Call<int32_t, std::vector<ItemResult>, std::vector<int32_t>>(
      *connection_, group, kItemMgt, "AddItems",
      std::vector<ItemDef>{Item("Line1.PumpStation.Running"), Item("Line1.NoSuchStation.Level"),
                           Item("Line1..Level"), Item("Line1.TankFarm.Tanks.Tank1.Level"),
                           Item("Line1.PumpStation.Fault", 0x7777)});
  EXPECT_EQ(itemsHr, S_FALSE);
  EXPECT_EQ(errors,
            (std::vector<int32_t>{S_OK, OPC_E_UNKNOWNITEMID, OPC_E_INVALIDITEMID, S_OK, OPC_E_BADTYPE}));
  // Rejected items keep their place in the results, so index 3 still belongs to the fourth
  // request, the level of Tank1.
  ASSERT_EQ(results.size(), 5u);
  // No type was requested, so this is the item's own type.
  EXPECT_EQ(std::get<1>(results[0]), VT_BOOL);
  EXPECT_EQ(std::get<3>(results[0]), OPC_READABLE | OPC_WRITEABLE);
  EXPECT_NE(std::get<0>(results[3]), 0u);

  // The accepted items, as the group's attribute enumerator gives them.
  auto [enumHr, attributesEnum] = Call<int32_t, Path>(*connection_, group, kItemMgt, "CreateEnumerator",
                                                      std::string("IEnumOPCItemAttributes"));
  ASSERT_EQ(enumHr, S_OK);
  // Asks for more than there are: two accepted items against a limit of 10 give S_FALSE.
  auto [nextHr, attributes] = Call<int32_t, std::vector<marshal::BusItemAttributes>>(
      *connection_, attributesEnum, "com.dalmoret.OPC.IEnumOPCItemAttributes", "Next", 10u);
  EXPECT_EQ(nextHr, S_FALSE);
  // Keyed by item ID, so the order of enumeration doesn't matter. The handles must be the ones
  // AddItems returned.
  std::map<std::string, uint32_t> enumerated;
  for (const auto& bus : attributes) {
    OPCITEMATTRIBUTES item;
    EXPECT_EQ(marshal::ItemAttributesFromBus(bus, item), S_OK);
    enumerated[item.szItemID] = item.hServer;
  }
  EXPECT_EQ(enumerated,
            (std::map<std::string, uint32_t>{{"Line1.PumpStation.Running", std::get<0>(results[0])},
                                             {"Line1.TankFarm.Tanks.Tank1.Level", std::get<0>(results[3])}}));
  EXPECT_EQ(std::get<0>(Call<uint32_t>(*connection_, attributesEnum, kUnknown, "Release")), 0u);
  // The server's groups: this one and the counters' group, each a path the caller now holds once more.
  auto [groupsHr, groupsEnum] =
      Call<int32_t, Path>(*connection_, server, kServer, "CreateGroupEnumerator",
                          static_cast<uint32_t>(OPC_ENUM_ALL), std::string("IEnumUnknown"));
  ASSERT_EQ(groupsHr, S_OK);
  auto [groupsNextHr, groupPaths] =
      Call<int32_t, std::vector<Path>>(*connection_, groupsEnum, kEnumUnknown, "Next", 10u);
  EXPECT_EQ(groupsNextHr, S_FALSE);
  // Compared as sets, since the order in which the groups are listed is not part of the check.
  EXPECT_EQ(std::set<Path>(groupPaths.begin(), groupPaths.end()),
            (std::set<Path>{group, Path(counterGroup_)}));
  // The 1 that remains is the reference from AddGroup. If the extra one were kept, the final
  // Release of the group below couldn't return 0.
  for (const Path& path : groupPaths)
    EXPECT_EQ(std::get<0>(Call<uint32_t>(*connection_, path, kUnknown, "Release")), 1u);
  EXPECT_EQ(std::get<0>(Call<uint32_t>(*connection_, groupsEnum, kUnknown, "Release")), 0u);

  Counters during = ReadCounters();
  // One more group and two more items than in the baseline: the three rejected items leave no item
  // object behind.
  EXPECT_EQ(during["CPP_object_counters.COPCGroup"], before.at("CPP_object_counters.COPCGroup") + 1);
  EXPECT_EQ(during["CPP_object_counters.COPCItem"], before.at("CPP_object_counters.COPCItem") + 2);

  // Takes the group out of the server without force. The client's reference from AddGroup is still
  // open, so the path must remain callable for the Release that follows.
  EXPECT_EQ(std::get<0>(Call<int32_t>(*connection_, server, kServer, "RemoveGroup", serverGroup, false)),
            S_OK);
  EXPECT_EQ(std::get<0>(Call<uint32_t>(*connection_, group, kUnknown, "Release")), 0u);

  // Waiting is needed because a Release that returns 0 doesn't mean the object has already been
  // destroyed and counted down.
  Counters after = WaitForObjectCounts(before);
  // What each counter must have gained since the baseline. The five items of the single AddItems
  // call split into 2 accepted and 3 rejected; the object counters gain nothing, as all the new
  // objects are gone again.
  const std::map<std::string, uint32_t> calls = {{"OPC_DA_calls.OPCServer_IOPCServer_GetStatus", 1},
                                                 {"OPC_DA_calls.OPCServer_IOPCServer_AddGroup", 1},
                                                 {"OPC_DA_calls.OPCServer_IOPCServer_RemoveGroup", 1},
                                                 {"OPC_DA_calls.OPCGroup_IOPCItemMgt_AddItems", 1},
                                                 {"Internal_counters.ItemAdd(Total)", 5},
                                                 {"Internal_counters.ItemAddAccepted", 2},
                                                 {"Internal_counters.ItemAddRejected", 3},
                                                 {"CPP_object_counters.COPCServer", 0},
                                                 {"CPP_object_counters.COPCGroup", 0},
                                                 {"CPP_object_counters.COPCItem", 0}};
  for (const auto& [counter, added] : calls) {
    EXPECT_EQ(after[counter], before.at(counter) + added) << counter;
  }
  // The active counter group's cache catches up with the device.
  ASSERT_TRUE(SUCCEEDED(std::get<0>(Call<int32_t, uint32_t>(
      *connection_, counterGroup_, kStateMgt, "SetState", std::vector<uint32_t>{100}, std::vector<bool>{true},
      std::vector<int32_t>{}, std::vector<double>{}, std::vector<uint32_t>{}, std::vector<uint32_t>{}))));
  Counters cached;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Whole maps are compared, so a counter the cache doesn't have yet keeps the loop going. This
  // can settle because neither SetState nor the reads change a counter in kCounterNames.
  do {
    std::this_thread::sleep_for(200ms);
    cached = ReadCounters(OPC_DS_CACHE);
  } while (cached != after && std::chrono::steady_clock::now() < deadline);
  // Reports the differing counters if the loop ended by its time limit.
  EXPECT_EQ(cached, after);
}

TEST_F(DaServerProcessTest, ObjectCountersReturnToTheirStartWhenAClientVanishesHoldingAGroupWithItems) {
  // This server object belongs to the connection that stays. It is part of the baseline and keeps
  // the counters readable after the other client has gone.
  ASSERT_NO_FATAL_FAILURE(OpenCounters(CreateServer(*connection_)));
  const Counters before = ReadCounters();
  {
    // A second client with a bus name of its own. Its server, group and items hang on this
    // connection, which the end of the block closes.
    auto leaving = sdbus::createSessionBusConnection();
    auto [hr, server] =
        Call<int32_t, Path>(*leaving, "/com/dalmoret/Tessaly35/class/" + FormatGuidCompact(CLSID_Tessaly30DA),
                            kClassFactory, "CreateInstance", std::string("IOPCServer"));
    ASSERT_EQ(hr, S_OK);
    auto [addHr, serverGroup, revised, group] = Call<int32_t, uint32_t, uint32_t, Path>(
        *leaving, server, kServer, "AddGroup", std::string("Left"), true, 500u, 0u, std::vector<int32_t>{},
        std::vector<double>{}, 0u, std::string("IOPCItemMgt"));
    ASSERT_EQ(addHr, S_OK);
    auto [itemsHr, results, errors] = Call<int32_t, std::vector<ItemResult>, std::vector<int32_t>>(
        *leaving, group, kItemMgt, "AddItems",
        std::vector<ItemDef>{Item("Line2.Boiler.CpuOk"), Item("Line2.Boiler.Simulation.Sine"),
                             Item("Line2.BoosterStation.Fault")});
    ASSERT_EQ(itemsHr, S_OK);
    // Read through the first connection while the second still holds everything. This proves that
    // the objects were counted, so that the return to the baseline afterwards means something.
    Counters holding = ReadCounters();
    EXPECT_EQ(holding["CPP_object_counters.COPCServer"], before.at("CPP_object_counters.COPCServer") + 1);
    EXPECT_EQ(holding["CPP_object_counters.COPCGroup"], before.at("CPP_object_counters.COPCGroup") + 1);
    EXPECT_EQ(holding["CPP_object_counters.COPCItem"], before.at("CPP_object_counters.COPCItem") + 3);
  }  // the connection closes without a single Release
  // The server has to notice the lost client and clean up by itself, which takes time, hence
  // polling instead of a single read.
  Counters after = WaitForObjectCounts(before);
  for (const char* counter :
       {"CPP_object_counters.COPCServer", "CPP_object_counters.COPCGroup", "CPP_object_counters.COPCItem"}) {
    EXPECT_EQ(after[counter], before.at(counter)) << counter;
  }
}

TEST_F(DaServerProcessTest, ClientProgramBrowsesTheWholePlantAndPrintsTheStatus) {
  const std::string clientProgram = std::string(TESSALY_BIN_DIR) + "/tessaly-client";
  const std::string server = CreateServer(*connection_);  // keeps one server up for the whole test
  std::set<std::string> walked;
  int branches = 0;
  ASSERT_NO_FATAL_FAILURE(Walk(server, walked, branches));

  std::string output;
  ASSERT_EQ(RunProgram({clientProgram, "browse"}, 120s, &output), 0) << output;
  // The blanks on both sides make sure the whole ID was printed; without them a longer ID
  // containing this one would also match.
  for (const std::string& itemId : walked)
    EXPECT_NE(output.find(" " + itemId + " "), std::string::npos) << itemId;
  // The set holds one entry per leaf, so its size and the branch count from Walk must equal the
  // totals the program prints.
  EXPECT_NE(output.find(std::to_string(branches) + " branches, " + std::to_string(walked.size()) + " leaves"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Line1.PumpStation.Running"), std::string::npos);

  output.clear();
  // The start branch, the flat listing and the filter are combined: Tank1's Level must appear,
  // while no Temperature may get past "*Level".
  ASSERT_EQ(
      RunProgram({clientProgram, "browse", "Line1.TankFarm", "--flat", "--filter", "*Level"}, 120s, &output),
      0)
      << output;
  EXPECT_NE(output.find("Line1.TankFarm.Tanks.Tank1.Level"), std::string::npos) << output;
  EXPECT_EQ(output.find("Temperature"), std::string::npos) << output;

  output.clear();
  ASSERT_EQ(RunProgram({clientProgram, "status"}, 120s, &output), 0) << output;
  EXPECT_NE(output.find("  state         running\n"), std::string::npos) << output;
  // The 20 is the start of the year, so an unset start time would not match.
  EXPECT_NE(output.find("  start time    20"), std::string::npos) << output;

  output.clear();
  // One good and one unknown item: the program exits with 1 and prints the error code of the
  // unknown one.
  EXPECT_EQ(RunProgram({clientProgram, "items", "Line1.PumpStation.Running", "No.Such.Item"}, 120s, &output),
            1);
  EXPECT_NE(output.find("0xC0040007"), std::string::npos) << output;
  // Exit code 2 stands for a command line that can't be used: no item at all, a rate that is no
  // number, or a filter option without its pattern.
  EXPECT_EQ(RunProgram({clientProgram, "items"}), 2);
  EXPECT_EQ(RunProgram({clientProgram, "items", "A", "--rate", "soon"}), 2);
  EXPECT_EQ(RunProgram({clientProgram, "browse", "--filter"}), 2);
  // The command line is well formed, but the branch isn't in the plant, so this is a failure with
  // 1 and not a usage error with 2.
  EXPECT_EQ(RunProgram({clientProgram, "browse", "No.Such.Branch"}, 120s), 1);
}

}  // namespace

namespace {

// Uses no fixture, because the fixture's SetUp would run /RegServer. Here the bus is started and
// nothing is registered.
TEST(DaClientProgramTest, CommandsSayWhatIsMissingWhenNoServerIsRegistered) {
  CPrivateBus bus;
  std::string error;
  ASSERT_TRUE(bus.Start(error)) << error;
  const std::string clientProgram = std::string(TESSALY_BIN_DIR) + "/tessaly-client";
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{clientProgram, "browse"}, {clientProgram, "items", "Line1.PumpStation.Running"}}) {
    std::string output;
    // Exit code 3 sets a missing server apart from a failed item (1) and a bad command line (2).
    // Both commands are valid, so the server is all they lack.
    EXPECT_EQ(RunProgram(command, 60s, &output), 3) << command[1] << ": " << output;
  }
}

}  // namespace
