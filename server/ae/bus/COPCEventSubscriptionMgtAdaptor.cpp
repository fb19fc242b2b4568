// IOPCEventSubscriptionMgt calls from the bus; SetState's optional arguments are arrays of zero or
// one element.
#include "server/ae/bus/COPCEventSubscriptionMgtAdaptor.h"

#include <optional>

#include "interfaces/marshal/StructMarshal.h"
#include "server/host/RefusedCall.h"

// Turns bus calls on an event subscription into calls on its COM interface. The constructor
// queries the interface once. Each handler then gives context_.Answer the pending Result and a
// lambda that makes the COM call and returns a tuple with the HRESULT first. Where a reply has
// further values, a failed call fills them with zeros or empty arrays, so the reply keeps its
// fixed signature.
COPCEventSubscriptionMgtAdaptor::COPCEventSubscriptionMgtAdaptor(CAdaptorContext& context)
    : IOPCEventSubscriptionMgt_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IOPCEventSubscriptionMgt, subscription_);
}

void COPCEventSubscriptionMgtAdaptor::SetFilter(sdbus::Result<int32_t>&& result, uint32_t eventType,
                                                Ids categories, uint32_t lowSeverity, uint32_t highSeverity,
                                                Strings areas, Strings sources) {
  // The lambda holds its own counted reference and owns the moved arrays. It uses neither this
  // adaptor nor the handler's parameters, so it stays valid if it runs after the handler has
  // returned.
  context_.Answer(std::move(result),
                  [subscription = subscription_, eventType, categories = std::move(categories), lowSeverity,
                   highSeverity, areas = std::move(areas), sources = std::move(sources)](const std::string&) {
                    // The categories are copied element by element because the bus type uint32_t
                    // and DWORD need not be the same type, and vectors of different element types
                    // do not convert.
                    return std::tuple<int32_t>(subscription->SetFilter(
                        eventType, std::vector<DWORD>(categories.begin(), categories.end()), lowSeverity,
                        highSeverity, areas, sources));
                  });
}

void COPCEventSubscriptionMgtAdaptor::GetFilter(
    sdbus::Result<int32_t, uint32_t, Ids, uint32_t, uint32_t, Strings, Strings>&& result) {
  context_.Answer(std::move(result), [subscription = subscription_](const std::string&) {
    using Outs = std::tuple<int32_t, uint32_t, Ids, uint32_t, uint32_t, Strings, Strings>;
    DWORD eventType = 0, lowSeverity = 0, highSeverity = 0;
    std::vector<DWORD> categories;
    Strings areas, sources;
    HRESULT hr =
        subscription->GetFilter(&eventType, &categories, &lowSeverity, &highSeverity, &areas, &sources);
    // A failing call may have filled some of the locals, so fixed defaults are answered instead.
    // FAILED is true for negative codes only: S_FALSE (1) still carries its values to the client.
    if (FAILED(hr)) return Outs(hr, 0, {}, 0, 0, {}, {});
    return Outs(hr, eventType, Ids(categories.begin(), categories.end()), lowSeverity, highSeverity,
                std::move(areas), std::move(sources));
  });
}

void COPCEventSubscriptionMgtAdaptor::SelectReturnedAttributes(sdbus::Result<int32_t>&& result,
                                                               uint32_t category, Ids attributeIds) {
  context_.Answer(std::move(result), [subscription = subscription_, category,
                                      attributeIds = std::move(attributeIds)](const std::string&) {
    return std::tuple<int32_t>(subscription->SelectReturnedAttributes(
        category, std::vector<DWORD>(attributeIds.begin(), attributeIds.end())));
  });
}

void COPCEventSubscriptionMgtAdaptor::GetReturnedAttributes(sdbus::Result<int32_t, Ids>&& result,
                                                            uint32_t category) {
  context_.Answer(std::move(result), [subscription = subscription_, category](const std::string&) {
    std::vector<DWORD> ids;
    HRESULT hr = subscription->GetReturnedAttributes(category, &ids);
    // Clearing here lets one return serve both outcomes: after a failure the client gets the code
    // and an empty array, even if some ids had been written.
    if (FAILED(hr)) ids.clear();
    return std::tuple<int32_t, Ids>(hr, Ids(ids.begin(), ids.end()));
  });
}

