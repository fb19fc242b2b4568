// Port names to devices, OpenSerialPort's line settings and inter-character rule, transaction time-outs.
#include <gtest/gtest.h>
#include <termios.h>

#include "server/serial/CSerialPort.h"
#include "server/serial/OpenSerialPort.h"
#include "server/serial/SerialDeviceNames.h"
#include "tests/serial/PtyTestSupport.h"
#include "tests/serial/TestRegistry.h"
#include "tests/serial/TraceCapture.h"

namespace {

// FileName and ParityChecking keep their defaults; tests that open a port set them afterwards.
SerialPortConfiguration Configuration(DWORD baud, WORD byteSize, WORD parity, WORD stopBits, LONG portMode) {
  SerialPortConfiguration configuration;
  configuration.BaudRate = baud;
  configuration.ByteSize = byteSize;
  configuration.ParityScheme = parity;
  configuration.StopBits = stopBits;
  configuration.PortMode = portMode;
  return configuration;
}

TEST(InterCharacterTimeoutTest, PortModeRules) {
  struct Case {
    SerialPortConfiguration configuration;
    // The minimum is given in seconds, the result in milliseconds.
    float minimumSeconds;
    DWORD expectedMs;
  };
  // A character counts one start bit, the data bits, one more with parity, and the stop-bit code,
  // which is 0 for one stop bit and 2 for two. The expected values fit one extra character time
  // with the fraction cut off: 257 * 9 / 9600 s = 240.9 ms gives 240, and 257 * 11 / 4800 s =
  // 588.9 ms gives 588. In the last case 4294967040 is 2^32 - 256, the largest float below 2^32.
  const Case cases[] = {
      // 9 bits at 9600 baud: 0.9375 ms per character; 256 characters = 240 ms.
      {Configuration(9600, 8, NOPARITY, ONESTOPBIT, 1), 0.0f, 240},
      // The minimum dominates 256 character times at 19200 baud.
      {Configuration(19200, 8, NOPARITY, ONESTOPBIT, 1), 0.5f, 500},
      // Mode 0: one second plus a character.
      {Configuration(9600, 8, ODDPARITY, ONESTOPBIT, 0), 0.5f, 1001},
      // Parity and the stop-bit code add to the bits: (1 + 7 + 1 + 2) / 4800 s per character.
      {Configuration(4800, 7, EVENPARITY, TWOSTOPBITS, 1), 0.0f, 588},
      // The largest registry value (2^32 - 1 ms) must not overflow the conversion.
      {Configuration(9600, 8, NOPARITY, ONESTOPBIT, 1), 4294967.295f, 4294967040u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.configuration.BaudRate << " baud, mode "
                                    << c.configuration.PortMode);
    DWORD ms = 0;
    ASSERT_EQ(InterCharacterTimeoutMs(c.configuration, c.minimumSeconds, &ms), S_OK);
    EXPECT_EQ(ms, c.expectedMs);
  }
  DWORD ms = 0;
  // Port modes 0 and 1 are accepted above; 2 is refused with an error instead of falling back to
  // one of them.
  EXPECT_EQ(InterCharacterTimeoutMs(Configuration(9600, 8, 0, 0, 2), 0.0f, &ms), E_FAIL);
}

TEST(SerialDeviceNamesTest, RegistryMappingThenComConventionElseRefused) {
  // A mapping wins over the COM convention, which would turn COM7 into /dev/ttyS6.
  ASSERT_TRUE(MapSerialPort("COM7:", "/dev/ttyUSB3"));
  ASSERT_TRUE(MapSerialPort("Line1:", "/dev/ttyAMA0"));
  struct Case {
    const char* name;
    DWORD result;
    const char* path;
  };
  // Without a mapping, COMn becomes /dev/ttyS(n - 1), with or without the colon: COM12 gives
  // ttyS11. COM0 would give -1 and is refused, as are a missing number, trailing letters and a
  // plain path.
  const Case cases[] = {
      {"COM7:", ERROR_SUCCESS, "/dev/ttyUSB3"},
      {"com7:", ERROR_SUCCESS, "/dev/ttyUSB3"},  // registry names compare without case
      {"Line1:", ERROR_SUCCESS, "/dev/ttyAMA0"},
      {"COM2:", ERROR_SUCCESS, "/dev/ttyS1"},
      {"COM12", ERROR_SUCCESS, "/dev/ttyS11"},
      {"COM0:", ERROR_FILE_NOT_FOUND, ""},
      {"COM:", ERROR_FILE_NOT_FOUND, ""},
      {"COM2x:", ERROR_FILE_NOT_FOUND, ""},
      {"LPT1:", ERROR_FILE_NOT_FOUND, ""},
      {"/etc/passwd", ERROR_FILE_NOT_FOUND, ""},
      {"", ERROR_FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    EXPECT_EQ(ResolveSerialDeviceName(c.name, &path), c.result);
    // The path is compared only on success; after a refusal its content is not checked.
    if (c.result == DWORD(ERROR_SUCCESS)) {
      EXPECT_EQ(path, c.path);
    }
  }
}

class OpenSerialPortTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.Ok());
    // Each test has a new pseudo-terminal, so the name is mapped again to the current path.
    // Unmapped, COM41 would mean /dev/ttyS40.
    ASSERT_TRUE(MapSerialPort("COM41:", pty.SlavePath()));
  }
  termios LineSettings() const {
    termios settings{};
    ::tcgetattr(pty.Slave(), &settings);
    return settings;
  }
  PtyPair pty;
};

