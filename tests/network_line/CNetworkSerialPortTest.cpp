// The network line port against a device server of the test's own on loopback: bytes both ways
// within the port's time-outs, purge, a peer that hangs up mid-exchange or never answers, refused
// connections, the reconnect back-off, keep-alive on the socket, descriptors, and bad addresses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "server/serial/CNetworkSerialPort.h"
#include "server/serial/NetworkLineSocket.h"
#include "server/serial/OpenSerialPort.h"
#include "tests/network_line/TestDeviceServer.h"
#include "tests/serial/TestRegistry.h"
#include "tests/serial/TraceCapture.h"

using namespace networkline;

namespace {

constexpr std::chrono::hours kNoReconnect{1};

SerialPortConfiguration LineConfiguration(const std::string& portName) {
  SerialPortConfiguration configuration;
  configuration.FileName = portName;
  configuration.BaudRate = 19200;
  configuration.ParityScheme = EVENPARITY;
  configuration.StopBits = TWOSTOPBITS;
  return configuration;
}

// A network line port on portName (mapped to address), configured as OpenSerialPort does it, with
// the read and write time-outs of a device.
ComPtr<CNetworkSerialPort> OpenLine(const std::string& portName, const std::string& address,
                                    DWORD timeoutMs = 300) {
  EXPECT_TRUE(MapSerialPort(portName, address));
  ComPtr<CNetworkSerialPort> port = MakeCom<CNetworkSerialPort>();
  EXPECT_EQ(port->Open(portName), S_OK);
  EXPECT_EQ(ConfigureSerialPort(*port, LineConfiguration(portName)), S_OK);
  EXPECT_EQ(SetTransactionTimeouts(*port, timeoutMs, timeoutMs), S_OK);
  return port;
}

// Reads until count bytes are held, a read fails or returns none (the time-out).
std::string ReadText(ISerialPort& port, std::size_t count, HRESULT* result = nullptr) {
  std::string text;
  HRESULT hr = S_OK;
  while (text.size() < count) {
    char buffer[64];
    DWORD got = 0;
    hr = port.Read(buffer, static_cast<DWORD>(std::min(sizeof buffer, count - text.size())), &got);
    text.append(buffer, got);  // a failing read still hands over what it received
    if (FAILED(hr) || got == 0) break;
  }
  if (result != nullptr) *result = hr;
  return text;
}

HRESULT WriteText(ISerialPort& port, const std::string& text) {
  DWORD written = 0;
  const HRESULT hr = port.Write(text.data(), static_cast<DWORD>(text.size()), &written);
  return SUCCEEDED(hr) && written != text.size() ? E_FAIL : hr;
}

TEST(CNetworkSerialPortTest, CarriesBytesBothWaysKeepsTheSettingsAndTimesOutOnASilentPeer) {
  TestDeviceServer server;
  ASSERT_TRUE(server.Listen());
  ASSERT_TRUE(MapSerialPort("COM11:", server.Address()));
  ComPtr<ISerialPort> port;
  ASSERT_EQ(OpenSerialPort(LineConfiguration("COM11:"), port), S_OK);
  ASSERT_NE(dynamic_cast<CNetworkSerialPort*>(port.Get()), nullptr)
      << "a tcp:// mapping opens a network line";
  ASSERT_EQ(SetTransactionTimeouts(*port, 300, 300), S_OK);

  // The line settings are the device server's: remembered for the port items, never refused.
  BYTE parity = 0, stopBits = 0;
  DWORD baud = 0;
  port->GetParityScheme(&parity);
  port->GetStopBits(&stopBits);
  port->GetBaudRate(&baud);
  EXPECT_EQ(parity, EVENPARITY);
  EXPECT_EQ(stopBits, TWOSTOPBITS);
  EXPECT_EQ(baud, 19200u);
  std::string name;
  port->GetName(&name);
  EXPECT_EQ(name, "COM11:");

  ASSERT_EQ(WriteText(*port, "N!\x05"), S_OK);
  ASSERT_TRUE(server.Accept());
  EXPECT_EQ(server.Receive(3), "N!\x05");
  server.Send("N!\x06");
  EXPECT_EQ(ReadText(*port, 3), "N!\x06");

  // The peer takes the request and never answers: each read ends at the time-out with nothing, a
  // success, as on a serial line whose PLC is silent; the connection stays.
  ASSERT_EQ(WriteText(*port, "K!\x05"), S_OK);
  EXPECT_EQ(server.Receive(3), "K!\x05");
  for (int i = 0; i < 2; ++i) {
    BYTE byte = 0;
    DWORD got = 99;
    EXPECT_EQ(port->Read(&byte, 1, &got), S_OK);
    EXPECT_EQ(got, 0u);
  }

  // Purge discards what has arrived, and only that.
  server.Send("noise");
  DWORD waiting = 0;
  for (int i = 0; i < 1000 && waiting < 5; ++i) {
    ASSERT_EQ(port->GetInputCount(&waiting), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(waiting, 5u);
  ASSERT_EQ(port->Purge(PURGE_RXCLEAR), S_OK);
  EXPECT_EQ(port->GetInputCount(&waiting), S_OK);
  EXPECT_EQ(waiting, 0u);
  server.Send("\x06");
  EXPECT_EQ(ReadText(*port, 1), "\x06");
  EXPECT_FALSE(server.ConnectionWaiting()) << "one connection carried it all";
  EXPECT_EQ(port->Close(), S_OK);
}

TEST(CNetworkSerialPortTest, APeerThatHangsUpMidExchangeFailsItAndTheLineComesBackAfterTheBackOff) {
  TraceCapture trace;
  TestDeviceServer server;
  ASSERT_TRUE(server.Listen());
  ComPtr<CNetworkSerialPort> port = OpenLine("COM12:", server.Address());
  port->SetReconnectDelay(kNoReconnect);

  ASSERT_EQ(WriteText(*port, "K!\x05"), S_OK);
  ASSERT_TRUE(server.Accept());
  ASSERT_EQ(server.Receive(3), "K!\x05");
  server.Send("K!");
  server.HangUp();
  HRESULT result = S_OK;
  EXPECT_EQ(ReadText(*port, 3, &result), "K!");
  EXPECT_EQ(result, E_FAIL) << "the end of the connection is a failure, not a time-out";
  EXPECT_FALSE(port->IsConnected());
  DWORD code = 0;
  port->GetLastErrorCode(&code);
  EXPECT_NE(code, 0u);
  EXPECT_NE(
      trace.NewText().find("COM12: connection lost " + server.Address() + ": closed by the device server"),
      std::string::npos)
      << trace.NewText();

  // Within the back-off every call fails at once, without trying to connect.
  EXPECT_EQ(port->Purge(PURGE_RXCLEAR), E_FAIL);
  EXPECT_EQ(WriteText(*port, "K!\x05"), E_FAIL);
  EXPECT_FALSE(server.ConnectionWaiting());

  port->SetReconnectDelay(std::chrono::milliseconds(0));
  ASSERT_EQ(port->Purge(PURGE_RXCLEAR), S_OK);
  ASSERT_TRUE(server.Accept());
  ASSERT_EQ(WriteText(*port, "N!\x05"), S_OK);
  EXPECT_EQ(server.Receive(3), "N!\x05");

  // Writing into a connection the peer has closed fails; it must not end the process (SIGPIPE).
  server.HangUp();
  port->SetReconnectDelay(kNoReconnect);
  HRESULT written = S_OK;
  for (int i = 0; i < 50 && SUCCEEDED(written); ++i) {
    written = WriteText(*port, "N!\x05");
    if (SUCCEEDED(written)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(written, E_FAIL);
  EXPECT_FALSE(port->IsConnected());
}

TEST(CNetworkSerialPortTest, ARefusedConnectionFailsTheCallTracesOnceAndTheLineIsMadeWhenTheServerIsBack) {
  TraceCapture trace;
  TestDeviceServer server;
  ASSERT_TRUE(server.Listen());
  const std::uint16_t portNumber = server.Port();
  server.StopListening();
  ComPtr<CNetworkSerialPort> port = OpenLine("COM13:", server.Address());
  port->SetReconnectDelay(std::chrono::milliseconds(0));

  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(port->Purge(PURGE_RXCLEAR), E_FAIL);
    EXPECT_EQ(port->GetLastErrno(), ECONNREFUSED);
  }
  const std::string refused = "COM13: connect error " + server.Address() + ": Connection refused";
  const std::string text = trace.NewText();
  ASSERT_NE(text.find(refused), std::string::npos) << text;
  EXPECT_EQ(text.find(refused, text.find(refused) + 1), std::string::npos) << "one line per outage";

  ASSERT_TRUE(server.Listen(portNumber));
  ASSERT_EQ(port->Purge(PURGE_RXCLEAR), S_OK);
  ASSERT_TRUE(server.Accept());
  EXPECT_TRUE(port->IsConnected());
  EXPECT_NE(trace.NewText().find("COM13: connected to " + server.Address()), std::string::npos);
}

TEST(CNetworkSerialPortTest, TheSocketProbesAnIdlePeerAndDoesNotHoldBackSmallFrames) {
  TestDeviceServer server;
  ASSERT_TRUE(server.Listen());
  ComPtr<CNetworkSerialPort> port = OpenLine("COM14:", server.Address());
  ASSERT_EQ(port->Purge(PURGE_RXCLEAR), S_OK);
  ASSERT_TRUE(server.Accept());

  // The port's socket is the one of this process whose peer is the server's port.
  int socket = -1;
  for (int fd = 0; fd < 1024 && socket < 0; ++fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == server.Port()) {
      socket = fd;
    }
  }
  ASSERT_GE(socket, 0);
  const auto option = [&](int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(socket, level, name, &value, &length);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), kLineKeepAliveIdleSeconds);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), kLineKeepAliveIntervalSeconds);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), kLineKeepAliveProbes);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), kLineUserTimeoutMs);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST(CNetworkSerialPortTest, ReconnectingAgainAndAgainLeavesNoDescriptorBehind) {
  TestDeviceServer server;
  ASSERT_TRUE(server.Listen());
  ComPtr<CNetworkSerialPort> port = OpenLine("COM15:", server.Address());
  port->SetReconnectDelay(std::chrono::milliseconds(0));
  int before = 0;
  // Round 0 lets the process open what it keeps open once used (the trace file), then counts.
  for (int round = 0; round <= 20; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) before = CountOpenDescriptors();
    ASSERT_EQ(WriteText(*port, "K!\x05"), S_OK);
    ASSERT_TRUE(server.Accept());
    ASSERT_EQ(server.Receive(3), "K!\x05");
    server.HangUp();
    HRESULT result = S_OK;
    ReadText(*port, 1, &result);
    ASSERT_EQ(result, E_FAIL);
  }
  EXPECT_EQ(CountOpenDescriptors(), before);
  // Closing a connected port releases its socket too.
  ASSERT_EQ(WriteText(*port, "K!\x05"), S_OK);
  ASSERT_TRUE(server.Accept());
  EXPECT_EQ(port->Close(), S_OK);
  server.HangUp();
  EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST(CNetworkSerialPortTest, AMalformedAddressFailsTheOpenWithItsReasonInTheTrace) {
  struct Case {
    const char* portName;
    const char* mapping;
    const char* reason;
  };
  const Case cases[] = {
      {"COM21:", "tcp://127.0.0.1", "is not a network line: no port after the host"},
      {"COM22:", "tcp://127.0.0.1:0", "is not a network line: the port 0 is not from 1 to 65535"},
      {"COM23:", "tcp://127.0.0.1:65536", "is not a network line: the port 65536 is not from 1 to 65535"},
      {"COM24:", "tcp://plc 7:4001", "is not a network line: 'plc 7' is not a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    TraceCapture trace;
    ASSERT_TRUE(MapSerialPort(c.portName, c.mapping));
    ComPtr<ISerialPort> port;
    EXPECT_EQ(OpenSerialPort(LineConfiguration(c.portName), port), E_FAIL);
    EXPECT_FALSE(port);
    const std::string text = trace.NewText();
    EXPECT_NE(text.find(std::string(c.portName) + " " + c.mapping + " " + c.reason), std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string(c.portName) + " open error"), std::string::npos) << text;
  }
  // A tcp:// name given directly (koyo-probe --port) needs no mapping.
  TestDeviceServer server;
  ASSERT_TRUE(server.Listen());
  ComPtr<CNetworkSerialPort> direct = MakeCom<CNetworkSerialPort>();
  EXPECT_EQ(direct->Open(server.Address()), S_OK);
  EXPECT_TRUE(IsNetworkLinePort(server.Address()));
  EXPECT_FALSE(IsNetworkLinePort("COM99:"));
}

}  // namespace
