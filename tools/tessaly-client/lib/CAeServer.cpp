// The AE calls of the client on generated proxies, translated with the shared marshalling library,
// and the client's exported event sink.
#include "tools/tessaly-client/lib/CAeServer.h"

#include <poll.h>

#include "interfaces/com.dalmoret.COM.IConnectionPointContainer_proxy.h"
#include "interfaces/com.dalmoret.COM.IConnectionPoint_proxy.h"
#include "interfaces/com.dalmoret.OPC.IOPCEventServer_proxy.h"
#include "interfaces/com.dalmoret.OPC.IOPCEventSink_adaptor.h"
#include "interfaces/com.dalmoret.OPC.IOPCEventSubscriptionMgt_proxy.h"
#include "interfaces/marshal/AeMarshal.h"

using namespace com::dalmoret::OPC;
using com::dalmoret::COM::IConnectionPoint_proxy;
using com::dalmoret::COM::IConnectionPointContainer_proxy;

// Carries the client's event calls to the server over D-Bus and takes in the events it sends back.
// Each remote call runs a lambda through Invoke, which converts between bus values and the
// client's types. Create must come first, as it fills server_; CreateEventSubscription then yields
// a subscription object, and Advise connects that to the sink exported at kPath. The sink must
// therefore exist before Advise, and Serve must be called repeatedly afterwards, since it
// dispatches the connection and so lets OnEvent run.
class CEventSinkObject::Adaptor : public sdbus::AdaptorInterfaces<IOPCEventSink_adaptor> {
 public:
  Adaptor(sdbus::IConnection& connection, Receive receive)
      : AdaptorInterfaces(connection, kPath), receive_(std::move(receive)) {
    // Done in the body, when receive_ is already set, so that no dispatched event finds an empty
    // handler.
    registerAdaptor();
  }
  // Runs before receive_ is destroyed, so the object is off the bus while its handler still
  // exists.
  ~Adaptor() { unregisterAdaptor(); }

 private:
  int32_t OnEvent(const uint32_t& clientSubscription, const bool& refresh, const bool& lastRefresh,
                  const std::vector<marshal::BusEvent>& events) override {
    EventBatch batch{clientSubscription, refresh, lastRefresh, {}};
    // A batch is passed on whole or not at all: if decoding fails, receive_ is not called and the
    // server gets the error as the call's result.
    if (FAILED(marshal::EventsFromBus(events, batch.events))) return E_INVALIDARG;
    receive_(std::move(batch));
    return S_OK;
  }

  Receive receive_;
};

CEventSinkObject::CEventSinkObject(CTessalyClient& client, Receive receive)
    : client_(client), adaptor_(std::make_unique<Adaptor>(*client.Connection(), std::move(receive))) {}

// Defined here because unique_ptr needs the complete Adaptor to delete it, which also takes the
// sink off the bus.
CEventSinkObject::~CEventSinkObject() = default;

// Makes one round: dispatch, wait once for at most limit, dispatch again. True does not mean that
// an event came, only that the connection still works.
bool CEventSinkObject::Serve(std::chrono::milliseconds limit) {
  sdbus::IConnection& connection = *client_.Connection();
  try {
    // Messages may already be queued inside the connection, read during an earlier blocking call.
    // They would not make the descriptor readable, so poll would sleep although there is work.
    while (connection.processPendingRequest()) {
    }
    auto data = connection.getEventLoopPollData();
    int timeout = static_cast<int>(limit.count());
    if (data.timeout_usec != UINT64_MAX) {
      timeout = std::min<int>(timeout, static_cast<int>(data.timeout_usec / 1000));
    }
    pollfd entry{data.fd, data.events, 0};
    ::poll(&entry, 1, timeout);
    // Ends at once if poll timed out or a signal interrupted it and nothing is pending.
    while (connection.processPendingRequest()) {
    }
  } catch (const sdbus::Error& e) {
    client_.CallFailed(e);
    return false;
  }
  return true;
}

HRESULT CAeServer::Create() {
  CLSID clsid{};
  if (HRESULT hr = CTessalyClient::ClsidFromProgId(kProgId, clsid); FAILED(hr)) return hr;
  return client_.CreateInstance(clsid, "IOPCEventServer", server_);
}

HRESULT CAeServer::GetStatus(OPCEVENTSERVERSTATUS& status) {
  return server_.Invoke<IOPCEventServer_proxy>([&](auto& proxy) {
    auto [hr, bus] = proxy.GetStatus();
    // On failure the caller's status stays as it was.
    if (SUCCEEDED(hr)) status = marshal::EventServerStatusFromBus(bus);
    return hr;
  });
}

