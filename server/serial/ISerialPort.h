// The serial port interface: open/close, staged line settings and time-outs, byte I/O, the port lock.
#pragma once
#include <string>

#include "platform/com/Unknown.h"
#include "server/serial/SerialTypes.h"

// {6A1C5F02-3B7E-4C1D-9E55-2D8F0B7A4C11}
constexpr IID IID_ISerialPort =
    MakeGuid(0x6A1C5F02, 0x3B7E, 0x4C1D, {0x9E, 0x55, 0x2D, 0x8F, 0x0B, 0x7A, 0x4C, 0x11});

// Every operation returns S_OK, or E_FAIL when the platform call failed (the platform error code is
// then what GetLastErrorCode returns). Setters only stage: the outermost EndStateChange or
// EndTimeoutsChange applies what changed.
struct ISerialPort : public virtual IUnknown {
  virtual HRESULT Close() = 0;
  // Opens a port by its platform name ("COM2:"), read and write, not shared.
  virtual HRESULT Open(const std::string& deviceName) = 0;
  virtual HRESULT GetLastErrorCode(DWORD* errorCode) = 0;
  virtual HRESULT BeginStateChange() = 0;
  virtual HRESULT BeginTimeoutsChange() = 0;
  // One read; a time-out is a success with fewer bytes (0 when nothing arrived).
  virtual HRESULT Read(void* buffer, DWORD length, DWORD* count) = 0;
  virtual HRESULT Unlock() = 0;
  // Waits for the port lock without time limit.
  virtual HRESULT Lock() = 0;

  // Staging setters, named after the fields of the line-settings and time-out records.
  virtual HRESULT AbortOnError(BOOL value) = 0;
  virtual HRESULT BaudRate(DWORD value) = 0;
  virtual HRESULT Binary(BOOL value) = 0;
  virtual HRESULT ByteSize(BYTE value) = 0;
  virtual HRESULT DsrSensitivity(BOOL value) = 0;
  virtual HRESULT DtrControl(DWORD value) = 0;
  virtual HRESULT EofChar(char value) = 0;
  virtual HRESULT ErrorCharEnabled(BOOL value) = 0;
  virtual HRESULT ErrorChar(char value) = 0;
  virtual HRESULT EvtChar(char value) = 0;
  virtual HRESULT InX(BOOL value) = 0;
  virtual HRESULT Null(BOOL value) = 0;
  virtual HRESULT OutX(BOOL value) = 0;
  virtual HRESULT OutxCtsFlow(BOOL value) = 0;
  virtual HRESULT OutxDsrFlow(BOOL value) = 0;
  virtual HRESULT ParityChecking(BOOL value) = 0;
  virtual HRESULT ParityScheme(BYTE value) = 0;
  virtual HRESULT ReadIntervalTimeout(DWORD value) = 0;
  virtual HRESULT ReadTotalTimeoutConstant(DWORD value) = 0;
  virtual HRESULT ReadTotalTimeoutMultiplier(DWORD value) = 0;
  virtual HRESULT RtsControl(DWORD value) = 0;
  virtual HRESULT StopBits(BYTE value) = 0;
  virtual HRESULT TxContinueOnXoff(BOOL value) = 0;
  virtual HRESULT WriteTotalTimeoutConstant(DWORD value) = 0;
  virtual HRESULT WriteTotalTimeoutMultiplier(DWORD value) = 0;
  virtual HRESULT XoffChar(char value) = 0;
  virtual HRESULT XoffLim(WORD value) = 0;
  virtual HRESULT XonChar(char value) = 0;
  virtual HRESULT XonLim(WORD value) = 0;

  virtual HRESULT EndStateChange() = 0;
  virtual HRESULT EndTimeoutsChange() = 0;
  // One write; a write time-out is a success with fewer bytes.
  virtual HRESULT Write(const void* buffer, DWORD length, DWORD* count) = 0;
  virtual HRESULT GetName(std::string* name) = 0;
  virtual HRESULT Purge(DWORD flags) = 0;

  // Staged values.
  virtual HRESULT GetParityScheme(BYTE* value) = 0;
  virtual HRESULT GetByteSize(BYTE* value) = 0;
  virtual HRESULT GetStopBits(BYTE* value) = 0;
  virtual HRESULT GetBaudRate(DWORD* value) = 0;

  virtual HRESULT GetProperties(COMMPROP* properties) = 0;
  // Bytes waiting in the receive queue.
  virtual HRESULT GetInputCount(DWORD* count) = 0;
};
