// What the "events" and "ack" commands of tessaly-client share: the AE server, an event
// subscription with the client's own sink advised on it, and the words for their failures.
#pragma once
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "tools/tessaly-client/CommandFailure.h"
#include "tools/tessaly-client/lib/CAeServer.h"

namespace aecommand {

using clientcommand::kExitOk;
using clientcommand::kExitRefused;
using clientcommand::kExitUnreachable;
using clientcommand::kExitUsage;
using clientcommand::TimeText;

// Category and attribute ids of the server's alarms.
constexpr DWORD kCategoryLimit = 0xEC000100;
constexpr DWORD kCategoryDigital = 0xEC000101;
constexpr DWORD kAttributeAckComment = 0xEA000000;
constexpr DWORD kAttributeCurrentValue = 0xEA000002;
constexpr DWORD kAttributeLimitExceeded = 0xEA000003;
constexpr DWORD kAttributeNormalState = 0xEA000008;

int Usage(const std::string& command, const std::string& message);
// Prints what failed and gives the exit status for it (3 for a server that cannot be reached).
int Failed(CTessalyClient& client, const std::string& what, HRESULT hr);

// An active subscription of the AE server whose events reach this client's sink; on destruction
// the sink is unadvised and the subscription released.
class CEventSession {
 public:
  CEventSession() = default;
  ~CEventSession();
  CEventSession(const CEventSession&) = delete;
  CEventSession& operator=(const CEventSession&) = delete;

  // Connects to the bus, creates the AE server and the subscription, selects the alarm attributes
  // (the current value and the limit for limit alarms, the current value and normal state for
  // digital ones, then the acknowledgement comment) and advises the sink. The exit status; a
  // failure is printed.
  int Open(BusKind bus, DWORD bufferTime);
  CTessalyClient& Client() { return client_; }
  CAeServer& Server() { return ae_; }
  // Asks for the current state of every active or unacknowledged condition.
  HRESULT Refresh() { return ae_.Refresh(subscription_, cookie_); }
  // Serves the sink for at most limit; false when the connection failed.
  bool Serve(std::chrono::milliseconds limit) { return sink_ && sink_->Serve(limit); }
  // False once the server process that made the subscription has left the bus (or the bus is gone).
  bool ServerAlive();
  // The batches received and not taken yet, in their order.
  std::deque<EventBatch>& Received() { return received_; }

 private:
  CTessalyClient client_;
  CAeServer ae_{client_};
  std::deque<EventBatch> received_;
  std::unique_ptr<CEventSinkObject> sink_;
  CRemoteObject subscription_;
  CRemoteObject point_;
  DWORD cookie_ = 0;
};

}  // namespace aecommand
