// tessaly-client watch end to end: TessalyRun with the demo plant on plcsim on a private bus, the
// client's piped output read as it comes while the test changes the PLC's memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/da_bus/DemoPlantProcessTest.h"
#include "tests/host/BusNameOwner.h"

namespace {

using namespace std::chrono_literals;

const std::string kClientProgram = std::string(TESSALY_BIN_DIR) + "/tessaly-client";
constexpr const char* kRunning = "Line1.PumpStation.Running";        // C0 of station 1
constexpr const char* kCurrent = "Line1.PumpStation.Motor.Current";  // V2004..V2005, a float
constexpr const char* kSpeed = "Line1.PumpStation.Motor.Speed";      // V2002, raw 0..10000 as 0..1500 rpm

// One plain line of watch: "ITEMID   VALUE   QUALITY   TIME".
struct WatchLine {
  std::string itemId, value, quality, time;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fields of a line, split at runs of three blanks (the item ID is padded with more).
bool ParseLine(const std::string& line, WatchLine& parsed) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t gap = line.find("   ", at);
    fields.push_back(line.substr(at, gap - at));
    if (gap == std::string::npos) break;
    at = line.find_first_not_of(' ', gap);
  }
  if (fields.size() != 4) return false;
  parsed = WatchLine{fields[0], fields[1], fields[2], fields[3]};
  return true;
}

// tessaly-client watch with standard output and standard error on pipes of their own.
class WatchProcess {
 public:
  ~WatchProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool Start(const std::vector<std::string>& arguments) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
      std::vector<std::string> args{kClientProgram, "watch"};
      args.insert(args.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
    return pid_ > 0;
  }

  // Waits until a line of standard output shows a good value of itemId that passes check (any
  // line so far counts) or limit passes.
  bool WaitForValue(const std::string& itemId, const std::function<bool(const std::string&)>& check,
                    std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (const std::string& line : SplitLines(CompleteOut())) {
        WatchLine parsed;
        if (ParseLine(line, parsed) && parsed.itemId == itemId && parsed.quality == "good" &&
            check(parsed.value)) {
          return true;
        }
      }
      if (std::chrono::steady_clock::now() > deadline || !Pump(200)) return false;
    }
  }

  // Waits until standard output holds the complete line, or limit passes.
  bool WaitForLine(const std::string& wanted, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (const std::string& line : SplitLines(CompleteOut())) {
        if (line == wanted) return true;
      }
      if (std::chrono::steady_clock::now() > deadline || !Pump(200)) return false;
    }
  }

  void Signal(int signal) { ::kill(pid_, signal); }

  // The exit status once the program ends within limit, -1 otherwise (or when a signal ended it).
  int Wait(std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      Pump(100);
    }
    pid_ = -1;
    while (Pump(0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& Out() const { return out_text_; }
  const std::string& Err() const { return err_text_; }

 private:
  std::string CompleteOut() const { return out_text_.substr(0, out_text_.rfind('\n') + 1); }

  // Takes what the pipes hold, waiting up to ms for something; false once both are closed.
  bool Pump(int ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    ::poll(fds, 2, ms);
    bool open = false;
    for (auto [fd, text] : {std::pair{out_, &out_text_}, std::pair{err_, &err_text_}}) {
      char buffer[4096];
      ssize_t got = 0;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, got);
      if (got != 0) open = true;  // 0 is the end of the pipe
    }
    return open;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

class WatchProcessTest : public DemoPlantProcessTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DemoPlantProcessTest::SetUp());
    ASSERT_NE(plc_.Command("set 1 2 0 0"), "");             // Running off
    ASSERT_NE(plc_.Command("set 1 3 2004 0000 4148"), "");  // Motor.Current 12.5 A
    ASSERT_NE(plc_.Command("set 1 3 2002 0000"), "");       // Motor.Speed 0 rpm
  }

  // The server process, once the watch has made it start; the bus kills it at the end.
  pid_t Server() {
    auto connection = sdbus::createSessionBusConnection();
    const pid_t pid = BusNameOwnerPid(*connection, "com.dalmoret.Tessaly35");
    bus_.Track(pid);
    return pid;
  }
};