void COPCEventSubscriptionMgtAdaptor::Refresh(sdbus::Result<int32_t>&& result, uint32_t connection) {
  context_.Answer(std::move(result), [subscription = subscription_, connection](const std::string&) {
    // The HRESULT is the whole reply, so a refused connection number reaches the client as a code
    // and not as a bus error.
    return std::tuple<int32_t>(subscription->Refresh(connection));
  });
}

void COPCEventSubscriptionMgtAdaptor::CancelRefresh(sdbus::Result<int32_t>&& result, uint32_t connection) {
  context_.Answer(std::move(result), [subscription = subscription_, connection](const std::string&) {
    return std::tuple<int32_t>(subscription->CancelRefresh(connection));
  });
}

void COPCEventSubscriptionMgtAdaptor::GetState(
    sdbus::Result<int32_t, bool, uint32_t, uint32_t, uint32_t>&& result) {
  context_.Answer(std::move(result), [subscription = subscription_](const std::string&) {
    using Outs = std::tuple<int32_t, bool, uint32_t, uint32_t, uint32_t>;
    BOOL active = FALSE;
    DWORD bufferTime = 0, maxSize = 0;
    OPCHANDLE clientSubscription = 0;
    HRESULT hr = subscription->GetState(&active, &bufferTime, &maxSize, &clientSubscription);
    if (FAILED(hr)) return Outs(hr, false, 0, 0, 0);
    // BOOL is an integer type, so the comparison turns any non-zero value, such as 1 or -1, into
    // true.
    return Outs(hr, active != FALSE, bufferTime, maxSize, clientSubscription);
  });
}

void COPCEventSubscriptionMgtAdaptor::SetState(sdbus::Result<int32_t, uint32_t, uint32_t>&& result,
                                               std::vector<bool> active, Ids bufferTime, Ids maxSize,
                                               uint32_t clientSubscription) {
  context_.Answer(std::move(result), [subscription = subscription_, active = std::move(active),
                                      bufferTime = std::move(bufferTime), maxSize = std::move(maxSize),
                                      clientSubscription](const std::string&) {
    using Outs = std::tuple<int32_t, uint32_t, uint32_t>;
    // An empty optional stands for an argument the client left out. With active = {}, bufferTime =
    // {500} and maxSize = {}, the client asks to change the buffer time and leaves the other two
    // out. The optionals are locals of the lambda so that they outlive the SetState call that is
    // given pointers made from them.
    std::optional<BOOL> isActive;
    std::optional<DWORD> time, size;
    // The three conversions run in the order written, and the loop answers the first failure. If
    // bufferTime and maxSize are both malformed, the client gets the code for bufferTime.
    const HRESULT checks[] = {marshal::OptionalFromBus(active, isActive),
                              marshal::OptionalFromBus(bufferTime, time),
                              marshal::OptionalFromBus(maxSize, size)};
    for (HRESULT check : checks) {
      // Returning here means that one malformed argument leaves the subscription unchanged,
      // because SetState has not been called yet.
      if (FAILED(check)) return Outs(Refuse(check), 0, 0);
    }
    DWORD revisedBufferTime = 0, revisedMaxSize = 0;
    // clientSubscription has no optional form, so each call passes a value for it, even when the
    // client means to change something else.
    HRESULT hr = subscription->SetState(marshal::PointerTo(isActive), marshal::PointerTo(time),
                                        marshal::PointerTo(size), clientSubscription, &revisedBufferTime,
                                        &revisedMaxSize);
    if (FAILED(hr)) return Outs(hr, 0, 0);
    return Outs(hr, revisedBufferTime, revisedMaxSize);
  });
}
