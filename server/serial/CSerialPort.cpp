// CSerialPort on termios: exclusive non-blocking open, staged settings, poll-based time-outs.
#include "server/serial/CSerialPort.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include "server/serial/SerialDeviceNames.h"
#include "server/serial/SerialTermios.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline (0 when passed); -1 (wait for ever) without a deadline.
int RemainingMs(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // The cast drops fractions, so 0.7 ms left counts as 0 and the wait ends.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // poll takes an int. A wait of 4294967295 ms would turn negative when narrowed and so mean no
  // limit; it is cut to INT_MAX instead.
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

// A negative time-out means no limit, so it gives way to the other one; a plain minimum would pick
// it. MinTimeout(-1, 20) and MinTimeout(500, 20) are both 20, and only two negative values give a
// negative result.
int MinTimeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// Multiplier 10, constant 50 and length 100 give a deadline 1050 ms from now. A total of 0 gives
// no deadline, so the caller waits without limit. The sum is made in 64 bits because the product
// of two DWORDs can exceed 32.
std::optional<Clock::time_point> TotalDeadline(DWORD multiplier, DWORD constant, DWORD length) {
  const unsigned long long total =
      static_cast<unsigned long long>(multiplier) * length + static_cast<unsigned long long>(constant);
  if (total == 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(total);
}

// Pseudo-terminal slaves (Unix 98 majors 136..143) have no character format: the kernel keeps them at
// eight data bits without parity and the C library reports any other request as an error.
bool IsPseudoTerminal(int fd) {
  struct stat status {};
  // A descriptor that cannot be examined counts as a real line, so its character format is then
  // handled without the pseudo-terminal exceptions.
  if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  const unsigned deviceMajor = major(status.st_rdev);
  return deviceMajor >= 136 && deviceMajor <= 143;
}

// Modem-line ioctls fail on devices without modem lines (pseudo-terminals); that is not an error.
bool IsNoModemLines(int error) { return error == ENOTTY || error == EINVAL; }

}  // namespace

CSerialPort::CSerialPort() : stagedDcb_(DefaultDcb()), appliedDcb_(DefaultDcb()) {}

// In a destructor the call resolves to this class's own Close, so a derived port must release what
// it added in its own destructor.
CSerialPort::~CSerialPort() {
  if (fd_ >= 0) Close();
}

void* CSerialPort::GetInterface(REFIID iid) {
  if (iid == IID_ISerialPort) return static_cast<ISerialPort*>(this);
  return CUnknown::GetInterface(iid);
}

// Both error records are cleared together, so they describe the latest call that recorded an
// outcome.
HRESULT CSerialPort::Succeed() {
  lastError_ = ERROR_SUCCESS;
  lastErrno_ = 0;
  return S_OK;
}

// The HRESULT is E_FAIL for every cause; the cause itself is kept in the two records, where
// GetLastErrorCode finds the Win32 one.
HRESULT CSerialPort::FailWith(DWORD win32Error, int error) {
  lastError_ = win32Error;
  lastErrno_ = error;
  return E_FAIL;
}

HRESULT CSerialPort::FailErrno(int error) { return FailWith(Win32ErrorFromErrno(error), error); }

// The name as given, not the resolved path, becomes the port's name. A name that cannot be
// resolved is recorded with ENOENT beside the Win32 code.
HRESULT CSerialPort::Open(const std::string& deviceName) {
  std::string path;
  const DWORD resolved = ResolveSerialDeviceName(deviceName, &path);
  if (resolved != ERROR_SUCCESS) return FailWith(resolved, ENOENT);
  return OpenPath(path, deviceName);
}

HRESULT CSerialPort::OpenDevice(const std::string& devicePath) { return OpenPath(devicePath, devicePath); }

// An open port is closed first. The new descriptor stays in a local until the device has passed
// all the checks, so a failure closes that local and leaves fd_ at -1.
HRESULT CSerialPort::OpenPath(const std::string& devicePath, const std::string& name) {
  if (fd_ >= 0) Close();
  // O_NONBLOCK keeps open() from waiting for carrier on a modem line, and stays: every read and write
  // waits in poll() for its time-out, so no call ever blocks on the descriptor itself, and a write
  // needs no flag change of its own.
  int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno);
  // The error is passed by value: errno is read before ::close can overwrite it.
  auto fail = [&](int error) {
    ::close(fd);
    return FailErrno(error);
  };
  // Anything that is not a terminal, such as a plain file, is refused before the termios calls.
  if (!::isatty(fd)) return fail(ENOTTY);
  // No sharing: a second opener (of this or another cooperating program) is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
  ::ioctl(fd, TIOCEXCL);

  termios settings{};
  // Raw mode is built on the device's present settings, so what MakeRawTermios does not touch
  // stays as it was.
  if (::tcgetattr(fd, &settings) != 0) return fail(errno);
  MakeRawTermios(settings);
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) return fail(errno);

  fd_ = fd;
  name_ = name;
  pseudoTerminal_ = IsPseudoTerminal(fd);
  // Starts from the defaults so that a field TermiosToDcb does not set still has a defined value.
  appliedDcb_ = DefaultDcb();
  TermiosToDcb(settings, appliedDcb_);
  // All zero means no interval and no total time-out: until others are set, a read waits for its
  // full length.
  appliedTimeouts_ = COMMTIMEOUTS{};
  // Must precede ApplyModemLines, which reads the flag to decide whether RS-485 mode has to be
  // switched off.
  rs485Enabled_ = false;
  ApplyModemLines(appliedDcb_);
  return Succeed();
}

