// TessalyRun as a process: registration from the command line, D-Bus activation on a private bus,
// the IUnknown contract, and the idle shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/registry/Registry.h"
#include "server/app/Registration.h"
#include "tests/host/PrivateBus.h"
#include "tools/tessaly-client/lib/CTessalyClient.h"

namespace {

using namespace std::chrono_literals;

const std::string kManagerClass = "/com/dalmoret/Tessaly35/class/B3734E7C852A4BF1BAC6847CF1F3F70A";

std::optional<std::string> ReadClassesString(const std::string& key) {
  CRegKey opened;
  if (opened.Open(HKEY_CLASSES_ROOT, key) != ERROR_SUCCESS) return std::nullopt;
  std::string value;
  if (RegQueryString(opened.Get(), "", value) != ERROR_SUCCESS) return std::nullopt;
  return value;
}

bool KeyExists(const std::string& key) {
  CRegKey opened;
  return opened.Open(HKEY_CLASSES_ROOT, key) == ERROR_SUCCESS;
}

pid_t ServerPid(CTessalyClient& client, const std::string& uniqueName) {
  auto proxy = sdbus::createProxy(*client.Connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::uint32_t pid = 0;
  proxy->callMethod("GetConnectionUnixProcessID")
      .onInterface("org.freedesktop.DBus")
      .withArguments(uniqueName)
      .storeResultsTo(pid);
  return static_cast<pid_t>(pid);
}

bool NameHasOwner(sdbus::IConnection& connection, const std::string& name) {
  auto proxy = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool owned = false;
  proxy->callMethod("NameHasOwner")
      .onInterface("org.freedesktop.DBus")
      .withArguments(name)
      .storeResultsTo(owned);
  return owned;
}

class ServerProcessTest : public ::testing::Test {
 protected:
  void StartBus() {
    std::string error;
    ASSERT_TRUE(bus_.Start(error)) << error;
  }
  void Register() {
    ASSERT_EQ(RunProgram({TessalyRunPath(), "/RegServer"}), 0);
    ASSERT_TRUE(std::filesystem::exists(bus_.ServiceFile()));
  }
  // Connects a client, creates the management object (it attaches no component) and notes the
  // server's pid.
  void CreateManager(CTessalyClient& client, CRemoteObject& object, pid_t& pid) {
    ASSERT_EQ(client.Connect(BusKind::Session), S_OK) << client.LastError();
    ASSERT_EQ(client.CreateInstance(CLSID_Tessaly30Manager, "IUnknown", object), S_OK) << client.LastError();
    ASSERT_TRUE(object.IsValid());
    pid = ServerPid(client, object.Server());
    ASSERT_GT(pid, 0);
    bus_.Track(pid);
  }

  CPrivateBus bus_;
};

TEST_F(ServerProcessTest, RegServerWritesTheQuotedPathAndUnregServerRemovesTheClasses) {
  const std::string executable = std::filesystem::canonical(TessalyRunPath()).string();
  ASSERT_EQ(RunProgram({TessalyRunPath(), "/regserver"}), 0);
  for (const auto& info : kServerClasses) {
    EXPECT_EQ(ReadClassesString("CLSID\\" + FormatGuid(info.clsid) + "\\LocalServer32"),
              "\"" + executable + "\"");
  }
  std::ifstream service(bus_.ServiceFile());
  std::stringstream text;
  text << service.rdbuf();
  EXPECT_NE(text.str().find("Exec=" + executable + "\n"), std::string::npos) << text.str();

  ASSERT_EQ(RunProgram({TessalyRunPath(), "-UnregServer"}), 0);
  for (const auto& info : kServerClasses) {
    EXPECT_FALSE(KeyExists("CLSID\\" + FormatGuid(info.clsid))) << info.progId;
    EXPECT_FALSE(KeyExists(info.progId)) << info.progId;
  }
  EXPECT_TRUE(KeyExists("CLSID"));
  EXPECT_FALSE(std::filesystem::exists(bus_.ServiceFile()));
}

TEST_F(ServerProcessTest, UnknownSwitchIsAnErrorAndAServerNoClientReachesEndsWhenIdle) {
  StartBus();
  const char* registering[] = {"-regserver", "/REGSERVER"};
  for (const char* word : registering) {
    std::filesystem::remove(bus_.RegistryPath());
    EXPECT_EQ(RunProgram({TessalyRunPath(), word}), 0) << word;
    EXPECT_TRUE(KeyExists("CLSID\\{F25BA388-D0CA-4274-876B-94094C6558B7}")) << word;
  }
  std::filesystem::remove(bus_.RegistryPath());
  std::filesystem::remove(bus_.ServiceFile());

  std::filesystem::remove(bus_.TraceFile());
  std::string output;
  EXPECT_EQ(RunProgram({TessalyRunPath(), "/regserverx"}, 60s, &output), 0x57);  // E_INVALIDARG
  EXPECT_NE(output.find("unknown option \"/regserverx\""), std::string::npos) << output;
  EXPECT_FALSE(KeyExists("CLSID\\{F25BA388-D0CA-4274-876B-94094C6558B7}"));
  EXPECT_EQ(RunProgram({TessalyRunPath(), "--help"}, 60s, &output), 0);
  EXPECT_NE(output.find("TessalyRun -RegServer"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(bus_.TraceFile()));  // neither one ran the server

  // Started by hand with no client: it owns the name, then ends once the idle time has passed.
  auto started = std::chrono::steady_clock::now();
  pid_t server = StartProgram({TessalyRunPath()});
  bus_.Track(server);
  auto connection = sdbus::createSessionBusConnection();
  while (!NameHasOwner(*connection, kTessalyBusName) && ProcessAlive(server) &&
         std::chrono::steady_clock::now() < started + 60s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(NameHasOwner(*connection, kTessalyBusName));
  ASSERT_TRUE(WaitForProcessEnd(server, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_FALSE(NameHasOwner(*connection, kTessalyBusName));
}

TEST_F(ServerProcessTest, ActivatedServerAnswersAndEndsAboutSixSecondsAfterTheLastRelease) {
  Register();
  StartBus();
  CTessalyClient client;
  CRemoteObject object;
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(CreateManager(client, object, pid));
  EXPECT_EQ(object.Path().rfind("/com/dalmoret/Tessaly35/obj/", 0), 0u) << object.Path();

  EXPECT_EQ(object.QueryInterface("IUnknown"), S_OK);
  EXPECT_EQ(object.QueryInterface("{00000000-0000-0000-C000-000000000046}"), S_OK);
  EXPECT_EQ(object.QueryInterface("IOPCCommon"), static_cast<HRESULT>(0x80004002));
  EXPECT_EQ(object.QueryInterface("{F31DFDE2-07B6-11D2-B2D8-0060083BA1FB}"), E_NOINTERFACE);
  EXPECT_EQ(object.QueryInterface("{not-a-guid"), E_INVALIDARG);
  EXPECT_EQ(object.AddRef(), 2u);
  EXPECT_EQ(object.Release(), 1u);

  std::ifstream trace(bus_.TraceFile());
  std::stringstream text;
  text << trace.rdbuf();
  EXPECT_NE(text.str().find("OPC Start"), std::string::npos);

  HRESULT hr = E_FAIL;
  EXPECT_EQ(object.Release(&hr), 0u);
  EXPECT_EQ(hr, S_OK);
  auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForProcessEnd(pid, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - released, 4s);
}

// Creations timed across the idle deadline. The bus is held still around the deadline, so that some
// calls reach the server ahead of its release of the name and some after it: the first kind are
// served by that server, which stays for them; the second start a new server. Every call succeeds
// and every object still answers afterwards.
TEST_F(ServerProcessTest, CreationsAcrossTheIdleDeadlineAllSucceed) {
  Register();
  StartBus();
  constexpr int kRounds = 5;
  constexpr int kClients = 20;
  // After the release that starts the server's 5 s countdown: the bus stops, half the clients call,
  // the server's countdown runs out (its release waits in the stopped bus), the other half call,
  // and the bus goes on.
  constexpr auto kBusStops = 4800ms;
  constexpr auto kEarlyCalls = 4850ms;
  constexpr auto kLateCalls = 5400ms;
  constexpr auto kBusGoesOn = 5600ms;
  std::vector<CTessalyClient> clients(kClients);
  for (auto& client : clients) ASSERT_EQ(client.Connect(BusKind::Session), S_OK) << client.LastError();
  std::set<std::string> servers;
  const auto track = [&](const CRemoteObject& object) {
    if (!servers.insert(object.Server()).second) return;
    try {
      bus_.Track(ServerPid(clients[0], object.Server()));
    } catch (const sdbus::Error&) {
      // Already gone: nothing to stop at the end.
    }
  };

  for (int round = 0; round < kRounds; ++round) {
    CRemoteObject first;
    ASSERT_EQ(clients[0].CreateInstance(CLSID_Tessaly30Manager, "IUnknown", first), S_OK)
        << clients[0].LastError();
    track(first);
    ASSERT_EQ(first.Release(), 0u);
    const auto released = std::chrono::steady_clock::now();

    std::this_thread::sleep_until(released + kBusStops);
    ASSERT_EQ(::kill(bus_.DaemonPid(), SIGSTOP), 0);
    std::vector<CRemoteObject> objects(kClients);
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> callers;
    for (int c = 0; c < kClients; ++c) {
      callers.emplace_back([&, c] {
        std::this_thread::sleep_until(released + (c % 2 == 0 ? kEarlyCalls : kLateCalls));
        HRESULT hr = clients[c].CreateInstance(CLSID_Tessaly30Manager, "IUnknown", objects[c]);
        if (hr != S_OK) failures[c] = FormatHResult(hr) + " " + clients[c].LastError();
      });
    }
    std::this_thread::sleep_until(released + kBusGoesOn);
    ASSERT_EQ(::kill(bus_.DaemonPid(), SIGCONT), 0);
    for (auto& caller : callers) caller.join();
    for (int c = 0; c < kClients; ++c) {
      EXPECT_EQ(failures[c], "") << "round " << round << ", client " << c;
    }

    std::this_thread::sleep_for(300ms);
    for (auto& object : objects) {
      if (!object.IsValid()) continue;
      track(object);
      EXPECT_EQ(object.QueryInterface("IUnknown"), S_OK)
          << "round " << round << ", object of " << object.Server();
      object.Release();
    }
  }
}

TEST_F(ServerProcessTest, ClientsThatLeaveWithoutReleaseAreDroppedOneByOne) {
  Register();
  StartBus();
  CTessalyClient first, second;
  CRemoteObject firstObject, secondObject;
  pid_t pid = 0, samePid = 0;
  ASSERT_NO_FATAL_FAILURE(CreateManager(first, firstObject, pid));
  ASSERT_NO_FATAL_FAILURE(CreateManager(second, secondObject, samePid));
  ASSERT_EQ(pid, samePid);

  first.Disconnect();
  // The second client's reference keeps the server well past the idle timeout.
  std::this_thread::sleep_for(8s);
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_EQ(secondObject.QueryInterface("IUnknown"), S_OK);
  // The first client's object went with it: nobody else held it.
  auto gone = sdbus::createProxy(*second.Connection(), firstObject.Server(), firstObject.Path());
  EXPECT_THROW(gone->callMethod("AddRef").onInterface("com.dalmoret.COM.IUnknown"), sdbus::Error);

  second.Disconnect();
  EXPECT_TRUE(WaitForProcessEnd(pid, 20s));
}

TEST_F(ServerProcessTest, BadCallsGetErrorsAndComponentClassesAnswerWithAnHResult) {
  Register();
  StartBus();
  CTessalyClient client;
  CRemoteObject manager;
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(CreateManager(client, manager, pid));

  auto classObject = sdbus::createProxy(*client.Connection(), manager.Server(), kManagerClass);
  EXPECT_THROW(classObject->callMethod("CreateInstance")
                   .onInterface("com.dalmoret.COM.IClassFactory")
                   .withArguments(std::int32_t{7}),
               sdbus::Error);
  EXPECT_THROW(classObject->callMethod("LockServer")
                   .onInterface("com.dalmoret.COM.IClassFactory")
                   .withArguments("yes"),
               sdbus::Error);
  auto object = sdbus::createProxy(*client.Connection(), manager.Server(), manager.Path());
  EXPECT_THROW(object->callMethod("QueryInterface").onInterface("com.dalmoret.COM.IUnknown"), sdbus::Error);
  EXPECT_THROW(object->callMethod("Nothing").onInterface("com.dalmoret.COM.IUnknown"), sdbus::Error);

  std::int32_t hr = E_FAIL;
  classObject->callMethod("LockServer")
      .onInterface("com.dalmoret.COM.IClassFactory")
      .withArguments(true)
      .storeResultsTo(hr);
  EXPECT_EQ(hr, S_OK);
  classObject->callMethod("LockServer")
      .onInterface("com.dalmoret.COM.IClassFactory")
      .withArguments(false)
      .storeResultsTo(hr);
  EXPECT_EQ(hr, S_OK);
  classObject->callMethod("LockServer")
      .onInterface("com.dalmoret.COM.IClassFactory")
      .withArguments(false)
      .storeResultsTo(hr);
  EXPECT_EQ(hr, S_FALSE);  // nothing left to unlock

  // An interface the new object does not have: no object is handed out.
  CRemoteObject refused;
  EXPECT_EQ(client.CreateInstance(CLSID_Tessaly30Manager, "IOPCServerPublicGroups", refused), E_NOINTERFACE);
  EXPECT_FALSE(refused.IsValid());

  // The DA and AE classes attach their components; without a configuration that may fail, but
  // always with an HRESULT and a matching object path.
  for (const CLSID& clsid : {CLSID_Tessaly30DA, CLSID_Tessaly30AE}) {
    CRemoteObject server;
    HRESULT created = client.CreateInstance(clsid, "IUnknown", server);
    EXPECT_NE(created, kHrDisconnected) << client.LastError();
    EXPECT_EQ(SUCCEEDED(created), server.IsValid()) << FormatHResult(created);
    if (server.IsValid()) {
      EXPECT_EQ(server.QueryInterface("IOPCCommon"), E_NOINTERFACE);
      EXPECT_EQ(server.Server(), manager.Server());
    }
  }
  // The server still answers after all of that.
  EXPECT_EQ(manager.QueryInterface("IUnknown"), S_OK);
}

}  // namespace

namespace {

TEST_F(ServerProcessTest, ClientStatusNamesTheClassesOrSaysWhatIsMissing) {
  const std::string clientProgram = std::string(TESSALY_BIN_DIR) + "/tessaly-client";
  StartBus();
  std::string output;
  EXPECT_EQ(RunProgram({clientProgram, "status"}, 60s, &output), 3) << output;  // nothing registered
  EXPECT_EQ(RunProgram({clientProgram, "frobnicate"}), 2);

  Register();
  output.clear();
  int status = RunProgram({clientProgram, "status"}, 60s, &output);
  // The DA and AE lines may carry a configuration failure; the management object always comes.
  EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << output;
  EXPECT_NE(output.find("Dalmoret.Tessaly30DA.3         {F25BA388-D0CA-4274-876B-94094C6558B7}"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Dalmoret.Tessaly30AE.1"), std::string::npos) << output;
  EXPECT_NE(
      output.find("Dalmoret.Tessaly30.Manager.1   {B3734E7C-852A-4BF1-BAC6-847CF1F3F70A}   0x00000000   "
                  "/com/dalmoret/Tessaly35/obj/"),
      std::string::npos)
      << output;
}

}  // namespace
