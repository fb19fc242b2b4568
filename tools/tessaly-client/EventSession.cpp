// The AE server and a subscription with the client's sink, for the "events" and "ack" commands.
#include "tools/tessaly-client/EventSession.h"

#include <cstdio>

#include "platform/time/Time.h"

namespace aecommand {

namespace {

constexpr OPCHANDLE kClientSubscription = 1;
// Events per OnEvent at most; a burst beyond it comes in several calls.
constexpr DWORD kMaxSize = 1000;

bool IsTransportFailure(HRESULT hr) {
  return hr == REGDB_E_CLASSNOTREG || hr == kHrServerExecFailure || hr == kHrServerUnavailable ||
         hr == kHrDisconnected || hr == kHrCallTimeout;
}

}  // namespace

int Usage(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "tessaly-client: %s: %s (see --help)\n", command.c_str(), message.c_str());
  return kExitUsage;
}

int Failed(CTessalyClient& client, const std::string& what, HRESULT hr) {
  if (hr == CO_E_CLASSSTRING) {
    std::fprintf(stderr,
                 "tessaly-client: %s is not registered in the registry store (run TessalyRun -RegServer)\n",
                 CAeServer::kProgId);
    return kExitUnreachable;
  }
  if (IsTransportFailure(hr)) {
    std::fprintf(stderr, "tessaly-client: %s: %s\n", what.c_str(), client.LastError().c_str());
    return kExitUnreachable;
  }
  std::fprintf(stderr, "tessaly-client: %s failed: %s\n", what.c_str(), FormatHResult(hr).c_str());
  return kExitRefused;
}

std::string TimeText(FILETIME time) {
  SYSTEMTIME st{};
  if (time == 0 || !FileTimeToSystemTime(time, st)) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u UTC", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  return text;
}

CEventSession::~CEventSession() {
  if (point_.IsValid() && cookie_ != 0) ae_.Unadvise(point_, cookie_);
}

int CEventSession::Open(BusKind bus, DWORD bufferTime) {
  if (FAILED(client_.Connect(bus))) {
    std::fprintf(stderr, "tessaly-client: %s\n", client_.LastError().c_str());
    return kExitUnreachable;
  }
  sink_ = std::make_unique<CEventSinkObject>(
      client_, [this](EventBatch&& batch) { received_.push_back(std::move(batch)); });
  if (HRESULT hr = ae_.Create(); FAILED(hr)) return Failed(client_, "creating the AE server", hr);
  DWORD revisedBufferTime = 0, revisedMaxSize = 0;
  HRESULT hr = ae_.CreateEventSubscription(bufferTime, kMaxSize, kClientSubscription, subscription_,
                                           revisedBufferTime, revisedMaxSize);
  if (FAILED(hr)) return Failed(client_, "CreateEventSubscription", hr);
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
  if (hr = ae_.Advise(subscription_, point_, cookie_); FAILED(hr)) return Failed(client_, "Advise", hr);
  return kExitOk;
}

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
