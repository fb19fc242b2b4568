// Line settings to termios: the character formats Linux can carry out and the ones it must refuse.
#include <gtest/gtest.h>

#include <cstring>

#include "server/serial/SerialTermios.h"

namespace {

// Clearing the whole struct, padding included, gives each case the same start. The test for
// refused settings compares complete objects byte by byte and needs that.
termios RawSettings() {
  termios settings;
  std::memset(&settings, 0, sizeof settings);
  MakeRawTermios(settings);
  return settings;
}

struct FormatCase {
  DWORD baud;
  BYTE byteSize;
  BYTE parity;
  BYTE stopBits;
  speed_t speed;
  // This also holds the character size, which is a value of several bits and is therefore compared
  // separately below.
  tcflag_t cflagSet;    // bits that must be on
  tcflag_t cflagClear;  // bits that must be off
};

TEST(SerialTermiosTest, CharacterFormatsMapOntoControlFlags) {
  // Mark and space parity both need CMSPAR; PARODD then selects mark when on and space when off.
  // Odd and even parity use PARODD in the same way without CMSPAR.
  const FormatCase cases[] = {
      {9600, 8, NOPARITY, ONESTOPBIT, B9600, CS8, PARENB | CSTOPB | CMSPAR},
      {9600, 8, ODDPARITY, ONESTOPBIT, B9600, CS8 | PARENB | PARODD, CSTOPB | CMSPAR},
      {19200, 7, EVENPARITY, TWOSTOPBITS, B19200, CS7 | PARENB | CSTOPB, PARODD | CMSPAR},
      {38400, 8, MARKPARITY, ONESTOPBIT, B38400, CS8 | PARENB | CMSPAR | PARODD, CSTOPB},
      {115200, 8, SPACEPARITY, ONESTOPBIT, B115200, CS8 | PARENB | CMSPAR, PARODD | CSTOPB},
      {1200, 5, NOPARITY, TWOSTOPBITS, B1200, CS5 | CSTOPB, PARENB},
      {4800, 6, NOPARITY, ONESTOPBIT, B4800, CS6, PARENB},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.baud << " " << int(c.byteSize) << " parity " << int(c.parity));
    DCB dcb = DefaultDcb();
    dcb.BaudRate = c.baud;
    dcb.ByteSize = c.byteSize;
    dcb.Parity = c.parity;
    dcb.StopBits = c.stopBits;
    termios settings = RawSettings();
    ASSERT_EQ(DcbToTermios(dcb, settings), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(cfgetospeed(&settings), c.speed);
    EXPECT_EQ(cfgetispeed(&settings), c.speed);
    // The size has to be compared as a whole field. CS5 is 0 and the bits of CS6 are also on in
    // CS8, so a test for set bits would accept a wrong size.
    EXPECT_EQ(settings.c_cflag & CSIZE, c.cflagSet & CSIZE);
    EXPECT_EQ(settings.c_cflag & (c.cflagSet & ~CSIZE), c.cflagSet & ~CSIZE);
    EXPECT_EQ(settings.c_cflag & c.cflagClear, 0u);
    EXPECT_TRUE(settings.c_cflag & CLOCAL) << "modem lines must never hold the port";

    // The way back starts from a fresh DCB, so that nothing staged for the first conversion can
    // pass for a converted value.
    DCB back = DefaultDcb();
    TermiosToDcb(settings, back);
    EXPECT_EQ(back.BaudRate, c.baud);
    EXPECT_EQ(back.ByteSize, c.byteSize);
    EXPECT_EQ(back.Parity, c.parity);
    EXPECT_EQ(back.StopBits, c.stopBits);
  }
}

TEST(SerialTermiosTest, FlowControlAndParityChecking) {
  DCB dcb = DefaultDcb();
  dcb.fOutxCtsFlow = 1;
  dcb.fParity = 1;
  // fOutX only makes the sender obey received XON and XOFF characters, which is IXON. IXOFF, the
  // sending of such characters, must stay off.
  dcb.fOutX = 1;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  termios settings = RawSettings();
  ASSERT_EQ(DcbToTermios(dcb, settings), DWORD(ERROR_SUCCESS));
  EXPECT_TRUE(settings.c_cflag & CRTSCTS);
  EXPECT_TRUE(settings.c_iflag & INPCK);
  EXPECT_TRUE(settings.c_iflag & IXON);
  EXPECT_FALSE(settings.c_iflag & IXOFF);

  dcb.fOutxCtsFlow = 0;
  dcb.fParity = 0;
  dcb.fOutX = 0;
  // The same termios is used again on purpose: switching an option off has to clear a flag that is
  // already set, not just leave it unset.
  ASSERT_EQ(DcbToTermios(dcb, settings), DWORD(ERROR_SUCCESS));
  EXPECT_FALSE(settings.c_cflag & CRTSCTS);
  EXPECT_FALSE(settings.c_iflag & INPCK);
  EXPECT_FALSE(settings.c_iflag & IXON);
}

// Each case spoils one field of a default DCB, so the refusal can only come from that field.
TEST(SerialTermiosTest, SettingsLinuxCannotExpressAreRefusedAndLeaveTheLineAlone) {
  struct Refused {
    const char* what;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    void (*change)(DCB&);
  };
  // CSTOPB chooses between one and two stop bits and cannot express 1.5. CRTSCTS switches RTS and
  // CTS together, so an RTS handshake alone has no flag of its own.
  const Refused cases[] = {
      {"non-standard speed", [](DCB& d) { d.BaudRate = 12345; }},
      {"zero speed", [](DCB& d) { d.BaudRate = 0; }},
      {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
      {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
      {"parity code 5", [](DCB& d) { d.Parity = 5; }},
      {"1.5 stop bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }},
      {"DSR flow", [](DCB& d) { d.fOutxDsrFlow = 1; }},
      {"DSR sensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }},
      {"DTR handshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }},
      {"RTS handshake without CTS", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }},
      {"discard NUL", [](DCB& d) { d.fNull = 1; }},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    DCB dcb = DefaultDcb();
    c.change(dcb);
    termios settings = RawSettings();
    const termios before = settings;
    EXPECT_EQ(DcbToTermios(dcb, settings), DWORD(ERROR_INVALID_PARAMETER));
    // Not one byte may differ, so a change to the conversion must not write part of the settings
    // before it finds a later field it refuses.
    EXPECT_EQ(std::memcmp(&before, &settings, sizeof settings), 0);
  }
}

// Busy and forbidden devices share one code, so a caller cannot tell them apart. The port tests
// meet these codes again: a missing device gives ERROR_FILE_NOT_FOUND, and a file that is no
// terminal gives ERROR_INVALID_HANDLE.
TEST(SerialTermiosTest, ErrnoBecomesTheWin32CodeCallersKnow) {
  EXPECT_EQ(Win32ErrorFromErrno(ENOENT), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Win32ErrorFromErrno(EBUSY), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Win32ErrorFromErrno(EACCES), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Win32ErrorFromErrno(ENOTTY), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(Win32ErrorFromErrno(EIO), DWORD(ERROR_GEN_FAILURE));
}

}  // namespace