HRESULT CSerialPort::Close() {
  if (fd_ < 0) return FailWith(ERROR_INVALID_HANDLE, EBADF);
  ::ioctl(fd_, TIOCNXCL);
  // Bytes still held from this line must not be returned by a read after the next open.
  receivedNext_ = receivedCount_ = 0;
  const int result = ::close(fd_);
  const int error = errno;
  fd_ = -1;  // the descriptor is released even when close reports an error
  if (result != 0) return FailErrno(error);
  return Succeed();
}

// Leaves the records as they are, so asking twice gives the same answer.
HRESULT CSerialPort::GetLastErrorCode(DWORD* errorCode) {
  if (errorCode == nullptr) return E_POINTER;
  *errorCode = lastError_;
  return S_OK;
}

// ---- line settings and time-outs on the platform ----

DWORD CSerialPort::PlatformGetCommState(DCB& dcb) {
  // The comma expression records errno and returns the Win32 code. The staging methods need both,
  // as they pass lastErrno_ on to FailWith.
  if (fd_ < 0) return (lastErrno_ = EBADF, ERROR_INVALID_HANDLE);
  termios settings{};
  if (::tcgetattr(fd_, &settings) != 0) return (lastErrno_ = errno, Win32ErrorFromErrno(errno));
  // The last applied record is the base, and what termios can express is laid over it; the other
  // fields keep the values last applied.
  dcb = appliedDcb_;
  TermiosToDcb(settings, dcb);
  // A pseudo-terminal stays at eight bits without parity. Reporting the applied values lets a
  // caller who set seven bits and even parity read the same back.
  if (pseudoTerminal_) {
    dcb.ByteSize = appliedDcb_.ByteSize;
    dcb.Parity = appliedDcb_.Parity;
  }
  return ERROR_SUCCESS;
}

DWORD CSerialPort::PlatformSetCommState(const DCB& dcb) {
  if (fd_ < 0) return (lastErrno_ = EBADF, ERROR_INVALID_HANDLE);
  termios settings{};
  // The present settings are the base, so bits that DcbToTermios leaves alone survive.
  if (::tcgetattr(fd_, &settings) != 0) return (lastErrno_ = errno, Win32ErrorFromErrno(errno));
  const DWORD translated = DcbToTermios(dcb, settings);
  if (translated != ERROR_SUCCESS) return (lastErrno_ = EINVAL, translated);
  // Comes after the translation, so that a record with invalid values is still refused, and only
  // the format sent to the device is forced to eight bits without parity.
  if (pseudoTerminal_) {
    settings.c_cflag &= ~(CSIZE | PARENB);
    settings.c_cflag |= CS8;
  }
  // TCSANOW: draining first could wait for ever on a line held by flow control.
  if (::tcsetattr(fd_, TCSANOW, &settings) != 0) return (lastErrno_ = errno, Win32ErrorFromErrno(errno));
  const DWORD lines = ApplyModemLines(dcb);
  if (lines != ERROR_SUCCESS) return lines;
  // Reached only when both the termios settings and the modem lines were accepted, so a refused
  // record is never taken as the applied one.
  appliedDcb_ = dcb;
  return ERROR_SUCCESS;
}