TEST_F(OpenSerialPortTest, OpensByNameAndAppliesTheConfiguration) {
  SerialPortConfiguration configuration = Configuration(19200, 7, ODDPARITY, TWOSTOPBITS, 1);
  configuration.FileName = "COM41:";
  configuration.ParityChecking = TRUE;
  // The minimum is not part of the configuration, so it has to be set before the open that uses
  // it. It goes back to 0 afterwards so that later tests do not inherit it.
  SetMinimumRTUFrameTimeout(0.5f);
  ComPtr<ISerialPort> port;
  ASSERT_EQ(OpenSerialPort(configuration, port), S_OK);
  SetMinimumRTUFrameTimeout(0.0f);
  ASSERT_TRUE(port);

  std::string name;
  port->GetName(&name);
  // The port reports the name it was configured with, not the device path behind it.
  EXPECT_EQ(name, "COM41:");
  // A pseudo-terminal forces 8 data bits without parity; the other settings show through.
  const termios settings = LineSettings();
  EXPECT_EQ(cfgetospeed(&settings), speed_t(B19200));
  EXPECT_TRUE(settings.c_cflag & PARODD);
  EXPECT_TRUE(settings.c_cflag & CSTOPB);
  EXPECT_TRUE(settings.c_iflag & INPCK);
  EXPECT_TRUE(settings.c_cflag & CLOCAL);

  // OpenSerialPort hands out the interface; the applied time-outs are read from the concrete
  // class.
  auto* concrete = dynamic_cast<CSerialPort*>(port.Get());
  ASSERT_NE(concrete, nullptr);
  // 256 characters of 11 bits at 19200 baud take about 147 ms, so the minimum of 500 ms decides.
  EXPECT_EQ(concrete->AppliedTimeouts().ReadIntervalTimeout, 500u);

  // Both multipliers become 0, so the limits of 750 ms for reading and 250 ms for writing do not
  // grow with the number of bytes.
  ASSERT_EQ(SetTransactionTimeouts(*port, 750, 250), S_OK);
  const COMMTIMEOUTS timeouts = concrete->AppliedTimeouts();
  EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 750u);
  EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 250u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts.ReadIntervalTimeout, 500u) << "the transaction keeps the inter-character time-out";
}

TEST_F(OpenSerialPortTest, BadPortModeFailsAfterTheLineSettingsWereApplied) {
  SerialPortConfiguration configuration = Configuration(4800, 8, NOPARITY, ONESTOPBIT, 2);
  configuration.FileName = "COM41:";
  ComPtr<ISerialPort> port;
  EXPECT_EQ(OpenSerialPort(configuration, port), E_FAIL);
  EXPECT_FALSE(port);
  const termios settings = LineSettings();
  // The speed of the failed open stays on the line: the settings are applied before the port mode
  // is checked, and they are not rolled back.
  EXPECT_EQ(cfgetospeed(&settings), speed_t(B4800));
  // No object remains, so the device is free again.
  ComPtr<CSerialPort> again = MakeCom<CSerialPort>();
  // A port is not shared, so this open would be refused if the failed call had left an object
  // holding the device.
  EXPECT_EQ(again->OpenDevice(pty.SlavePath()), S_OK);
}

TEST(OpenSerialPortFailureTest, OpenErrorIsTracedWithTheNameCutTo18Characters) {
  ASSERT_TRUE(MapSerialPort("AVeryLongPortNameForTests:", "/dev/tessaly-missing-device"));
  struct Case {
    const char* name;
    const char* traced;
  };
  // The first name resolves to a device that does not exist, and the last cannot be resolved at
  // all, yet both leave the same kind of trace. The colon of the long name falls away with the
  // cut; short names are traced whole.
  const Case cases[] = {
      {"AVeryLongPortNameForTests:", "AVeryLongPortNameF open error"},
      {"COM200:", "COM200: open error"},  // /dev/ttyS199 does not exist
      {"NoSuchPort", "NoSuchPort open error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own capture, made before the open.
    TraceCapture trace;
    SerialPortConfiguration configuration;
    configuration.FileName = c.name;
    ComPtr<ISerialPort> port;
    EXPECT_EQ(OpenSerialPort(configuration, port), E_FAIL);
    EXPECT_FALSE(port);
    EXPECT_NE(trace.NewText().find(c.traced), std::string::npos) << trace.NewText();
  }
}

}  // namespace
