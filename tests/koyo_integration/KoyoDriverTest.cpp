// The Koyo driver end to end: a configuration loaded as the server loads it, tags made by the
// driver's tag hook and obtained through CKoyoScanner, read and written by the driver's operations
// over pseudo-terminals served by plcsim.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/time/Time.h"
#include "server/config/CKoyoConfigStore.h"
#include "server/config/COPCAddressSpaceLoader.h"
#include "server/engine/COPCOperation.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/COPCTagFactory.h"
#include "server/koyo/CKoyoReadOperation.h"
#include "server/koyo/CKoyoScanner.h"
#include "server/koyo/CKoyoTag.h"
#include "server/koyo/CKoyoWriteOperation.h"
#include "server/koyo/KoyoDeviceParameters.h"
#include "server/koyo/KoyoWordArea.h"
#include "server/serial/SerialDeviceNames.h"
#include "tests/koyo_integration/KoyoTestConfiguration.h"
#include "tests/koyo_integration/PlcSimulator.h"

namespace fs = std::filesystem;

// Built a second time with KOYO_LINES_OVER_TCP (tests/network_line): lines 1 and 2 are then served
// by plcsim over TCP on loopback and mapped as tcp://127.0.0.1:PORT, so that every test here runs
// through network lines as well, under a suite name of its own.
#ifdef KOYO_LINES_OVER_TCP
#include <netinet/in.h>
#include <sys/socket.h>
// The macro renames the fixture class, its static members and the suite of each TEST_F below, so
// it has to stand before the first of them. Both builds can then report their results without two
// suites of the same name.
#define KoyoDriverTest KoyoDriverOverTcpTest
#endif

namespace {

// The simulator is looked up in the build's binary directory. When it is absent, set-up does
// nothing and each test is skipped.
const std::string kPlcsim = std::string(TESSALY_BIN_DIR) + "/plcsim";

// The items of the Template1 tree, attached under both framings' devices.
std::vector<TestItem> TemplateItems() {
  // Each row gives the ID, parent, name, memory area, element address and data format, then where
  // needed an array count, a text length and a bit field. Addresses are decimal here but octal in
  // the plcsim commands: Text at 1032 is element 2010 there.
  return {
      {1, 1, "Short", 3, 1024, 3},     {2, 1, "Long", 3, 1025, 4},
      {3, 1, "Word", 3, 1027, 7},      {4, 1, "DWord", 3, 1028, 8},
      {5, 1, "Float", 3, 1030, 10},    {6, 1, "Text", 3, 1032, 16, 0, 5},
      {7, 1, "Bcd", 3, 1035, 20},      {8, 1, "Bcd32", 3, 1036, 21},
      {9, 1, "Shorts", 3, 1038, 3, 4}, {10, 1, "Mode", 3, 1042, 7, 0, 0, true, 4, 4},
      {11, 1, "Flag", 3, 1043, 1},     {12, 1, "Floats", 3, 1044, 10, 2},
      {13, 1, "Relay", 2, 5, 1},       {14, 1, "Input", 0, 3, 1},
  };
}

// IDs are handed out in order, and the notes test quotes them: ten gap items and two Level items
// take 1 to 12, so the unservable ones are 13 to 16. An item inserted ahead of them shifts the IDs
// in those expected texts.
std::vector<TestItem> RootItems() {
  std::vector<TestItem> items;
  int id = 1;
  // V2000..V2003 and V2006 on the two gap devices.
  for (int device : {3, 4}) {
    // 1028 and 1029 are left out, which makes a hole of two words between V2003 and V2006. One
    // device's gap setting bridges it and the other's does not.
    for (int address : {1024, 1025, 1026, 1027, 1030}) {
      items.push_back({id++, device, "V" + std::to_string(address), 3, address, 3});
    }
  }
  items.push_back({id++, 5, "Level", 3, 1024, 3});
  items.push_back({id++, 6, "Level", 3, 1024, 3});
  // Items the Direct device cannot serve: bit fields of V3150 that do not lie inside their word or
  // have no bits, a Short in the inputs, a word past the data words.
  items.push_back({id++, 1, "FieldPastItsWord", 3, 01640, 7, 0, 0, true, 40, 40});
  items.push_back({id++, 1, "FieldWithoutBits", 3, 01640, 7, 0, 0, true, 0, 0});
  items.push_back({id++, 1, "ShortInInputs", 0, 0, 3});
  // Octal 0177777 is 65535, the address that the load note quotes in both notations.
  items.push_back({id++, 1, "PastTheMap", 3, 0177777, 3});
  return items;
}

// What a tag's cache holds after a poll, without the two times. The silent-write test needs those
// as well and keeps a record of its own.
struct CachedValue {
  WORD quality = 0;
  HRESULT error = S_OK;
  VARIANT value;
};

class KoyoDriverTest : public ::testing::Test {
 protected:
  // A failure is only recorded here and reported by SetUp, so that each test fails with the
  // reason. A missing plcsim leaves the text empty and the scanner null, and SetUp skips before it
  // looks at either.
  static void SetUpTestSuite() {
    setUpError_ = new std::string;
    if (!fs::exists(kPlcsim)) return;
    *setUpError_ = SetUpDriver();
  }

  // The driver on its configuration; an empty text when all went well, else what failed.
  static std::string SetUpDriver() {
    char pattern[] = "/tmp/koyo-driver-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return "no temporary directory";
    directory_ = new std::string(pattern);
    ::setenv("TESSALY_REGISTRY", (*directory_ + "/registry.db").c_str(), 1);
    ::setenv("TESSALY_TRACE_DIR", directory_->c_str(), 1);
    // Both environment variables are set before this first registry call, so they are in place
    // when the registry is opened.
    CRegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, kSerialCommKey) != ERROR_SUCCESS) return "registry key not created";
    for (int line = 1; line <= 3; ++line) {
      RegSetString(key.Get(), "COM" + std::to_string(line) + ":", Link(line));
    }
    plcA_ = new PlcSimulator;
    plcB_ = new PlcSimulator;
    if (!plcA_->Start(kPlcsim, Link(1), {"1:4", "2:4", "3:4", "4:4"}) ||
        !plcB_->Start(kPlcsim, Link(2), {"5:4"})) {
      return "plcsim did not start";
    }

