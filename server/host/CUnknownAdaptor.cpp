// QueryInterface, AddRef and Release of exported objects.
#include "server/host/CUnknownAdaptor.h"

// Answers the three IUnknown calls of an exported object through its context. QueryInterface
// resolves the text and probes the object, while AddRef and Release go to the host's object table
// under the caller's name. Each closure captures what it needs instead of the adaptor.
void CUnknownAdaptor::QueryInterface(sdbus::Result<int32_t>&& result, std::string iid) {
  CBusHost& host = context_.Host();
  ComPtr<IUnknown> target(context_.Target());
  context_.Answer(std::move(result), [&host, target, iid = std::move(iid)](const std::string&) {
    IID resolved{};
    HRESULT hr = host.Interfaces().Resolve(iid, resolved);
    if (SUCCEEDED(hr)) hr = ProbeInterface(target.Get(), resolved);
    return std::tuple<int32_t>(hr);
  });
}

void CUnknownAdaptor::AddRef(sdbus::Result<uint32_t>&& result) {
  CBusHost& host = context_.Host();
  // Copied, so the closure does not depend on the adaptor or its context still existing.
  std::string path = context_.Path();
  context_.Answer(std::move(result), [&host, path](const std::string& client) {
    return std::tuple<uint32_t>(host.Objects().AddRef(path, client));
  });
}

void CUnknownAdaptor::Release(sdbus::Result<uint32_t>&& result) {
  CBusHost& host = context_.Host();
  std::string path = context_.Path();
  context_.Answer(std::move(result), [&host, path](const std::string& client) {
    return std::tuple<uint32_t>(host.Objects().Release(path, client));
  });
}
