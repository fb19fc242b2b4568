// Opening a configured port (line settings, inter-character time-out) and the per-transaction time-outs.
#pragma once
#include <string>

#include "platform/com/Unknown.h"
#include "server/serial/CSerialPort.h"
#include "server/serial/ISerialPort.h"

// One row of the Ports table, as the port node hands it over.
struct SerialPortConfiguration {
  std::string FileName;  // platform port name, e.g. "COM2:"
  DWORD BaudRate = 9600;
  WORD ByteSize = 8;
  BOOL OutxCtsFlow = FALSE;
  BOOL ParityChecking = FALSE;
  WORD ParityScheme = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
  WORD RtsControl = 1;    // read with the others; the line always runs with RTS enabled
  WORD StopBits = 0;      // 0 one, 1 one and a half, 2 two
  LONG PortMode = 0;      // 0 or 1: the inter-character time-out rule
};

// "MinimumRTUFrameTimeout", held process-wide in seconds; the application sets it once at
// initialisation (registry milliseconds x 0.001).
void SetMinimumRTUFrameTimeout(float seconds);
float GetMinimumRTUFrameTimeout();

// Seconds one character takes on the line: start bit, data bits, parity bit, the stop-bit code.
float CharacterTimeSeconds(const SerialPortConfiguration& configuration);
// ReadIntervalTimeout in milliseconds for the configuration's PortMode; E_FAIL for a PortMode other
// than 0 or 1.
HRESULT InterCharacterTimeoutMs(const SerialPortConfiguration& configuration, float minimumSeconds,
                                DWORD* milliseconds);

// The unopened port object for a port name: a network line (CNetworkSerialPort) when the name is a
// tcp:// address or is mapped to one under SERIALCOMM, else a serial device.
ComPtr<CSerialPort> CreateSerialPort(const std::string& portName);

// Creates and opens the port of a configuration and applies its line settings and inter-character
// time-out. On an open failure writes "<name> open error" to the trace and returns the failure with
// no object. The port name is resolved as ResolveSerialDeviceName describes;
// a port mapped to "tcp://HOST:PORT" is a network line.
HRESULT OpenSerialPort(const SerialPortConfiguration& configuration, ComPtr<ISerialPort>& port);

// The steps after the open: line settings and the inter-character time-out, on an open port.
HRESULT ConfigureSerialPort(ISerialPort& port, const SerialPortConfiguration& configuration);

// Called before every transaction: total read and write time-outs of the device (milliseconds), no
// per-byte multipliers.
HRESULT SetTransactionTimeouts(ISerialPort& port, DWORD readTimeoutMs, DWORD writeTimeoutMs);
