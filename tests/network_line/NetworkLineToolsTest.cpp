// plcsim --tcp as a serial device server (one connection at a time, a new one takes over) and
// koyo-probe reaching it with --port tcp://HOST:PORT, both run as an engineer runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/network_line/TestDeviceServer.h"
#include "tests/plcsim/PlcsimProcess.h"

using ::testing::HasSubstr;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ToolRun {
  int exitCode = -1;
  std::string out, err;
};

class NetworkLineToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = plcsim_test::MakeTempDir();
    ASSERT_FALSE(directory_.empty());
    ::setenv("TESSALY_REGISTRY", (directory_ + "/registry.db").c_str(), 1);
  }
  void TearDown() override { plcsim_test::RemoveTree(directory_); }

  // koyo-probe with arguments; one that does not end within a minute is killed and fails the test.
  ToolRun Probe(const std::string& arguments) {
    const std::string out = directory_ + "/out", err = directory_ + "/err";
    const std::string command = "timeout 60 '" + std::string(TESSALY_BIN_DIR) + "/koyo-probe' " + arguments +
                                " >'" + out + "' 2>'" + err + "' </dev/null";
    const int status = std::system(command.c_str());
    ToolRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_NE(run.exitCode, 124) << "koyo-probe did not end";
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  std::string directory_;
};

// A client of plcsim's TCP line, as a master or a device server's other user would be.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // The station's answer to an enquiry: letter, station + 0x20, ACK ("" when none came).
  std::string Enquire(char letter, int station) {
    const std::string enquiry = {letter, static_cast<char>(station + 0x20), 0x05};
    ::send(fd_, enquiry.data(), enquiry.size(), MSG_NOSIGNAL);
    return Receive(3);
  }
  // Up to count bytes; "" also when the simulator closed the connection.
  std::string Receive(std::size_t count) {
    std::string text;
    while (text.size() < count) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, networkline::kWaitMs) != 1) break;
      char buffer[64];
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, count - text.size()), 0);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
  // True when the simulator has closed the connection.
  bool ClosedByPeer() {
    pollfd entry{fd_, POLLIN, 0};
    char byte = 0;
    return ::poll(&entry, 1, networkline::kWaitMs) == 1 && ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(NetworkLineToolsTest, PlcsimServesOneConnectionAtATimeAndKoyoProbeReachesIt) {
  const int port = networkline::FreeLoopbackPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  plcsim_test::CPlcsimProcess plcsim;
  ASSERT_TRUE(plcsim.Start({"--tcp", address, "--station", "1:4", "--station", "2:4"}));
  ASSERT_TRUE(plcsim.WaitReady());
  EXPECT_THAT(plcsim.ErrorOutput(), HasSubstr("plcsim: serving tcp " + address));

  Client first(port);
  ASSERT_TRUE(first.Connected());
  EXPECT_EQ(first.Enquire('N', 1), std::string("N!\x06"));
  // A second connection takes the line over; the first is closed, as by a device server.
  Client second(port);
  ASSERT_TRUE(second.Connected());
  EXPECT_EQ(second.Enquire('K', 2), std::string("K\"\x06"));
  EXPECT_TRUE(first.ClosedByPeer());

  ASSERT_EQ(plcsim.Command("set 1 3 2000 1234 5678"), "ok");
  const std::string line = "--port tcp://" + address + " --station 1 --cpu 4 ";
  ToolRun read = Probe(line + "--protocol directnet read 3 2000 2");
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.out, "1234 5678\n");
  ToolRun write = Probe(line + "--protocol ksequence write 3 2001 ABCD");
  EXPECT_EQ(write.exitCode, 0) << write.err;
  EXPECT_EQ(write.out, "OK\n");
  EXPECT_EQ(plcsim.Command("get 1 3 2000 2"), "1234 ABCD");

  ASSERT_EQ(plcsim.Terminate(), 0);
  ToolRun refused = Probe(line + "--protocol directnet read 3 2000 1");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("Connection refused"));
  EXPECT_THAT(refused.err, HasSubstr("send error"));

  ToolRun malformed = Probe("--port tcp://127.0.0.1 --station 1 --cpu 4 --protocol directnet read 3 2000 1");
  EXPECT_EQ(malformed.exitCode, 3);
  EXPECT_THAT(malformed.err, HasSubstr("tcp://127.0.0.1 is not a network line: no port after the host"));
}

// Device servers on IPv6 networks: plcsim listens on [::1], koyo-probe connects to tcp://[::1]:PORT.
TEST_F(NetworkLineToolsTest, AnIpv6LineInBracketsIsServedAndReached) {
  if (ReadFile("/proc/net/if_inet6").find(" lo\n") == std::string::npos) GTEST_SKIP() << "no IPv6 loopback";
  const std::string address = "[::1]:" + std::to_string(networkline::FreeLoopbackPort());
  plcsim_test::CPlcsimProcess plcsim;
  ASSERT_TRUE(plcsim.Start({"--tcp", address, "--station", "3:4"}));
  ASSERT_TRUE(plcsim.WaitReady());
  EXPECT_THAT(plcsim.ErrorOutput(), HasSubstr("plcsim: serving tcp " + address));
  ASSERT_EQ(plcsim.Command("set 3 2 10 1"), "ok");
  ToolRun read = Probe("--port tcp://" + address + " --station 3 --cpu 4 --protocol ksequence read 2 10 2");
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.out, "1 0\n");
}

TEST_F(NetworkLineToolsTest, PlcsimRefusesAListenAddressItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--tcp", "70000"}, "--tcp '70000' is not [HOST:]PORT with PORT from 0 to 65535"},
      {{"--tcp", "127.0.0.1:"}, "--tcp '127.0.0.1:' is not [HOST:]PORT"},
      {{"--tcp", ":4001"}, "--tcp ':4001' is not [HOST:]PORT"},
      {{"--tcp", "[::1"}, "--tcp '[::1' is not [IPV6]:PORT"},
      {{"--tcp", "4001", "--pty", "/tmp/x"}, "give one of --pty LINK, --device PATH or --tcp [HOST:]PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    plcsim_test::CPlcsimProcess plcsim;
    ASSERT_TRUE(plcsim.Start(c.args, true));
    EXPECT_EQ(plcsim.WaitExit(plcsim_test::kAnswerTimeoutMs), 2);
    EXPECT_THAT(plcsim.ErrorOutput(), HasSubstr(c.message));
  }
  // A port another program holds: the line cannot be opened (exit 1), with the reason.
  networkline::TestDeviceServer holder;
  ASSERT_TRUE(holder.Listen());
  plcsim_test::CPlcsimProcess plcsim;
  ASSERT_TRUE(plcsim.Start({"--tcp", "127.0.0.1:" + std::to_string(holder.Port())}, true));
  EXPECT_EQ(plcsim.WaitExit(plcsim_test::kAnswerTimeoutMs), 1);
  EXPECT_THAT(plcsim.ErrorOutput(), HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(holder.Port())));
}

}  // namespace