TEST_F(WatchProcessTest, PipedOutputShowsTheValuesAndEachChangeMadeInThePlc) {
  // Another client keeps the server's data-access side in use, so its counters can be read after
  // the watch under test has ended.
  WatchProcess keeper;
  ASSERT_TRUE(keeper.Start({"Line1.PumpStation.Fault"}));
  WatchProcess watch;
  ASSERT_TRUE(watch.Start({kRunning, kCurrent}));
  // The first values read from the PLC, one plain line per item in local time with milliseconds.
  ASSERT_TRUE(watch.WaitForValue(kRunning, [](const std::string& v) { return v == "false"; }))
      << watch.Out() << watch.Err();
  ASSERT_TRUE(watch.WaitForValue(kCurrent, [](const std::string& v) { return v == "12.5"; }))
      << watch.Out() << watch.Err();
  const std::regex localTime(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
  for (const std::string& line : SplitLines(watch.Out())) {
    WatchLine parsed;
    ASSERT_TRUE(ParseLine(line, parsed)) << "not a watch line: \"" << line << "\"";
    EXPECT_TRUE(parsed.itemId == kRunning || parsed.itemId == kCurrent) << line;
    EXPECT_TRUE(std::regex_match(parsed.time, localTime) || parsed.time == "-") << line;
  }

  ASSERT_NE(plc_.Command("set 1 2 0 1"), "");
  EXPECT_TRUE(watch.WaitForValue(kRunning, [](const std::string& v) { return v == "true"; })) << watch.Out();
  ASSERT_NE(plc_.Command("set 1 3 2004 0000 4154"), "");  // 13.25 A
  EXPECT_TRUE(watch.WaitForValue(kCurrent, [](const std::string& v) { return v == "13.25"; })) << watch.Out();

  // Ctrl-C ends it cleanly: unadvised and the group removed, which succeed or the status says so;
  // the server counted the removal (a client that just leaves the bus is cleaned up without one).
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 0) << watch.Err();
  EXPECT_EQ(watch.Err().find("failed"), std::string::npos) << watch.Err();
  std::string counters;
  ASSERT_EQ(
      RunProgram({kClientProgram, "manager", "counters", "--filter", "OPCServer_IOPCServer_RemoveGroup"},
                 120s, &counters),
      0)
      << counters;
  std::smatch removed;
  ASSERT_TRUE(std::regex_search(counters, removed, std::regex(R"(OPCServer_IOPCServer_RemoveGroup +(\d+))")))
      << counters;
  EXPECT_EQ(removed[1], "1") << counters;
}

TEST_F(WatchProcessTest, ABranchStandsForItsItemsAndARefusedItemLeavesTheOthersWatched) {
  WatchProcess watch;
  ASSERT_TRUE(watch.Start({"No.Such.Item", "Line1.PumpStation.Motor", kCurrent}));
  ASSERT_TRUE(watch.WaitForValue(kSpeed, [](const std::string& v) { return v == "0"; }))
      << watch.Out() << watch.Err();
  EXPECT_NE(watch.Err().find("No.Such.Item not watched: 0xC0040007"), std::string::npos) << watch.Err();
  EXPECT_NE(watch.Err().find("2 items"), std::string::npos)
      << "the branch's current is watched once: " << watch.Err();

  ASSERT_NE(plc_.Command("set 1 3 2002 1388"), "");  // raw 5000: half of 1500 rpm
  EXPECT_TRUE(watch.WaitForValue(kSpeed, [](const std::string& v) { return v == "750"; })) << watch.Out();
  for (const std::string& line : SplitLines(watch.Out())) {
    EXPECT_EQ(line.find("No.Such.Item"), std::string::npos) << line;
  }

  // SIGTERM ends it as Ctrl-C does; the refused item makes the status 1.
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(), 1) << watch.Err();
}

TEST_F(WatchProcessTest, EndsByItselfAfterTheGivenSecondsOrWhenTheServerGoesAway) {
  WatchProcess timed;
  ASSERT_TRUE(timed.Start({kRunning, "--for", "1"}));
  EXPECT_EQ(timed.Wait(120s), 0) << timed.Err();

  WatchProcess watch;
  ASSERT_TRUE(watch.Start({kRunning}));
  ASSERT_TRUE(watch.WaitForValue(kRunning, [](const std::string&) { return true; }))
      << watch.Out() << watch.Err();
  const pid_t server = Server();
  ASSERT_GT(server, 0);
  ::kill(server, SIGKILL);
  EXPECT_EQ(watch.Wait(), 3) << watch.Err();
  EXPECT_NE(watch.Err().find("the server went away"), std::string::npos) << watch.Err();
}

