// The fake AE server, its subscriptions and their IOPCEventSink connection point.
#include "tests/ae_bus/FakeAeObjects.h"

#include <map>

// Stands in for a real AE server with fixed answers: CreateFakeAeServer makes an event server,
// which makes subscriptions, and each subscription owns two connection points. Methods that take
// arguments of interest copy them into this global record under its mutex, where tests read them
// after the call; tests must not hold that mutex while calling. Events flow the other way: a sink
// advised on the event point gets a cookie, and Refresh with that cookie sends it the two events
// of FakeRefreshEvents. Methods that no test needs an answer from return E_NOTIMPL.
FakeAeRecord fakeAeRecord;

// Brings the record back to the state before any call. The optionals go to empty and not to 0,
// because empty is how a test recognises that SetState was not called or was called without that
// argument.
void FakeAeRecord::Reset() {
  std::lock_guard lock(mutex);
  clientSubscription = 0;
  subscriptionActive = false;
  conditionStateIds.clear();
  ackSources.clear();
  ackTimes.clear();
  ackCookies.clear();
  ackComment.clear();
  ackCalls = 0;
  filterCategories.clear();
  selectedCategory = 0;
  selectedIds.clear();
  stateActive.reset();
  stateBufferTime.reset();
  stateMaxSize.reset();
}

// Builds one condition event and one simple event anew on each call, so the caller may change its
// copy. Tests compare against these values, in this order, and the client tests also print them.
std::vector<ONEVENTSTRUCT> FakeRefreshEvents() {
  ONEVENTSTRUCT high;
  high.wChangeMask = OPC_CHANGE_ACTIVE_STATE;
  high.wNewState = OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE;
  high.szSource = "Line1.TankFarm.Tank1.Level";
  high.ftTime = 133000000000000100ull;
  high.szMessage = "Tank level Tank level high";
  high.dwEventType = OPC_CONDITION_EVENT;
  high.dwEventCategory = 0xEC000100;
  high.dwSeverity = 500;
  high.szConditionName = "LIMIT_EXCEEDED";
  high.szSubconditionName = "HI";
  high.wQuality = 0xC0;
  high.bAckRequired = TRUE;
  // One unit earlier than ftTime, so a mix-up of the two is visible. This is the time, together
  // with cookie 7, that an acknowledgement has to send back.
  high.ftActiveTime = 133000000000000099ull;
  high.dwCookie = 7;
  // The second attribute is an empty VARIANT, so that a value without content also makes the trip
  // over the bus.
  high.eventAttributes = {MakeVariantR8(88.0), VARIANT()};
  // A simple event has no condition, so the condition name, active time and cookie keep their
  // defaults and the receiver has to cope with their absence.
  ONEVENTSTRUCT message;
  message.szSource = "System";
  message.szMessage = "Configuration loaded";
  message.dwEventType = OPC_SIMPLE_EVENT;
  message.dwEventCategory = 0xEC000007;
  message.dwSeverity = 1;
  return {high, message};
}

