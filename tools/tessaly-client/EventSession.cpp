// The AE server and a subscription with the client's sink, for the "events" and "ack" commands.
#include "tools/tessaly-client/EventSession.h"

#include <cstdio>

#include "platform/time/Time.h"

namespace aecommand {

namespace {

constexpr OPCHANDLE kClientSubscription = 1;
// Events per OnEvent at most; a burst beyond it comes in several calls.
constexpr DWORD kMaxSize = 1000;

}  // namespace

int Usage(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "tessaly-client: %s: %s (see --help)\n", command.c_str(), message.c_str());
  return kExitUsage;
}

// Fills in the AE server's ProgID, which the shared function names when the class is not
// registered.
int Failed(CTessalyClient& client, const std::string& what, HRESULT hr) {
  return clientcommand::Failed(client, CAeServer::kProgId, what, hr);
}

// Runs before the members are destroyed, so the connection point and the client still exist here.
// A session whose Open failed before Advise still has a zero cookie, and nothing is unadvised.
CEventSession::~CEventSession() {
  if (point_.IsValid() && cookie_ != 0) ae_.Unadvise(point_, cookie_);
}

int CEventSession::Open(BusKind bus, DWORD bufferTime) {
  if (FAILED(client_.Connect(bus))) {
    std::fprintf(stderr, "tessaly-client: %s\n", client_.LastError().c_str());
    return kExitUnreachable;
  }
  // The callback only queues batches; the commands take them from Received() after Serve returns.
  // It captures this, which stays valid because the session can be neither copied nor moved.
  sink_ = std::make_unique<CEventSinkObject>(
      client_, [this](EventBatch&& batch) { received_.push_back(std::move(batch)); });
  if (HRESULT hr = ae_.Create(); FAILED(hr)) return Failed(client_, "creating the AE server", hr);
  DWORD revisedBufferTime = 0, revisedMaxSize = 0;
  HRESULT hr = ae_.CreateEventSubscription(bufferTime, kMaxSize, kClientSubscription, subscription_,
                                           revisedBufferTime, revisedMaxSize);
  if (FAILED(hr)) return Failed(client_, "CreateEventSubscription", hr);
  // The order of the ids in each row is the order in which AttributesText in EventsCommand.cpp
  // names the values; change both together.
  const struct {
    DWORD category;
    std::vector<DWORD> ids;
  } selections[] = {
      {kCategoryLimit, {kAttributeCurrentValue, kAttributeLimitExceeded, kAttributeAckComment}},
      {kCategoryDigital, {kAttributeCurrentValue, kAttributeNormalState, kAttributeAckComment}},
  };
  for (const auto& selection : selections) {
    // Events come without these values when the server refuses them; they still come.
    if (hr = ae_.SelectReturnedAttributes(subscription_, selection.category, selection.ids); FAILED(hr)) {
      std::fprintf(stderr, "tessaly-client: the server gives no alarm values with its events: %s\n",
                   FormatHResult(hr).c_str());
    }
  }
  // Advised last, so that the attributes are selected before events can reach the sink.
  if (hr = ae_.Advise(subscription_, point_, cookie_); FAILED(hr)) return Failed(client_, "Advise", hr);
  return kExitOk;
}

// Asks the bus daemon and not the server, so the server need not be able to answer. Without a
// connection or a server name there is nothing to ask about.
bool CEventSession::ServerAlive() {
  if (client_.Connection() == nullptr || ae_.Object().Server().empty()) return false;
  try {
    auto daemon = sdbus::createProxy(*client_.Connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    daemon->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(ae_.Object().Server())
        .storeResultsTo(owned);
    return owned;
  } catch (const sdbus::Error& e) {
    client_.CallFailed(e);
    return false;
  }
}

}  // namespace aecommand
