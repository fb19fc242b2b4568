// IOPCServer calls from the bus: groups and enumerators come back as object paths of the caller.
#include "server/da/bus/COPCServerAdaptor.h"

#include <optional>

#include "interfaces/marshal/StructMarshal.h"
#include "server/da/bus/BusCall.h"
#include "server/host/RefusedCall.h"

using dabus::NoObject;

// Fetches IOPCServer once; every handler copies server_ into its callable and uses it untested, so
// this Query has to have succeeded.
COPCServerAdaptor::COPCServerAdaptor(CAdaptorContext& context)
    : IOPCServer_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IOPCServer, server_);
}

void COPCServerAdaptor::AddGroup(sdbus::Result<int32_t, uint32_t, uint32_t, sdbus::ObjectPath>&& result,
                                 std::string name, bool active, uint32_t requestedRate, uint32_t clientGroup,
                                 std::vector<int32_t> timeBias, std::vector<double> deadband, uint32_t lcid,
                                 std::string iid) {
  using Outs = std::tuple<int32_t, uint32_t, uint32_t, sdbus::ObjectPath>;
  // The explicit return type is needed because the callable returns braced lists, from which no
  // type can be deduced. The host is held by reference and must outlive the callable; the rest is
  // owned by it.
  context_.Answer(std::move(result),
                  [&host = context_.Host(), server = server_, name = std::move(name), active, requestedRate,
                   clientGroup, timeBias = std::move(timeBias), deadband = std::move(deadband), lcid,
                   iid = std::move(iid)](const std::string& client) -> Outs {
                    std::optional<LONG> bias;
                    std::optional<FLOAT> band;
                    // Each array stands for an optional value. With an empty timeBias and a
                    // deadband of {1.5}, bias stays unset and band holds 1.5. The deadband is
                    // converted only if the bias was good, so hr keeps the first error.
                    HRESULT hr = marshal::OptionalFromBus(timeBias, bias);
                    if (SUCCEEDED(hr)) hr = marshal::OptionalFromBus(deadband, band);
                    // Refused before the server is asked, so a malformed argument never creates a
                    // group.
                    if (FAILED(hr)) return {Refuse(hr), 0, 0, NoObject()};
                    OPCHANDLE serverGroup = 0;
                    DWORD revisedRate = 0;
                    ComPtr<IUnknown> group;
                    // bias, band and the two outputs are locals captured by reference; the inner
                    // lambda must therefore run before CallForObject returns, as it does when hr
                    // is read next.
                    hr = dabus::CallForObject(
                        host, iid,
                        [&](REFIID asked, IUnknown** out) {
                          return server->AddGroup(name, active ? TRUE : FALSE, requestedRate, clientGroup,
                                                  marshal::PointerTo(bias), marshal::PointerTo(band), lcid,
                                                  &serverGroup, &revisedRate, asked, out);
                        },
                        group);
                    if (FAILED(hr)) return {hr, 0, 0, NoObject()};
                    // hr is passed on instead of a plain S_OK, so a success code that says the
                    // rate was adjusted reaches the client along with revisedRate. serverGroup is
                    // the handle RemoveGroup takes later.
                    return {hr, serverGroup, revisedRate, dabus::HandOut(host, std::move(group), client)};
                  });
}

void COPCServerAdaptor::GetErrorString(sdbus::Result<int32_t, std::string>&& result, int32_t error,
                                       uint32_t lcid) {
  context_.Answer(std::move(result), [server = server_, error, lcid](const std::string&) {
    std::string text;
    // Two codes are in play: error is the one to be described, hr tells whether the description
    // was found.
    HRESULT hr = server->GetErrorString(error, lcid, &text);
    if (FAILED(hr)) text.clear();
    return std::tuple<int32_t, std::string>(hr, text);
  });
}

void COPCServerAdaptor::GetGroupByName(sdbus::Result<int32_t, sdbus::ObjectPath>&& result, std::string name,
                                       std::string iid) {
  context_.Answer(std::move(result), [&host = context_.Host(), server = server_, name = std::move(name),
                                      iid = std::move(iid)](const std::string& client) {
    using Outs = std::tuple<int32_t, sdbus::ObjectPath>;
    ComPtr<IUnknown> group;
    // An unknown name and an unusable iid both end in a failing hr, and the client then gets
    // NoObject's path.
    HRESULT hr = dabus::CallForObject(
        host, iid, [&](REFIID asked, IUnknown** out) { return server->GetGroupByName(name, asked, out); },
        group);
    if (FAILED(hr)) return Outs(hr, NoObject());
    return Outs(hr, dabus::HandOut(host, std::move(group), client));
  });
}

void COPCServerAdaptor::GetStatus(sdbus::Result<int32_t, marshal::BusServerStatus>&& result) {
  context_.Answer(std::move(result), [server = server_](const std::string&) {
    OPCSERVERSTATUS status;
    HRESULT hr = server->GetStatus(&status);
    // A value-initialised status replaces whatever a failed call left, so ServerStatusToBus works
    // on defined fields and the reply keeps its shape.
    if (FAILED(hr)) status = OPCSERVERSTATUS{};
    return std::tuple<int32_t, marshal::BusServerStatus>(hr, marshal::ServerStatusToBus(status));
  });
}

void COPCServerAdaptor::RemoveGroup(sdbus::Result<int32_t>&& result, uint32_t serverGroup, bool force) {
  context_.Answer(std::move(result), [server = server_, serverGroup, force](const std::string&) {
    // Works by handle, not by object path: serverGroup is the number AddGroup returned. The reply
    // is the server's code alone.
    return std::tuple<int32_t>(server->RemoveGroup(serverGroup, force ? TRUE : FALSE));
  });
}

void COPCServerAdaptor::CreateGroupEnumerator(sdbus::Result<int32_t, sdbus::ObjectPath>&& result,
                                              uint32_t scope, std::string iid) {
  context_.Answer(std::move(result), [&host = context_.Host(), server = server_, scope,
                                      iid = std::move(iid)](const std::string& client) {
    using Outs = std::tuple<int32_t, sdbus::ObjectPath>;
    // The iid chooses what is enumerated: the groups (IEnumUnknown) or their names (IEnumString).
    ComPtr<IUnknown> enumerator;
    // The enumerator comes back as IUnknown whichever kind was asked for, so both kinds share the
    // code below.
    HRESULT hr = dabus::CallForObject(
        host, iid,
        [&](REFIID asked, IUnknown** out) {
          // scope is cast as it came from the bus; this layer adds no range check of its own.
          return server->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(scope), asked, out);
        },
        enumerator);
    if (FAILED(hr)) return Outs(hr, NoObject());
    return Outs(hr, dabus::HandOut(host, std::move(enumerator), client));
  });
}
