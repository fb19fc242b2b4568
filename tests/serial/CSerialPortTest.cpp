// CSerialPort on a pseudo-terminal: staging and applying, time-outs, byte I/O, purge, errors, lock.
#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <cstring>

#include "server/serial/CSerialPort.h"
#include "tests/serial/PtyTestSupport.h"

namespace {

// Counts how often the platform is asked to apply line settings and time-outs.
class CountingPort : public CSerialPort {
 public:
  int stateApplied = 0;
  int timeoutsApplied = 0;

 protected:
  // It counts the call before handing it on, so an apply that the base class refuses is counted
  // too. The base class still does the work and its result goes back unchanged.
  DWORD PlatformSetCommState(const DCB& dcb) override {
    ++stateApplied;
    return CSerialPort::PlatformSetCommState(dcb);
  }
  DWORD PlatformSetCommTimeouts(const COMMTIMEOUTS& timeouts) override {
    ++timeoutsApplied;
    return CSerialPort::PlatformSetCommTimeouts(timeouts);
  }
};

// Each test gets its own pseudo-terminal with a port already open on the slave side. The port is
// declared after the pair, so it is destroyed first, while the pair still holds its descriptors.
class SerialPortTest : public testing::Test {
 protected:
  void SetUp() override {
    // This has to come first, because SlavePath() is empty when openpty failed. A fatal failure
    // here skips the test body.
    ASSERT_TRUE(pty.Ok());
    port = MakeCom<CountingPort>();
    ASSERT_EQ(port->OpenDevice(pty.SlavePath()), S_OK);
  }

  // Line settings belong to the terminal and not to a descriptor, so the pair's own slave
  // descriptor shows what the port applied without asking the port.
  termios LineSettings() const {
    termios settings{};
    ::tcgetattr(pty.Slave(), &settings);
    return settings;
  }

  // All three values are milliseconds and take effect together at the end call. The total limit of
  // a read is multiplier times requested bytes plus constant; when both are 0 there is no total
  // limit.
  void SetReadTimeouts(DWORD interval, DWORD multiplier, DWORD constant) {
    ASSERT_EQ(port->BeginTimeoutsChange(), S_OK);
    port->ReadIntervalTimeout(interval);
    port->ReadTotalTimeoutMultiplier(multiplier);
    port->ReadTotalTimeoutConstant(constant);
    ASSERT_EQ(port->EndTimeoutsChange(), S_OK);
  }

  DWORD LastError() {
    DWORD code = 0;
    port->GetLastErrorCode(&code);
    return code;
  }