DWORD CSerialPort::ApplyModemLines(const DCB& dcb) {
  const bool toggle = dcb.fRtsControl == RTS_CONTROL_TOGGLE;
  // The request is sent to switch toggling on, or to switch off what an earlier call switched on.
  // Otherwise it is skipped, so drivers without RS-485 support are not asked. The zeroed record
  // means off.
  if (toggle || rs485Enabled_) {
    serial_rs485 rs485{};
    if (toggle) rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if (::ioctl(fd_, TIOCSRS485, &rs485) != 0) {
      if (toggle) return (lastErrno_ = errno, ERROR_INVALID_PARAMETER);  // driver cannot toggle RTS
    }
    // A failed request to switch off is not reported; only a failed request to switch on ends the
    // call.
    rs485Enabled_ = toggle;
  }
  // TIOCMBIS and TIOCMBIC change only the line named in the mask, so DTR and RTS can be set one
  // after the other without disturbing each other.
  auto setLine = [&](int line, bool on) -> DWORD {
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line) == 0 || IsNoModemLines(errno)) return ERROR_SUCCESS;
    lastErrno_ = errno;
    return Win32ErrorFromErrno(errno);
  };
  // In handshake mode the line is left as it is; other values than ENABLE lower it.
  if (dcb.fDtrControl != DTR_CONTROL_HANDSHAKE) {
    const DWORD result = setLine(TIOCM_DTR, dcb.fDtrControl == DTR_CONTROL_ENABLE);
    if (result != ERROR_SUCCESS) return result;
  }
  // Toggle and handshake are excluded because there RTS is not held at a fixed level.
  if (dcb.fRtsControl == RTS_CONTROL_ENABLE || dcb.fRtsControl == RTS_CONTROL_DISABLE) {
    if (!dcb.fOutxCtsFlow) {  // with CRTSCTS the kernel drives RTS itself
      const DWORD result = setLine(TIOCM_RTS, dcb.fRtsControl == RTS_CONTROL_ENABLE);
      if (result != ERROR_SUCCESS) return result;
    }
  }
  return ERROR_SUCCESS;
}

DWORD CSerialPort::PlatformGetCommTimeouts(COMMTIMEOUTS& timeouts) {
  if (fd_ < 0) return (lastErrno_ = EBADF, ERROR_INVALID_HANDLE);
  timeouts = appliedTimeouts_;
  return ERROR_SUCCESS;
}

DWORD CSerialPort::PlatformSetCommTimeouts(const COMMTIMEOUTS& timeouts) {
  if (fd_ < 0) return (lastErrno_ = EBADF, ERROR_INVALID_HANDLE);
  // Nothing is sent to the device: Read and Write take the time-outs from this record when they
  // start.
  appliedTimeouts_ = timeouts;
  return ERROR_SUCCESS;
}

// ---- staging ----

HRESULT CSerialPort::BeginStateChange() {
  // Only the outermost Begin loads the present settings; a nested one keeps the changes staged so
  // far. If loading fails, the nesting is not raised, so that Begin needs no matching End.
  if (stateNesting_ == 0) {
    DCB current;
    const DWORD result = PlatformGetCommState(current);
    if (result != ERROR_SUCCESS) return FailWith(result, lastErrno_);
    stagedDcb_ = current;
    stateChanged_ = false;
  }
  ++stateNesting_;
  return Succeed();
}

HRESULT CSerialPort::BeginTimeoutsChange() {
  // Counted apart from the line settings, so a change of each kind can be open at the same time.
  if (timeoutsNesting_ == 0) {
    COMMTIMEOUTS current{};
    const DWORD result = PlatformGetCommTimeouts(current);
    if (result != ERROR_SUCCESS) return FailWith(result, lastErrno_);
    stagedTimeouts_ = current;
    timeoutsChanged_ = false;
  }
  ++timeoutsNesting_;
  return Succeed();
}

