// IOPCItemMgt calls from the bus: item definitions in, per-item results and errors out.
#include "server/da/bus/COPCItemMgtAdaptor.h"

#include "interfaces/marshal/StructMarshal.h"
#include "server/da/bus/BusCall.h"
#include "server/host/RefusedCall.h"

namespace {

using ResultsTuple = std::tuple<int32_t, std::vector<marshal::BusItemResult>, std::vector<int32_t>>;
using ErrorsTuple = std::tuple<int32_t, std::vector<int32_t>>;

// Shared ending of AddItems and ValidateItems. A failed call answers with two empty arrays.
// S_FALSE is a success code, so if one of three items is bad, both arrays still go out and the
// client can find the bad one by its position in errors.
ResultsTuple ResultsOf(HRESULT hr, const std::vector<OPCITEMRESULT>& results, std::vector<HRESULT> errors) {
  if (FAILED(hr)) return {hr, {}, {}};
  return {hr, marshal::ConvertAll<marshal::BusItemResult>(results, marshal::ItemResultToBus),
          std::move(errors)};
}

// Shared ending of the calls that return only per-item errors. It clears them on failure, so
// callers may pass whatever the group left behind. HRESULT and int32_t are the same type here,
// which lets the vector move into the reply without a copy.
ErrorsTuple ErrorsOf(HRESULT hr, std::vector<HRESULT> errors) {
  if (FAILED(hr)) errors.clear();
  return {hr, std::move(errors)};
}

}  // namespace

// Fetches the item interface once for all handlers, which use items_ without testing it and so
// depend on this Query.
COPCItemMgtAdaptor::COPCItemMgtAdaptor(CAdaptorContext& context)
    : IOPCItemMgt_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IOPCItemMgt, items_);
}

// The definitions move into the callable, so they stay alive however long the answer takes to be
// worked out.
void COPCItemMgtAdaptor::AddItems(ResultsOut&& result, std::vector<marshal::BusItemDef> items) {
  context_.Answer(std::move(result), [group = items_, items = std::move(items)](const std::string&) {
    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
    // The converted definitions are a temporary that lives until AddItems returns, so the group
    // must copy what it wants to keep.
    HRESULT hr =
        group->AddItems(marshal::ConvertAll<OPCITEMDEF>(items, marshal::ItemDefFromBus), &results, &errors);
    return ResultsOf(hr, results, std::move(errors));
  });
}

void COPCItemMgtAdaptor::ValidateItems(ResultsOut&& result, std::vector<marshal::BusItemDef> items,
                                       bool blobUpdate) {
  context_.Answer(
      std::move(result), [group = items_, items = std::move(items), blobUpdate](const std::string&) {
        std::vector<OPCITEMRESULT> results;
        std::vector<HRESULT> errors;
        // Takes the same path as AddItems, with blobUpdate mapped to the TRUE or FALSE a BOOL
        // parameter expects.
        HRESULT hr = group->ValidateItems(marshal::ConvertAll<OPCITEMDEF>(items, marshal::ItemDefFromBus),
                                          blobUpdate ? TRUE : FALSE, &results, &errors);
        return ResultsOf(hr, results, std::move(errors));
      });
}

void COPCItemMgtAdaptor::RemoveItems(ErrorsOut&& result, std::vector<uint32_t> serverHandles) {
  context_.Answer(std::move(result),
                  [group = items_, handles = std::move(serverHandles)](const std::string&) {
                    std::vector<HRESULT> errors;
                    // Items that could not be removed show up in errors, with hr still a success
                    // code; only a failing hr empties the array.
                    HRESULT hr = group->RemoveItems(handles, &errors);
                    return ErrorsOf(hr, std::move(errors));
                  });
}

void COPCItemMgtAdaptor::SetActiveState(ErrorsOut&& result, std::vector<uint32_t> serverHandles,
                                        bool active) {
  context_.Answer(std::move(result),
                  [group = items_, handles = std::move(serverHandles), active](const std::string&) {
                    std::vector<HRESULT> errors;
                    // One flag applies to every handle in the call; to switch items in different
                    // directions a client needs two calls.
                    HRESULT hr = group->SetActiveState(handles, active ? TRUE : FALSE, &errors);
                    return ErrorsOf(hr, std::move(errors));
                  });
}

void COPCItemMgtAdaptor::SetClientHandles(ErrorsOut&& result, std::vector<uint32_t> serverHandles,
                                          std::vector<uint32_t> clientHandles) {
  context_.Answer(std::move(result), [group = items_, handles = std::move(serverHandles),
                                      clients = std::move(clientHandles)](const std::string&) {
    // Handles and client handles are paired by position, so with three of one and two of the other
    // the last handle has no partner. The call is refused before the group changes anything.
    if (handles.size() != clients.size()) return ErrorsOf(Refuse(E_INVALIDARG), {});
    std::vector<HRESULT> errors;
    HRESULT hr = group->SetClientHandles(handles, clients, &errors);
    return ErrorsOf(hr, std::move(errors));
  });
}

void COPCItemMgtAdaptor::SetDatatypes(ErrorsOut&& result, std::vector<uint32_t> serverHandles,
                                      std::vector<uint16_t> requestedDatatypes) {
  context_.Answer(std::move(result), [group = items_, handles = std::move(serverHandles),
                                      types = std::move(requestedDatatypes)](const std::string&) {
    // Same pairing rule as in SetClientHandles: types[i] belongs to handles[i].
    if (handles.size() != types.size()) return ErrorsOf(Refuse(E_INVALIDARG), {});
    std::vector<HRESULT> errors;
    // The element by element copy only changes the vector's type to the one the interface takes;
    // the type codes keep their values.
    HRESULT hr = group->SetDatatypes(handles, std::vector<VARTYPE>(types.begin(), types.end()), &errors);
    return ErrorsOf(hr, std::move(errors));
  });
}

void COPCItemMgtAdaptor::CreateEnumerator(sdbus::Result<int32_t, sdbus::ObjectPath>&& result,
                                          std::string iid) {
  context_.Answer(std::move(result), [&host = context_.Host(), group = items_,
                                      iid = std::move(iid)](const std::string& client) {
    using Outs = std::tuple<int32_t, sdbus::ObjectPath>;
    // S_FALSE and no enumerator for a group without items.
    ComPtr<IUnknown> enumerator;
    // The group and the asked id go through CallForObject, so a failure on either side comes back
    // in the one hr tested below.
    HRESULT hr = dabus::CallForObject(
        host, iid, [&](REFIID asked, IUnknown** out) { return group->CreateEnumerator(asked, out); },
        enumerator);
    if (FAILED(hr)) return Outs(hr, dabus::NoObject());
    // FAILED is false for S_FALSE, so the empty group also comes through here with a null
    // enumerator, and the client sees S_FALSE as its code.
    return Outs(hr, dabus::HandOut(host, std::move(enumerator), client));
  });
}