// Writes text to a FIFO as a writer of its own: opens it (waiting for the reader), writes, closes.
void WriteToFifo(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST_F(WatchProcessTest, NotesFromAFifoArePrefixedLinesAmongTheValuesAndOutliveTheirWriters) {
  const std::string fifo = bus_.Directory() + "/notes";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WatchProcess watch;
  ASSERT_TRUE(watch.Start({kRunning, "--notes", fifo}));
  ASSERT_TRUE(watch.WaitForValue(kRunning, [](const std::string& v) { return v == "false"; }))
      << watch.Out() << watch.Err();

  // A writer comes and goes; a line it leaves unended is a line all the same.
  ASSERT_NO_FATAL_FAILURE(WriteToFifo(fifo, "demo   round 1\nevent  Tank1 level high\nunended"));
  EXPECT_TRUE(watch.WaitForLine("# demo   round 1")) << watch.Out() << watch.Err();
  EXPECT_TRUE(watch.WaitForLine("# event  Tank1 level high")) << watch.Out();
  EXPECT_TRUE(watch.WaitForLine("# unended")) << watch.Out();
  // With no writer left, the values still come, and so do the notes of the next writer.
  ASSERT_NE(plc_.Command("set 1 2 0 1"), "");
  EXPECT_TRUE(watch.WaitForValue(kRunning, [](const std::string& v) { return v == "true"; })) << watch.Out();
  ASSERT_NO_FATAL_FAILURE(WriteToFifo(fifo, "second writer\n"));
  EXPECT_TRUE(watch.WaitForLine("# second writer")) << watch.Out();

  for (const std::string& line : SplitLines(watch.Out())) {
    WatchLine parsed;
    EXPECT_TRUE(line.rfind("# ", 0) == 0 || (ParseLine(line, parsed) && parsed.itemId == kRunning)) << line;
  }
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(), 0) << watch.Err();
}

TEST_F(WatchProcessTest, AMissingNoteFileIsReportedOnceAndReadOnceItAppears) {
  const std::string path = bus_.Directory() + "/notes.txt";
  WatchProcess watch;
  ASSERT_TRUE(watch.Start({kRunning, "--notes", path}));
  ASSERT_TRUE(watch.WaitForValue(kRunning, [](const std::string& v) { return v == "false"; }))
      << watch.Out() << watch.Err();
  const std::string missing = "notes: cannot open " + path + ": No such file or directory";
  EXPECT_NE(watch.Err().find(missing), std::string::npos) << watch.Err();

  // The file appears, with a line already in it, and grows.
  { std::ofstream(path) << "written before\n"; }
  EXPECT_TRUE(watch.WaitForLine("# written before")) << watch.Out() << watch.Err();
  { std::ofstream(path, std::ios::app) << "appended\n"; }
  EXPECT_TRUE(watch.WaitForLine("# appended")) << watch.Out();
  ASSERT_NE(plc_.Command("set 1 2 0 1"), "");
  EXPECT_TRUE(watch.WaitForValue(kRunning, [](const std::string& v) { return v == "true"; })) << watch.Out();

  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(), 0) << watch.Err();
  // Looked for every second, but said once.
  EXPECT_EQ(watch.Err().find(missing), watch.Err().rfind(missing)) << watch.Err();
}

TEST_F(WatchProcessTest, NothingToWatchEndsAtOnceWithTheServersReason) {
  std::string output;
  EXPECT_EQ(RunProgram({kClientProgram, "watch", "No.Such.Item", "Line1.Nothing.Here"}, 120s, &output), 1);
  EXPECT_NE(output.find("No.Such.Item not watched: 0xC0040007"), std::string::npos) << output;
  EXPECT_NE(output.find("Line1.Nothing.Here not watched: 0xC0040007"), std::string::npos) << output;
}

TEST(WatchCommandLineTest, BadArgumentsSayWhatIsWrongAndExitWithTwo) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  const Case cases[] = {
      {{}, "watch needs at least one item ID or branch"},
      {{"--rate", "500"}, "watch needs at least one item ID or branch"},
      {{kRunning, "--rate", "abc"}, "--rate needs milliseconds, got \"abc\""},
      {{kRunning, "--rate", "-5"}, "--rate needs milliseconds, got \"-5\""},
      {{kRunning, "--rate", "99999999999"}, "--rate needs milliseconds, got \"99999999999\""},
      {{kRunning, "--rate"}, "--rate needs milliseconds"},
      {{kRunning, "--for", "0"}, "--for needs seconds (1 or more), got \"0\""},
      {{kRunning, "--for", "2s"}, "--for needs seconds (1 or more), got \"2s\""},
      {{kRunning, "--interval", "5"}, "unexpected argument \"--interval\""},
      {{kRunning, "--notes"}, "--notes needs the path of a file or FIFO"},
      {{kRunning, "--notes", ""}, "--notes needs the path of a file or FIFO"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command{kClientProgram, "watch"};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    std::string output;
    EXPECT_EQ(RunProgram(command, 60s, &output), 2) << c.message << ": " << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << c.message << ": " << output;
  }
}

}  // namespace
