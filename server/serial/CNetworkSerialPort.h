// CNetworkSerialPort: a serial line reached through a serial device server over TCP (raw mode).
#pragma once
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "server/serial/CSerialPort.h"
#include "server/serial/NetworkLineAddress.h"
#include "server/serial/SerialTermios.h"

// The port object of a line mapped to "tcp://HOST:PORT". It keeps the serial port's contract: the
// same staging (line settings are remembered for the port items, not sent: the device server owns
// them), the same read and write time-outs, purge, lock and failure records. Open only checks the
// address; the connection is made by the first call that needs the line. A connection that fails
// or ends fails that call as a dead serial line would and is closed; a later call connects again,
// at the earliest the reconnect delay after the failure, each attempt bounded by the port's
// time-outs. A connection found ended by the purge that starts an exchange (the device server
// restarted while the line was idle) is made again at once when it had lasted the reconnect delay.
class CNetworkSerialPort : public CSerialPort {
 public:
  static constexpr std::chrono::milliseconds kDefaultReconnectDelay{2000};
  // The bound of a connection attempt when the port has no time-outs.
  static constexpr int kDefaultConnectBoundMs = 3000;

  void SetReconnectDelay(std::chrono::milliseconds delay) { reconnectDelay_ = delay; }
  bool IsConnected() const { return Descriptor() >= 0; }

  // deviceName is a tcp:// address itself, or a port name mapped to one under SERIALCOMM.
  HRESULT Open(const std::string& deviceName) override;
  HRESULT Close() override;
  HRESULT GetName(std::string* name) override;
  HRESULT Read(void* buffer, DWORD length, DWORD* count) override;
  HRESULT Write(const void* buffer, DWORD length, DWORD* count) override;
  HRESULT Purge(DWORD flags) override;
  HRESULT GetInputCount(DWORD* count) override;
  HRESULT GetProperties(COMMPROP* properties) override;

 protected:
  ~CNetworkSerialPort() override;

  DWORD PlatformGetCommState(DCB& dcb) override;
  DWORD PlatformSetCommState(const DCB& dcb) override;
  DWORD PlatformGetCommTimeouts(COMMTIMEOUTS& timeouts) override;
  DWORD PlatformSetCommTimeouts(const COMMTIMEOUTS& timeouts) override;

 private:
  using Clock = std::chrono::steady_clock;

  // S_OK with a connection, else the failure of this or the last attempt.
  HRESULT EnsureConnected();
  // Closes a connection that failed with error and records the failure.
  void DropConnection(int error);
  int ConnectBoundMs() const;
  HRESULT FailDown();
  void TraceOutage(const char* what, const std::string& reason);

  bool opened_ = false;
  std::string name_;
  std::string target_;  // the tcp:// text, for messages
  NetworkLineAddress address_;
  DCB lineSettings_ = DefaultDcb();
  COMMTIMEOUTS timeouts_{};
  std::chrono::milliseconds reconnectDelay_ = kDefaultReconnectDelay;
  std::optional<Clock::time_point> lastFailure_;  // of a connection or an attempt; none: connect now
  Clock::time_point connectedAt_{};
  int downError_ = ENOTCONN;  // why there is no connection
  bool outageTraced_ = false;
};

// True when portName is a tcp:// address or is mapped to one under SERIALCOMM.
bool IsNetworkLinePort(const std::string& portName);