HRESULT CSerialPort::EndStateChange() {
  // An End without a Begin is refused without touching the error records.
  if (stateNesting_ == 0) return E_UNEXPECTED;
  // The decrement comes first, so it also happens when nothing changed. With two Begins, the first
  // End only goes from 2 to 1 and the second one applies the record.
  if (--stateNesting_ > 0 || !stateChanged_) return S_OK;
  stagedDcb_.DCBlength = kDcbLength;
  // A virtual call: CNetworkSerialPort overrides it to remember the record instead of setting a
  // device.
  const DWORD result = PlatformSetCommState(stagedDcb_);
  // The nesting is already 0 here, so the next BeginStateChange reloads the settings and drops the
  // ones that were refused.
  if (result != ERROR_SUCCESS) return FailWith(result, lastErrno_);
  stateChanged_ = false;
  return Succeed();
}

HRESULT CSerialPort::EndTimeoutsChange() {
  if (timeoutsNesting_ == 0) return E_UNEXPECTED;
  if (--timeoutsNesting_ > 0 || !timeoutsChanged_) return S_OK;
  // Applies the whole record at once, so a read never runs with half of a staged change.
  const DWORD result = PlatformSetCommTimeouts(stagedTimeouts_);
  if (result != ERROR_SUCCESS) return FailWith(result, lastErrno_);
  timeoutsChanged_ = false;
  return Succeed();
}

// Stores a staged field and raises the changed flag only for a new value (bit fields cannot be bound
// to references, hence a macro).
#define STAGE_FIELD(record, field, changed, value) \
  do {                                             \
    const auto staged = (value);                   \
    if (record.field != staged) {                  \
      record.field = staged;                       \
      changed = true;                              \
    }                                              \
    return S_OK;                                   \
  } while (0)

// The macro returns S_OK itself, so a setter is complete with this one statement. A setter only
// stages: the line changes at the outermost End, and not at all if every value equals the present
// one.
#define STAGE_DCB(field, value) STAGE_FIELD(stagedDcb_, field, stateChanged_, value)
#define STAGE_TIMEOUT(field, value) STAGE_FIELD(stagedTimeouts_, field, timeoutsChanged_, value)

// The flags are single bits, so any non-zero BOOL is reduced to 1. Stored directly, a 2 would lose
// its only set bit and read as 0.
HRESULT CSerialPort::AbortOnError(BOOL value) { STAGE_DCB(fAbortOnError, DWORD{value != 0}); }
HRESULT CSerialPort::BaudRate(DWORD value) { STAGE_DCB(BaudRate, value); }
HRESULT CSerialPort::Binary(BOOL value) { STAGE_DCB(fBinary, DWORD{value != 0}); }
HRESULT CSerialPort::ByteSize(BYTE value) { STAGE_DCB(ByteSize, value); }
HRESULT CSerialPort::DsrSensitivity(BOOL value) { STAGE_DCB(fDsrSensitivity, DWORD{value != 0}); }
// The mask fits the value to the two-bit field before the comparison: 5 becomes 1. Unmasked, 5
// would differ from the stored 1 each time and raise the changed flag without a change.
HRESULT CSerialPort::DtrControl(DWORD value) { STAGE_DCB(fDtrControl, value & 3u); }
HRESULT CSerialPort::EofChar(char value) { STAGE_DCB(EofChar, value); }
HRESULT CSerialPort::ErrorCharEnabled(BOOL value) { STAGE_DCB(fErrorChar, DWORD{value != 0}); }
HRESULT CSerialPort::ErrorChar(char value) { STAGE_DCB(ErrorChar, value); }
HRESULT CSerialPort::EvtChar(char value) { STAGE_DCB(EvtChar, value); }
HRESULT CSerialPort::InX(BOOL value) { STAGE_DCB(fInX, DWORD{value != 0}); }
HRESULT CSerialPort::Null(BOOL value) { STAGE_DCB(fNull, DWORD{value != 0}); }
HRESULT CSerialPort::OutX(BOOL value) { STAGE_DCB(fOutX, DWORD{value != 0}); }
HRESULT CSerialPort::OutxCtsFlow(BOOL value) { STAGE_DCB(fOutxCtsFlow, DWORD{value != 0}); }
HRESULT CSerialPort::OutxDsrFlow(BOOL value) { STAGE_DCB(fOutxDsrFlow, DWORD{value != 0}); }
HRESULT CSerialPort::ParityChecking(BOOL value) { STAGE_DCB(fParity, DWORD{value != 0}); }
HRESULT CSerialPort::ParityScheme(BYTE value) { STAGE_DCB(Parity, value); }
// The time-outs go to their own record and flag, applied by EndTimeoutsChange and not by
// EndStateChange.
HRESULT CSerialPort::ReadIntervalTimeout(DWORD value) { STAGE_TIMEOUT(ReadIntervalTimeout, value); }
HRESULT CSerialPort::ReadTotalTimeoutConstant(DWORD value) { STAGE_TIMEOUT(ReadTotalTimeoutConstant, value); }
HRESULT CSerialPort::ReadTotalTimeoutMultiplier(DWORD value) {
  STAGE_TIMEOUT(ReadTotalTimeoutMultiplier, value);
}
// Masked to two bits like DtrControl; all four RTS modes, 0 to 3, fit.
HRESULT CSerialPort::RtsControl(DWORD value) { STAGE_DCB(fRtsControl, value & 3u); }
HRESULT CSerialPort::StopBits(BYTE value) { STAGE_DCB(StopBits, value); }
HRESULT CSerialPort::TxContinueOnXoff(BOOL value) { STAGE_DCB(fTXContinueOnXoff, DWORD{value != 0}); }
HRESULT CSerialPort::WriteTotalTimeoutConstant(DWORD value) {
  STAGE_TIMEOUT(WriteTotalTimeoutConstant, value);
}
HRESULT CSerialPort::WriteTotalTimeoutMultiplier(DWORD value) {
  STAGE_TIMEOUT(WriteTotalTimeoutMultiplier, value);
}
HRESULT CSerialPort::XoffChar(char value) { STAGE_DCB(XoffChar, value); }
HRESULT CSerialPort::XoffLim(WORD value) { STAGE_DCB(XoffLim, value); }
HRESULT CSerialPort::XonChar(char value) { STAGE_DCB(XonChar, value); }
HRESULT CSerialPort::XonLim(WORD value) { STAGE_DCB(XonLim, value); }

