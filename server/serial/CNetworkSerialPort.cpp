// CNetworkSerialPort: connection, reconnection and purge of a TCP line; byte I/O is CSerialPort's.
#include "server/serial/CNetworkSerialPort.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "server/serial/NetworkLineSocket.h"
#include "server/serial/SerialDeviceNames.h"
#include "server/serial/SerialTraceName.h"
#include "trace/TraceLibrary.h"

namespace {

// A write to a connection the peer has closed raises SIGPIPE, which would end the process. While
// it lives, the signal is held for this thread only, and one raised meanwhile is taken off.
class SigPipeGuard {
 public:
  SigPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigPipeGuard() {
    if (!alreadyPending_) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool alreadyPending_ = false;
};

}  // namespace

bool IsNetworkLinePort(const std::string& portName) {
  if (IsNetworkLineName(portName)) return true;
  std::string mapped;
  return ResolveSerialDeviceName(portName, &mapped) == ERROR_SUCCESS && IsNetworkLineName(mapped);
}

CNetworkSerialPort::~CNetworkSerialPort() {
  const int fd = ReleaseDescriptor();
  if (fd >= 0) ::close(fd);
}

HRESULT CNetworkSerialPort::Open(const std::string& deviceName) {
  if (opened_) Close();
  std::string target = deviceName;
  if (!IsNetworkLineName(target)) {
    const DWORD resolved = ResolveSerialDeviceName(deviceName, &target);
    if (resolved != ERROR_SUCCESS) return FailWith(resolved, ENOENT);
  }
  const std::string traceName = SerialTraceName(deviceName);
  std::string reason;
  NetworkLineAddress address;
  if (!ParseNetworkLineAddress(target, &address, &reason)) {
    TraceMessage("%s %s is not a network line: %s", traceName.c_str(), target.c_str(), reason.c_str());
    return FailWith(ERROR_INVALID_PARAMETER, EINVAL);
  }
  if (!ResolveNetworkLineHost(address, &reason)) {
    TraceMessage("%s %s: %s", traceName.c_str(), target.c_str(), reason.c_str());
    return FailWith(ERROR_FILE_NOT_FOUND, ENXIO);
  }
  opened_ = true;
  name_ = deviceName;
  target_ = target;
  address_ = address;
  lineSettings_ = DefaultDcb();
  timeouts_ = COMMTIMEOUTS{};
  lastFailure_.reset();
  downError_ = ENOTCONN;
  outageTraced_ = false;
  return Succeed();
}

HRESULT CNetworkSerialPort::Close() {
  if (!opened_) return FailWith(ERROR_INVALID_HANDLE, EBADF);
  opened_ = false;
  const int fd = ReleaseDescriptor();
  if (fd >= 0 && ::close(fd) != 0) return FailErrno(errno);
  return Succeed();
}

HRESULT CNetworkSerialPort::GetName(std::string* name) {
  if (name == nullptr) return E_POINTER;
  *name = name_;
  return S_OK;
}

int CNetworkSerialPort::ConnectBoundMs() const {
  const DWORD longest = std::max(timeouts_.ReadTotalTimeoutConstant, timeouts_.WriteTotalTimeoutConstant);
  if (longest == 0 || longest == kCommTimeoutMax) return kDefaultConnectBoundMs;
  return static_cast<int>(std::min<DWORD>(longest, 600000));
}

HRESULT CNetworkSerialPort::FailDown() { return FailErrno(downError_); }

void CNetworkSerialPort::TraceOutage(const char* what, const std::string& reason) {
  if (outageTraced_) return;  // one line per outage, not one per attempt
  outageTraced_ = true;
  TraceMessage("%s %s %s: %s", SerialTraceName(name_).c_str(), what, target_.c_str(), reason.c_str());
}

HRESULT CNetworkSerialPort::EnsureConnected() {
  if (!opened_) return FailWith(ERROR_INVALID_HANDLE, EBADF);
  if (IsConnected()) return S_OK;
  if (lastFailure_ && Clock::now() < *lastFailure_ + reconnectDelay_) return FailDown();
  int error = 0;
  std::string reason;
  const int fd = ConnectNetworkLine(address_, ConnectBoundMs(), &error, &reason);
  if (fd < 0) {
    lastFailure_ = Clock::now();
    downError_ = error;
    TraceOutage("connect error", reason);
    return FailDown();
  }
  AdoptDescriptor(fd);
  connectedAt_ = Clock::now();
  lastFailure_.reset();
  CSerialPort::PlatformSetCommTimeouts(timeouts_);
  if (outageTraced_) {
    TraceMessage("%s connected to %s", SerialTraceName(name_).c_str(), target_.c_str());
    outageTraced_ = false;
  }
  return S_OK;
}

void CNetworkSerialPort::DropConnection(int error) {
  const int fd = ReleaseDescriptor();
  if (fd < 0) return;
  ::close(fd);
  lastFailure_ = Clock::now();
  downError_ = error;
  // End of stream reads as EIO, as on a serial line whose other end hung up.
  TraceOutage("connection lost", error == EIO ? "closed by the device server" : std::strerror(error));
}

HRESULT CNetworkSerialPort::Read(void* buffer, DWORD length, DWORD* count) {
  if (count == nullptr || (buffer == nullptr && length > 0)) return E_POINTER;
  *count = 0;
  HRESULT hr = EnsureConnected();
  if (FAILED(hr)) return hr;
  hr = CSerialPort::Read(buffer, length, count);
  if (FAILED(hr)) DropConnection(GetLastErrno());
  return hr;
}

HRESULT CNetworkSerialPort::Write(const void* buffer, DWORD length, DWORD* count) {
  if (count == nullptr || (buffer == nullptr && length > 0)) return E_POINTER;
  *count = 0;
  HRESULT hr = EnsureConnected();
  if (FAILED(hr)) return hr;
  {
    SigPipeGuard guard;
    hr = CSerialPort::Write(buffer, length, count);
  }
  if (FAILED(hr)) DropConnection(GetLastErrno());
  return hr;
}

HRESULT CNetworkSerialPort::Purge(DWORD flags) {
  HRESULT hr = EnsureConnected();
  if (FAILED(hr)) return hr;
  // Sent bytes are with the kernel or on the way: only what has arrived can be discarded.
  if ((flags & PURGE_RXCLEAR) == 0) return Succeed();
  int error = 0;
  if (DiscardArrivedInput(Descriptor(), &error)) return Succeed();
  // The connection ended while the line was idle (the device server restarted, say): one that had
  // lasted is made again at once; one that ends as soon as it is made waits like any failure.
  const bool lasted = Clock::now() >= connectedAt_ + reconnectDelay_;
  DropConnection(error);
  if (lasted) lastFailure_.reset();
  hr = EnsureConnected();
  if (FAILED(hr)) return hr;
  return Succeed();
}

HRESULT CNetworkSerialPort::GetInputCount(DWORD* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  if (!opened_) return FailWith(ERROR_INVALID_HANDLE, EBADF);
  if (!IsConnected()) return FailDown();
  return CSerialPort::GetInputCount(count);
}

HRESULT CNetworkSerialPort::GetProperties(COMMPROP* properties) {
  if (properties == nullptr) return E_POINTER;
  if (!opened_) return FailWith(ERROR_INVALID_HANDLE, EBADF);
  if (!IsConnected()) return FailDown();
  const HRESULT hr = CSerialPort::GetProperties(properties);
  // The line settings belong to the device server: none can be set from here.
  properties->dwSettableParams = 0;
  properties->dwProvCapabilities = PCF_TOTALTIMEOUTS | PCF_INTTIMEOUTS;
  return hr;
}

DWORD CNetworkSerialPort::PlatformGetCommState(DCB& dcb) {
  if (!opened_) return ERROR_INVALID_HANDLE;
  dcb = lineSettings_;
  return ERROR_SUCCESS;
}

DWORD CNetworkSerialPort::PlatformSetCommState(const DCB& dcb) {
  if (!opened_) return ERROR_INVALID_HANDLE;
  lineSettings_ = dcb;  // remembered for the port items; the device server applies its own
  return ERROR_SUCCESS;
}

DWORD CNetworkSerialPort::PlatformGetCommTimeouts(COMMTIMEOUTS& timeouts) {
  if (!opened_) return ERROR_INVALID_HANDLE;
  timeouts = timeouts_;
  return ERROR_SUCCESS;
}

DWORD CNetworkSerialPort::PlatformSetCommTimeouts(const COMMTIMEOUTS& timeouts) {
  if (!opened_) return ERROR_INVALID_HANDLE;
  timeouts_ = timeouts;
  if (IsConnected()) CSerialPort::PlatformSetCommTimeouts(timeouts);
  return ERROR_SUCCESS;
}
