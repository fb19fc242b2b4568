// Tests of the server settings: defaults, value types, string limits, file name and frame time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "RegistryFixture.h"
#include "server/app/CKoyoApplication.h"
#include "server/app/ProcessSettings.h"
#include "server/config/AddressSpaceNames.h"
#include "server/serial/OpenSerialPort.h"

namespace {

using SettingsTest = RegistryFixture;

// Gives an application with the real store, so attaching to it needs a configuration file. Reading
// settings or the file name does not. A failed creation is recorded and a null pointer returned,
// since a fatal assertion cannot be used in a function that returns a value.
ComPtr<CKoyoApplication> NewApplication() {
  ComPtr<CKoyoApplication> application;
  EXPECT_EQ(CKoyoApplication::CreateInstance(application), S_OK);
  return application;
}

// Builds the expected default location independently of the server code. The trailing slash is
// kept, so /opt/t/test gives /opt/t/ and a file name can be appended directly.
std::string ExecutableDirectory() {
  char buffer[4096];
  // readlink writes no terminating zero, so the string is built from the returned length. On
  // failure that length is negative and the result is an empty string.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string path(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
  return path.substr(0, path.find_last_of('/') + 1);
}

TEST_F(SettingsTest, EverySettingHasItsDefaultWithoutAnyKey) {
  // These three flags belong to the process, not to an application. Starting them all at true
  // shows that reading the settings puts them back to false when no value exists.
  SetNamesCaseSensitive(true);  // left over from an earlier initialisation
  SetAddressSpaceNamesCaseSensitive(true);
  SetDebugWatchEnable(true);
  ComPtr<CKoyoApplication> application = NewApplication();
  // Called directly, without an attach, so no configuration file is needed for this test.
  ASSERT_EQ(application->ReadSettings(), S_OK);
  const ServerSettings s = application->Settings();
  EXPECT_FALSE(s.alwaysForceUpdate);
  EXPECT_TRUE(s.alwaysUpdateTimestamp);
  EXPECT_FALSE(s.showPropertyNodes);
  EXPECT_EQ(s.defaultAlarmMessageFormat, "%s %s");
  EXPECT_EQ(s.dormantTime, 600000u);
  EXPECT_EQ(s.dormantCollectionRate, 10000u);
  EXPECT_EQ(s.scannerStopDelay, 15000u);
  EXPECT_EQ(s.maxTags, 2147483647u);
  EXPECT_EQ(s.scanRate, 50u);
  EXPECT_EQ(s.backgroundMinIdle, 200u);
  EXPECT_FALSE(s.backgroundPoll);
  EXPECT_EQ(s.backgroundPollRate, 500u);
  EXPECT_EQ(s.backgroundPollDelay, 1000u);
  // Read through global functions because the flags are not looked up in the settings structure.
  EXPECT_FALSE(NamesCaseSensitive());
  EXPECT_FALSE(AddressSpaceNamesCaseSensitive());
  EXPECT_EQ(s.conversionStrictness, 5u);
  EXPECT_EQ(s.componentNumThreads, 2u);
  EXPECT_EQ(s.daComponentNumThreads, 2u);
  EXPECT_EQ(s.aeComponentNumThreads, 2u);
  EXPECT_EQ(s.channelMaxTags, 1000u);
  EXPECT_EQ(s.subscriptionUpdateMethod, 0u);
  EXPECT_FALSE(DebugWatchEnable());
  EXPECT_TRUE(s.writeAutoUpdateCache);
  EXPECT_EQ(s.trackingWrites, 0u);
  EXPECT_FALSE(s.createCounters);
  EXPECT_FALSE(s.showCounters);
  EXPECT_EQ(s.initialUpdateDelay, 0u);

  std::string format;
  EXPECT_EQ(application->GetDefaultAlarmMessageFormat(format), S_OK);
  EXPECT_EQ(format, "%s %s");
  std::string path;
  ASSERT_EQ(application->GetConfigurationFileName(path), S_OK);
  // With no value configured the file is looked for beside the running program, whatever the
  // working directory is.
  EXPECT_EQ(path, ExecutableDirectory() + "Tessaly35.mdb");
  EXPECT_EQ(application->VendorInfo(), "Dalmoret Tessaly35 DA and Tessaly35 AE");
}

// One registry value and its effect. The name becomes part of the test name, so it must be unique
// and hold only characters that a test name allows.
struct ValueCase {
  const char* name;
  // Runs before the application exists and has no fixture object to hand, which is why the
  // registry helpers are public and static.
  std::function<void()> write;
  std::function<void(CKoyoApplication&)> check;
};

class SettingsValueTest : public RegistryFixture, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(SettingsValueTest, IsReadFromTheServerKey) {
  // The write has to come before ReadSettings, as the values are picked up only by that call.
  GetParam().write();
  ComPtr<CKoyoApplication> application = NewApplication();
  ASSERT_EQ(application->ReadSettings(), S_OK);
  GetParam().check(*application);
}

// The two lengths on either side of the limit for a string value: 1023 characters are taken, 1024
// are not.
const std::string k1023(1023, 'x');
const std::string k1024(1024, 'x');
// Used to build text of multi-byte characters: 1023 copies of a two-byte one give 2046 bytes.
std::string Repeat(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Values, SettingsValueTest,
    ::testing::Values(
        ValueCase{"BoolTwoCountsAsTrue", [] { RegistryFixture::WriteDword("BackgroundPoll", 2); },
                  [](CKoyoApplication& a) { EXPECT_TRUE(a.Settings().backgroundPoll); }},
        ValueCase{"BoolZeroIsFalse", [] { RegistryFixture::WriteDword("AlwaysUpdateTimestamp", 0); },
                  [](CKoyoApplication& a) { EXPECT_FALSE(a.Settings().alwaysUpdateTimestamp); }},
        ValueCase{"DwordTakenUnchecked",
                  [] {
                    // Zero and the largest DWORD both come through as they are; no setting is
                    // clamped or replaced by its default for being out of range.
                    RegistryFixture::WriteDword("ScanRate", 0);
                    RegistryFixture::WriteDword("MaxTags", 4294967295u);
                  },
                  [](CKoyoApplication& a) {
                    EXPECT_EQ(a.Settings().scanRate, 0u);
                    EXPECT_EQ(a.Settings().maxTags, 4294967295u);
                  }},
        ValueCase{"StringWhereDwordExpectedKeepsDefault",
                  [] { RegistryFixture::WriteString("DormantTime", "5"); },
                  [](CKoyoApplication& a) { EXPECT_EQ(a.Settings().dormantTime, 600000u); }},
        ValueCase{"DwordWhereStringExpectedKeepsDefault",
                  [] { RegistryFixture::WriteDword("DefaultAlarmMessageFormat", 7); },
                  [](CKoyoApplication& a) { EXPECT_EQ(a.Settings().defaultAlarmMessageFormat, "%s %s"); }},
        ValueCase{"String1023CharactersTaken",
                  [] { RegistryFixture::WriteString("DefaultAlarmMessageFormat", k1023); },
                  [](CKoyoApplication& a) { EXPECT_EQ(a.Settings().defaultAlarmMessageFormat, k1023); }},
        ValueCase{"String1024CharactersKeepsDefault",
                  [] { RegistryFixture::WriteString("DefaultAlarmMessageFormat", k1024); },
                  [](CKoyoApplication& a) { EXPECT_EQ(a.Settings().defaultAlarmMessageFormat, "%s %s"); }},
        ValueCase{"StringLimitCountsCharactersNotBytes",
                  [] { RegistryFixture::WriteString("DefaultAlarmMessageFormat", Repeat("\xC3\xA9", 1023)); },
                  [](CKoyoApplication& a) {
                    // The value is 2046 bytes long but only 1023 characters, so it would be
                    // refused if the limit counted bytes.
                    EXPECT_EQ(a.Settings().defaultAlarmMessageFormat, Repeat("\xC3\xA9", 1023));
                  }},
        ValueCase{
            "ExpandStringTakenLiterally",
            [] { RegistryFixture::WriteString("DefaultAlarmMessageFormat", "%HOME% %s", REG_EXPAND_SZ); },
            [](CKoyoApplication& a) { EXPECT_EQ(a.Settings().defaultAlarmMessageFormat, "%HOME% %s"); }},
        ValueCase{"ProcessWideFlags",
                  [] {
                    // One registry value drives two flags, the general one and the one for address
                    // space names, and both are checked below.
                    RegistryFixture::WriteDword("NamesCaseSensitive", 1);
                    // Any number other than zero counts as true, here 3.
                    RegistryFixture::WriteDword("DebugWatchEnable", 3);
                  },
                  [](CKoyoApplication&) {
                    EXPECT_TRUE(NamesCaseSensitive());
                    EXPECT_TRUE(AddressSpaceNamesCaseSensitive());
                    EXPECT_TRUE(DebugWatchEnable());
                    // The fixture replaces the registry but does not touch these process-wide
                    // flags, so the case itself has to put them back for the tests that follow.
                    SetNamesCaseSensitive(false);
                    SetAddressSpaceNamesCaseSensitive(false);
                    SetDebugWatchEnable(false);
                  }},
        ValueCase{"ValueOneKeyTooHighIsNotRead",
                  [] { RegistryFixture::WriteDword("ScanRate", 10, "SOFTWARE\\Dalmoret"); },
                  [](CKoyoApplication& a) { EXPECT_EQ(a.Settings().scanRate, 50u); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct FileNameCase {
  const char* name;
  std::size_t length;  // 0: no value
  // When false, the default path is expected in place of the configured one.
  bool taken;
};

class ConfigurationFileNameTest : public RegistryFixture,
                                  public ::testing::WithParamInterface<FileNameCase> {};

TEST_P(ConfigurationFileNameTest, ComesFromTheConfigurationSubkeyWithinItsLimit) {
  std::string configured = "/srv/plant/";
  // Fills the path to exactly the wanted length: the prefix has 11 characters and the ending 4, so
  // a length of 259 takes 244 fillers. The subtraction is unsigned, so a case must be long enough
  // for both.
  configured += std::string(GetParam().length - configured.size() - 4, 'c') + ".txt";
  ASSERT_EQ(configured.size(), GetParam().length);
  WriteConfigurationString("FileName", configured);
  ComPtr<CKoyoApplication> application = NewApplication();
  std::string path;
  // Only the name is asked for, so the path need not exist.
  ASSERT_EQ(application->GetConfigurationFileName(path), S_OK);
  // A name over the limit is ignored as a whole, not cut short, and the call still succeeds with
  // the default.
  EXPECT_EQ(path, GetParam().taken ? configured : ExecutableDirectory() + "Tessaly35.mdb");
}

// The last two cases lie on either side of the limit: 259 characters are accepted and 260 are not.
INSTANTIATE_TEST_SUITE_P(Lengths, ConfigurationFileNameTest,
                         ::testing::Values(FileNameCase{"Short", 40, true},
                                           FileNameCase{"Limit259", 259, true},
                                           FileNameCase{"TooLong260", 260, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, FileNameInTheServerKeyItselfIsNotTheConfiguration) {
  // Same value name, but one key above the Configuration subkey, so it must have no effect.
  WriteString("FileName", "/srv/plant/other.txt");
  ComPtr<CKoyoApplication> application = NewApplication();
  std::string path;
  ASSERT_EQ(application->GetConfigurationFileName(path), S_OK);
  EXPECT_EQ(path, ExecutableDirectory() + "Tessaly35.mdb");
}

TEST_F(SettingsTest, SettingsAreReadAgainFromTheirDefaultsAtEachInitialisation) {
  WriteDword("ScanRate", 10);
  // The store without a file lets the attach succeed, which is needed because this test goes
  // through two full initialisations.
  ComPtr<FileLessApplication> application = FileLessApplication::Create();
  ComPtr<COPCComponentManager> manager;
  ASSERT_EQ(application->AttachComponent(ComponentKind::DataAccess, manager), S_OK);
  EXPECT_EQ(application->Settings().scanRate, 10u);
  // The only attach is given back here, so the next one initialises again and reads the registry
  // anew.
  ASSERT_EQ(application->DetachComponent(ComponentKind::DataAccess, manager.Get()), S_OK);

  CRegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kServerKeyPath, KEY_ALL_ACCESS), ERROR_SUCCESS);
  // Deleting the value tells a real reset from a mere overwrite: if only the values present were
  // copied over the old settings, the scan rate would stay at 10 and not return to 50.
  ASSERT_EQ(RegDeleteValue(key.Get(), "ScanRate"), ERROR_SUCCESS);
  ASSERT_EQ(application->AttachComponent(ComponentKind::DataAccess, manager), S_OK);
  EXPECT_EQ(application->Settings().scanRate, 50u);
  ASSERT_EQ(application->DetachComponent(ComponentKind::DataAccess, manager.Get()), S_OK);
}

TEST_F(SettingsTest, MinimumRTUFrameTimeoutReachesTheSerialLayerInSecondsAfterASuccessfulStart) {
  // The largest DWORD, given in milliseconds: divided by 1000 it is about 4294967.3 seconds. Taken
  // as a signed number it would turn negative.
  WriteDword("MinimumRTUFrameTimeout", 4294967295u);
  // The time-out is kept for the whole process, so it is set to a known value that the failed
  // start must leave alone.
  SetMinimumRTUFrameTimeout(0.0f);

  // The default configuration file does not exist beside the test program: the start fails and the
  // value is not read.
  ComPtr<CKoyoApplication> failing = NewApplication();
  ComPtr<COPCComponentManager> manager;
  EXPECT_TRUE(FAILED(failing->AttachComponent(ComponentKind::AlarmsAndEvents, manager)));
  EXPECT_EQ(GetMinimumRTUFrameTimeout(), 0.0f);

  ComPtr<FileLessApplication> application = FileLessApplication::Create();
  ASSERT_EQ(application->AttachComponent(ComponentKind::AlarmsAndEvents, manager), S_OK);
  // The tolerance allows for the float: near 4.29 million its steps are half a second, so
  // 4294967.295 cannot be held exactly.
  EXPECT_NEAR(GetMinimumRTUFrameTimeout(), 4294967.3, 1.0);
  EXPECT_NEAR(application->MinimumRTUFrameTimeout(), 4294967.3, 1.0);
  ASSERT_EQ(application->DetachComponent(ComponentKind::AlarmsAndEvents, manager.Get()), S_OK);
  // Puts the process-wide value back, as the fixture does not do so for later tests.
  SetMinimumRTUFrameTimeout(0.0f);
}

}  // namespace
