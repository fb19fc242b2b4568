// Advises of client sinks: each becomes a proxy of the point's connection interface on the host's
// sink line.
#include "server/da/bus/CConnectionPointAdaptor.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/com/TaskAllocator.h"

namespace {

// Turns the path of a client's sink object into a COM sink and advises it on a connection point.
// The makers sit in one process-wide list behind a mutex; Advise looks up the maker for its
// point's interface, builds a proxy with it and passes that to the point, whose cookie Unadvise
// needs later. A maker has to be registered before the first Advise for its interface.
struct SinkProxies {
  std::mutex mutex;
  std::vector<std::pair<IID, SinkProxyMaker>> makers;
};

// The function-local static is built on first use, so a registration made during static
// initialisation finds it ready.
SinkProxies& Proxies() {
  static SinkProxies proxies;
  return proxies;
}

// Returns a plain function pointer by value, so the caller can run the maker after the lock is
// released.
SinkProxyMaker FindSinkProxy(const IID& connectionInterface) {
  SinkProxies& proxies = Proxies();
  std::lock_guard lock(proxies.mutex);
  for (const auto& [iid, maker] : proxies.makers) {
    if (iid == connectionInterface) return maker;
  }
  return nullptr;
}

}  // namespace

void AddSinkProxy(const IID& connectionInterface, SinkProxyMaker maker) {
  SinkProxies& proxies = Proxies();
  std::lock_guard lock(proxies.mutex);
  for (auto& [iid, known] : proxies.makers) {
    if (iid == connectionInterface) {
      known = maker;
      return;
    }
  }
  proxies.makers.emplace_back(connectionInterface, maker);
}

CConnectionPointAdaptor::CConnectionPointAdaptor(CAdaptorContext& context)
    : IConnectionPoint_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IConnectionPoint, point_);
}

void CConnectionPointAdaptor::Advise(sdbus::Result<int32_t, uint32_t>&& result, sdbus::ObjectPath sink) {
  context_.Answer(std::move(result), [line = context_.Host().SinkLine(), point = point_,
                                      sink = std::move(sink)](const std::string& client) {
    using Outs = std::tuple<int32_t, uint32_t>;
    IID kind{};
    SinkProxyMaker make = nullptr;
    // A missing line, the path "/" for no object, a failed query and an unregistered interface all
    // leave make null and share one answer.
    if (line && sink != "/" && SUCCEEDED(point->GetConnectionInterface(&kind))) make = FindSinkProxy(kind);
    if (make == nullptr) return Outs(CONNECT_E_CANNOTCONNECT, 0u);
    ComPtr<IUnknown> proxy = make(line, client, sink);
    if (!proxy) return Outs(CountIfOutOfMemory(E_OUTOFMEMORY), 0u);
    DWORD cookie = 0;
    // The local reference ends with this lambda, so only a reference the point takes itself keeps
    // the proxy alive.
    HRESULT hr = point->Advise(proxy.Get(), &cookie);
    return Outs(hr, SUCCEEDED(hr) ? cookie : 0u);
  });
}

void CConnectionPointAdaptor::Unadvise(sdbus::Result<int32_t>&& result, uint32_t cookie) {
  context_.Answer(std::move(result), [point = point_, cookie](const std::string&) {
    return std::tuple<int32_t>(point->Unadvise(cookie));
  });
}