  PtyPair pty;
  ComPtr<CountingPort> port;
};

TEST_F(SerialPortTest, OuterEndAppliesStagedLineSettings) {
  ASSERT_EQ(port->BeginStateChange(), S_OK);
  port->BaudRate(19200);
  port->ByteSize(7);
  port->ParityScheme(EVENPARITY);
  port->StopBits(TWOSTOPBITS);
  ASSERT_EQ(port->EndStateChange(), S_OK);
  EXPECT_EQ(port->stateApplied, 1);

  // A pseudo-terminal forces 8 data bits without parity; speed and stop bits show the apply.
  const termios settings = LineSettings();
  EXPECT_EQ(cfgetospeed(&settings), speed_t(B19200));
  EXPECT_FALSE(settings.c_cflag & PARODD);
  EXPECT_TRUE(settings.c_cflag & CSTOPB);

  BYTE parity = 0, size = 0, stop = 0;
  DWORD baud = 0;
  // The getters must report what was asked for. Size 7 and even parity come back although the
  // terminal itself stays at 8 bits without parity, so values read back from the line would fail
  // here.
  port->GetParityScheme(&parity);
  port->GetByteSize(&size);
  port->GetStopBits(&stop);
  port->GetBaudRate(&baud);
  EXPECT_EQ(parity, EVENPARITY);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(stop, TWOSTOPBITS);
  EXPECT_EQ(baud, 19200u);
}

// Begin and end calls nest, and only the end that closes the first begin may reach the platform.
// Line settings and time-outs are checked separately, each with its own begin and end pair and its
// own counter.
TEST_F(SerialPortTest, NestedChangesApplyOnceAtTheOutermostEndAndOnlyWhenSomethingChanged) {
  ASSERT_EQ(port->BeginStateChange(), S_OK);
  ASSERT_EQ(port->BeginStateChange(), S_OK);
  port->BaudRate(4800);
  ASSERT_EQ(port->EndStateChange(), S_OK);
  EXPECT_EQ(port->stateApplied, 0) << "the inner end must not apply";
  ASSERT_EQ(port->EndStateChange(), S_OK);
  EXPECT_EQ(port->stateApplied, 1);

  // Staging the values the line already has changes nothing, so nothing is applied.
  ASSERT_EQ(port->BeginStateChange(), S_OK);
  // 4800 was applied just above, and 8 data bits is what the port has had since it was opened, so
  // the staged settings equal the current ones.
  port->BaudRate(4800);
  port->ByteSize(8);
  ASSERT_EQ(port->EndStateChange(), S_OK);
  EXPECT_EQ(port->stateApplied, 1);

  ASSERT_EQ(port->BeginTimeoutsChange(), S_OK);
  ASSERT_EQ(port->BeginTimeoutsChange(), S_OK);
  port->ReadTotalTimeoutConstant(300);
  ASSERT_EQ(port->EndTimeoutsChange(), S_OK);
  EXPECT_EQ(port->timeoutsApplied, 0);
  ASSERT_EQ(port->EndTimeoutsChange(), S_OK);
  EXPECT_EQ(port->timeoutsApplied, 1);
  EXPECT_EQ(port->AppliedTimeouts().ReadTotalTimeoutConstant, 300u);

  // The same rule for time-outs: 300 is already in force, so the counter stays at 1.
  ASSERT_EQ(port->BeginTimeoutsChange(), S_OK);
  port->ReadTotalTimeoutConstant(300);
  ASSERT_EQ(port->EndTimeoutsChange(), S_OK);
  EXPECT_EQ(port->timeoutsApplied, 1);

  // The begins and ends above are balanced, so no change is open at this point.
  EXPECT_EQ(port->EndStateChange(), E_UNEXPECTED) << "an end without a begin";
}

// The first change puts a known speed on the line. Without it, the last check could not tell a
// kept setting from one that was never applied.
TEST_F(SerialPortTest, RefusedSettingFailsTheEndAndKeepsTheLine) {
  ASSERT_EQ(port->BeginStateChange(), S_OK);
  port->BaudRate(19200);
  ASSERT_EQ(port->EndStateChange(), S_OK);

  ASSERT_EQ(port->BeginStateChange(), S_OK);
  // Linux has no standard speed constant for 12345. The refusal shows at the end call, where the
  // staged settings are applied, and the reason is then read through GetLastErrorCode.
  port->BaudRate(12345);
  EXPECT_EQ(port->EndStateChange(), E_FAIL);
  EXPECT_EQ(LastError(), DWORD(ERROR_INVALID_PARAMETER));
  const termios settings = LineSettings();
  EXPECT_EQ(cfgetospeed(&settings), speed_t(B19200));
}

TEST_F(SerialPortTest, ReadDeliversBytesAndATimeOutIsSuccessWithWhatArrived) {
  // With a multiplier of 0 the limit is 0 * n + 200 = 200 ms, however many bytes are asked for. An
  // interval of 0 means that gaps between bytes do not end the read.
  SetReadTimeouts(0, 0, 200);
  BYTE buffer[8] = {};
  // 99 is no possible result of a one-byte read, so a 0 afterwards proves that Read wrote the
  // count itself.
  DWORD count = 99;
  EXPECT_EQ(port->Read(buffer, 1, &count), S_OK) << "silence is a time-out, not an error";
  EXPECT_EQ(count, 0u);

  pty.Write({0x4E, 0x21, 0x06});
  EXPECT_EQ(port->Read(buffer, 3, &count), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(buffer[0], 0x4E);
  EXPECT_EQ(buffer[2], 0x06);

  // Two of four bytes, then silence: the total time-out ends the read with the two.
  pty.Write({0x01, 0x02});
  EXPECT_EQ(port->Read(buffer, 4, &count), S_OK);
  EXPECT_EQ(count, 2u);
}

// The read asks for 16 bytes and only three come. The 50 ms gap after the third is the only thing
// that can end it successfully.
TEST_F(SerialPortTest, IntervalTimeOutEndsAReadThatStalls) {
  SetReadTimeouts(50, 0, 0);  // no total limit: only the gap after a byte ends the read
  pty.Write({0x11, 0x22, 0x33});
  BYTE buffer[16] = {};
  DWORD count = 0;
  EXPECT_EQ(port->Read(buffer, sizeof buffer, &count), S_OK);
  EXPECT_EQ(count, 3u);
}

TEST_F(SerialPortTest, ImmediateModeReturnsAtOnce) {
  // In the Win32 rules, the maximum interval with both totals 0 means that a read returns what is
  // already queued and does not wait. Nothing is queued here, so the count is 0.
  SetReadTimeouts(kCommTimeoutMax, 0, 0);
  BYTE buffer[4] = {};
  DWORD count = 99;
  EXPECT_EQ(port->Read(buffer, sizeof buffer, &count), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(SerialPortTest, WritePurgeAndInputCount) {
  const BYTE request[] = {'N', 0x21, 0x05};
  DWORD written = 0;
  ASSERT_EQ(port->Write(request, sizeof request, &written), S_OK);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(pty.Read(3), Bytes({'N', 0x21, 0x05}));

  pty.Write({1, 2, 3, 4, 5});
  DWORD waiting = 0;
  // The pseudo-terminal hands bytes over asynchronously; wait until all five are queued.
  for (int i = 0; i < 500 && waiting < 5; ++i) {
    // The loop gives up after 500 rounds of 10 ms, about 5 seconds; the check after it then
    // reports how many bytes came.
    ASSERT_EQ(port->GetInputCount(&waiting), S_OK);
    if (waiting < 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(waiting, 5u);
  ASSERT_EQ(port->Purge(PURGE_RXCLEAR), S_OK);
  ASSERT_EQ(port->GetInputCount(&waiting), S_OK);
  EXPECT_EQ(waiting, 0u);

  // Nothing is left to satisfy the next read, so it needs a time-out to end it.
  SetReadTimeouts(0, 0, 100);
  BYTE buffer[4];
  DWORD count = 99;
  EXPECT_EQ(port->Read(buffer, 1, &count), S_OK);
  EXPECT_EQ(count, 0u) << "purged bytes must not be read";
}

// Bytes that have arrived are taken from the line in one call and handed out by the following
// reads, one byte at a time if asked so; a purge drops them with the rest of the receive queue.
TEST_F(SerialPortTest, WhatHasArrivedIsReadInOneCall) {
  SetReadTimeouts(0, 0, 500);
  Bytes frame;
  // The cast keeps the value modulo 256: i = 37 gives 259, stored as 3. As 7 is odd, the first 256
  // bytes are all different, so the frame holds each byte value, including those a line not in raw
  // mode would treat as control characters.
  for (int i = 0; i < 300; ++i) frame.push_back(static_cast<BYTE>(i * 7));
  pty.Write(frame);
  DWORD waiting = 0;
  for (int i = 0; i < 500 && waiting < frame.size(); ++i) {
    ASSERT_EQ(port->GetInputCount(&waiting), S_OK);
    if (waiting < frame.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The whole frame must be queued before the first read. Otherwise the first platform read could
  // take only part of it, and the count of 1 below would not hold.
  ASSERT_EQ(waiting, frame.size());
  // Only the difference matters, so platform reads made earlier do not disturb the check.
  const DWORD readsBefore = port->CountPlatformReads();
  Bytes received;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    BYTE byte = 0;
    DWORD count = 0;
    ASSERT_EQ(port->Read(&byte, 1, &count), S_OK);
    ASSERT_EQ(count, 1u);
    received.push_back(byte);
    // After the first one-byte read 299 bytes are left. They have already been taken from the
    // terminal, so the input count has to include the ones the port holds itself.
    if (i == 0) {
      ASSERT_EQ(port->GetInputCount(&waiting), S_OK);
      EXPECT_EQ(waiting, frame.size() - 1) << "bytes taken from the line still count as waiting";
    }
  }
  EXPECT_EQ(received, frame);
  EXPECT_EQ(port->CountPlatformReads() - readsBefore, 1u);

  pty.Write({1, 2, 3, 4, 5});
  BYTE byte = 0;
  DWORD count = 0;
  ASSERT_EQ(port->Read(&byte, 1, &count), S_OK);
  ASSERT_EQ(count, 1u);
  ASSERT_EQ(port->Purge(PURGE_RXCLEAR), S_OK);
  ASSERT_EQ(port->GetInputCount(&waiting), S_OK);
  EXPECT_EQ(waiting, 0u);
  SetReadTimeouts(0, 0, 100);
  EXPECT_EQ(port->Read(&byte, 1, &count), S_OK);
  EXPECT_EQ(count, 0u) << "purged bytes must not be read";
}

// A port opened with OpenDevice carries the device path as its name. After Close, the calls tried
// here fail with E_FAIL, and a second Close is an error too, not a quiet success.
TEST_F(SerialPortTest, ClosedPortFailsWithInvalidHandle) {
  std::string name;
  port->GetName(&name);
  EXPECT_EQ(name, pty.SlavePath());
  ASSERT_EQ(port->Close(), S_OK);
  EXPECT_FALSE(port->IsOpen());

  BYTE byte = 0;
  DWORD count = 0;
  EXPECT_EQ(port->Read(&byte, 1, &count), E_FAIL);
  EXPECT_EQ(LastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(port->Write(&byte, 1, &count), E_FAIL);
  EXPECT_EQ(port->BeginStateChange(), E_FAIL);
  EXPECT_EQ(port->Purge(PURGE_RXCLEAR), E_FAIL);
  EXPECT_EQ(port->Close(), E_FAIL);
  EXPECT_EQ(LastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(SerialPortTest, PeerHangUpIsAReadError) {
  // A time-out would return S_OK with a count of 0. E_FAIL therefore shows that the hang-up was
  // noticed and not just waited out.
  SetReadTimeouts(0, 0, 2000);
  pty.CloseMaster();
  BYTE byte = 0;
  DWORD count = 0;
  EXPECT_EQ(port->Read(&byte, 1, &count), E_FAIL);
  EXPECT_NE(LastError(), 0u);
}

// The pair's own slave descriptor does not block an open, since SetUp opened the first port beside
// it. The refusal comes from the first port holding the device.
TEST_F(SerialPortTest, PortIsNotShared) {
  ComPtr<CSerialPort> second = MakeCom<CSerialPort>();
  EXPECT_EQ(second->OpenDevice(pty.SlavePath()), E_FAIL);
  DWORD code = 0;
  second->GetLastErrorCode(&code);
  EXPECT_EQ(code, DWORD(ERROR_ACCESS_DENIED));
}

TEST(SerialPortOpenTest, MissingDeviceAndNonSerialFileAreRefused) {
  ComPtr<CSerialPort> port = MakeCom<CSerialPort>();
  DWORD code = 0;
  EXPECT_EQ(port->OpenDevice("/dev/tessaly-no-such-port"), E_FAIL);
  port->GetLastErrorCode(&code);
  EXPECT_EQ(code, DWORD(ERROR_FILE_NOT_FOUND));

  // /dev/null exists and can be opened, but it is not a terminal, so it is refused with a
  // different code from a missing device. The refused port must not count as open.
  EXPECT_EQ(port->OpenDevice("/dev/null"), E_FAIL);
  port->GetLastErrorCode(&code);
  EXPECT_EQ(code, DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(port->IsOpen());
}

// The lock works on a port that was never opened. Each Unlock needs a Lock before it, so the
// second Unlock in a row fails.
TEST(SerialPortLockTest, UnlockWithoutLockFails) {
  ComPtr<CSerialPort> port = MakeCom<CSerialPort>();
  EXPECT_EQ(port->Lock(), S_OK);
  EXPECT_EQ(port->Unlock(), S_OK);
  EXPECT_EQ(port->Unlock(), E_FAIL);

  // A second thread gets the lock once the first lets go.
  ASSERT_EQ(port->Lock(), S_OK);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    port->Lock();
    entered = true;
    port->Unlock();
  });
  // This holds whether or not the other thread has started, because it cannot set the flag before
  // this thread unlocks.
  EXPECT_FALSE(entered.load());
  // The unlock must come before the join, or both threads would wait for each other. The join in
  // turn makes sure that the flag is set before it is checked.
  port->Unlock();
  other.join();
  EXPECT_TRUE(entered.load());
}

}  // namespace
