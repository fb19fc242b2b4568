// Registration and removal in the registry store and the D-Bus activation files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/registry/Registry.h"
#include "server/app/Registration.h"

namespace {

// A missing key or value gives nullopt, which differs from an existing value that is empty and
// never equals an expected string.
std::optional<std::string> ReadString(const std::string& key, const std::string& name = "") {
  CRegKey opened;
  if (opened.Open(HKEY_CLASSES_ROOT, key) != ERROR_SUCCESS) return std::nullopt;
  std::string value;
  if (RegQueryString(opened.Get(), name, value) != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// Any failure to open counts as absence, so a false result is convincing only while the store
// itself can be read.
bool KeyExists(const std::string& key) {
  CRegKey opened;
  return opened.Open(HKEY_CLASSES_ROOT, key) == ERROR_SUCCESS;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every test gets its own temporary directory, which holds the registry store and both output
// directories, so that one test's registration is not seen by the next. TESSALY_REGISTRY has to be
// set before the test's first registry call.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessaly-reg-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    ::setenv("TESSALY_REGISTRY", (directory_ + "/registry.db").c_str(), 1);
    target_.executablePath = "/opt/tessaly/bin/TessalyRun";
    // Neither directory is created here; RegisterServer has to make the ones it writes to.
    target_.serviceDirectory = directory_ + "/services";
    target_.policyDirectory = directory_ + "/system.d";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string directory_;
  RegistrationTarget target_;
};

struct ExpectedValue {
  std::string key;
  std::string name;
  std::string value;
};

TEST_F(RegistrationTest, RegServerWritesEveryKeyOfTheDataModel) {
  ASSERT_EQ(RegisterServer(target_), S_OK);
  const std::string da = "CLSID\\{F25BA388-D0CA-4274-876B-94094C6558B7}";
  const std::string ae = "CLSID\\{92389089-2461-4942-B339-7629A41C32A3}";
  const std::string manager = "CLSID\\{B3734E7C-852A-4BF1-BAC6-847CF1F3F70A}";
  const std::string appId = "{49C64711-A40B-4EEB-8CD9-0BA1F5A0756E}";
  const std::string typeLib = "TypeLib\\{BEDB8C88-F68C-4308-AC32-73CD65EB59AA}\\1.0";
  // One executable path appears in three forms: in double quotes under LocalServer32, bare under
  // win32, and cut to its directory under HELPDIR, so that /opt/tessaly/bin/TessalyRun gives
  // /opt/tessaly/bin. The rows are independent of each other and their order does not matter.
  const ExpectedValue expected[] = {
      {"Dalmoret.Tessaly30DA.3", "", "Dalmoret Tessaly30DA"},
      {"Dalmoret.Tessaly30DA.3\\CLSID", "", "{F25BA388-D0CA-4274-876B-94094C6558B7}"},
      {"Dalmoret.Tessaly30DA.3\\OPC\\Vendor", "", "Dalmoret"},
      {"Dalmoret.Tessaly30DA", "", "Dalmoret Tessaly30DA"},
      {"Dalmoret.Tessaly30DA\\CurVer", "", "Dalmoret.Tessaly30DA.3"},
      {"Dalmoret.Tessaly30DA\\OPC\\Vendor", "", "Dalmoret"},
      {da, "", "Dalmoret Tessaly30DA"},
      {da, "AppID", appId},
      {da + "\\ProgID", "", "Dalmoret.Tessaly30DA.3"},
      {da + "\\VersionIndependentProgID", "", "Dalmoret.Tessaly30DA"},
      {da + "\\LocalServer32", "", "\"/opt/tessaly/bin/TessalyRun\""},
      {"Dalmoret.Tessaly30AE.1\\CLSID", "", "{92389089-2461-4942-B339-7629A41C32A3}"},
      {"Dalmoret.Tessaly30AE\\CurVer", "", "Dalmoret.Tessaly30AE.1"},
      {ae + "\\LocalServer32", "", "\"/opt/tessaly/bin/TessalyRun\""},
      {"Dalmoret.Tessaly30.Manager.1", "", "Dalmoret Tessaly30 OPC Administrator"},
      {"Dalmoret.Tessaly30.Manager\\CurVer", "", "Dalmoret.Tessaly30.Manager.1"},
      {manager + "\\ProgID", "", "Dalmoret.Tessaly30.Manager.1"},
      {manager, "AppID", appId},
      {"AppID\\" + appId, "", "Dalmoret Tessaly30 DA and Tessaly30 AE"},
      {"AppID\\" + appId, "RunAs", "Interactive User"},
      {"AppID\\Tessaly35.EXE", "AppID", appId},
      {typeLib, "", "Tessaly35 1.0 Type Library"},
      {typeLib + "\\409\\win32", "", "/opt/tessaly/bin/TessalyRun"},
      {typeLib + "\\FLAGS", "", "0"},
      {typeLib + "\\HELPDIR", "", "/opt/tessaly/bin"},
      {"Interface\\{3A0C6B41-5B6D-11D5-B0F0-009027242C59}", "", "IOPCTKManager"},
      {"Component Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}", "409",
       "OPC Data Access Servers Version 2.0"},
      {"Component Categories\\{58E13251-AC87-11D1-84D5-00608CB8A7E9}", "409",
       "OPC Alarm & Event Server Version 1.0"},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(ReadString(e.key, e.name), e.value) << e.key << " [" << e.name << "]";
  }
  EXPECT_TRUE(KeyExists(da + "\\Programmable"));
  EXPECT_TRUE(KeyExists(da + "\\Implemented Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}"));
  EXPECT_TRUE(KeyExists(ae + "\\Implemented Categories\\{58E13251-AC87-11D1-84D5-00608CB8A7E9}"));
  EXPECT_FALSE(KeyExists(manager + "\\Implemented Categories"));
  EXPECT_FALSE(KeyExists("Dalmoret.Tessaly30AE.1\\OPC"));  // the vendor key is the DA class's only

  std::string service = ReadFile(target_.serviceDirectory + "/com.dalmoret.Tessaly35.service");
  // The search text covers three whole lines, so it also fixes their order. The path has no blank
  // and stands unquoted; the system bus test shows the quoted form.
  EXPECT_NE(service.find("[D-BUS Service]\nName=com.dalmoret.Tessaly35\nExec=/opt/tessaly/bin/TessalyRun\n"),
            std::string::npos)
      << service;
  // A policy file belongs to the system bus only, so a session registration must not even create
  // its directory.
  EXPECT_FALSE(std::filesystem::exists(target_.policyDirectory));
}

TEST_F(RegistrationTest, ForceRemoveClearsStaleKeysAndUnregServerLeavesWhatOthersOwn) {
  // Left-overs of an older registration, and another vendor's OPC DA server.
  const std::string da = "CLSID\\{F25BA388-D0CA-4274-876B-94094C6558B7}";
  const std::string other = "CLSID\\{11111111-2222-3333-4444-555555555555}";
  const std::string daCategory = "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}";
  {
    CRegKey stale, foreign;
    ASSERT_EQ(stale.Create(HKEY_CLASSES_ROOT, da + "\\InprocServer32"), ERROR_SUCCESS);
    ASSERT_EQ(foreign.Create(HKEY_CLASSES_ROOT, other + "\\Implemented Categories\\" + daCategory),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(RegisterServer(target_), S_OK);
  // RegisterServer does not write InprocServer32, so it could only survive if the old class key
  // were kept and filled in; its absence shows that the whole key was removed first.
  EXPECT_FALSE(KeyExists(da + "\\InprocServer32"));
  EXPECT_TRUE(KeyExists(da + "\\LocalServer32"));

  ASSERT_EQ(UnregisterServer(target_), S_OK);
  // Checking the top key of a tree is enough, as a subkey cannot be there without it. The AE
  // category is in this list because no other class implements it; the DA category is not, because
  // the foreign class still does.
  const char* gone[] = {"CLSID\\{F25BA388-D0CA-4274-876B-94094C6558B7}",
                        "CLSID\\{92389089-2461-4942-B339-7629A41C32A3}",
                        "CLSID\\{B3734E7C-852A-4BF1-BAC6-847CF1F3F70A}",
                        "Dalmoret.Tessaly30DA.3",
                        "Dalmoret.Tessaly30DA",
                        "Dalmoret.Tessaly30AE.1",
                        "Dalmoret.Tessaly30.Manager",
                        "AppID\\{49C64711-A40B-4EEB-8CD9-0BA1F5A0756E}",
                        "AppID\\Tessaly35.EXE",
                        "TypeLib\\{BEDB8C88-F68C-4308-AC32-73CD65EB59AA}",
                        "Interface\\{DDD191E1-5C17-11D5-B0F0-009027242C59}",
                        "Component Categories\\{58E13251-AC87-11D1-84D5-00608CB8A7E9}"};
  for (const char* key : gone) EXPECT_FALSE(KeyExists(key)) << key;
  // These parents are shared with other servers and have to stay. That they open also shows that
  // the store is readable, so the absences above are real.
  for (const char* parent : {"CLSID", "AppID"}) EXPECT_TRUE(KeyExists(parent)) << parent;
  EXPECT_TRUE(KeyExists(other + "\\Implemented Categories\\" + daCategory));
  // Still implemented by the other server, so its definition stays.
  EXPECT_EQ(ReadString("Component Categories\\" + daCategory, "409"), "OPC Data Access Servers Version 2.0");
  EXPECT_FALSE(std::filesystem::exists(target_.serviceDirectory + "/com.dalmoret.Tessaly35.service"));

  // Removing again finds nothing to remove and is no error.
  EXPECT_EQ(UnregisterServer(target_), S_OK);
}

TEST_F(RegistrationTest, SystemBusRegistrationWritesServiceAndPolicyFiles) {
  target_.systemBus = true;
  // The blank in the path forces quoting, and the two places quote differently: single quotes in
  // the Exec line of the service file, double quotes in LocalServer32.
  target_.executablePath = "/opt/tessaly dir/TessalyRun";
  ASSERT_EQ(RegisterServer(target_), S_OK);
  std::string service = ReadFile(target_.serviceDirectory + "/com.dalmoret.Tessaly35.service");
  EXPECT_NE(service.find("Exec='/opt/tessaly dir/TessalyRun'\n"), std::string::npos) << service;
  // The system bus starts a service under the user named in its file; a session bus service runs
  // as the session's own user and needs no such line.
  EXPECT_NE(service.find("User=root\n"), std::string::npos) << service;
  std::string policy = ReadFile(target_.policyDirectory + "/com.dalmoret.Tessaly35.conf");
  EXPECT_NE(policy.find("<allow own=\"com.dalmoret.Tessaly35\"/>"), std::string::npos) << policy;
  EXPECT_EQ(ReadString("CLSID\\{F25BA388-D0CA-4274-876B-94094C6558B7}\\LocalServer32"),
            "\"/opt/tessaly dir/TessalyRun\"");

  ASSERT_EQ(UnregisterServer(target_), S_OK);
  EXPECT_FALSE(std::filesystem::exists(target_.serviceDirectory + "/com.dalmoret.Tessaly35.service"));
  EXPECT_FALSE(std::filesystem::exists(target_.policyDirectory + "/com.dalmoret.Tessaly35.conf"));
}

// The package installs the activation file and the policy itself; registering as the service's
// user then enters the keys alone, and neither registering nor removing touches the package's files.
TEST_F(RegistrationTest, SystemBusRegistrationLeavesThePackagesFilesAlone) {
  target_.systemBus = true;
  const std::string service = target_.serviceDirectory + "/com.dalmoret.Tessaly35.service";
  const std::string policy = target_.policyDirectory + "/com.dalmoret.Tessaly35.conf";
  // The text has no Exec line and another user than the root that RegServer writes, so a rewritten
  // file would differ from it.
  const std::string packagedService = "# installed by the tessaly package\n[D-BUS Service]\nUser=tessaly\n";
  const std::string packagedPolicy = ReadFile(TESSALY_SOURCE_DIR "/packaging/com.dalmoret.Tessaly35.conf");
  // ReadFile also returns an empty text for a missing file, and the comparisons below would then
  // prove little.
  ASSERT_FALSE(packagedPolicy.empty());
  std::filesystem::create_directories(target_.serviceDirectory);
  std::filesystem::create_directories(target_.policyDirectory);
  // Each temporary stream closes its file at the end of the statement, so the content is on disk
  // before RegisterServer looks at it.
  std::ofstream(service) << packagedService;
  std::ofstream(policy) << packagedPolicy;

  ASSERT_EQ(RegisterServer(target_), S_OK);
  EXPECT_EQ(ReadFile(service), packagedService);
  EXPECT_EQ(ReadFile(policy), packagedPolicy);
  EXPECT_TRUE(KeyExists("CLSID\\{F25BA388-D0CA-4274-876B-94094C6558B7}"));

  ASSERT_EQ(UnregisterServer(target_), S_OK);
  EXPECT_EQ(ReadFile(service), packagedService);
  EXPECT_EQ(ReadFile(policy), packagedPolicy);
  EXPECT_FALSE(KeyExists("CLSID\\{F25BA388-D0CA-4274-876B-94094C6558B7}"));
}

// RegServer writes the packaged policy's rules under its own first line, as a file the bus can
// read; a file it wrote itself (an earlier registration, another executable path, the first line
// of earlier versions) it replaces, and removes again.
TEST_F(RegistrationTest, SystemBusPolicyIsThePackagedOneAndRegistrationReplacesItsOwnFiles) {
  target_.systemBus = true;
  const std::string service = target_.serviceDirectory + "/com.dalmoret.Tessaly35.service";
  const std::string policy = target_.policyDirectory + "/com.dalmoret.Tessaly35.conf";
  target_.executablePath = "/old/TessalyRun";
  ASSERT_EQ(RegisterServer(target_), S_OK);
  // Puts an earlier first line over an empty rule set. The comparison with the packaged rules
  // below can hold only if RegisterServer recognised the file as its own and wrote it anew. This
  // first line also contains a "--" inside the comment, which the parser check would reject.
  std::ofstream(policy)
      << "<!-- Bus policy of the Tessaly OPC server, written by TessalyRun -RegServer --system. -->\n"
         "<busconfig/>\n";
  target_.executablePath = "/new/TessalyRun";
  ASSERT_EQ(RegisterServer(target_), S_OK);

  EXPECT_NE(ReadFile(service).find("Exec=/new/TessalyRun\n"), std::string::npos) << ReadFile(service);
  // Keeps the text from the first line break on, so only the differing first line is left out. A
  // text without a line break makes substr throw, since find then returns npos.
  auto afterFirstLine = [](const std::string& text) { return text.substr(text.find('\n')); };
  std::string written = ReadFile(policy);
  EXPECT_EQ(afterFirstLine(written),
            afterFirstLine(ReadFile(TESSALY_SOURCE_DIR "/packaging/com.dalmoret.Tessaly35.conf")));
  // The bus reads its configuration with expat, as Python's parser does: a "--" inside a comment
  // makes the whole file, and with it the bus's configuration, unreadable.
  std::string parse =
      "python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' '" + policy + "'";
  // Status 0 needs python3 on the PATH and a file that parses; a missing interpreter fails the
  // test too.
  EXPECT_EQ(std::system(parse.c_str()), 0) << written;

  ASSERT_EQ(UnregisterServer(target_), S_OK);
  EXPECT_FALSE(std::filesystem::exists(service));
  EXPECT_FALSE(std::filesystem::exists(policy));
}

TEST_F(RegistrationTest, UnwritableServiceDirectoryFailsTheRegistration) {
  // A regular file stands where a parent directory is needed. Creating the directory then fails
  // for root as well, which missing write permission would not ensure.
  std::ofstream(directory_ + "/file") << "not a directory";
  target_.serviceDirectory = directory_ + "/file/services";
  HRESULT hr = RegisterServer(target_);
  EXPECT_TRUE(FAILED(hr)) << FormatHResult(hr);
}

}  // namespace
