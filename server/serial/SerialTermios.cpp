// Line-settings translation to termios (speeds, character format, flow control) and errno mapping.
#include "server/serial/SerialTermios.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/com/HResult.h"

namespace {

// Converts line settings between the DCB and termios forms, with this table serving both
// directions of the speed lookup. DcbToTermios checks every field before it changes anything, then
// edits a copy and hands it back whole. TermiosToDcb reads the same flags back. MakeRawTermios
// supplies the raw mode such settings can be laid over, and DefaultDcb a record that DcbToTermios
// accepts.
constexpr std::pair<DWORD, speed_t> kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

DWORD Win32ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:  // a port held exclusively by another process
      return ERROR_ACCESS_DENIED;
    case EBADF:
    case ENOTTY:  // not a serial device
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Only an exact match counts: 9601 is refused, not rounded, and so is 0. On false, speed is left
// unwritten.
bool BaudRateToSpeed(DWORD baudRate, speed_t* speed) {
  for (const auto& [rate, constant] : kSpeeds) {
    if (rate == baudRate) {
      *speed = constant;
      return true;
    }
  }
  return false;
}

DWORD SpeedToBaudRate(speed_t speed) {
  for (const auto& [rate, constant] : kSpeeds) {
    if (constant == speed) return rate;
  }
  return 0;
}

// cfmakeraw must come first, because it rewrites the character size and parity flags and may set
// VMIN itself. Clearing HUPCL keeps the last close from dropping the modem control lines.
void MakeRawTermios(termios& settings) {
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cflag &= ~HUPCL;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
}

DWORD DcbToTermios(const DCB& dcb, termios& settings) {
  speed_t speed = 0;
  if (!BaudRateToSpeed(dcb.BaudRate, &speed)) return ERROR_INVALID_PARAMETER;

  tcflag_t size = 0;
  switch (dcb.ByteSize) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }

  tcflag_t parity = 0;
  switch (dcb.Parity) {
    case NOPARITY:
      parity = 0;
      break;
    case ODDPARITY:
      parity = PARENB | PARODD;
      break;
    case EVENPARITY:
      parity = PARENB;
      break;
    case MARKPARITY:
      // CMSPAR makes the parity bit constant, and PARODD then selects its level: set for mark,
      // clear for space.
      parity = PARENB | CMSPAR | PARODD;
      break;
    case SPACEPARITY:
      parity = PARENB | CMSPAR;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }

  tcflag_t stop = 0;
  switch (dcb.StopBits) {
    case ONESTOPBIT:
      stop = 0;
      break;
    case TWOSTOPBITS:
      stop = CSTOPB;
      break;
    default:
      return ERROR_INVALID_PARAMETER;  // 1.5 stop bits
  }

  if (dcb.fOutxDsrFlow || dcb.fDsrSensitivity || dcb.fDtrControl == DTR_CONTROL_HANDSHAKE || dcb.fNull) {
    return ERROR_INVALID_PARAMETER;
  }
  // Linux's CRTSCTS couples CTS output flow with RTS input flow; RTS handshake alone has no form.
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE && !dcb.fOutxCtsFlow) return ERROR_INVALID_PARAMETER;

  // Working on a copy after the last check is what keeps settings unchanged on every error return.
  termios result = settings;
  cfsetispeed(&result, speed);
  cfsetospeed(&result, speed);
  // The old bits must go first, as CSIZE is a multi-bit field: OR-ing CS7 onto a leftover CS8
  // would still read as CS8.
  result.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  result.c_cflag |= size | parity | stop | CLOCAL | CREAD;
  if (dcb.fOutxCtsFlow) result.c_cflag |= CRTSCTS;

  // With IXANY cleared, only the XON character restarts stopped output. INPCK governs checking of
  // received parity alone; PARENB above decides whether a parity bit is used, so the two can
  // differ.
  result.c_iflag &= ~(INPCK | IXON | IXOFF | IXANY);
  if (dcb.fParity) result.c_iflag |= INPCK;
  if (dcb.fOutX) result.c_iflag |= IXON;
  if (dcb.fInX) result.c_iflag |= IXOFF;
  result.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  result.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  settings = result;
  return ERROR_SUCCESS;
}

void TermiosToDcb(const termios& settings, DCB& dcb) {
  dcb.DCBlength = kDcbLength;
  // Only the output speed is read; a speed outside the table shows as 0, which DcbToTermios would
  // refuse.
  dcb.BaudRate = SpeedToBaudRate(cfgetospeed(&settings));
  switch (settings.c_cflag & CSIZE) {
    case CS5:
      dcb.ByteSize = 5;
      break;
    case CS6:
      dcb.ByteSize = 6;
      break;
    case CS7:
      dcb.ByteSize = 7;
      break;
    default:
      dcb.ByteSize = 8;
      break;
  }
  // PARENB is tested first, so a PARODD or CMSPAR bit left set without it still reads as no
  // parity.
  if (!(settings.c_cflag & PARENB)) {
    dcb.Parity = NOPARITY;
  } else if (settings.c_cflag & CMSPAR) {
    dcb.Parity = (settings.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
  } else {
    dcb.Parity = (settings.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  }
  dcb.StopBits = (settings.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
  // CRTSCTS is reported through the CTS flag alone; fRtsControl keeps the caller's value.
  dcb.fOutxCtsFlow = (settings.c_cflag & CRTSCTS) ? 1 : 0;
  dcb.fParity = (settings.c_iflag & INPCK) ? 1 : 0;
  dcb.fOutX = (settings.c_iflag & IXON) ? 1 : 0;
  dcb.fInX = (settings.c_iflag & IXOFF) ? 1 : 0;
  dcb.XonChar = static_cast<char>(settings.c_cc[VSTART]);
  dcb.XoffChar = static_cast<char>(settings.c_cc[VSTOP]);
}

DCB DefaultDcb() {
  DCB dcb;
  // Zeroing first turns off every flag not set below, including the DSR, NUL-discarding and
  // XON/XOFF ones.
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = kDcbLength;
  dcb.BaudRate = 9600;
  dcb.fBinary = 1;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fTXContinueOnXoff = 1;
  dcb.XonLim = 2048;
  dcb.XoffLim = 512;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}
