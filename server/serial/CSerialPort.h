// CSerialPort: the serial port object on a Linux tty, with Win32 staging and time-out semantics.
#pragma once
#include <atomic>
#include <string>
#include <utility>

#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/serial/ISerialPort.h"

class CSerialPort : public CUnknown, public ISerialPort {
 public:
  CSerialPort();

  // Opens a device path directly ("/dev/ttyUSB0", a pseudo-terminal), bypassing the port-name
  // resolution of Open. For commissioning tools and tests; the server opens ports by name.
  HRESULT OpenDevice(const std::string& devicePath);
  // errno of the last failing platform call (0 after a success), for diagnostics beside the Win32 code.
  int GetLastErrno() const { return lastErrno_.load(); }
  bool IsOpen() const { return fd_ >= 0; }
  // The time-outs the port runs with now (what the outermost EndTimeoutsChange applied).
  COMMTIMEOUTS AppliedTimeouts() const { return appliedTimeouts_; }
  // read() calls made on the line so far (diagnostics and tests).
  DWORD CountPlatformReads() const { return platformReads_.load(); }

  HRESULT Close() override;
  HRESULT Open(const std::string& deviceName) override;
  HRESULT GetLastErrorCode(DWORD* errorCode) override;
  HRESULT BeginStateChange() override;
  HRESULT BeginTimeoutsChange() override;
  HRESULT Read(void* buffer, DWORD length, DWORD* count) override;
  HRESULT Unlock() override;
  HRESULT Lock() override;

  HRESULT AbortOnError(BOOL value) override;
  HRESULT BaudRate(DWORD value) override;
  HRESULT Binary(BOOL value) override;
  HRESULT ByteSize(BYTE value) override;
  HRESULT DsrSensitivity(BOOL value) override;
  HRESULT DtrControl(DWORD value) override;
  HRESULT EofChar(char value) override;
  HRESULT ErrorCharEnabled(BOOL value) override;
  HRESULT ErrorChar(char value) override;
  HRESULT EvtChar(char value) override;
  HRESULT InX(BOOL value) override;
  HRESULT Null(BOOL value) override;
  HRESULT OutX(BOOL value) override;
  HRESULT OutxCtsFlow(BOOL value) override;
  HRESULT OutxDsrFlow(BOOL value) override;
  HRESULT ParityChecking(BOOL value) override;
  HRESULT ParityScheme(BYTE value) override;
  HRESULT ReadIntervalTimeout(DWORD value) override;
  HRESULT ReadTotalTimeoutConstant(DWORD value) override;
  HRESULT ReadTotalTimeoutMultiplier(DWORD value) override;
  HRESULT RtsControl(DWORD value) override;
  HRESULT StopBits(BYTE value) override;
  HRESULT TxContinueOnXoff(BOOL value) override;
  HRESULT WriteTotalTimeoutConstant(DWORD value) override;
  HRESULT WriteTotalTimeoutMultiplier(DWORD value) override;
  HRESULT XoffChar(char value) override;
  HRESULT XoffLim(WORD value) override;
  HRESULT XonChar(char value) override;
  HRESULT XonLim(WORD value) override;

  HRESULT EndStateChange() override;
  HRESULT EndTimeoutsChange() override;
  HRESULT Write(const void* buffer, DWORD length, DWORD* count) override;
  HRESULT GetName(std::string* name) override;
  HRESULT Purge(DWORD flags) override;
  HRESULT GetParityScheme(BYTE* value) override;
  HRESULT GetByteSize(BYTE* value) override;
  HRESULT GetStopBits(BYTE* value) override;
  HRESULT GetBaudRate(DWORD* value) override;
  HRESULT GetProperties(COMMPROP* properties) override;
  HRESULT GetInputCount(DWORD* count) override;

 protected:
  ~CSerialPort() override;
  void* GetInterface(REFIID iid) override;

  // The platform's line-settings and time-out calls; each returns a Win32 error code (0 on
  // success) and sets errno-derived diagnostics through the caller.
  virtual DWORD PlatformGetCommState(DCB& dcb);
  virtual DWORD PlatformSetCommState(const DCB& dcb);
  virtual DWORD PlatformGetCommTimeouts(COMMTIMEOUTS& timeouts);
  virtual DWORD PlatformSetCommTimeouts(const COMMTIMEOUTS& timeouts);

  // For a port on a descriptor it opens itself (the network line): Read, Write and GetInputCount
  // work on any stream descriptor, so such a port hands its descriptor over and takes it back.
  int Descriptor() const { return fd_; }
  void AdoptDescriptor(int fd) { fd_ = fd; }
  int ReleaseDescriptor() { return std::exchange(fd_, -1); }
  HRESULT Succeed();
  HRESULT FailWith(DWORD win32Error, int error = 0);
  HRESULT FailErrno(int error);

 private:
  HRESULT OpenPath(const std::string& devicePath, const std::string& name);
  DWORD ApplyModemLines(const DCB& dcb);

  int fd_ = -1;
  std::string name_;

  DCB stagedDcb_;
  int stateNesting_ = 0;
  bool stateChanged_ = false;
  COMMTIMEOUTS stagedTimeouts_{};
  int timeoutsNesting_ = 0;
  bool timeoutsChanged_ = false;

  // What the line runs with now; keeps the fields termios has no place for.
  DCB appliedDcb_;
  COMMTIMEOUTS appliedTimeouts_{};
  bool rs485Enabled_ = false;
  bool pseudoTerminal_ = false;  // data bits and parity are recorded, not applied

  // Each read() takes everything that has arrived, up to this buffer; what the caller did not ask
  // for waits here for the next Read (the receive queue's front, as the platform's driver keeps it).
  BYTE received_[512];
  DWORD receivedNext_ = 0;
  DWORD receivedCount_ = 0;
  std::atomic<DWORD> platformReads_{0};
  DWORD TakeReceived(BYTE* bytes, DWORD length);
  DWORD ReceivedWaiting() const { return receivedCount_ - receivedNext_; }

  std::atomic<DWORD> lastError_{0};
  std::atomic<int> lastErrno_{0};
  CSemaphore lock_{1, 1};
};
