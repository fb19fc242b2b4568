// The connection point of a group, handed to the client that asks for it.
#include "server/da/bus/CConnectionPointContainerAdaptor.h"

#include "server/da/bus/BusCall.h"

// Answers a client's search for a connection point by interface id. The text is resolved to an
// IID, the container is asked for the point, and the point goes back as a path on which the client
// holds a reference. A failure at either step is answered with its own code and the path "/".
CConnectionPointContainerAdaptor::CConnectionPointContainerAdaptor(CAdaptorContext& context)
    : IConnectionPointContainer_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IConnectionPointContainer, container_);
}

void CConnectionPointContainerAdaptor::FindConnectionPoint(sdbus::Result<int32_t, sdbus::ObjectPath>&& result,
                                                           std::string iid) {
  context_.Answer(std::move(result), [&host = context_.Host(), container = container_,
                                      iid = std::move(iid)](const std::string& client) {
    using Outs = std::tuple<int32_t, sdbus::ObjectPath>;
    IID asked{};
    if (HRESULT hr = host.Interfaces().Resolve(iid, asked); FAILED(hr)) return Outs(hr, dabus::NoObject());
    IUnknown* raw = nullptr;
    HRESULT hr = container->FindConnectionPoint(asked, &raw);
    // Adopted before the result is checked, so a pointer set by a failing call is released too.
    ComPtr<IUnknown> point = ComPtr<IUnknown>::Adopt(raw);
    if (FAILED(hr)) return Outs(hr, dabus::NoObject());
    return Outs(hr, dabus::HandOut(host, std::move(point), client));
  });
}