namespace {

// Checks that the object supports iid but hands out its IUnknown, leaving the caller to query for
// the interface. The reference added by the successful query passes to the caller, who must
// release it. On failure out is left alone, so the callers here set it to null beforehand.
HRESULT HandOutIdentity(IUnknown* object, REFIID iid, IUnknown** out) {
  void* probe = nullptr;
  if (HRESULT hr = object->QueryInterface(iid, &probe); FAILED(hr)) return hr;
  *out = object;  // the probe's reference, taken through the object's IUnknown, goes with it
  return S_OK;
}

// A connection point of any interface; cookies are 1-based.
class CFakePoint : public CUnknown, public IConnectionPoint, private CFakeLiveCount {
 public:
  explicit CFakePoint(const IID& iid) : iid_(iid) {}
  HRESULT GetConnectionInterface(IID* iid) override {
    *iid = iid_;
    return S_OK;
  }
  // Accepts a sink if it supports the interface this point was made for, and otherwise stores
  // nothing and uses up no cookie. The query runs before the mutex is taken, so no call into the
  // sink is made under the lock.
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    void* probe = nullptr;
    if (sink == nullptr || FAILED(sink->QueryInterface(iid_, &probe))) return CONNECT_E_CANNOTCONNECT;
    // The query served as a test and added a reference, which is given back here; without this
    // line the sink would never be freed.
    sink->Release();
    std::lock_guard lock(mutex_);
    *cookie = next_++;
    // The first accepted sink gets 1, the next 2. Numbers are not reused after Unadvise, so an old
    // cookie can't reach a newer sink.
    sinks_[*cookie] = sink;
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) override {
    std::lock_guard lock(mutex_);
    // erase reports how many entries it removed, so a second Unadvise with the same cookie finds 0
    // and is answered with CONNECT_E_NOCONNECTION.
    return sinks_.erase(cookie) == 1 ? S_OK : CONNECT_E_NOCONNECTION;
  }
  HRESULT EnumConnections(std::vector<ComPtr<IUnknown>>* sinks) override {
    std::lock_guard lock(mutex_);
    sinks->clear();
    for (auto& [cookie, sink] : sinks_) sinks->push_back(sink);
    return S_OK;
  }
  // Returns the sink for a cookie, or an empty pointer for one that is unknown or taken back. The
  // caller gets a reference of its own, so it can call the sink after the lock is released, even
  // if Unadvise runs meanwhile.
  ComPtr<IOPCEventSink> Sink(DWORD cookie) {
    std::lock_guard lock(mutex_);
    ComPtr<IOPCEventSink> sink;
    if (auto found = sinks_.find(cookie); found != sinks_.end())
      QueryInterfaceAs(found->second.Get(), IID_IOPCEventSink, sink);
    return sink;
  }