#undef STAGE_TIMEOUT
#undef STAGE_DCB
#undef STAGE_FIELD

// This getter and the three after it read the staged record, so within a change they already show
// values that the line has not yet received.
HRESULT CSerialPort::GetParityScheme(BYTE* value) {
  if (value == nullptr) return E_POINTER;
  *value = stagedDcb_.Parity;
  return S_OK;
}
HRESULT CSerialPort::GetByteSize(BYTE* value) {
  if (value == nullptr) return E_POINTER;
  *value = stagedDcb_.ByteSize;
  return S_OK;
}
HRESULT CSerialPort::GetStopBits(BYTE* value) {
  if (value == nullptr) return E_POINTER;
  *value = stagedDcb_.StopBits;
  return S_OK;
}
HRESULT CSerialPort::GetBaudRate(DWORD* value) {
  if (value == nullptr) return E_POINTER;
  *value = stagedDcb_.BaudRate;
  return S_OK;
}

// ---- byte I/O ----

HRESULT CSerialPort::Read(void* buffer, DWORD length, DWORD* count) {
  if (count == nullptr || (buffer == nullptr && length > 0)) return E_POINTER;
  *count = 0;
  if (fd_ < 0) return FailWith(ERROR_INVALID_HANDLE, EBADF);
  // A read of nothing succeeds at once and never waits.
  if (length == 0) return Succeed();

  const COMMTIMEOUTS t = appliedTimeouts_;
  // The two special modes of the record: return at once with what is there, or return as soon as
  // anything arrives (waiting at most the constant).
  const bool immediate = t.ReadIntervalTimeout == kCommTimeoutMax && t.ReadTotalTimeoutMultiplier == 0 &&
                         t.ReadTotalTimeoutConstant == 0;
  // With interval and multiplier at the maximum and a constant of 200, the read waits up to 200 ms
  // for the first byte and then returns with what has arrived.
  const bool anyByte = t.ReadIntervalTimeout == kCommTimeoutMax &&
                       t.ReadTotalTimeoutMultiplier == kCommTimeoutMax && t.ReadTotalTimeoutConstant != 0 &&
                       t.ReadTotalTimeoutConstant != kCommTimeoutMax;
  std::optional<Clock::time_point> deadline;
  if (anyByte) {
    deadline = Clock::now() + std::chrono::milliseconds(t.ReadTotalTimeoutConstant);
  } else if (!immediate) {
    // Immediate mode gets no deadline, since its wait is forced to 0 below.
    deadline = TotalDeadline(t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant, length);
  }
  // 0 means no interval time-out, and the maximum only marks the special modes; both become -1,
  // which MinTimeout ignores.
  const int interval = (t.ReadIntervalTimeout == 0 || t.ReadIntervalTimeout == kCommTimeoutMax)
                           ? -1
                           : static_cast<int>(std::min<DWORD>(t.ReadIntervalTimeout, INT_MAX));

  auto* bytes = static_cast<BYTE*>(buffer);
  // What an earlier read took from the line comes first; the time-outs then run as if those bytes
  // had just arrived.
  DWORD got = TakeReceived(bytes, length);
  while (got < length) {
    // Worked out anew on each pass, so neither arriving bytes nor a signal extend the total time.
    // With 300 ms left and an interval of 20, the wait is 300 before the first byte and 20 after
    // it.
    int wait = RemainingMs(deadline);
    if (got > 0) wait = MinTimeout(wait, interval);  // the interval runs between received bytes
    // A wait of 0 only asks whether something is there; in the any-byte mode the loop goes on
    // until the line is empty or the buffer full.
    if (immediate || (anyByte && got > 0)) wait = 0;
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *count = got;
      return FailErrno(errno);
    }
    if (ready == 0) break;  // a time-out: success with what arrived
    // Everything that has arrived is taken in one call; a short read would otherwise cost a
    // call per byte. A long one goes straight into the caller's buffer.
    const bool direct = length - got >= sizeof received_;
    // A direct read cannot take more than the caller has room for. Through received_, the read may
    // take more than was asked, and the rest waits there for the next call.
    const ssize_t n = direct ? ::read(fd_, bytes + got, length - got) : ::read(fd_, received_, sizeof received_);
    ++platformReads_;
    if (n < 0) {
      // Readiness can be gone by the time of the read; the loop then polls again with the time
      // that is left.
      if (errno == EINTR || errno == EAGAIN) continue;
      *count = got;
      return FailErrno(errno);
    }
    if (n == 0) {
      // Readable but empty: the other end hung up (a pseudo-terminal master closed).
      *count = got;
      // Reported as a failure, not as a time-out with no bytes. CNetworkSerialPort relies on this
      // to drop a connection that the peer has closed.
      return FailErrno(EIO);
    }
    if (direct) {
      got += static_cast<DWORD>(n);
    } else {
      // Overwriting the buffer loses nothing: got is below length here, so TakeReceived has
      // already emptied it.
      receivedNext_ = 0;
      receivedCount_ = static_cast<DWORD>(n);
      got += TakeReceived(bytes + got, length - got);
    }
    // One read is enough in this mode, even if the caller's buffer has room left.
    if (immediate) break;
  }
  *count = got;
  return Succeed();
}

