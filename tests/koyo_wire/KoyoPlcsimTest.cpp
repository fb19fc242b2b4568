// The driver's framing against plcsim, the independently written simulator, and koyo-probe's command
// line. Skipped when plcsim (or koyo-probe) has not been built.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "server/koyo/KoyoBlockIo.h"
#include "server/serial/CSerialPort.h"
#include "server/serial/OpenSerialPort.h"
#include "tests/koyo_integration/PlcSimulator.h"
#include "tests/serial/TraceCapture.h"

namespace {

// TESSALY_BIN_DIR has to be supplied by the build as a string; both programs are looked for
// directly in that directory.
const std::string kPlcsim = std::string(TESSALY_BIN_DIR) + "/plcsim";
const std::string kProbe = std::string(TESSALY_BIN_DIR) + "/koyo-probe";

// Output and exit status of a program run to its end.
struct RunResult {
  // Stays -1 if the program could not be started or did not exit normally, a value no exit status
  // can take.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file, which comes only when every write end of the pipe is closed. A read
// error ends the loop in the same way, and the text gathered so far is returned.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// args[0] must be a path to the program, because posix_spawn does not search PATH.
RunResult RunProgram(const std::vector<std::string>& args) {
  int out[2], err[2];
  RunResult result;
  if (::pipe(out) != 0 || ::pipe(err) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  // The pointers refer to the strings in args, which outlive the spawn. The cast is needed because
  // the interface takes non-const pointers, and the list must end with a null pointer.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's copies of the write ends are closed next, whether or not the spawn worked. If
  // they stayed open, ReadAll would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned == 0) {
    // The output is read before waitpid: a child blocked on a full pipe would never exit, and the
    // wait would never return.
    result.out = ReadAll(out[0]);
    result.err = ReadAll(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out[0]);
  ::close(err[0]);
  return result;
}

class KoyoPlcsimTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPlcsim)) GTEST_SKIP() << "plcsim is not built";
    TraceCapture::Path();
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/koyo-wire-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    link_ = directory_ + "/plc";
    // Each entry is station:CPU type. Station 1 with type 2 matches the defaults of Device;
    // station 3 is the register CPU.
    ASSERT_TRUE(simulator_.Start(kPlcsim, link_, {"1:2", "3:9"}));
    port_ = MakeCom<CSerialPort>();
    ASSERT_EQ(port_->OpenDevice(link_), S_OK);
    SerialPortConfiguration line;
    line.ParityScheme = ODDPARITY;
    ASSERT_EQ(ConfigureSerialPort(*port_, line), S_OK);
  }

  // Also runs when SetUp skipped or failed early, hence the check for an empty directory name. The
  // port is released before the directory with its link goes.
  void TearDown() override {
    port_ = nullptr;
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  static KoyoDeviceParameters Device(WORD protocol, BYTE station = 1, WORD cpu = 2) {
    KoyoDeviceParameters device;
    device.StationAddress = station;
    device.KoyoCpuType = cpu;
    device.Protocol = protocol;
    device.ReadTimeout = 2000;
    device.WriteTimeout = 2000;
    return device;
  }

  // Returns one DWORD per value. If the read fails, the EXPECT records it and the caller's
  // comparison usually fails as well.
  std::vector<DWORD> Read(const KoyoDeviceParameters& device, KoyoBlockRange block) {
    std::vector<DWORD> values;
    DWORD errorCode = 0;
    EXPECT_EQ(KoyoReadBlock(*port_, device, block, &values, &errorCode), S_OK);
    return values;
  }

  // Ends after the options, so a caller can append further options or the command with its
  // operands.
  std::vector<std::string> ProbeArgs(const char* protocol) const {
    return {kProbe, "--device", link_, "--station", "1", "--cpu", "2", "--protocol", protocol};
  }

  PlcSimulator simulator_;
  std::string directory_;
  std::string link_;
  ComPtr<CSerialPort> port_;
};

TEST_F(KoyoPlcsimTest, WordsReadAndWrittenInBothFramings) {
  // The simulator's commands take octal elements: 2000 is element 1024 and 2002 is element 1026.
  ASSERT_EQ(simulator_.Command("set 1 3 2000 1234 ABCD"), "ok");
  for (WORD protocol : {kProtocolDirectNet, kProtocolKSequence}) {
    SCOPED_TRACE(protocol);
    EXPECT_EQ(Read(Device(protocol), {3, 1024, 2}), std::vector<DWORD>({0x1234, 0xABCD}));
    DWORD errorCode = 0;
    // Differs between the passes, so the second one cannot succeed on what the first left in
    // memory.
    const WORD value = protocol == kProtocolDirectNet ? 0x5A5A : 0xA5A5;
    ASSERT_EQ(KoyoWriteBlock(*port_, Device(protocol), {3, 1026, 2}, {value, 0x0102}, &errorCode), S_OK);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%04X 0102", value);
    EXPECT_EQ(simulator_.Command("get 1 3 2002 2"), expected);
  }
}

