// OpenSerialPort, its character-time rules, the process-wide minimum frame time, transaction time-outs.
#include "server/serial/OpenSerialPort.h"

#include <algorithm>
#include <atomic>

#include "server/serial/CNetworkSerialPort.h"
#include "server/serial/CSerialPort.h"
#include "server/serial/SerialTraceName.h"
#include "trace/TraceLibrary.h"

namespace {

// Turns a port configuration into an open, ready port. OpenSerialPort picks the object type from
// the name and opens it, then ConfigureSerialPort applies the line settings in one begin/end
// bracket and the read interval in another. The interval comes from the character time, the
// PortMode and this process-wide minimum, which is read at each configuration, so a new value does
// not reach ports already configured. SetTransactionTimeouts sets the total time-outs and leaves
// the interval alone.
std::atomic<float> gMinimumRTUFrameTimeout{0.0f};

// The largest interval that keeps its plain meaning (all ones selects a special read mode).
constexpr float kLargestIntervalMs = 4294967040.0f;  // the largest float below 2^32 - 1

}  // namespace

void SetMinimumRTUFrameTimeout(float seconds) { gMinimumRTUFrameTimeout = seconds; }

float GetMinimumRTUFrameTimeout() { return gMinimumRTUFrameTimeout; }

// Adds the StopBits code as it stands: 8 data bits, even parity and code 2 give 1 + 8 + 1 + 2 = 12
// bits, 1.25 ms at 9600 baud. A zero rate divides to infinity, which InterCharacterTimeoutMs
// clamps.
float CharacterTimeSeconds(const SerialPortConfiguration& configuration) {
  const BYTE bits = static_cast<BYTE>(1 + static_cast<BYTE>(configuration.ByteSize) +
                                      (configuration.ParityScheme != 0 ? 1 : 0) +
                                      static_cast<BYTE>(configuration.StopBits));
  return static_cast<float>(bits) / static_cast<float>(configuration.BaudRate);
}

HRESULT InterCharacterTimeoutMs(const SerialPortConfiguration& configuration, float minimumSeconds,
                                DWORD* milliseconds) {
  const float characterTime = CharacterTimeSeconds(configuration);
  float interval = 0.0f;
  switch (configuration.PortMode) {
    case 0:
      interval = characterTime + 1.0f;
      break;
    case 1:
      // With 9 counted bits at 9600 baud and no minimum, 257 character times give 240 ms, the
      // fraction dropped by the cast; a minimum of 0.5 s exceeds the 256 characters and gives 500
      // ms.
      interval = characterTime + std::max(256.0f * characterTime, minimumSeconds);
      break;
    default:
      return E_FAIL;
  }
  // A huge minimum (the registry allows 2^32 - 1 ms) must not overflow the conversion.
  const float ms = std::clamp(interval * 1000.0f, 0.0f, kLargestIntervalMs);
  *milliseconds = static_cast<DWORD>(ms);
  return S_OK;
}

HRESULT ConfigureSerialPort(ISerialPort& port, const SerialPortConfiguration& configuration) {
  HRESULT hr = port.BeginStateChange();
  if (FAILED(hr)) return hr;
  // The initialiser calls every setter in order, even after one has failed; the loop then keeps
  // the first failure.
  const HRESULT steps[] = {
      port.BaudRate(configuration.BaudRate),
      port.Binary(TRUE),
      port.ByteSize(static_cast<BYTE>(configuration.ByteSize)),
      port.DtrControl(DTR_CONTROL_ENABLE),
      port.Null(FALSE),
      port.OutxCtsFlow(configuration.OutxCtsFlow),
      port.ParityChecking(configuration.ParityChecking),
      port.ParityScheme(static_cast<BYTE>(configuration.ParityScheme)),
      port.RtsControl(RTS_CONTROL_ENABLE),
      port.StopBits(static_cast<BYTE>(configuration.StopBits)),
  };
  hr = S_OK;
  for (HRESULT step : steps) {
    if (FAILED(step)) {
      hr = step;
      break;
    }
  }
  const HRESULT end = port.EndStateChange();  // always balance the begin
  if (FAILED(hr)) return hr;
  if (FAILED(end)) return end;

  DWORD interval = 0;
  hr = InterCharacterTimeoutMs(configuration, GetMinimumRTUFrameTimeout(), &interval);
  if (FAILED(hr)) return hr;
  hr = port.BeginTimeoutsChange();
  if (FAILED(hr)) return hr;
  // The result is held back so that EndTimeoutsChange runs even when the setter fails; the
  // setter's error then takes precedence.
  const HRESULT set = port.ReadIntervalTimeout(interval);
  hr = port.EndTimeoutsChange();
  return FAILED(set) ? set : hr;
}

ComPtr<CSerialPort> CreateSerialPort(const std::string& portName) {
  if (IsNetworkLinePort(portName)) return MakeCom<CNetworkSerialPort>();
  return MakeCom<CSerialPort>();
}

HRESULT OpenSerialPort(const SerialPortConfiguration& configuration, ComPtr<ISerialPort>& port) {
  // Cleared first, so each failure return leaves the caller with null.
  port = nullptr;
  ComPtr<CSerialPort> created = CreateSerialPort(configuration.FileName);
  HRESULT hr = created->Open(configuration.FileName);
  if (FAILED(hr)) {
    TraceMessage("%s open error", SerialTraceName(configuration.FileName).c_str());
    return hr;
  }
  hr = ConfigureSerialPort(*created, configuration);
  if (FAILED(hr)) return hr;  // the object (and its handle) goes with the last reference
  port = created.Get();
  return S_OK;
}

HRESULT SetTransactionTimeouts(ISerialPort& port, DWORD readTimeoutMs, DWORD writeTimeoutMs) {
  HRESULT hr = port.BeginTimeoutsChange();
  if (FAILED(hr)) return hr;
  port.ReadTotalTimeoutMultiplier(0);
  port.ReadTotalTimeoutConstant(readTimeoutMs);
  port.WriteTotalTimeoutMultiplier(0);
  port.WriteTotalTimeoutConstant(writeTimeoutMs);
  return port.EndTimeoutsChange();
}
