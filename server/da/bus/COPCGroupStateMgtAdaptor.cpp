// Group state calls from the bus; a cloned group becomes an object path of the caller.
#include "server/da/bus/COPCGroupStateMgtAdaptor.h"

#include <optional>

#include "interfaces/marshal/StructMarshal.h"
#include "server/da/bus/BusCall.h"
#include "server/host/RefusedCall.h"

// Carries a group's state between the bus and its IOPCGroupStateMgt interface, which is fetched
// once here and then copied into each callable given to context_.Answer. Input arrays move into
// the callable too, so it owns what it needs after the handler has returned. SetState turns its
// arrays into optionals and refuses the whole call if one does not convert. CloneGroup is the one
// call that yields a new object, published for the client that asked.
COPCGroupStateMgtAdaptor::COPCGroupStateMgtAdaptor(CAdaptorContext& context)
    : IOPCGroupStateMgt_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IOPCGroupStateMgt, state_);
}

void COPCGroupStateMgtAdaptor::GetState(sdbus::Result<int32_t, uint32_t, bool, std::string, int32_t, double,
                                                      uint32_t, uint32_t, uint32_t>&& result) {
  context_.Answer(std::move(result), [group = state_](const std::string&) {
    DWORD updateRate = 0;
    BOOL active = FALSE;
    std::string name;
    LONG timeBias = 0;
    FLOAT deadband = 0;
    LCID lcid = 0;
    OPCHANDLE clientGroup = 0, serverGroup = 0;
    HRESULT hr =
        group->GetState(&updateRate, &active, &name, &timeBias, &deadband, &lcid, &clientGroup, &serverGroup);
    using Outs =
        std::tuple<int32_t, uint32_t, bool, std::string, int32_t, double, uint32_t, uint32_t, uint32_t>;
    // On failure the answer still needs its full set of fields, so they go out as zeros and an
    // empty name instead of whatever the group had written.
    if (FAILED(hr)) return Outs(hr, 0, false, std::string(), 0, 0.0, 0, 0, 0);
    // BOOL may hold a nonzero value other than 1, so it is compared with FALSE: both 1 and -1
    // become true. The FLOAT deadband widens to double without loss, so 2.5 stays 2.5.
    return Outs(hr, updateRate, active != FALSE, name, timeBias, deadband, lcid, clientGroup, serverGroup);
  });
}

void COPCGroupStateMgtAdaptor::SetState(sdbus::Result<int32_t, uint32_t>&& result,
                                        std::vector<uint32_t> requestedUpdateRate, std::vector<bool> active,
                                        std::vector<int32_t> timeBias, std::vector<double> percentDeadband,
                                        std::vector<uint32_t> lcid, std::vector<uint32_t> clientGroup) {
  context_.Answer(std::move(result), [group = state_, requestedUpdateRate = std::move(requestedUpdateRate),
                                      active = std::move(active), timeBias = std::move(timeBias),
                                      percentDeadband = std::move(percentDeadband), lcid = std::move(lcid),
                                      clientGroup = std::move(clientGroup)](const std::string&) {
    // The optionals live on this stack frame because SetState receives pointers to them, which are
    // valid only until it returns.
    std::optional<DWORD> rate;
    std::optional<BOOL> isActive;
    std::optional<LONG> bias;
    std::optional<FLOAT> deadband;
    std::optional<LCID> locale;
    std::optional<OPCHANDLE> handle;
    // All six arrays are converted before the group is called, so a bad one cannot leave the group
    // half changed. With a rate of {500} and an empty active array, rate holds 500 and isActive
    // stays unset.
    const HRESULT checks[] = {marshal::OptionalFromBus(requestedUpdateRate, rate),
                              marshal::OptionalFromBus(active, isActive),
                              marshal::OptionalFromBus(timeBias, bias),
                              marshal::OptionalFromBus(percentDeadband, deadband),
                              marshal::OptionalFromBus(lcid, locale),
                              marshal::OptionalFromBus(clientGroup, handle)};
    for (HRESULT check : checks) {
      // The first failure in array order decides the code; later ones are not reported.
      if (FAILED(check)) return std::tuple<int32_t, uint32_t>(Refuse(check), 0);
    }
    DWORD revised = 0;
    HRESULT hr = group->SetState(marshal::PointerTo(rate), &revised, marshal::PointerTo(isActive),
                                 marshal::PointerTo(bias), marshal::PointerTo(deadband),
                                 marshal::PointerTo(locale), marshal::PointerTo(handle));
    // The revised rate may differ from the requested one, so the client has to read it back; it is
    // 0 when the call failed.
    return std::tuple<int32_t, uint32_t>(hr, SUCCEEDED(hr) ? revised : 0);
  });
}

void COPCGroupStateMgtAdaptor::SetName(sdbus::Result<int32_t>&& result, std::string name) {
  context_.Answer(std::move(result), [group = state_, name = std::move(name)](const std::string&) {
    // The name is passed as it came, so an empty one reaches the group as an empty string, not as
    // null.
    return std::tuple<int32_t>(group->SetName(name));
  });
}

void COPCGroupStateMgtAdaptor::CloneGroup(sdbus::Result<int32_t, sdbus::ObjectPath>&& result,
                                          std::string name, std::string iid) {
  context_.Answer(std::move(result), [&host = context_.Host(), group = state_, name = std::move(name),
                                      iid = std::move(iid)](const std::string& client) {
    using Outs = std::tuple<int32_t, sdbus::ObjectPath>;
    ComPtr<IUnknown> clone;
    // The inner lambda captures by reference, which works because it is used only during this
    // call. CallForObject supplies the interface id as asked, derived from the iid text, and the
    // result lands in clone.
    HRESULT hr = dabus::CallForObject(
        host, iid, [&](REFIID asked, IUnknown** out) { return group->CloneGroup(name, asked, out); }, clone);
    if (FAILED(hr)) return Outs(hr, dabus::NoObject());
    return Outs(hr, dabus::HandOut(host, std::move(clone), client));
  });
}