TEST_F(KoyoPlcsimTest, BitWriteChangesOnlyItsBit) {
  for (WORD protocol : {kProtocolDirectNet, kProtocolKSequence}) {
    SCOPED_TRACE(protocol);
    // Set again in each pass because the writes below change it. Relay 5 starts at 0 and relay 16
    // at 1, so one write sets a bit and the other clears one, in two different words.
    ASSERT_EQ(simulator_.Command("set 1 2 0 1 0 1 0 1 0 1 0 1 0 1 0 1 0 1 0 1 0"), "ok");  // C0..C21
    DWORD errorCode = 0;
    ASSERT_EQ(KoyoWriteBlock(*port_, Device(protocol), {2, 5, 1}, {1}, &errorCode), S_OK);
    EXPECT_EQ(simulator_.Command("get 1 2 0 20"), "1 0 1 0 1 1 1 0 1 0 1 0 1 0 1 0 1 0 0 0");
    ASSERT_EQ(KoyoWriteBlock(*port_, Device(protocol), {2, 16, 1}, {0}, &errorCode), S_OK);
    EXPECT_EQ(Read(Device(protocol), {2, 0, 20}),
              std::vector<DWORD>({1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0}));
  }
}

TEST_F(KoyoPlcsimTest, StationsOnOneLineAnswerOnlyToTheirAddress) {
  // The register CPU's data registers are bytes; a DirectNET read delivers them as register pairs.
  ASSERT_EQ(simulator_.Command("set 3 3 400 34 12"), "ok");
  // The count is two byte registers, 400 and 401 octal, yet a single value comes back, low byte
  // first.
  EXPECT_EQ(Read(Device(kProtocolDirectNet, 3, 9), {3, 256, 2}), std::vector<DWORD>({0x1234}));

  TraceCapture trace;
  std::vector<DWORD> values;
  DWORD errorCode = 0;
  // The simulator was started with stations 1 and 3, so the enquiry to station 2 goes unanswered,
  // which is why "send error" is expected.
  KoyoDeviceParameters absent = Device(kProtocolDirectNet, 2);
  absent.ReadTimeout = 300;
  EXPECT_EQ(KoyoReadBlock(*port_, absent, {3, 1024, 1}, &values, &errorCode), E_FAIL);
  EXPECT_NE(trace.NewText().find(" send error"), std::string::npos) << trace.NewText();
}

TEST_F(KoyoPlcsimTest, FaultsEndTheExchangeWithTheirTrace) {
  struct Case {
    const char* fault;
    std::vector<std::string> anyOf;
  };
  // A silent station may be noticed at the enquiry or later, so either text is accepted.
  const Case cases[] = {
      {"silent", {" send error", " recv error"}},
      {"lrc", {" LRC error code="}},
  };
  for (WORD protocol : {kProtocolDirectNet, kProtocolKSequence}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.fault << " protocol " << protocol);
      ASSERT_EQ(simulator_.Command(std::string("fault 1 ") + c.fault + " on"), "ok");
      TraceCapture trace;
      KoyoDeviceParameters device = Device(protocol);
      device.ReadTimeout = 300;
      std::vector<DWORD> values;
      DWORD errorCode = 0;
      EXPECT_EQ(KoyoReadBlock(*port_, device, {3, 1024, 2}, &values, &errorCode), E_FAIL);
      EXPECT_TRUE(values.empty());
      const std::string text = trace.NewText();
      bool found = false;
      for (const std::string& expected : c.anyOf) found = found || text.find(expected) != std::string::npos;
      EXPECT_TRUE(found) << text;
      // Switched off before the next case, or two faults would be active at once.
      ASSERT_EQ(simulator_.Command(std::string("fault 1 ") + c.fault + " off"), "ok");
    }
  }
  // Noise before the replies is skipped.
  ASSERT_EQ(simulator_.Command("set 1 3 2000 BEEF"), "ok");
  // Left on, since each test gets its own fixture and thus its own simulator.
  ASSERT_EQ(simulator_.Command("fault 1 noise on"), "ok");
  for (WORD protocol : {kProtocolDirectNet, kProtocolKSequence}) {
    EXPECT_EQ(Read(Device(protocol), {3, 1024, 1}), std::vector<DWORD>({0xBEEF}));
  }
}

