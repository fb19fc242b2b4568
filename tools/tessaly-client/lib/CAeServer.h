// CAeServer: the OPC AE server object as a client holds it, with the calls of tessaly-client on it
// and on its event subscriptions, in the types of interfaces/OpcAe.h; CEventSinkObject is the
// client's own IOPCEventSink that subscriptions call.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/OpcAe.h"
#include "tools/tessaly-client/lib/CTessalyClient.h"

// One OnEvent call as the client received it.
struct EventBatch {
  OPCHANDLE clientSubscription = 0;
  bool refresh = false;
  bool lastRefresh = false;
  std::vector<ONEVENTSTRUCT> events;
};

// Exported on the client's connection while it lives. Calls are taken only while Serve runs, on the
// thread that calls it; a batch whose events do not decode is answered E_INVALIDARG and not passed on.
class CEventSinkObject {
 public:
  using Receive = std::function<void(EventBatch&& batch)>;
  static constexpr const char* kPath = "/com/dalmoret/TessalyClient/EventSink";

  CEventSinkObject(CTessalyClient& client, Receive receive);
  ~CEventSinkObject();
  CEventSinkObject(const CEventSinkObject&) = delete;
  CEventSinkObject& operator=(const CEventSinkObject&) = delete;

  // Takes the calls that came in, then waits for more for at most limit; false when the connection
  // failed.
  bool Serve(std::chrono::milliseconds limit);

 private:
  class Adaptor;
  CTessalyClient& client_;
  std::unique_ptr<Adaptor> adaptor_;
};

class CAeServer {
 public:
  static constexpr const char* kProgId = "Dalmoret.Tessaly30AE.1";

  explicit CAeServer(CTessalyClient& client) : client_(client) {}

  // Creates the AE server object by its ProgID. CO_E_CLASSSTRING when the ProgID is not registered.
  HRESULT Create();
  CRemoteObject& Object() { return server_; }

  HRESULT GetStatus(OPCEVENTSERVERSTATUS& status);
  // An active subscription; OPC_S_INVALIDBUFFERTIME and OPC_S_INVALIDMAXSIZE are successes.
  HRESULT CreateEventSubscription(DWORD bufferTime, DWORD maxSize, OPCHANDLE clientSubscription,
                                  CRemoteObject& subscription, DWORD& revisedBufferTime,
                                  DWORD& revisedMaxSize);
  HRESULT SelectReturnedAttributes(CRemoteObject& subscription, DWORD category,
                                   const std::vector<DWORD>& ids);
  // Advises the client's sink object on the subscription's IOPCEventSink connection point, which
  // point receives.
  HRESULT Advise(CRemoteObject& subscription, CRemoteObject& point, DWORD& cookie);
  HRESULT Unadvise(CRemoteObject& point, DWORD cookie);
  HRESULT Refresh(CRemoteObject& subscription, DWORD connection);
  // A condition's state whose values or lists arrive misshapen is E_INVALIDARG.
  HRESULT GetConditionState(const std::string& source, const std::string& conditionName,
                            const std::vector<DWORD>& attributeIds, OPCCONDITIONSTATE& state);
  HRESULT AckCondition(const std::string& acknowledgerId, const std::string& comment,
                       const std::vector<std::string>& sources,
                       const std::vector<std::string>& conditionNames,
                       const std::vector<FILETIME>& activeTimes, const std::vector<DWORD>& cookies,
                       std::vector<HRESULT>& errors);

 private:
  CTessalyClient& client_;
  CRemoteObject server_;
};
