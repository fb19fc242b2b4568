// TessalyRun with the demo plant on a private bus, supervised with nothing but the bus contract of the
// management interfaces, and through tessaly-client's manager command.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "interfaces/OpcMgmt.h"
#include "interfaces/marshal/StructMarshal.h"
#include "platform/registry/Registry.h"
#include "tests/da_bus/BusContract.h"
#include "tests/host/BusNameOwner.h"
#include "tests/host/PrivateBus.h"

namespace {

using namespace std::chrono_literals;
using Path = sdbus::ObjectPath;

// Bus interface names double as file names: the signature test opens interfaces/ plus the name
// plus .xml in the source tree, so each constant must equal both the exported interface and its
// XML file.
constexpr const char* kManager = "com.dalmoret.OPC.IOPCTKManager";
constexpr const char* kComponentManager = "com.dalmoret.OPC.IOPCTKComponentManager";
const std::string kServerKey = "SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE";
const std::string kClientProgram = std::string(TESSALY_BIN_DIR) + "/tessaly-client";

// The object path of a class. A D-Bus path element admits only letters, digits and underscores,
// hence the compact form of the GUID.
std::string ClassPath(const CLSID& clsid) {
  return "/com/dalmoret/Tessaly35/class/" + FormatGuidCompact(clsid);
}

// The value in the line of a counter in the output of "manager counters", searched from from; -1 when
// the counter is not listed there.
long long ListedValue(const std::string& output, const std::string& name, std::size_t from = 0) {
  // The blanks on both sides make the name match as a whole word, so a counter whose name merely
  // contains it is passed over.
  const std::size_t at = output.find(" " + name + " ", from);
  if (at == std::string::npos) return -1;
  const std::size_t end = output.find('\n', at);
  // The value is the last word of the line: for "0xC8   COPCScanner   1" the last blank stands
  // before the 1. On a last line without a newline end is npos, and both the search and the substr
  // then run to the end of the text. std::stoll throws if that word is not a number.
  const std::size_t value = output.find_last_of(' ', end) + 1;
  return std::stoll(output.substr(value, end - value));
}

// Gives each test a bus of its own, a registered server and the example plant as its
// configuration. No test starts the server by hand; the first CreateInstance has to bring it up. A
// manager object is then the way in: put_HoldDA attaches the DA component, GetComponentManager
// answers only while one is attached, and every path handed out stands for a reference that
// Release gives back.
class ManagerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bus_.Start(error)) << error;
    ASSERT_EQ(RunProgram({TessalyRunPath(), "/RegServer"}), 0);
    // An ASSERT inside a helper returns from that helper only; the wrapper is what stops SetUp as
    // well.
    ASSERT_NO_FATAL_FAILURE(SetConfigurationFile(std::string(TESSALY_SOURCE_DIR) + "/examples/plant.txt"));
    // The lines of the plant lead nowhere: no device of this machine is touched.
    CRegKey serial;
    ASSERT_EQ(serial.Create(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(serial.Get(), "COM1:", bus_.Directory() + "/no-line1"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(serial.Get(), "COM2:", bus_.Directory() + "/no-line2"), ERROR_SUCCESS);
    // Made last, because the session bus address comes from the environment, which must name the
    // private bus by then.
    connection_ = sdbus::createSessionBusConnection();
  }

  // A later call replaces the file name, which is how a test swaps the plant for another file. It
  // belongs before the hold, since the hold is what loads the configuration.
  void SetConfigurationFile(const std::string& path) {
    CRegKey configuration;
    ASSERT_EQ(configuration.Create(HKEY_LOCAL_MACHINE, kServerKey + "\\Configuration"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(configuration.Get(), "FileName", path), ERROR_SUCCESS);
  }

  // A new management object of the connection; the server process is tracked for the teardown.
  std::string CreateManager(sdbus::IConnection& connection) {
    auto [hr, path] = Call<int32_t, Path>(connection, ClassPath(CLSID_Tessaly30Manager), kClassFactory,
                                          "CreateInstance", std::string("IOPCTKManager"));
    EXPECT_EQ(hr, S_OK);
    // Asked for only after CreateInstance has answered, when the bus name has an owner. A second
    // manager overwrites the pid, so the waits for the process end watch the server behind the
    // newest one.
    serverPid_ = ServerPid(connection);
    bus_.Track(serverPid_);
    return path;
  }

  pid_t ServerPid(sdbus::IConnection& connection) {
    return BusNameOwnerPid(connection, kTessalyBusName);
  }

  // Without an attached component the answer is E_FAIL with the path "/", as an object path on the
  // bus cannot be empty. A success hands out a reference the caller has to release.
  std::tuple<int32_t, Path> GetComponentManager(const std::string& manager) {
    return Call<int32_t, Path>(*connection_, manager, kManager, "GetComponentManager");
  }
  int32_t PutHoldDA(const std::string& manager, int32_t value) {
    return std::get<0>(Call<int32_t>(*connection_, manager, kManager, "put_HoldDA", value));
  }
  int32_t HoldDA(const std::string& manager) {
    auto [hr, value] = Call<int32_t, int32_t>(*connection_, manager, kManager, "get_HoldDA");
    EXPECT_EQ(hr, S_OK);
    return value;
  }
  // Answers the references left; 0 means that the caller held the last one.
  uint32_t Release(const std::string& path) {
    return std::get<0>(Call<uint32_t>(*connection_, path, kUnknown, "Release"));
  }

  // Declared before connection_ and so destroyed after it: the connection closes while its bus
  // still exists.
  CPrivateBus bus_;
  std::unique_ptr<sdbus::IConnection> connection_;
  pid_t serverPid_ = -1;
};

TEST_F(ManagerProcessTest, AHoldLoadsTheServerItsCountersAreReadAndAfterTheReleaseTheServerEnds) {
  const std::string manager = CreateManager(*connection_);
  EXPECT_EQ(GetComponentManager(manager), std::make_tuple(int32_t{E_FAIL}, Path("/")));

  ASSERT_EQ(PutHoldDA(manager, 1), S_OK);
  EXPECT_EQ(HoldDA(manager), 1);
  auto [hr, componentManager] = GetComponentManager(manager);
  ASSERT_EQ(hr, S_OK);
  auto [counterHr, scanners] =
      Call<int32_t, int32_t>(*connection_, componentManager, kComponentManager, "get_Counter", int32_t{0xC8});
  EXPECT_EQ(counterHr, S_OK);
  EXPECT_EQ(scanners, 1);  // "COPCScanner"
  auto beyond =
      Call<int32_t, int32_t>(*connection_, componentManager, kComponentManager, "get_Counter", int32_t{0xEE});  // past the last
  EXPECT_EQ(beyond, std::make_tuple(int32_t{E_INVALIDARG}, int32_t{0}));
  // The types follow the signature iudduqqqs one by one: the HRESULT, the state, two times as
  // doubles, the bandwidth, three 16-bit version parts and the vendor. A change of order here no
  // longer fits the reply.
  auto [statusHr, state, now, start, bandWidth, major, minor, build, vendor] =
      Call<int32_t, uint32_t, double, double, uint32_t, uint16_t, uint16_t, uint16_t, std::string>(
          *connection_, componentManager, kComponentManager, "GetServerStatus");
  EXPECT_EQ(statusHr, S_OK);
  EXPECT_EQ(state, 1u);
  EXPECT_GE(now, start);
  EXPECT_EQ(bandWidth, 0xFFFFFFFFu);
  EXPECT_EQ(std::make_tuple(major, minor, build), std::make_tuple(3, 50, 1));
  EXPECT_EQ(vendor, "Dalmoret Tessaly35 DA and Tessaly35 AE");

  // The DA token answers its own interface only.
  auto [tokenHr, token] = Call<int32_t, Path>(*connection_, manager, kManager, "GetDAComponentManager");
  ASSERT_EQ(tokenHr, S_OK);
  EXPECT_EQ(std::get<0>(Call<int32_t>(*connection_, token, kUnknown, "QueryInterface",
                                      std::string("IOPCTKDAComponentManager"))),
            S_OK);
  EXPECT_EQ(std::get<0>(Call<int32_t>(*connection_, token, kUnknown, "QueryInterface",
                                      std::string("{3BB90F71-A923-11D5-B0F6-009027242C59}"))),
            E_NOINTERFACE);

  ASSERT_EQ(PutHoldDA(manager, 0), S_OK);
  EXPECT_EQ(std::get<0>(GetComponentManager(manager)), E_FAIL);
  // One Release each must reach 0, the token's too, although its QueryInterface succeeded above:
  // over the bus that call adds no reference. With the hold given back first, nothing is left to
  // keep the server running.
  for (const std::string& path : {std::string(token), std::string(componentManager), manager}) {
    EXPECT_EQ(Release(path), 0u) << path;
  }
  // Idle time, the pause after the loop and a loaded machine.
  EXPECT_TRUE(WaitForProcessEnd(serverPid_, 60s));
}

// The contract outside tools are written from: every member with its bus signature, as exported, and
// with its dispatch id and its interface's IID in the interface XML.
TEST_F(ManagerProcessTest, TheManagementInterfacesCarryTheirSignaturesDispatchIdsAndIids) {
  const std::string manager = CreateManager(*connection_);
  // The component manager exists only under a hold. Were the hold or the next call to fail, there
  // would be no object whose exported interface could be examined.
  ASSERT_EQ(PutHoldDA(manager, 1), S_OK);
  const std::string componentManager = std::get<1>(GetComponentManager(manager));
  // in and out are the argument types strung together in order. Every out begins with "i", the
  // HRESULT. The get_ and put_ methods of one property share a dispatch id, as with 2 for HoldDA.
  struct Member {
    const char* method;
    const char* in;
    const char* out;
    int dispId;
  };
  struct Interface {
    const std::string* path;
    const char* name;
    const char* iid;
    std::vector<Member> members;
  };
  const Interface interfaces[] = {
      {&manager,
       kManager,
       "{3A0C6B41-5B6D-11D5-B0F0-009027242C59}",
       {{"GetComponentManager", "", "io", 1},
        {"get_HoldDA", "", "ii", 2},
        {"put_HoldDA", "i", "i", 2},
        {"get_HoldAE", "", "ii", 3},
        {"put_HoldAE", "i", "i", 3},
        {"GetDAComponentManager", "", "io", 4},
        {"GetAEComponentManager", "", "io", 5}}},
      {&componentManager,
       kComponentManager,
       "{DDD191E1-5C17-11D5-B0F0-009027242C59}",
       {{"ClearCounters", "", "i", 1},
        {"ClearCounters2", "uu", "i", 2},
        {"get_Counter", "i", "ii", 3},
        {"get_CountersClearedDateTime", "", "id", 4},
        {"get_BandWidth", "", "ii", 5},
        {"ClearTagPerformanceCounts", "", "i", 6},
        {"ConfigurationChanged", "", "i", 7},
        {"ShutdownOPCServerRequest", "s", "i", 8},
        {"GetServerStatus", "", "iudduqqqs", 9},
        {"GetCompanyName", "", "is", 10},
        {"GetApplicationName", "", "is", 11}}},
  };
  // Group 1 is the type and group 2 the direction. [^>]* cannot leave the tag, so a direction is
  // never taken from the next argument.
  const std::regex arg("<arg type=\"([^\"]+)\"[^>]*direction=\"(in|out)\"");
  for (const Interface& face : interfaces) {
    auto [exported] =
        Call<std::string>(*connection_, *face.path, "org.freedesktop.DBus.Introspectable", "Introspect");
    std::ifstream file(std::string(TESSALY_SOURCE_DIR) + "/interfaces/" + face.name + ".xml");
    std::stringstream source;
    source << file.rdbuf();
    const std::string xml = source.str();
    // A file that could not be opened leaves xml empty, and this check then fails with the
    // interface's name.
    EXPECT_NE(xml.find("<annotation name=\"com.dalmoret.COM.IID\" value=\"" + std::string(face.iid) + "\"/>"),
              std::string::npos)
        << face.name;
    // The search for methods starts here, so a method of the same name in an interface listed
    // earlier cannot match.
    const std::size_t exportedStart = exported.find(std::string("<interface name=\"") + face.name + "\"");
    ASSERT_NE(exportedStart, std::string::npos) << face.name;
    for (const Member& member : face.members) {
      SCOPED_TRACE(std::string(face.name) + "." + member.method);
      // The closing quote belongs to the pattern: without it ClearCounters would also match
      // ClearCounters2.
      const std::string opening = std::string("<method name=\"") + member.method + "\"";
      const std::size_t at = exported.find(opening, exportedStart);
      ASSERT_NE(at, std::string::npos);
      const std::string method = exported.substr(at, exported.find("</method>", at) - at);
      std::string in, out;
      // For get_HoldDA the two out arguments of type i add up to "ii" and in stays empty.
      for (std::sregex_iterator it(method.begin(), method.end(), arg), end; it != end; ++it) {
        ((*it)[2] == "in" ? in : out) += (*it)[1];
      }
      EXPECT_EQ(in, member.in);
      EXPECT_EQ(out, member.out);
      const std::size_t declared = xml.find(opening + ">");
      ASSERT_NE(declared, std::string::npos);
      const std::string body = xml.substr(declared, xml.find("</method>", declared) - declared);
      EXPECT_NE(body.find("<annotation name=\"com.dalmoret.COM.DispId\" value=\"" +
                          std::to_string(member.dispId) + "\"/>"),
                std::string::npos);
    }
  }
  EXPECT_EQ(PutHoldDA(manager, 0), S_OK);
}

TEST_F(ManagerProcessTest, AHoldOnAConfigurationThatCannotBeLoadedAnswersTheFailure) {
  ASSERT_NO_FATAL_FAILURE(SetConfigurationFile(bus_.Directory() + "/no-such-configuration.txt"));
  const std::string manager = CreateManager(*connection_);
  const int32_t hr = PutHoldDA(manager, 1);
  // Any failure code will do; what counts is that the error of the load reaches the caller of
  // put_HoldDA.
  EXPECT_TRUE(FAILED(hr)) << FormatHResult(hr);
  // A failed put leaves the property at 0, so the caller has no hold to give back.
  EXPECT_EQ(HoldDA(manager), 0);
  EXPECT_EQ(std::get<0>(GetComponentManager(manager)), E_FAIL);
}

TEST_F(ManagerProcessTest, AHoldOutlivesTheClientThatVanishedButKeepsNoIdleServerRunning) {
  {
    auto leaving = sdbus::createSessionBusConnection();
    const std::string manager = CreateManager(*leaving);
    ASSERT_EQ(std::get<0>(Call<int32_t>(*leaving, manager, kManager, "put_HoldDA", int32_t{1})), S_OK);
  }  // gone without a release
  const std::string manager = CreateManager(*connection_);
  // The application stays in use for the hold, which a new object cannot give back.
  auto [hr, componentManager] = GetComponentManager(manager);
  EXPECT_EQ(hr, S_OK);
  // The hold is counted per manager object: this one reads 0 although the component is attached
  // through the vanished client's hold. The server must still end once both objects are released,
  // so an orphaned hold does not count as use.
  EXPECT_EQ(HoldDA(manager), 0);
  EXPECT_EQ(Release(componentManager), 0u);
  EXPECT_EQ(Release(manager), 0u);
  EXPECT_TRUE(WaitForProcessEnd(serverPid_, 60s));
}

TEST_F(ManagerProcessTest, AShutdownRequestIsAnsweredAndTheClientsKeepWorking) {
  {
    // Only a hold: no server object to tell, so the request is answered S_OK.
    const std::string holder = CreateManager(*connection_);
    ASSERT_EQ(PutHoldDA(holder, 1), S_OK);
    auto [holdHr, heldManager] = GetComponentManager(holder);
    ASSERT_EQ(holdHr, S_OK);
    EXPECT_EQ(std::get<0>(Call<int32_t>(*connection_, heldManager, kComponentManager, "ShutdownOPCServerRequest",
                                        std::string("maintenance"))),
              S_OK);
    EXPECT_EQ(PutHoldDA(holder, 0), S_OK);
  }
  auto [createHr, server] = Call<int32_t, Path>(*connection_, ClassPath(CLSID_Tessaly30DA), kClassFactory,
                                                "CreateInstance", std::string("IOPCServer"));
  ASSERT_EQ(createHr, S_OK);
  const std::string manager = CreateManager(*connection_);
  // This manager takes no hold; the DA server object alone keeps the component attached.
  auto [hr, componentManager] = GetComponentManager(manager);
  ASSERT_EQ(hr, S_OK);
  const int32_t shutdown = std::get<0>(Call<int32_t>(*connection_, componentManager, kComponentManager,
                                                     "ShutdownOPCServerRequest", std::string("maintenance")));
  // A DA server object exists and cannot tell its client: S_FALSE, and the client keeps working.
  EXPECT_EQ(shutdown, S_FALSE) << FormatHResult(shutdown);
  auto [statusHr, status] =
      Call<int32_t, marshal::BusServerStatus>(*connection_, server, kServer, "GetStatus");
  EXPECT_EQ(statusHr, S_OK);
  EXPECT_EQ(marshal::ServerStatusFromBus(status).dwServerState, OPC_STATUS_RUNNING);
}

TEST_F(ManagerProcessTest, ClientProgramListsCountersHoldsAndReleasesAndRefusesBadSteps) {
  std::string output;
  // Nothing attached: no counters to read, and the message says how to get them.
  EXPECT_EQ(RunProgram({kClientProgram, "manager", "counters"}, 120s, &output), 1) << output;
  // Cleared between runs, so that a text found below comes from this run and not from an earlier
  // one.
  output.clear();
  ASSERT_EQ(RunProgram({kClientProgram, "manager", "status"}, 120s, &output), 0) << output;
  EXPECT_NE(output.find("no component attached"), std::string::npos) << output;

  output.clear();
  // The steps run from left to right in one process, and the hold is dropped at its end without a
  // step asking for it.
  ASSERT_EQ(RunProgram({kClientProgram, "manager", "hold", "da", "counters"}, 120s, &output), 0) << output;
  EXPECT_NE(output.find("HoldDA = 1: 0x00000000"), std::string::npos) << output;
  EXPECT_EQ(ListedValue(output, "COPCScanner"), 1) << output;
  EXPECT_NE(output.find("0x2F   OPCServer_IOPCServer_GetStatus "), std::string::npos) << output;
  EXPECT_NE(output.find("0xE8   COPCEventSubscription(Total) "), std::string::npos) << output;
  EXPECT_NE(output.find("0xEC   CallbacksFailed "), std::string::npos) << output;
  EXPECT_NE(output.find("0xED   CallsRefused "), std::string::npos) << output;
  EXPECT_EQ(output.find("_ClearCounters"), std::string::npos) << output;
  EXPECT_NE(output.find("HoldDA = 0: 0x00000000"), std::string::npos) << output;  // given back at the end

  // With a DA client attached, the counters follow its calls and clear.
  auto [createHr, server] = Call<int32_t, Path>(*connection_, ClassPath(CLSID_Tessaly30DA), kClassFactory,
                                                "CreateInstance", std::string("IOPCServer"));
  ASSERT_EQ(createHr, S_OK);
  // CreateManager, which otherwise tracks the server for the teardown, is not used in this test.
  bus_.Track(ServerPid(*connection_));
  for (int i = 0; i < 2; ++i)
    Call<int32_t, marshal::BusServerStatus>(*connection_, server, kServer, "GetStatus");
  output.clear();
  // The first filter differs in case and names only part of the counter, yet must find it; the
  // second uses a wildcard. Listing, clearing and listing again in one run shows the two GetStatus
  // calls as 2 and then, searched from the ClearCounters line on, as 0.
  ASSERT_EQ(RunProgram({kClientProgram, "manager", "counters", "--filter", "iopcserver_getstatus",
                        "clear-counters", "counters", "--filter", "OPCServer_IOPCServer_Get*"},
                       120s, &output),
            0)
      << output;
  const std::size_t cleared = output.find("ClearCounters: 0x00000000");
  ASSERT_NE(cleared, std::string::npos) << output;
  EXPECT_EQ(ListedValue(output, "OPCServer_IOPCServer_GetStatus"), 2) << output;
  EXPECT_EQ(ListedValue(output, "OPCServer_IOPCServer_GetStatus", cleared), 0) << output;
  EXPECT_NE(output.find("3 of "), std::string::npos) << output;  // GetErrorString, GetGroupByName, GetStatus
  EXPECT_EQ(output.find("AddGroup"), std::string::npos) << output;

  output.clear();
  ASSERT_EQ(RunProgram({kClientProgram, "manager", "status", "shutdown", "end of shift"}, 120s, &output), 0)
      << output;
  EXPECT_NE(output.find("  state              running\n"), std::string::npos) << output;
  // The last digit is left open: with a DA server object present the request may answer S_FALSE,
  // 0x00000001, as well as S_OK.
  EXPECT_NE(output.find("ShutdownOPCServerRequest \"end of shift\": 0x0000000"), std::string::npos) << output;

  // Only the first element spells out its type, from which the loop deduces the rest. The cases
  // are a missing step, a missing argument and an unknown word; all end with 2, while a step that
  // fails at run time ends with 1.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"manager"},
                                              {"manager", "hold"},
                                              {"manager", "hold", "plc"},
                                              {"manager", "counters", "--filter"},
                                              {"manager", "shutdown"},
                                              {"manager", "reboot"}}) {
    std::vector<std::string> command{kClientProgram};
    command.insert(command.end(), bad.begin(), bad.end());
    EXPECT_EQ(RunProgram(command), 2) << bad.back();
  }
}

