// Advises of client sinks: each becomes a proxy on the host's sink line.
#include "server/da/bus/CConnectionPointAdaptor.h"

#include <new>

#include "interfaces/OpcDa.h"
#include "platform/com/TaskAllocator.h"
#include "server/da/bus/CDataCallbackProxy.h"

CConnectionPointAdaptor::CConnectionPointAdaptor(CAdaptorContext& context)
    : IConnectionPoint_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IConnectionPoint, point_);
}

void CConnectionPointAdaptor::Advise(sdbus::Result<int32_t, uint32_t>&& result, sdbus::ObjectPath sink) {
  context_.Answer(std::move(result), [line = context_.Host().SinkLine(), point = point_,
                                      sink = std::move(sink)](const std::string& client) {
    using Outs = std::tuple<int32_t, uint32_t>;
    IID kind{};
    if (!line || sink == "/" || FAILED(point->GetConnectionInterface(&kind)) ||
        kind != IID_IOPCDataCallback) {
      return Outs(CONNECT_E_CANNOTCONNECT, 0u);
    }
    ComPtr<CDataCallbackProxy> proxy(new (std::nothrow) CDataCallbackProxy(line, client, sink));
    if (!proxy) return Outs(CountIfOutOfMemory(E_OUTOFMEMORY), 0u);
    DWORD cookie = 0;
    HRESULT hr = point->Advise(static_cast<IOPCDataCallback*>(proxy.Get()), &cookie);
    return Outs(hr, SUCCEEDED(hr) ? cookie : 0u);
  });
}

void CConnectionPointAdaptor::Unadvise(sdbus::Result<int32_t>&& result, uint32_t cookie) {
  context_.Answer(std::move(result), [point = point_, cookie](const std::string&) {
    return std::tuple<int32_t>(point->Unadvise(cookie));
  });
}