    std::vector<TestPort> ports = {
        {1, "Line1", "COM1:"}, {2, "Line2", "COM2:", 19200}, {3, "Line3", "COM3:"}};
    // Direct and KSequence carry the same template items, which lets one table of formats test
    // both framings. GapTwo and GapOne differ in their word gap. Silent has short timeouts, a
    // failure limit of 2 and a suspend time of 1500, so that the suspension test soon sees the
    // device come back.
    std::vector<TestDevice> devices(6);
    devices[0] = {1, 1, "Direct", 1};
    devices[0].useTemplate1 = true;
    devices[1] = {2, 1, "KSequence", 2, 4, 4};
    devices[1].useTemplate1 = true;
    devices[1].protocol = 1;
    devices[2] = {3, 1, "GapTwo", 3};
    devices[2].wordGap = 2;
    devices[3] = {4, 1, "GapOne", 4};
    devices[3].wordGap = 1;
    devices[4] = {5, 2, "Silent", 5, 4, 0, 150, 150, 2, 1500};
    devices[5] = {6, 3, "Late", 6, 4, 0, 300, 300};
    const std::string path = *directory_ + "/driver.txt";
    if (!WriteTextFile(path, TestConfigurationText(ports, devices, TemplateItems(), RootItems())))
      return "no file";

    // The static member owns this reference until TearDownTestSuite releases it. It is set before
    // Load so that LastMessage can still explain a failure and the clean-up finds the store.
    store_ = MakeCom<CKoyoConfigStore>().Detach();
    if (FAILED(store_->Load(path, STGM_READ))) return "configuration not loaded: " + store_->LastMessage();
    ComPtr<COPCAddressSpace> space;
    if (FAILED(CreateKoyoAddressSpace(space)) || FAILED(LoadAddressSpace(store_, space.Get()))) {
      return "address space not loaded: " + store_->LastMessage();
    }
    // Scanner and pool stay in local pointers until nothing more can fail. An early return drops
    // the scanner and leaves scanner_ null, so the tear-down does not call Shutdown on a half-made
    // driver.
    ComPtr<CKoyoScanner> scanner;
    if (FAILED(CKoyoScanner::CreateInstance(scanner))) return "no scanner";
    ComPtr<COPCScheduler> pool;
    if (FAILED(COPCScheduler::CreateScheduler(2, pool))) return "no worker pool";
    // The factory's ComPtr is a temporary that ends with this statement, so the scanner has to
    // hold a reference of its own.
    scanner->SetTagFactory(MakeCom<COPCTagFactory>(space.Get()).Get());
    scanner->SetPortScheduler(pool.Get());
    pool_ = pool.Detach();
    scanner_ = scanner.Detach();
    return "";
  }

  // The order is the reverse of use: the scanner stops while its pool and both simulators still
  // exist, then the pool goes, then the store, and the simulators last. Each step copes with a
  // null pointer, because set-up may have stopped halfway.
  static void TearDownTestSuite() {
    if (scanner_ != nullptr) {
      scanner_->Shutdown();
      scanner_->Release();
      scanner_ = nullptr;
    }
    if (pool_ != nullptr) {
      // Adopt takes over the reference that Detach left in pool_ without adding another, so the
      // count comes out even.
      ComPtr<COPCScheduler> pool = ComPtr<COPCScheduler>::Adopt(pool_);
      COPCScheduler::DestroyScheduler(pool);
      pool_ = nullptr;
    }
    if (store_ != nullptr) store_->Release();
    store_ = nullptr;
    delete plcA_;
    delete plcB_;
    plcA_ = plcB_ = nullptr;
    // A failed set-up leaves its files for a look.
    if (directory_ != nullptr && setUpError_ != nullptr && setUpError_->empty()) fs::remove_all(*directory_);
    delete directory_;
    directory_ = nullptr;
    delete setUpError_;
    setUpError_ = nullptr;
  }

  void SetUp() override {
    if (!fs::exists(kPlcsim)) GTEST_SKIP() << "plcsim is not built";
    ASSERT_EQ(*setUpError_, "");
    ASSERT_NE(scanner_, nullptr);
  }

  static std::string Link(int line) {
#ifdef KOYO_LINES_OVER_TCP
    if (line <= 2) {
      static const int ports[] = {FreeLoopbackPort(), FreeLoopbackPort()};
      return "tcp://127.0.0.1:" + std::to_string(ports[line - 1]);
    }
#endif
    return *directory_ + "/line" + std::to_string(line);
  }

#ifdef KOYO_LINES_OVER_TCP
  // A port nobody listens on now, for a plcsim to take (and take again after a restart).
  static int FreeLoopbackPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves sin_port at 0, which makes bind pick a free port; getsockname
    // then reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    // The probe socket is closed by now, so plcsim can bind the port. The number is stored in
    // network byte order and must be converted.
    return ntohs(address.sin_port);
  }