 protected:
  void* GetInterface(REFIID iid) override {
    // The cast matters because the result is a void pointer: with several bases, each has its own
    // address inside the object, and the caller will use it as exactly this interface.
    if (iid == IID_IConnectionPoint) return static_cast<IConnectionPoint*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  const IID iid_;
  // Guards next_ and sinks_, which Advise, Unadvise, EnumConnections and Sink share.
  std::mutex mutex_;
  DWORD next_ = 1;
  std::map<DWORD, ComPtr<IUnknown>> sinks_;
};

// Its IOPCEventSink point; a second point, of an interface no sink proxy serves (the area
// browser's), shows that Advise picks the proxy by the point's interface.
class CFakeSubscription : public CUnknown,
                          public IOPCEventSubscriptionMgt,
                          public IConnectionPointContainer,
                          private CFakeLiveCount {
 public:
  // Takes just the flag and the client's handle. The buffer time and size from creation are not
  // kept, as GetState answers with constants.
  CFakeSubscription(BOOL active, OPCHANDLE clientSubscription)
      : active_(active), clientSubscription_(clientSubscription) {}

  HRESULT SetFilter(DWORD eventType, const std::vector<DWORD>& categories, DWORD lowSeverity,
                    DWORD highSeverity, const std::vector<std::string>&,
                    const std::vector<std::string>&) override {
    // Invalid requests leave before the record is touched, so filterCategories still shows the
    // last request that passed. Severities 1 to 1000 pass, 0 to 1000 does not.
    if (eventType == 0 || lowSeverity == 0 || lowSeverity > highSeverity) return E_INVALIDARG;
    std::lock_guard lock(fakeAeRecord.mutex);
    fakeAeRecord.filterCategories = categories;
    // Answered after recording, so a test sees the arguments arrive and a failure code come back
    // from the same call.
    return E_NOTIMPL;
  }
  HRESULT GetFilter(DWORD*, std::vector<DWORD>*, DWORD*, DWORD*, std::vector<std::string>*,
                    std::vector<std::string>*) override {
    return E_NOTIMPL;
  }
  HRESULT SelectReturnedAttributes(DWORD category, const std::vector<DWORD>& attributeIds) override {
    // One category is known. Another one is refused without overwriting what was recorded for an
    // earlier call.
    if (category != 0xEC000100) return E_INVALIDARG;
    std::lock_guard lock(fakeAeRecord.mutex);
    fakeAeRecord.selectedCategory = category;
    fakeAeRecord.selectedIds = attributeIds;
    return S_OK;
  }
  HRESULT GetReturnedAttributes(DWORD, std::vector<DWORD>*) override { return E_NOTIMPL; }
  // Sends the two events to the sink of one connection before it returns, one per call, with the
  // last flag set on the second. The receiver needs that flag to know that the refresh is
  // complete.
  HRESULT Refresh(DWORD connection) override {
    ComPtr<IOPCEventSink> sink = events_->Sink(connection);
    if (!sink) return S_OK;  // delivered to no one, as the server does
    std::vector<ONEVENTSTRUCT> events = FakeRefreshEvents();
    sink->OnEvent(clientSubscription_, TRUE, FALSE, {events[0]});
    sink->OnEvent(clientSubscription_, TRUE, TRUE, {events[1]});
    return S_OK;
  }
  HRESULT CancelRefresh(DWORD) override { return E_NOTIMPL; }
  HRESULT GetState(BOOL* active, DWORD* bufferTime, DWORD* maxSize, OPCHANDLE* clientSubscription) override {
    *active = active_;
    *bufferTime = 1000;
    *maxSize = 10000;
    *clientSubscription = clientSubscription_;
    return S_OK;
  }
  // A null pointer means that the value is not to be changed, and it is recorded as nullopt to
  // tell it from FALSE or 0. The request is recorded but active_ stays as it was, so GetState
  // keeps reporting the flag from creation; the client's handle is the one thing taken over.
  HRESULT SetState(const BOOL* active, const DWORD* bufferTime, const DWORD* maxSize,
                   OPCHANDLE clientSubscription, DWORD* revisedBufferTime, DWORD* revisedMaxSize) override {
    std::lock_guard lock(fakeAeRecord.mutex);
    fakeAeRecord.stateActive = active ? std::optional<BOOL>(*active) : std::nullopt;
    fakeAeRecord.stateBufferTime = bufferTime ? std::optional<DWORD>(*bufferTime) : std::nullopt;
    fakeAeRecord.stateMaxSize = maxSize ? std::optional<DWORD>(*maxSize) : std::nullopt;
    clientSubscription_ = clientSubscription;
    *revisedBufferTime = bufferTime && *bufferTime < 50 ? 50 : 1000;
    *revisedMaxSize = maxSize && *maxSize > 10000 ? 10000 : 5;
    // Just a size over the limit changes the result. A buffer time of 10 is raised to 50 with
    // S_OK, while a size of 20000 becomes 10000 with OPC_S_INVALIDMAXSIZE.
    return maxSize && *maxSize > 10000 ? OPC_S_INVALIDMAXSIZE : S_OK;
  }

  // Both points exist as long as the subscription, so repeated lookups return the same object and
  // cookies from an earlier Advise remain valid. An interface with no point leaves the output
  // null.
  HRESULT FindConnectionPoint(REFIID iid, IUnknown** point) override {
    *point = nullptr;
    if (iid == IID_IOPCEventSink)
      return HandOutIdentity(static_cast<IConnectionPoint*>(events_.Get()), IID_IUnknown, point);
    if (iid == IID_IOPCEventAreaBrowser) {
      return HandOutIdentity(static_cast<IConnectionPoint*>(other_.Get()), IID_IUnknown, point);
    }
    return CONNECT_E_NOCONNECTION;
  }

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCEventSubscriptionMgt) return static_cast<IOPCEventSubscriptionMgt*>(this);
    if (iid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  BOOL active_;
  OPCHANDLE clientSubscription_;
  // Refresh looks for sinks in this point alone; nothing is ever sent through other_.
  ComPtr<CFakePoint> events_ = MakeCom<CFakePoint>(IID_IOPCEventSink);
  ComPtr<CFakePoint> other_ = MakeCom<CFakePoint>(IID_IOPCEventAreaBrowser);
};

// Creates the subscriptions and answers the server's own methods from constants. It keeps no list
// of what it created: a subscription lives by the references its clients hold.
class CFakeEventServer : public CUnknown, public IOPCEventServer, private CFakeLiveCount {
 public:
  HRESULT GetStatus(OPCEVENTSERVERSTATUS* status) override {
    *status = OPCEVENTSERVERSTATUS{111, 222, 333, OPCAE_STATUS_RUNNING, 3, 50, 1, 0, "Fake vendor"};
    return S_OK;
  }
  // Buffer time and max size are revised as the server does: at least 50 ms, 0 gives 10000.
  HRESULT CreateEventSubscription(BOOL active, DWORD bufferTime, DWORD maxSize, OPCHANDLE clientSubscription,
                                  REFIID iid, IUnknown** subscription, DWORD* revisedBufferTime,
                                  DWORD* revisedMaxSize) override {
    *subscription = nullptr;
    {
      // Recorded before the interface is checked, so a creation refused for its iid still shows
      // here.
      std::lock_guard lock(fakeAeRecord.mutex);
      fakeAeRecord.clientSubscription = clientSubscription;
      fakeAeRecord.subscriptionActive = active != FALSE;
    }
    // This local pointer holds the object during the call. If the interface is refused, the
    // subscription is destroyed on return; otherwise the reference from HandOutIdentity keeps it
    // alive.
    auto created = MakeCom<CFakeSubscription>(active, clientSubscription);
    HRESULT hr = HandOutIdentity(static_cast<IOPCEventSubscriptionMgt*>(created.Get()), iid, subscription);
    if (FAILED(hr)) return hr;
    *revisedBufferTime = bufferTime < 50 ? 50 : bufferTime;
    *revisedMaxSize = maxSize == 0 || maxSize > 10000 ? 10000 : maxSize;
    // The size is tested first, so when both values are revised the caller learns about the size:
    // 0 and 0 give 50, 10000 and OPC_S_INVALIDMAXSIZE. With 10 and 100 just the time changes, to
    // 50, and the result is OPC_S_INVALIDBUFFERTIME.
    if (*revisedMaxSize != maxSize) return OPC_S_INVALIDMAXSIZE;
    return *revisedBufferTime != bufferTime ? OPC_S_INVALIDBUFFERTIME : S_OK;
  }
  HRESULT QueryAvailableFilters(DWORD*) override { return E_NOTIMPL; }
  HRESULT QueryEventCategories(DWORD, std::vector<DWORD>*, std::vector<std::string>*) override {
    return E_NOTIMPL;
  }
  HRESULT QueryConditionNames(DWORD, std::vector<std::string>*) override { return E_NOTIMPL; }
  // Answers, unlike the server, so that a list of names is seen coming back.
  HRESULT QuerySubConditionNames(const std::string& conditionName, std::vector<std::string>* names) override {
    if (conditionName != "LIMIT_EXCEEDED") return E_INVALIDARG;
    *names = {"LO_LO", "LO", "HI", "HI_HI"};
    return S_OK;
  }
  HRESULT QuerySourceConditions(const std::string&, std::vector<std::string>*) override { return E_NOTIMPL; }
  HRESULT QueryEventAttributes(DWORD, std::vector<DWORD>*, std::vector<std::string>*,
                               std::vector<VARTYPE>*) override {
    return E_NOTIMPL;
  }
  HRESULT TranslateToItemIDs(const std::string&, DWORD, const std::string&, const std::string&,
                             const std::vector<DWORD>& attributeIds, std::vector<std::string>* itemIds,
                             std::vector<std::string>* nodeNames, std::vector<CLSID>* classIds) override {
    // Adds one entry per id to each of the three lists, in the order asked, so that they can be
    // read by a common index. Id 2 gives "Item2". No ids give empty lists and S_OK.
    for (DWORD id : attributeIds) {
      itemIds->push_back("Item" + std::to_string(id));
      nodeNames->push_back("");
      classIds->push_back(CLSID_FakeAeServer);
    }
    return S_OK;
  }
  HRESULT GetConditionState(const std::string& source, const std::string& conditionName,
                            const std::vector<DWORD>& attributeIds, OPCCONDITIONSTATE* state) override {
    {
      std::lock_guard lock(fakeAeRecord.mutex);
      // The ids are recorded even if the request is then refused for its source or condition name.
      fakeAeRecord.conditionStateIds = attributeIds;
    }
    // Returns before writing to the state, so the caller's structure keeps the values it came
    // with.
    if (source.empty() || conditionName != "LIMIT_EXCEEDED") return E_INVALIDARG;
    state->wState = OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE;
    state->szActiveSubCondition = "HI";
    state->dwASCSeverity = 500;
    state->ftSubCondLastActive = 133000000000000099ull;
    state->subConditionNames = {"HI", "HI_HI"};
    state->subConditionDefinitions = {"Default Definition Text", "Default Definition Text"};
    state->subConditionSeverities = {500, 800};
    state->subConditionDescriptions = {"Tank level high", "Tank nearly full"};
    // Values and errors grow together, one of each per id. An id other than 0xEA000002 gets an
    // empty value with E_FAIL, while the call still returns S_OK, so a caller has to look at the
    // errors.
    for (DWORD id : attributeIds) {
      state->eventAttributes.push_back(id == 0xEA000002 ? MakeVariantR8(88.0) : VARIANT());
      state->errors.push_back(id == 0xEA000002 ? S_OK : E_FAIL);
    }
    return S_OK;
  }
  HRESULT EnableConditionByArea(const std::vector<std::string>&) override { return E_NOTIMPL; }
  HRESULT EnableConditionBySource(const std::vector<std::string>&) override { return E_NOTIMPL; }
  HRESULT DisableConditionByArea(const std::vector<std::string>&) override { return E_NOTIMPL; }
  HRESULT DisableConditionBySource(const std::vector<std::string>&) override { return E_NOTIMPL; }
  // Cookie 7 is the only condition; an entry with another cookie fails.
  HRESULT AckCondition(const std::string& acknowledgerId, const std::string& comment,
                       const std::vector<std::string>& sources, const std::vector<std::string>&,
                       const std::vector<FILETIME>& activeTimes, const std::vector<DWORD>& cookies,
                       std::vector<HRESULT>* errors) override {
    std::lock_guard lock(fakeAeRecord.mutex);
    // Counted before any check, so a count of 0 proves that the call never arrived, not merely
    // that it was refused.
    ++fakeAeRecord.ackCalls;
    fakeAeRecord.ackSources = sources;
    fakeAeRecord.ackTimes = activeTimes;
    fakeAeRecord.ackCookies = cookies;
    fakeAeRecord.ackComment = comment;
    // A refusal of the whole call adds no errors, unlike a refused entry below.
    if (acknowledgerId.empty() || sources.empty()) return E_INVALIDARG;
    HRESULT hr = S_OK;
    // Cookies 7 and 8 give S_OK and E_INVALIDARG with S_FALSE overall. One bad entry doesn't stop
    // the others from being judged.
    for (DWORD cookie : cookies) {
      errors->push_back(cookie == 7 ? S_OK : E_INVALIDARG);
      if (cookie != 7) hr = S_FALSE;
    }
    return hr;
  }
  HRESULT CreateAreaBrowser(REFIID, IUnknown** browser) override {
    *browser = nullptr;
    return E_NOTIMPL;
  }

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCEventServer) return static_cast<IOPCEventServer*>(this);
    return CUnknown::GetInterface(iid);
  }
};

}  // namespace

// The factory function given to the server for CLSID_FakeAeServer. The temporary pointer from
// MakeCom lasts until the query has returned; on success the query's reference keeps the object
// for the caller, and on failure the object is destroyed at once.
HRESULT CreateFakeAeServer(IUnknown* outer, REFIID iid, void** object) {
  // The fake has no support for being part of another object, so an outer object is refused before
  // anything is created.
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  return MakeCom<CFakeEventServer>()->QueryInterface(iid, object);
}