// With 10 bytes waiting and a length of 4, it copies 4, moves receivedNext_ on by 4 and leaves 6.
// With nothing waiting it returns 0.
DWORD CSerialPort::TakeReceived(BYTE* bytes, DWORD length) {
  const DWORD taken = std::min(length, ReceivedWaiting());
  std::memcpy(bytes, received_ + receivedNext_, taken);
  receivedNext_ += taken;
  return taken;
}

HRESULT CSerialPort::Write(const void* buffer, DWORD length, DWORD* count) {
  if (count == nullptr || (buffer == nullptr && length > 0)) return E_POINTER;
  *count = 0;
  if (fd_ < 0) return FailWith(ERROR_INVALID_HANDLE, EBADF);
  // Set once for the whole call, so partial writes do not restart the time-out.
  const auto deadline = TotalDeadline(appliedTimeouts_.WriteTotalTimeoutMultiplier,
                                      appliedTimeouts_.WriteTotalTimeoutConstant, length);
  // The descriptor is non-blocking, so a line held by flow control never outlasts the write time-out.
  const auto* bytes = static_cast<const BYTE*>(buffer);
  DWORD written = 0;
  int error = 0;
  while (written < length) {
    // Tried before any wait, so a line with room in its queue costs no poll.
    const ssize_t n = ::write(fd_, bytes + written, length - written);
    if (n > 0) {
      written += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      error = errno;
      break;
    }
    // Reached when the line took nothing; poll waits until there is room again or the deadline
    // passes. An interrupted poll falls through to another write attempt.
    pollfd entry{fd_, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, RemainingMs(deadline));
    if (ready < 0 && errno != EINTR) {
      error = errno;
      break;
    }
    if (ready == 0) break;  // write time-out: success with fewer bytes
  }
  *count = written;
  // The count is stored before this, so even a failed call tells how many bytes were accepted.
  if (error != 0) return FailErrno(error);
  return Succeed();
}