#endif

  // Obtains a tag from the scanner; the caller gives it back with ReleaseTag. The check is an
  // EXPECT because ASSERT cannot be used in a function that returns a value, so after a failure
  // the result may be null.
  static ComPtr<COPCTag> Tag(const std::string& itemId) {
    ComPtr<COPCTag> tag;
    const HRESULT hr = scanner_->GetTag(itemId, itemId, tag);
    EXPECT_EQ(hr, S_OK) << itemId;
    return tag;
  }

  // Makes a read operation over the tags, ready to be polled repeatedly. The downcast relies on
  // the driver's scanner making CKoyoReadOperation objects.
  static ComPtr<CKoyoReadOperation> ReadOperation(const std::vector<ComPtr<COPCTag>>& tags) {
    ComPtr<COPCReadOperation> operation;
    EXPECT_EQ(scanner_->NewReadOperation(operation), S_OK);
    auto* reader = static_cast<CKoyoReadOperation*>(operation.Get());
    reader->Attach(scanner_);
    std::vector<COPCTag*> raw;
    for (const auto& tag : tags) raw.push_back(tag.Get());
    const std::vector<DWORD> ids(tags.size(), 0);
    EXPECT_EQ(reader->SetMembers(static_cast<DWORD>(raw.size()), raw.data(), ids.data()), S_OK);
    // This ComPtr takes a reference of its own before operation gives up its one at the end of the
    // function.
    return ComPtr<CKoyoReadOperation>(reader);
  }

  // Runs one poll without asking for any output. The tests look at the outcome afterwards, in the
  // tags' caches or through LatestResults. S_OK does not mean that the items are good: polls with
  // silent devices or unopened ports return it too.
  static HRESULT Poll(CKoyoReadOperation& operation) {
    return operation.Execute(0, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static CachedValue Cached(COPCTag& tag) {
    CachedValue cached;
    FILETIME updateTime = 0, valueTime = 0;
    tag.ReadCache(0, &updateTime, &valueTime, &cached.quality, &cached.value, &cached.error);
    return cached;
  }

  // The device node of a driver tag; null when the tag is not the driver's.
  static ComPtr<CDBExchangeDevice> DeviceOf(COPCTag* tag) {
    // A tag that does not answer to IID_CKoyoTag leaves device null, which is how the format test
    // recognises a tag not made by the driver's hook.
    ComPtr<CKoyoTag> koyoTag;
    ComPtr<CDBExchangeDevice> device;
    if (SUCCEEDED(QueryInterfaceAs(static_cast<IUnknown*>(tag), IID_CKoyoTag, koyoTag))) {
      KoyoItemAddress address;
      KoyoValueDevice settings;
      koyoTag->GetKoyoItem(&address, &settings, device);
    }
    return device;
  }

  // The type name is part of the text, so a right number in a wrong type still fails: -2 as a
  // Short gives "VT_I2 -2".
  static std::string Show(const VARIANT& value) {
    return VarTypeName(value.vt) + " " + VariantToDisplayText(value);
  }

  static std::string* setUpError_;
  static std::string* directory_;
  static PlcSimulator* plcA_;
  static PlcSimulator* plcB_;
  static CKoyoConfigStore* store_;
  static COPCScheduler* pool_;
  static CKoyoScanner* scanner_;
};

std::string* KoyoDriverTest::setUpError_ = nullptr;
std::string* KoyoDriverTest::directory_ = nullptr;
PlcSimulator* KoyoDriverTest::plcA_ = nullptr;
PlcSimulator* KoyoDriverTest::plcB_ = nullptr;
CKoyoConfigStore* KoyoDriverTest::store_ = nullptr;
COPCScheduler* KoyoDriverTest::pool_ = nullptr;
CKoyoScanner* KoyoDriverTest::scanner_ = nullptr;

// One item with its memory image and the value expected from it. In "3 2001 5678 1234" the area is
// 3 and the first element octal 2001, decimal 1025, where the item Long lies. The low word comes
// first, so the value is 0x12345678, or 305419896.
struct FormatCase {
  const char* item;
  const char* plain;    // plcsim memory (octal element, hex words) with the plain word order
  const char* swapped;  // the same value with the words of each 32-bit value exchanged
  const char* expected;
};

// Station 1 speaks DirectNET with the plain word order, station 2 K-sequence with WordSwap set.
const FormatCase kFormats[] = {
    {"Short", "3 2000 FFFE", "3 2000 FFFE", "VT_I2 -2"},
    {"Long", "3 2001 5678 1234", "3 2001 1234 5678", "VT_I4 305419896"},
    {"Word", "3 2003 BEEF", "3 2003 BEEF", "VT_UI2 48879"},
    {"DWord", "3 2004 0001 8002", "3 2004 8002 0001", "VT_UI4 2147614721"},
    {"Float", "3 2006 0000 3FC0", "3 2006 3FC0 0000", "VT_R4 1.5"},
    {"Text", "3 2010 4865 6C6C 6F00", "3 2010 4865 6C6C 6F00", "VT_BSTR Hello"},
    {"Bcd", "3 2013 1234", "3 2013 1234", "VT_UI2 1234"},
    {"Bcd32", "3 2014 5678 1234", "3 2014 1234 5678", "VT_UI4 12345678"},
    {"Shorts", "3 2016 0001 FFFF 012C 7FFF", "3 2016 0001 FFFF 012C 7FFF",
     "VT_ARRAY|VT_I2 [1, -1, 300, 32767]"},
    {"Mode", "3 2022 00A5", "3 2022 00A5", "VT_UI2 10"},
    {"Flag", "3 2023 0010", "3 2023 0010", "VT_BOOL true"},
    {"Floats", "3 2024 0000 4000 0000 BF00", "3 2024 4000 0000 BF00 0000", "VT_ARRAY|VT_R4 [2, -0.5]"},
    {"Relay", "2 5 1", "2 5 1", "VT_BOOL true"},
    {"Input", "0 3 0", "0 3 0", "VT_BOOL false"},
};

TEST_F(KoyoDriverTest, ReadsEveryFormatInBothFramings) {
  // Station 2 gets the memory with exchanged words, yet the same values are expected, so the test
  // passes only if the device's word swap is applied. Mode shows the bit field: 00A5 from bit 4
  // on, four bits wide, is A, or 10.
  for (const auto& [device, station, swapped] :
       {std::tuple{"Direct", 1, false}, std::tuple{"KSequence", 2, true}}) {
    SCOPED_TRACE(device);
    std::vector<ComPtr<COPCTag>> tags;
    for (const FormatCase& c : kFormats) {
      ASSERT_EQ(plcA_->Command("set " + std::to_string(station) + " " + (swapped ? c.swapped : c.plain)),
                "ok");
      tags.push_back(Tag(std::string("Line1.") + device + "." + c.item));
      ASSERT_TRUE(DeviceOf(tags.back().Get())) << "the address space's hook made no driver tag";
    }
    ComPtr<CKoyoReadOperation> reader = ReadOperation(tags);
    ASSERT_EQ(Poll(*reader), S_OK);
    for (std::size_t i = 0; i < tags.size(); ++i) {
      const CachedValue cached = Cached(*tags[i]);
      EXPECT_EQ(cached.quality, 0xC0) << kFormats[i].item;
      EXPECT_EQ(cached.error, S_OK) << kFormats[i].item;
      EXPECT_EQ(Show(cached.value), kFormats[i].expected) << kFormats[i].item;
    }
    // The suite shares the scanner, so each test hands back the tags it obtained.
    for (const auto& tag : tags) scanner_->ReleaseTag(tag.Get());
  }
}

// With a gap of 2 the span V2000 to V2006 is read as one block of seven words, and the two unused
// ones are read along. With a gap of 1 it splits into V2000 to V2003 and V2006.
TEST_F(KoyoDriverTest, WordGapDecidesHowManyExchangesOnePollTakes) {
  // V2000..V2003 and V2006: one exchange with a word gap of 2, two with a gap of 1.
  for (const auto& [device, station, exchanges] :
       {std::tuple{"GapTwo", 3, 1L}, std::tuple{"GapOne", 4, 2L}}) {
    SCOPED_TRACE(device);
    std::vector<ComPtr<COPCTag>> tags;
    for (int address : {1024, 1025, 1026, 1027, 1030}) {
      tags.push_back(Tag(std::string("Line1.") + device + ".V" + std::to_string(address)));
    }
    ASSERT_EQ(plcA_->Command("set " + std::to_string(station) + " 3 2000 0001 0002 0003 0004 0005 0006 0007"),
              "ok");
    ComPtr<CKoyoReadOperation> reader = ReadOperation(tags);
    // The blocks are planned when the members are set, so the count is available before the first
    // poll.
    EXPECT_EQ(reader->CountPlannedBlocks(), static_cast<DWORD>(exchanges));
    // plcsim and the device's record both keep counting through the suite, so only the difference
    // over this one poll is compared.
    const long before = plcA_->ServedRequests(4)[station];
    LineHealthCounters& counted = DeviceOf(tags[0].Get())->Health();
    const DWORD countedBefore = counted.Value(LineHealthCounter::Exchanges);
    ASSERT_EQ(Poll(*reader), S_OK);
    EXPECT_EQ(plcA_->ServedRequests(4)[station] - before, exchanges);
    // The device's exchange counter agrees with what plcsim served.
    EXPECT_EQ(counted.Value(LineHealthCounter::Exchanges) - countedBefore, static_cast<DWORD>(exchanges));
    // The last item is V2006, the seventh of the words set above, hence 7 and not 5.
    const int expected[] = {1, 2, 3, 4, 7};
    for (std::size_t i = 0; i < tags.size(); ++i)
      EXPECT_EQ(Show(Cached(*tags[i]).value), "VT_I2 " + std::to_string(expected[i]));
    for (const auto& tag : tags) scanner_->ReleaseTag(tag.Get());
  }
}

TEST_F(KoyoDriverTest, SilentDeviceIsSuspendedAndComesBack) {
  ComPtr<COPCTag> silent = Tag("Line2.Silent.Level");
  ComPtr<COPCTag> healthy = Tag("Line1.Direct.Short");
  ASSERT_EQ(plcB_->Command("set 5 3 2000 0042"), "ok");
  ASSERT_EQ(plcA_->Command("set 1 3 2000 0007"), "ok");
  // One operation covers both lines, so each poll shows that the silent device does not hold back
  // the other.
  ComPtr<CKoyoReadOperation> reader = ReadOperation({silent, healthy});
  ASSERT_EQ(Poll(*reader), S_OK);
  ASSERT_EQ(Cached(*silent).quality, 0xC0);

  ASSERT_EQ(plcB_->Command("fault 5 silent on"), "ok");
  const ComPtr<CDBExchangeDevice> device = DeviceOf(silent.Get());
  ASSERT_TRUE(device);
  const ComPtr<CDBExchangeDevice> healthyDevice = DeviceOf(healthy.Get());
  ASSERT_TRUE(healthyDevice);
  const auto figures = [](CDBExchangeDevice* node) {
    LineHealthCounters& record = node->Health();
    return std::array<DWORD, 3>{record.Value(LineHealthCounter::Failures),
                                record.Value(LineHealthCounter::Retries),
                                record.Value(LineHealthCounter::Suspensions)};
  };
  // Earlier tests may have left figures in these records, so the values before the fault are kept
  // for comparison.
  const std::array<DWORD, 3> silentBefore = figures(device.Get());
  const std::array<DWORD, 3> healthyBefore = figures(healthyDevice.Get());
  // MaxConsecutiveFailures is 2: two exchanges go unanswered, then the device is skipped.
  const DWORD statuses[] = {kBlockStatusNoReply, kBlockStatusNoReply, kBlockStatusSuspended};
  for (DWORD status : statuses) {
    ASSERT_EQ(Poll(*reader), S_OK);
    const std::vector<KoyoBlockResult> results = reader->LatestResults(device.Get());
    // The device has one item and so one block, which gives one result even for the poll that
    // skips it.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, status);
    const CachedValue bad = Cached(*silent);
    // 0x18 is the OPC quality for a communication failure. It is expected with an empty value
    // whether the device failed to answer or was skipped during its suspension.
    EXPECT_EQ(bad.quality, 0x18);
    EXPECT_EQ(bad.value.vt, VT_EMPTY);
    // The device on the other line is served all the same.
    EXPECT_EQ(Cached(*healthy).quality, 0xC0);
    EXPECT_EQ(Show(Cached(*healthy).value), "VT_I2 7");
  }
  // Its line counters: two failures, the second a retry, one suspension; the other device none.
  const std::array<DWORD, 3> silentAfter = figures(device.Get());
  // The first unanswered poll is a failure but not a retry; the second is both and brings on the
  // suspension. The third asks nothing and adds to none of the three.
  EXPECT_EQ(silentAfter[0] - silentBefore[0], 2u) << "failures";
  EXPECT_EQ(silentAfter[1] - silentBefore[1], 1u) << "retries";
  EXPECT_EQ(silentAfter[2] - silentBefore[2], 1u) << "suspensions";
  EXPECT_EQ(figures(healthyDevice.Get()), healthyBefore);

  ASSERT_EQ(plcB_->Command("fault 5 silent off"), "ok");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The first polls may still fall within the suspension, so the loop goes on until the device is
  // asked again and answers. The 60 seconds are only an upper bound for a slow machine.
  while (Cached(*silent).quality != 0xC0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(Poll(*reader), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Cached(*silent).quality, 0xC0);
  // The simulator holds hexadecimal 0042, which is 66.
  EXPECT_EQ(Show(Cached(*silent).value), "VT_I2 66");
  scanner_->ReleaseTag(silent.Get());
  scanner_->ReleaseTag(healthy.Get());
}

#ifdef KOYO_LINES_OVER_TCP
// The device server of line 2 goes away and comes back on its port (plcsim stopped and started
// again): the line's item reads bad with the communication failure while it is gone, and good again
// once the port has connected anew, in the same process.
TEST_F(KoyoDriverTest, LineWhoseDeviceServerRestartsReadsBadAndThenGoodAgain) {
  ComPtr<COPCTag> level = Tag("Line2.Silent.Level");
  ComPtr<CKoyoReadOperation> reader = ReadOperation({level});
  // Returns the last quality and leaves the check to the caller. It looks at the cache before
  // polling, so an item that is already good costs no poll.
  const auto pollUntilGood = [&] {
    // Bounded; the back-off and the device's suspension take a few seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Cached(*level).quality != 0xC0 && std::chrono::steady_clock::now() < deadline) {
      Poll(*reader);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Cached(*level).quality;
  };
  ASSERT_EQ(plcB_->Command("set 5 3 2000 0042"), "ok");
  ASSERT_EQ(pollUntilGood(), 0xC0);

  plcB_->Stop();
  // A single poll must be enough to turn the item bad; waiting here would hide a stale good value.
  ASSERT_EQ(Poll(*reader), S_OK);
  EXPECT_EQ(Cached(*level).quality, 0x18);
  EXPECT_EQ(Cached(*level).value.vt, VT_EMPTY);

  ASSERT_TRUE(plcB_->Start(kPlcsim, Link(2), {"5:4"}));
  // The new value 0043 differs from the one before the restart, so 67 in the cache proves a fresh
  // read from the new process. It is set before any further poll can pick up other memory.
  ASSERT_EQ(plcB_->Command("set 5 3 2000 0043"), "ok");
  // The item was bad just before, so this call polls at least once.
  ASSERT_EQ(pollUntilGood(), 0xC0);
  EXPECT_EQ(Show(Cached(*level).value), "VT_I2 67");
  scanner_->ReleaseTag(level.Get());
}
#endif

TEST_F(KoyoDriverTest, PortThatCannotBeOpenedIsTriedAgainAtTheNextPoll) {
  ComPtr<COPCTag> late = Tag("Line3.Late.Level");
  ComPtr<COPCTag> healthy = Tag("Line1.Direct.Word");
  ASSERT_EQ(plcA_->Command("set 1 3 2003 0101"), "ok");
  ComPtr<CKoyoReadOperation> reader = ReadOperation({late, healthy});
  // Nothing serves line 3 yet: its item reads bad (communication failure), the other line is read.
  ASSERT_EQ(Poll(*reader), S_OK);
  const DWORD portsBefore = scanner_->CountOpenPorts();  // line 1 only
  EXPECT_EQ(Cached(*late).quality, 0x18);
  EXPECT_EQ(Cached(*late).value.vt, VT_EMPTY);
  EXPECT_EQ(Cached(*healthy).quality, 0xC0);
  EXPECT_EQ(Show(Cached(*healthy).value), "VT_UI2 257");

  PlcSimulator plcC;
  ASSERT_TRUE(plcC.Start(kPlcsim, Link(3), {"6:4"}));
  ASSERT_EQ(plcC.Command("set 6 3 2000 0123"), "ok");
  // There is no waiting between the start of plcC and this poll: a port that failed to open must
  // be tried again straight away.
  ASSERT_EQ(Poll(*reader), S_OK);
  EXPECT_EQ(Cached(*late).quality, 0xC0);
  EXPECT_EQ(Show(Cached(*late).value), "VT_I2 291");
  EXPECT_EQ(scanner_->CountOpenPorts(), portsBefore + 1);
  // The scanner closes its ports when the device side stops; plcC goes away with this test.
  ComPtr<COPCMemoryBranch> line3;
  // ClosePort takes the port node and not the device, so the node is looked up through the
  // device's tag.
  ASSERT_EQ(GetDevicePort(static_cast<IUnknown*>(DeviceOf(late.Get()).Get()), line3), S_OK);
  EXPECT_EQ(scanner_->ClosePort(line3.Get()), S_OK);
  scanner_->ReleaseTag(late.Get());
  scanner_->ReleaseTag(healthy.Get());
}

// The line's only port goes away after a good read: its item turns bad rather than keep showing the
// old value as good.
TEST_F(KoyoDriverTest, SinglePortThatCannotBeOpenedLeavesOnlyItsItemsBad) {
  ComPtr<COPCTag> late = Tag("Line3.Late.Level");
  const ComPtr<CDBExchangeDevice> device = DeviceOf(late.Get());
  ASSERT_TRUE(device);
  ComPtr<COPCMemoryBranch> line3;
  ASSERT_EQ(GetDevicePort(static_cast<IUnknown*>(device.Get()), line3), S_OK);
  ComPtr<CKoyoReadOperation> reader = ReadOperation({late});
  {
    PlcSimulator plcC;
    ASSERT_TRUE(plcC.Start(kPlcsim, Link(3), {"6:4"}));
    ASSERT_EQ(plcC.Command("set 6 3 2000 0055"), "ok");
    ASSERT_EQ(Poll(*reader), S_OK);
    ASSERT_EQ(Cached(*late).quality, 0xC0);
    ASSERT_EQ(Show(Cached(*late).value), "VT_I2 85");
    ASSERT_EQ(scanner_->ClosePort(line3.Get()), S_OK);
  }
  ASSERT_EQ(Poll(*reader), S_OK);
  const CachedValue bad = Cached(*late);
  EXPECT_EQ(bad.quality, 0x18);
  // The failure shows in the quality alone; the item's error code stays S_OK.
  EXPECT_EQ(bad.error, S_OK);
  EXPECT_EQ(bad.value.vt, VT_EMPTY);
  const std::vector<KoyoBlockResult> results = reader->LatestResults(device.Get());
  ASSERT_EQ(results.size(), 1u);
  // The port error status tells a line that could not be opened from a station that did not reply.
  EXPECT_EQ(results[0].status, kBlockStatusPortError);
  scanner_->ReleaseTag(late.Get());
}

TEST_F(KoyoDriverTest, StoppingTheDeviceSideClosesThePortsAndTheNextPollOpensThemAgain) {
  ComPtr<COPCTag> tag = Tag("Line1.Direct.Word");
  ASSERT_EQ(plcA_->Command("set 1 3 2003 0202"), "ok");
  ComPtr<CKoyoReadOperation> reader = ReadOperation({tag});
  ASSERT_EQ(Poll(*reader), S_OK);
  ASSERT_GE(scanner_->CountOpenPorts(), 1u);
  ScannerSettings settings = scanner_->GetSettings();
  // Without a delay the ports are closed by the time ReleaseStartRef returns, so the count can be
  // checked at once. The changed setting stays in force for later tests in the same process.
  settings.stopDelay = 0;
  scanner_->SetSettings(settings);
  // Taking and dropping the start reference makes the device side start and stop once.
  ASSERT_EQ(scanner_->AddStartRef(), S_OK);
  ASSERT_EQ(scanner_->ReleaseStartRef(), S_OK);
  EXPECT_EQ(scanner_->CountOpenPorts(), 0u);
  ASSERT_EQ(Poll(*reader), S_OK);
  EXPECT_EQ(Show(Cached(*tag).value), "VT_UI2 514");
  EXPECT_EQ(scanner_->CountOpenPorts(), 1u);
  scanner_->ReleaseTag(tag.Get());
}

TEST_F(KoyoDriverTest, ItemsTheDeviceCannotServeLoadWithANoteAndReadAsConfigurationErrors) {
  std::vector<std::string> notes;
  for (const ConfigLoadMessage& message : store_->Messages()) {
    if (message.isNote) notes.push_back(message.text);
  }
  // Compares the whole text, so a change in the wording of a note must be repeated here.
  const auto noted = [&](const std::string& text) {
    return std::find(notes.begin(), notes.end(), text) != notes.end();
  };
  EXPECT_TRUE(noted("DataItemsRoot ID 13 (FieldPastItsWord): the bit field (BitOffset 40, BitWidth 40) does "
                    "not lie inside its 16-bit value"));
  EXPECT_TRUE(noted("DataItemsRoot ID 14 (FieldWithoutBits): the bit field (BitOffset 0, BitWidth 0) does not "
                    "lie inside its 16-bit value"));
  EXPECT_TRUE(noted("DataItemsRoot ID 15 (ShortInInputs): MemoryArea 0 holds bits, which only DataFormat 1 "
                    "(Bool) reads, not DataFormat 3"));
  EXPECT_TRUE(noted("DataItemsRoot ID 16 (PastTheMap): MemoryArea 3 from ElementAddress 65535 (octal 177777) "
                    "is not in the memory map of CPU type 4"));
  // Four notes in all also means that none of the servable items drew one.
  EXPECT_EQ(notes.size(), 4u) << ::testing::PrintToString(notes);

  ASSERT_EQ(plcA_->Command("set 1 3 3150 FFFF"), "ok");
  ASSERT_EQ(plcA_->Command("set 1 3 2000 0003"), "ok");
  std::vector<ComPtr<COPCTag>> tags = {Tag("Line1.Direct.FieldPastItsWord"), Tag("Line1.Direct.FieldWithoutBits"),
                                       Tag("Line1.Direct.ShortInInputs"), Tag("Line1.Direct.PastTheMap"),
                                       Tag("Line1.Direct.Short")};
  ComPtr<CKoyoReadOperation> reader = ReadOperation(tags);
  ASSERT_EQ(Poll(*reader), S_OK);
  // The loop leaves out the last tag, the Short that must still be good.
  for (std::size_t i = 0; i + 1 < tags.size(); ++i) {
    const CachedValue cached = Cached(*tags[i]);
    // 0x04 is the OPC quality for a configuration error, as distinct from the 0x18 of a line or
    // device that fails.
    EXPECT_EQ(cached.quality, 0x04) << i;
    EXPECT_EQ(cached.value.vt, VT_EMPTY) << i;
  }
  // The device's other items are served as ever.
  EXPECT_EQ(Cached(*tags.back()).quality, 0xC0);
  EXPECT_EQ(Show(Cached(*tags.back()).value), "VT_I2 3");
  for (const auto& tag : tags) scanner_->ReleaseTag(tag.Get());
}

// A group of the write tests: each server handle i names items[i].
class TestItemHandle : public CUnknown, public IOPCOperationItem {
 public:
  explicit TestItemHandle(ComPtr<COPCTag> tag) : tag_(std::move(tag)) {}
  HRESULT GetTag(ComPtr<COPCTag>& tag) override {
    tag = tag_;
    return S_OK;
  }
  HRESULT GetPropertyId(DWORD* propertyId) override {
    *propertyId = 0;
    return S_OK;
  }
  // VT_EMPTY requests no particular type, so the item keeps its own.
  HRESULT GetRequestedType(VARTYPE* vartype) override {
    *vartype = VT_EMPTY;
    return S_OK;
  }

 protected:
  void* GetInterface(REFIID iid) override {
    // The cast to the interface must come before the conversion to void*. With two base classes
    // the interface pointer can differ from the object's own address.
    if (iid == IID_IOPCOperationItem) return static_cast<IOPCOperationItem*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  ComPtr<COPCTag> tag_;
};

class TestGroup : public CUnknown, public IOPCOperationGroup {
 public:
  // The handles are made in the order of the tags, so a tag's position in the vector is its server
  // handle.
  explicit TestGroup(const std::vector<ComPtr<COPCTag>>& tags) {
    for (const auto& tag : tags) items_.push_back(MakeCom<TestItemHandle>(tag));
  }
  HRESULT GetLocale(LCID* locale) override {
    *locale = 0;
    return S_OK;
  }
  HRESULT GetOperationItem(OPCHANDLE serverHandle, ComPtr<IOPCOperationItem>& item,
                           OPCHANDLE* clientHandle) override {
    // Handles count from 0, so one equal to the number of items is already out of range. Both
    // outputs are left untouched then.
    if (serverHandle >= items_.size()) return OPC_E_INVALIDHANDLE;
    item = items_[serverHandle].Get();
    *clientHandle = serverHandle;
    return S_OK;
  }

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCOperationGroup) return static_cast<IOPCOperationGroup*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  std::vector<ComPtr<TestItemHandle>> items_;
};

// Writes values to the items through a fresh write operation; errors receives one result per item.
HRESULT WriteItems(CKoyoScanner& scanner, const std::vector<ComPtr<COPCTag>>& tags,
                   const std::vector<VARIANT>& values, std::vector<HRESULT>& errors) {
  // Returns S_OK when all items were written; the tests expect S_FALSE when an item failed, with
  // the reason in errors. A failure before the errors are assigned returns with that vector as the
  // caller passed it.
  ComPtr<COPCWriteOperation> operation;
  HRESULT hr = scanner.NewWriteOperation(operation);
  if (FAILED(hr)) return hr;
  operation->Attach(&scanner);
  auto group = MakeCom<TestGroup>(tags);
  std::vector<OPCHANDLE> handles;
  for (DWORD i = 0; i < tags.size(); ++i) handles.push_back(i);
  hr = operation->SetItems(group.Get(), static_cast<DWORD>(handles.size()), handles.data());
  if (FAILED(hr)) return hr;
  // Filled with a failure code first, so an item that Execute passes over does not look like a
  // success.
  errors.assign(tags.size(), E_UNEXPECTED);
  hr = operation->Execute(static_cast<DWORD>(tags.size()), values.data(), nullptr, errors.data());
  operation->Attach(nullptr);
  return hr;
}

TEST_F(KoyoDriverTest, WritesReachThePlcInBothFramings) {
  for (const auto& [device, station, swapped] :
       {std::tuple{"Direct", 1, false}, std::tuple{"KSequence", 2, true}}) {
    SCOPED_TRACE(device);
    // Sixteen zeros clear V2000 to V2017 in octal, which covers the word items written below.
    ASSERT_EQ(plcA_->Command("set " + std::to_string(station) + " 3 2000 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"),
              "ok");
    ASSERT_EQ(plcA_->Command("set " + std::to_string(station) + " 2 5 0"), "ok");
    const std::string prefix = std::string("Line1.") + device + ".";
    std::vector<ComPtr<COPCTag>> tags = {Tag(prefix + "Short"), Tag(prefix + "Long"), Tag(prefix + "Text"),
                                         Tag(prefix + "Bcd32"), Tag(prefix + "Relay")};
    std::vector<VARIANT> values = {MakeVariantI2(-300), MakeVariantI4(0x12345678), MakeVariantBstr("Hi!"),
                                   MakeVariantUI4(87654321), MakeVariantBool(true)};
    std::vector<HRESULT> errors;
    ASSERT_EQ(WriteItems(*scanner_, tags, values, errors), S_OK);
    for (HRESULT error : errors) EXPECT_EQ(error, S_OK);
    const std::string st = std::to_string(station);
    // -300 is FED4 in sixteen bits. The Long 0x12345678 lies low word first on station 1 and high
    // word first on station 2.
    EXPECT_EQ(plcA_->Command("get " + st + " 3 2000 3"), swapped ? "FED4 1234 5678" : "FED4 5678 1234");
    // Text has room for five characters in three words. "Hi!" takes 48, 69 and 21, and the rest is
    // filled with zeros.
    EXPECT_EQ(plcA_->Command("get " + st + " 3 2010 3"), "4869 2100 0000");
    // The decimal digits of 87654321 are stored as hexadecimal ones, split into 8765 and 4321, and
    // follow the device's word order like any 32-bit value.
    EXPECT_EQ(plcA_->Command("get " + st + " 3 2014 2"), swapped ? "8765 4321" : "4321 8765");
    EXPECT_EQ(plcA_->Command("get " + st + " 2 5 1"), "1");
    for (const auto& tag : tags) scanner_->ReleaseTag(tag.Get());
  }
}

// Every format written in both framings: the values read from the PLC are written back over memory
// cleared in between (bits inverted), and read again.
TEST_F(KoyoDriverTest, WritesEveryFormatInBothFramingsAndReadsItBack) {
  for (const auto& [device, station, swapped] :
       {std::tuple{"Direct", 1, false}, std::tuple{"KSequence", 2, true}}) {
    SCOPED_TRACE(device);
    const std::string st = std::to_string(station);
    std::vector<ComPtr<COPCTag>> tags;
    for (const FormatCase& c : kFormats) {
      ASSERT_EQ(plcA_->Command("set " + st + " " + (swapped ? c.swapped : c.plain)), "ok");
      tags.push_back(Tag(std::string("Line1.") + device + "." + c.item));
    }
    ComPtr<CKoyoReadOperation> reader = ReadOperation(tags);
    ASSERT_EQ(Poll(*reader), S_OK);
    // A bit field cannot be written (and would keep its whole block unsent): it is left out.
    std::vector<ComPtr<COPCTag>> written;
    std::vector<VARIANT> values;
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (std::string(kFormats[i].item) == "Mode") continue;
      written.push_back(tags[i]);
      // The cached value goes back in the very type in which it was read, so the test needs no
      // second table of values to write.
      values.push_back(Cached(*tags[i]).value);
    }

    for (const FormatCase& c : kFormats) {
      // The plain column serves both stations here, because area, element and number of words are
      // the same in both columns.
      std::istringstream memory(c.plain);
      std::string area, element, word, cleared;
      memory >> area >> element;
      while (memory >> word) cleared += area == "3" ? " 0000" : (word == "1" ? " 0" : " 1");
      // After this no item still holds its value by chance: "3 2001 5678 1234" becomes two zero
      // words, "2 5 1" becomes 0 and "0 3 0" becomes 1.
      ASSERT_EQ(plcA_->Command("set " + st + " " + area + " " + element + cleared), "ok") << c.item;
    }
    std::vector<HRESULT> errors;
    ASSERT_EQ(WriteItems(*scanner_, written, values, errors), S_OK);
    for (HRESULT error : errors) EXPECT_EQ(error, S_OK);
    // A successful write also updates the cache. This poll replaces it with what the PLC really
    // holds, so the check below is of the PLC's memory.
    ASSERT_EQ(Poll(*reader), S_OK);
    for (std::size_t i = 0; i < tags.size(); ++i) {
      // Mode's word was cleared with the others and not written back, so its old value is gone.
      if (std::string(kFormats[i].item) == "Mode") continue;
      EXPECT_EQ(Show(Cached(*tags[i]).value), kFormats[i].expected) << kFormats[i].item;
    }
    for (const auto& tag : tags) scanner_->ReleaseTag(tag.Get());
  }
}

TEST_F(KoyoDriverTest, ValueThatCannotBeWrittenKeepsItsBlockUnsent) {
  // Bcd (V2013) and Bcd32 (V2014, V2015) share one write block. A BCD value above 9999 places
  // nothing; sending the block anyway would write zero into V2013.
  ASSERT_EQ(plcA_->Command("set 1 3 2013 1111 2222 3333"), "ok");
  std::vector<ComPtr<COPCTag>> tags = {Tag("Line1.Direct.Bcd"), Tag("Line1.Direct.Bcd32")};
  std::vector<VARIANT> values = {MakeVariantUI2(10000), MakeVariantUI4(42)};
  std::vector<HRESULT> errors;
  // S_FALSE reports a partly or wholly failed write; the errors tell which items are concerned.
  EXPECT_EQ(WriteItems(*scanner_, tags, values, errors), S_FALSE);
  EXPECT_TRUE(FAILED(errors[0]));
  // 42 is a valid value, but it shares the block that was not sent, so the item must report a
  // failure too.
  EXPECT_EQ(errors[1], E_FAIL);
  EXPECT_EQ(plcA_->Command("get 1 3 2013 3"), "1111 2222 3333");

  // Both valid: the block goes out.
  values = {MakeVariantUI2(9999), MakeVariantUI4(42)};
  ASSERT_EQ(WriteItems(*scanner_, tags, values, errors), S_OK);
  // 42 in eight BCD digits is 00000042, and its low word 0042 comes first on this station.
  EXPECT_EQ(plcA_->Command("get 1 3 2013 3"), "9999 0042 0000");
  for (const auto& tag : tags) scanner_->ReleaseTag(tag.Get());
}

// A write the PLC never received fails, and the cache keeps what it had before the write: the value,
// its quality and its time. A write the PLC received goes into the cache.
TEST_F(KoyoDriverTest, WriteToASilentDeviceIsReportedAsFailedAndLeavesTheCache) {
  std::vector<ComPtr<COPCTag>> tags = {Tag("Line2.Silent.Level")};
  ComPtr<CKoyoReadOperation> reader = ReadOperation(tags);
  ASSERT_EQ(plcB_->Command("set 5 3 2000 0042"), "ok");
  const auto readUntilGood = [&] {
    // The device may still be suspended by an earlier test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // ASSERT leaves only this lambda, not the test, so the quality is checked again after the
      // call. The loop polls before it looks at the cache, because a good value may still be there
      // from an earlier test.
      ASSERT_EQ(Poll(*reader), S_OK);
      if (Cached(*tags[0]).quality == 0xC0 || std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  readUntilGood();
  // Holds the two times as well, since the test must show that a failed write does not pass for a
  // fresh reading.
  struct Entry {
    FILETIME updateTime = 0, valueTime = 0;
    WORD quality = 0;
    VARIANT value;
    HRESULT error = E_UNEXPECTED;
  };
  const auto entry = [&] {
    Entry e;
    tags[0]->ReadCache(0, &e.updateTime, &e.valueTime, &e.quality, &e.value, &e.error);
    return e;
  };
  const Entry before = entry();
  ASSERT_EQ(before.quality, 0xC0);
  ASSERT_EQ(Show(before.value), "VT_I2 66");

  ASSERT_EQ(plcB_->Command("fault 5 silent on"), "ok");
  std::vector<HRESULT> errors;
  EXPECT_EQ(WriteItems(*scanner_, tags, {MakeVariantI2(1234)}, errors), S_FALSE);
  EXPECT_EQ(errors[0], E_FAIL);
  // No poll runs between the two snapshots, so a difference could only come from the failed write.
  const Entry after = entry();
  EXPECT_EQ(after.quality, before.quality);
  EXPECT_EQ(after.error, before.error);
  EXPECT_EQ(Show(after.value), Show(before.value));
  EXPECT_EQ(after.valueTime, before.valueTime);
  EXPECT_EQ(after.updateTime, before.updateTime);

  ASSERT_EQ(plcB_->Command("fault 5 silent off"), "ok");
  readUntilGood();  // a good exchange also clears the device's failure count for the other tests
  EXPECT_EQ(WriteItems(*scanner_, tags, {MakeVariantI2(77)}, errors), S_OK);
  EXPECT_EQ(errors[0], S_OK);
  // Read without a poll in between, so 77 got into the cache by the write itself. The next line
  // confirms that the PLC has it too, as 004D.
  EXPECT_EQ(Show(entry().value), "VT_I2 77");
  EXPECT_EQ(plcB_->Command("get 5 3 2000 1"), "004D");
  scanner_->ReleaseTag(tags[0].Get());
}

}  // namespace