TEST_F(KoyoPlcsimTest, ProbeReadsWritesAndReportsFailures) {
  if (!std::filesystem::exists(kProbe)) GTEST_SKIP() << "koyo-probe is not built";
  port_ = nullptr;  // the probe opens the line itself
  ASSERT_EQ(simulator_.Command("set 1 3 2000 1234 ABCD"), "ok");
  for (const char* protocol : {"directnet", "ksequence"}) {
    SCOPED_TRACE(protocol);
    std::vector<std::string> args = ProbeArgs(protocol);
    args.insert(args.end(), {"read", "3", "2000", "2"});
    RunResult result = RunProgram(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "1234 ABCD\n");
  }

  // Written with one framing and read back with the other, which shows that both reach the same
  // relay.
  std::vector<std::string> write = ProbeArgs("directnet");
  write.insert(write.end(), {"write", "2", "5", "1"});
  EXPECT_EQ(RunProgram(write).status, 0);
  std::vector<std::string> read = ProbeArgs("ksequence");
  read.insert(read.end(), {"read", "2", "0", "8"});
  EXPECT_EQ(RunProgram(read).out, "0 0 0 0 0 1 0 0\n");

  ASSERT_EQ(simulator_.Command("fault 1 silent on"), "ok");
  std::vector<std::string> silent = ProbeArgs("directnet");
  silent.insert(silent.end(), {"--timeout", "300", "read", "3", "2000", "2"});
  const RunResult failed = RunProgram(silent);
  // Status 1 means that the exchange failed; bad arguments give 2 and a line that cannot be opened
  // gives 3.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.find("send error") != std::string::npos ||
              failed.err.find("recv error") != std::string::npos)
      << failed.err;
  EXPECT_NE(failed.err.find("no valid answer within the time-out"), std::string::npos) << failed.err;
  ASSERT_EQ(simulator_.Command("fault 1 silent off"), "ok");

  // A reply with a wrong check byte is told as such, not as a silence.
  ASSERT_EQ(simulator_.Command("fault 1 lrc on"), "ok");
  // Runs the same command line again; with the silent fault off and the lrc fault on, the cause
  // reported must change.
  const RunResult garbled = RunProgram(silent);
  EXPECT_EQ(garbled.status, 1);
  EXPECT_NE(garbled.err.find("the reply's check byte (LRC) does not match its data"), std::string::npos)
      << garbled.err;
  ASSERT_EQ(simulator_.Command("fault 1 lrc off"), "ok");
}

// Uses no fixture: the arguments are refused before any station is needed, so /dev/null will do as
// the device.
TEST(KoyoProbeArgumentsTest, BadArgumentsExitWithStatus2AndSayWhy) {
  if (!std::filesystem::exists(kProbe)) GTEST_SKIP() << "koyo-probe is not built";
  const std::vector<std::string> base = {kProbe,  "--device", "/dev/null",  "--station", "1",
                                         "--cpu", "2",        "--protocol", "directnet"};
  struct Case {
    std::vector<std::string> tail;
    const char* mentions;
  };
  // Each case has one thing wrong, and the error text must name it. The area is read as decimal,
  // so 13 is one past the last area, 12, while the element is octal.
  const Case cases[] = {
      {{"read", "3", "2008", "1"}, "ELEMENT"},  // 8 is not an octal digit
      {{"read", "13", "0", "1"}, "AREA"},
      {{"read", "3", "2000", "0"}, "COUNT"},
      {{"read", "3", "2000", "125"}, "COUNT"},
      {{"write", "4", "0", "1"}, "cannot be written"},
      {{"write", "3", "2000", "12345"}, "hexadecimal"},
      {{"write", "2", "5", "2"}, "0 or 1"},
      {{"read", "3", "0", "1"}, "memory map"},  // V0 does not exist on CPU type 2
      {{"--baud", "12345", "read", "3", "2000", "1"}, "--baud"},
      {{"--parity", "odd-ish", "read", "3", "2000", "1"}, "--parity"},
      {{"fetch", "3", "2000", "1"}, "read or write"},
      {{"--bogus", "1", "read", "3", "2000", "1"}, "unknown option --bogus"},
      {{"read", "3", "2000", "1", "--bogus"}, "unknown option --bogus"},  // not "needs a value"
      {{"read", "3", "2000", "1", "extra"}, "unexpected argument 'extra'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    const RunResult result = RunProgram(args);
    SCOPED_TRACE(c.mentions);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
  }
  const RunResult help = RunProgram({kProbe, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  // Neither --device nor --port is given.
  const RunResult missing = RunProgram(
      {kProbe, "--station", "1", "--cpu", "2", "--protocol", "directnet", "read", "3", "2000", "1"});
  EXPECT_EQ(missing.status, 2);

  // A port name is resolved before it is opened; the message names the device tried.
  const RunResult absent = RunProgram({kProbe, "--port", "COM99:", "--station", "1", "--cpu", "2",
                                       "--protocol", "directnet", "read", "3", "2000", "1"});
  // COM numbers start at 1 and ttyS numbers at 0, so COM99: becomes ttyS98. The test needs a
  // machine on which that device cannot be opened.
  EXPECT_EQ(absent.status, 3);
  EXPECT_NE(absent.err.find("cannot open COM99: (device /dev/ttyS98)"), std::string::npos) << absent.err;
}

}  // namespace