// Arrived input can be in two places, received_ and the kernel's queue, and PURGE_RXCLEAR empties
// both. Without either clear flag the call succeeds and discards nothing.
HRESULT CSerialPort::Purge(DWORD flags) {
  if (fd_ < 0) return FailWith(ERROR_INVALID_HANDLE, EBADF);
  const bool rx = (flags & PURGE_RXCLEAR) != 0;
  const bool tx = (flags & PURGE_TXCLEAR) != 0;
  // The abort flags end pending overlapped operations; this port has none.
  if (rx) receivedNext_ = receivedCount_ = 0;
  if (rx || tx) {
    const int queue = rx && tx ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH);
    if (::tcflush(fd_, queue) != 0) return FailErrno(errno);
  }
  return Succeed();
}

HRESULT CSerialPort::GetInputCount(DWORD* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  if (fd_ < 0) return FailWith(ERROR_INVALID_HANDLE, EBADF);
  // The kernel counts only what is still in its queue, so the bytes an earlier read left in
  // received_ are added: 5 in the queue and 3 held make 8.
  int waiting = 0;
  if (::ioctl(fd_, TIOCINQ, &waiting) != 0) return FailErrno(errno);
  *count = static_cast<DWORD>(std::max(waiting, 0)) + ReceivedWaiting();
  return Succeed();
}

HRESULT CSerialPort::GetName(std::string* name) {
  if (name == nullptr) return E_POINTER;
  *name = name_;
  return S_OK;
}

// Waits without a limit and must be paired with Unlock. The I/O methods here do not take the lock
// themselves, so callers sharing the port hold it around a whole exchange.
HRESULT CSerialPort::Lock() {
  lock_.Wait(INFINITE);
  return S_OK;
}

// A refused release gives E_FAIL without changing the error records.
HRESULT CSerialPort::Unlock() { return lock_.Release(1) ? S_OK : E_FAIL; }

HRESULT CSerialPort::GetProperties(COMMPROP* properties) {
  if (properties == nullptr) return E_POINTER;
  if (fd_ < 0) return FailWith(ERROR_INVALID_HANDLE, EBADF);
  // Fields not set below read as 0.
  std::memset(properties, 0, sizeof *properties);
  properties->wPacketLength = sizeof(COMMPROP);
  properties->wPacketVersion = 2;
  properties->dwServiceMask = SP_SERIALCOMM;
  properties->dwMaxTxQueue = 0;  // no fixed limit
  properties->dwMaxRxQueue = 0;
  properties->dwMaxBaud = BAUD_USER;
  properties->dwProvSubType = PST_RS232;
  properties->dwProvCapabilities = PCF_DTRDSR | PCF_RTSCTS | PCF_PARITY_CHECK | PCF_XONXOFF | PCF_SETXCHAR |
                                   PCF_TOTALTIMEOUTS | PCF_INTTIMEOUTS;
  // These are fixed values, not asked from the driver, so a setting listed here can still be
  // refused when it is applied.
  properties->dwSettableParams =
      SP_PARITY | SP_BAUD | SP_DATABITS | SP_STOPBITS | SP_HANDSHAKING | SP_PARITY_CHECK;
  properties->dwSettableBaud = BAUD_USER;
  properties->wSettableData = DATABITS_5 | DATABITS_6 | DATABITS_7 | DATABITS_8;
  properties->wSettableStopParity =
      STOPBITS_10 | STOPBITS_20 | PARITY_NONE | PARITY_ODD | PARITY_EVEN | PARITY_MARK | PARITY_SPACE;
  int waiting = 0;
  // Unlike in GetInputCount, a failed query is no error here: the field stays 0 and the call
  // succeeds.
  if (::ioctl(fd_, TIOCINQ, &waiting) == 0)
    properties->dwCurrentRxQueue = static_cast<DWORD>(std::max(waiting, 0)) + ReceivedWaiting();
  return Succeed();
}