TEST_F(ManagerProcessTest, ClientProgramHoldsWhileItWaitsAndGivesTheHoldBackWhenStopped) {
  // It takes no hold itself, so an S_OK from GetComponentManager below can only come from the hold
  // of the client program.
  const std::string manager = CreateManager(*connection_);  // keeps the server up meanwhile
  pid_t holder = StartProgram({kClientProgram, "manager", "hold", "da", "wait"});
  ASSERT_GT(holder, 0);
  auto deadline = std::chrono::steady_clock::now() + 120s;
  auto [hr, componentManager] = GetComponentManager(manager);
  while (hr != S_OK && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    std::tie(hr, componentManager) = GetComponentManager(manager);
  }
  ASSERT_EQ(hr, S_OK) << "the hold never came";
  EXPECT_EQ(Release(componentManager), 0u);
  std::this_thread::sleep_for(500ms);  // lets the holder reach its wait; a signal before is honoured too

  ASSERT_EQ(::kill(holder, SIGTERM), 0);
  EXPECT_TRUE(WaitForProcessEnd(holder, 60s));
  // The manager has kept the same server alive, so E_FAIL shows that the stopped program gave its
  // hold back, unlike a client that just vanishes and leaves the component attached.
  EXPECT_EQ(std::get<0>(GetComponentManager(manager)), E_FAIL);
}

}  // namespace