// The server may change the requested buffer time and size; the revised values are what it really
// uses.
HRESULT CAeServer::CreateEventSubscription(DWORD bufferTime, DWORD maxSize, OPCHANDLE clientSubscription,
                                           CRemoteObject& subscription, DWORD& revisedBufferTime,
                                           DWORD& revisedMaxSize) {
  sdbus::ObjectPath path;
  HRESULT hr = server_.Invoke<IOPCEventServer_proxy>([&](auto& proxy) {
    auto [result, object, revisedTime, revisedSize] = proxy.CreateEventSubscription(
        true, bufferTime, maxSize, clientSubscription, std::string("IOPCEventSubscriptionMgt"));
    path = object;
    revisedBufferTime = revisedTime;
    revisedMaxSize = revisedSize;
    return result;
  });
  if (SUCCEEDED(hr)) subscription = client_.HandedOut(server_, path);
  // A success without a usable object becomes a failure, so callers can rely on subscription after
  // any success code.
  if (SUCCEEDED(hr) && !subscription.IsValid()) return E_UNEXPECTED;
  return hr;
}

HRESULT CAeServer::SelectReturnedAttributes(CRemoteObject& subscription, DWORD category,
                                            const std::vector<DWORD>& ids) {
  return subscription.Invoke<IOPCEventSubscriptionMgt_proxy>([&](auto& proxy) {
    return proxy.SelectReturnedAttributes(category, std::vector<uint32_t>(ids.begin(), ids.end()));
  });
}

// Keep both point and cookie: Unadvise needs the pair to end this connection.
HRESULT CAeServer::Advise(CRemoteObject& subscription, CRemoteObject& point, DWORD& cookie) {
  sdbus::ObjectPath path;
  HRESULT hr = subscription.Invoke<IConnectionPointContainer_proxy>([&](auto& proxy) {
    auto [result, found] = proxy.FindConnectionPoint(std::string("IOPCEventSink"));
    path = found;
    return result;
  });
  if (FAILED(hr)) return hr;
  point = client_.HandedOut(subscription, path);
  if (!point.IsValid()) return E_UNEXPECTED;
  return point.Invoke<IConnectionPoint_proxy>([&](auto& proxy) {
    // Only the path is sent, so the sink has to be exported on this same connection.
    auto [result, given] = proxy.Advise(sdbus::ObjectPath(CEventSinkObject::kPath));
    cookie = given;
    return result;
  });
}

HRESULT CAeServer::Unadvise(CRemoteObject& point, DWORD cookie) {
  return point.Invoke<IConnectionPoint_proxy>([&](auto& proxy) { return proxy.Unadvise(cookie); });
}

// connection is the cookie from Advise; the events come through the sink with refresh set, not as
// a result here.
HRESULT CAeServer::Refresh(CRemoteObject& subscription, DWORD connection) {
  return subscription.Invoke<IOPCEventSubscriptionMgt_proxy>(
      [&](auto& proxy) { return proxy.Refresh(connection); });
}

HRESULT CAeServer::GetConditionState(const std::string& source, const std::string& conditionName,
                                     const std::vector<DWORD>& attributeIds, OPCCONDITIONSTATE& state) {
  return server_.Invoke<IOPCEventServer_proxy>([&](auto& proxy) {
    auto [hr, bus] = proxy.GetConditionState(source, conditionName,
                                             std::vector<uint32_t>(attributeIds.begin(), attributeIds.end()));
    // The casts give each return the same type, which the lambda's deduced return type requires.
    if (FAILED(hr)) return static_cast<HRESULT>(hr);
    if (HRESULT decoded = marshal::ConditionStateFromBus(bus, state); FAILED(decoded)) return decoded;
    return static_cast<HRESULT>(hr);
  });
}

// The four lists run in parallel: entry i of each describes one condition, and their lengths are
// not compared here.
HRESULT CAeServer::AckCondition(const std::string& acknowledgerId, const std::string& comment,
                                const std::vector<std::string>& sources,
                                const std::vector<std::string>& conditionNames,
                                const std::vector<FILETIME>& activeTimes, const std::vector<DWORD>& cookies,
                                std::vector<HRESULT>& errors) {
  // Leaves no results of an earlier call behind if this one fails before the server answers.
  errors.clear();
  return server_.Invoke<IOPCEventServer_proxy>([&](auto& proxy) {
    auto [hr, results] = proxy.AckCondition(acknowledgerId, comment, sources, conditionNames,
                                            std::vector<uint64_t>(activeTimes.begin(), activeTimes.end()),
                                            std::vector<uint32_t>(cookies.begin(), cookies.end()));
    errors.assign(results.begin(), results.end());
    return static_cast<HRESULT>(hr);
  });
}
