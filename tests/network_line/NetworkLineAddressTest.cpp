// "tcp://HOST:PORT" addresses of network lines: the forms a device server is reached by, and the
// mistakes an engineer makes when typing one.
#include <gtest/gtest.h>

#include "server/serial/NetworkLineAddress.h"

namespace {

// Each row goes through ParseNetworkLineAddress. One with a host must parse to exactly that host
// and port, and one without must fail with an error that contains its reason.
TEST(NetworkLineAddressTest, ParsesIpv4Ipv6AndHostNamesAndRefusesEverythingElseWithAReason) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    unsigned port;
    const char* reason;  // part of the reason when refused
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:4001", "127.0.0.1", 4001, nullptr},
      {"TCP://10.0.0.7:1", "10.0.0.7", 1, nullptr},
      {"tcp://[::1]:65535", "::1", 65535, nullptr},
      {"tcp://[fe80::2a0:45ff:fe12:3456]:950", "fe80::2a0:45ff:fe12:3456", 950, nullptr},
      {"tcp://plc-gateway.plant.local:4002", "plc-gateway.plant.local", 4002, nullptr},
      {"tcp://localhost:00080", "localhost", 80, nullptr},
      {"tcp://127.0.0.1", nullptr, 0, "no port"},
      {"tcp://127.0.0.1:", nullptr, 0, "no port"},
      {"tcp://[::1]", nullptr, 0, "no port"},
      {"tcp://:4001", nullptr, 0, "no host"},
      {"tcp://", nullptr, 0, "no host"},
      {"tcp://host:0", nullptr, 0, "not from 1 to 65535"},
      {"tcp://host:65536", nullptr, 0, "not from 1 to 65535"},
      {"tcp://host:99999999999999999999", nullptr, 0, "not from 1 to 65535"},
      {"tcp://host:-1", nullptr, 0, "not a number"},
      {"tcp://host:4001/serial", nullptr, 0, "not a number"},
      {"tcp://host:40 01", nullptr, 0, "not a number"},
      {"tcp://::1:4001", nullptr, 0, "in brackets"},
      {"tcp://[::1:4001", nullptr, 0, "closing bracket"},
      {"tcp://[::1]4001", nullptr, 0, "instead of :PORT"},
      {"tcp://[not-v6]:4001", nullptr, 0, "not an IPv6 address"},
      {"tcp://300.1.2.3:4001", nullptr, 0, "not an IPv4 address"},
      {"tcp://plc_7:4001", nullptr, 0, "not a host name"},
      {"tcp://-plc:4001", nullptr, 0, "not a host name"},
      {"tcp://plc..plant:4001", nullptr, 0, "not a host name"},
      {"udp://127.0.0.1:4001", nullptr, 0, "tcp://"},
      {"/dev/ttyUSB0", nullptr, 0, "tcp://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh for each row, so a host, port or error left by the row before cannot satisfy a check.
    NetworkLineAddress address;
    std::string error;
    const bool parsed = ParseNetworkLineAddress(c.text, &address, &error);
    if (c.host == nullptr) {
      EXPECT_FALSE(parsed);
      // Only a fragment is searched for, so the wording around it may change. A refused row must
      // still give a reason, because find cannot take a null pointer.
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

TEST(NetworkLineAddressTest, ANameStartingWithTheSchemeIsANetworkLineWhateverFollows) {
  EXPECT_TRUE(IsNetworkLineName("tcp://127.0.0.1:4001"));
  EXPECT_TRUE(IsNetworkLineName("Tcp://broken"));
  EXPECT_FALSE(IsNetworkLineName("/dev/ttyS0"));
  EXPECT_FALSE(IsNetworkLineName("COM2:"));
  EXPECT_FALSE(IsNetworkLineName("tcp:/x"));
}

}  // namespace
