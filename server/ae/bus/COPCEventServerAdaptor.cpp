// IOPCEventServer calls from the bus: subscriptions come back as object paths of the caller.
#include "server/ae/bus/COPCEventServerAdaptor.h"

#include "interfaces/marshal/StructMarshal.h"
#include "server/da/bus/BusCall.h"
#include "server/host/RefusedCall.h"

using dabus::NoObject;

// Translates IOPCEventServer calls between bus types and the COM-style interface of the server
// object. The constructor queries that interface once; the methods then hand context_.Answer a
// lambda that makes the call and returns the reply as a tuple, with the HRESULT as its first
// value. A failed HRESULT travels as an ordinary reply value beside empty outputs. Methods that
// create an object also use the client name given to the lambda, to hand the object out to that
// client as an object path.
COPCEventServerAdaptor::COPCEventServerAdaptor(CAdaptorContext& context)
    : IOPCEventServer_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IOPCEventServer, server_);
}

void COPCEventServerAdaptor::GetStatus(sdbus::Result<int32_t, marshal::BusEventServerStatus>&& result) {
  // The lambda captures its own copy of the server pointer, so the call does not depend on the
  // adaptor's member. The other methods do the same.
  context_.Answer(std::move(result), [server = server_](const std::string&) {
    OPCEVENTSERVERSTATUS status;
    HRESULT hr = server->GetStatus(&status);
    // The reply has to carry a status even on failure, so anything the server had partly filled in
    // is replaced by an empty one before the conversion.
    if (FAILED(hr)) status = OPCEVENTSERVERSTATUS{};
    return std::tuple<int32_t, marshal::BusEventServerStatus>(hr, marshal::EventServerStatusToBus(status));
  });
}

void COPCEventServerAdaptor::CreateEventSubscription(
    sdbus::Result<int32_t, sdbus::ObjectPath, uint32_t, uint32_t>&& result, bool active, uint32_t bufferTime,
    uint32_t maxSize, uint32_t clientSubscription, std::string iid) {
  // The host is captured by reference and must therefore outlive the pending answer; the interface
  // id text is moved in, because the parameter is gone once this method returns.
  context_.Answer(std::move(result), [&host = context_.Host(), server = server_, active, bufferTime, maxSize,
                                      clientSubscription, iid = std::move(iid)](const std::string& client) {
    using Outs = std::tuple<int32_t, sdbus::ObjectPath, uint32_t, uint32_t>;
    DWORD revisedBufferTime = 0, revisedMaxSize = 0;
    ComPtr<IUnknown> subscription;
    // The interface id arrives as text. CallForObject passes it to the inner lambda as the REFIID
    // to ask for, and the object created comes back in subscription.
    HRESULT hr = dabus::CallForObject(
        host, iid,
        [&](REFIID asked, IUnknown** out) {
          return server->CreateEventSubscription(active ? TRUE : FALSE, bufferTime, maxSize,
                                                 clientSubscription, asked, out, &revisedBufferTime,
                                                 &revisedMaxSize);
        },
        subscription);
    // The path type has no empty value to send, so NoObject stands in for the missing
    // subscription, and the revised values go out as 0.
    if (FAILED(hr)) return Outs(hr, NoObject(), 0, 0);
    // The reference moves into HandOut, which gives the path under which this client reaches the
    // subscription. The revised values tell the client what the server made of the requested
    // buffer time and size.
    return Outs(hr, dabus::HandOut(host, std::move(subscription), client), revisedBufferTime, revisedMaxSize);
  });
}

void COPCEventServerAdaptor::QueryAvailableFilters(sdbus::Result<int32_t, uint32_t>&& result) {
  context_.Answer(std::move(result), [server = server_](const std::string&) {
    DWORD mask = 0;
    HRESULT hr = server->QueryAvailableFilters(&mask);
    // On failure the mask is sent as 0 whatever the server left in it.
    return std::tuple<int32_t, uint32_t>(hr, SUCCEEDED(hr) ? mask : 0);
  });
}

void COPCEventServerAdaptor::QueryEventCategories(
    sdbus::Result<int32_t, std::vector<uint32_t>, Strings>&& result, uint32_t eventType) {
  context_.Answer(std::move(result), [server = server_, eventType](const std::string&) {
    std::vector<DWORD> categories;
    Strings descriptions;
    HRESULT hr = server->QueryEventCategories(eventType, &categories, &descriptions);
    // Both lists are sent empty together, so the client never gets ids without their descriptions.
    if (FAILED(hr)) return std::tuple<int32_t, std::vector<uint32_t>, Strings>(hr, {}, {});
    return std::tuple<int32_t, std::vector<uint32_t>, Strings>(
        hr, std::vector<uint32_t>(categories.begin(), categories.end()), std::move(descriptions));
  });
}

namespace {

// The calls that answer a list of names.
template <class Call>
std::tuple<int32_t, std::vector<std::string>> NamesOf(Call call) {
  // Shared by the three name queries, which differ only in the server method and its argument. The
  // list is cleared on failure, so that a partly filled one is not sent beside an error.
  std::vector<std::string> names;
  HRESULT hr = call(&names);
  if (FAILED(hr)) names.clear();
  return {hr, std::move(names)};
}

}  // namespace

void COPCEventServerAdaptor::QueryConditionNames(sdbus::Result<int32_t, Strings>&& result,
                                                 uint32_t category) {
  context_.Answer(std::move(result), [server = server_, category](const std::string&) {
    return NamesOf([&](Strings* names) { return server->QueryConditionNames(category, names); });
  });
}

void COPCEventServerAdaptor::QuerySubConditionNames(sdbus::Result<int32_t, Strings>&& result,
                                                    std::string conditionName) {
  context_.Answer(
      std::move(result), [server = server_, conditionName = std::move(conditionName)](const std::string&) {
        // The inner lambda may capture by reference, as NamesOf runs it before returning; the
        // outer one owns the name because it may run after the method has ended.
        return NamesOf([&](Strings* names) { return server->QuerySubConditionNames(conditionName, names); });
      });
}

void COPCEventServerAdaptor::QuerySourceConditions(sdbus::Result<int32_t, Strings>&& result,
                                                   std::string source) {
  context_.Answer(std::move(result), [server = server_, source = std::move(source)](const std::string&) {
    return NamesOf([&](Strings* names) { return server->QuerySourceConditions(source, names); });
  });
}

void COPCEventServerAdaptor::QueryEventAttributes(
    sdbus::Result<int32_t, std::vector<uint32_t>, Strings, std::vector<uint16_t>>&& result,
    uint32_t category) {
  context_.Answer(std::move(result), [server = server_, category](const std::string&) {
    using Outs = std::tuple<int32_t, std::vector<uint32_t>, Strings, std::vector<uint16_t>>;
    std::vector<DWORD> ids;
    Strings descriptions;
    std::vector<VARTYPE> types;
    HRESULT hr = server->QueryEventAttributes(category, &ids, &descriptions, &types);
    if (FAILED(hr)) return Outs(hr, {}, {}, {});
    // Ids, descriptions and types are parallel lists: position i in each describes the same
    // attribute. The variant types are sent as 16-bit numbers.
    return Outs(hr, std::vector<uint32_t>(ids.begin(), ids.end()), std::move(descriptions),
                std::vector<uint16_t>(types.begin(), types.end()));
  });
}

void COPCEventServerAdaptor::TranslateToItemIDs(sdbus::Result<int32_t, Strings, Strings, Strings>&& result,
                                                std::string source, uint32_t category,
                                                std::string conditionName, std::string subConditionName,
                                                std::vector<uint32_t> attributeIds) {
  context_.Answer(std::move(result), [server = server_, source = std::move(source), category,
                                      conditionName = std::move(conditionName),
                                      subConditionName = std::move(subConditionName),
                                      attributeIds = std::move(attributeIds)](const std::string&) {
    using Outs = std::tuple<int32_t, Strings, Strings, Strings>;
    Strings itemIds, nodeNames;
    std::vector<CLSID> classIds;
    // The attribute ids are copied into the DWORD vector that the interface takes. The three
    // outputs are parallel, with one entry in each for a requested attribute.
    HRESULT hr = server->TranslateToItemIDs(source, category, conditionName, subConditionName,
                                            std::vector<DWORD>(attributeIds.begin(), attributeIds.end()),
                                            &itemIds, &nodeNames, &classIds);
    if (FAILED(hr)) return Outs(hr, {}, {}, {});
    // Class ids have no bus type of their own, so FormatGuid turns each into text.
    return Outs(hr, std::move(itemIds), std::move(nodeNames),
                marshal::ConvertAll<std::string>(classIds, FormatGuid));
  });
}

void COPCEventServerAdaptor::GetConditionState(sdbus::Result<int32_t, marshal::BusConditionState>&& result,
                                               std::string source, std::string conditionName,
                                               std::vector<uint32_t> attributeIds) {
  context_.Answer(std::move(result), [server = server_, source = std::move(source),
                                      conditionName = std::move(conditionName),
                                      attributeIds = std::move(attributeIds)](const std::string&) {
    OPCCONDITIONSTATE state;
    HRESULT hr = server->GetConditionState(
        source, conditionName, std::vector<DWORD>(attributeIds.begin(), attributeIds.end()), &state);
    // As in GetStatus, the conversion below needs a state to work on, so a failed call sends an
    // empty one instead of what was filled in so far.
    if (FAILED(hr)) state = OPCCONDITIONSTATE{};
    return std::tuple<int32_t, marshal::BusConditionState>(hr, marshal::ConditionStateToBus(state));
  });
}

// Common body of the four enable and disable calls, which have the same signature and return
// nothing but the HRESULT. The method is chosen by member pointer; as the interface methods are
// virtual, the call still lands in the server object's override.
void COPCEventServerAdaptor::AnswerByNames(sdbus::Result<int32_t>&& result, ByNames method, Strings names) {
  context_.Answer(std::move(result),
                  [server = server_, method, names = std::move(names)](const std::string&) {
                    return std::tuple<int32_t>((server.Get()->*method)(names));
                  });
}

void COPCEventServerAdaptor::EnableConditionByArea(sdbus::Result<int32_t>&& result, Strings areas) {
  // Only the member pointer tells this call from its three siblings, so it has to match the
  // method's name: area or source, enable or disable.
  AnswerByNames(std::move(result), &IOPCEventServer::EnableConditionByArea, std::move(areas));
}

void COPCEventServerAdaptor::EnableConditionBySource(sdbus::Result<int32_t>&& result, Strings sources) {
  AnswerByNames(std::move(result), &IOPCEventServer::EnableConditionBySource, std::move(sources));
}

void COPCEventServerAdaptor::DisableConditionByArea(sdbus::Result<int32_t>&& result, Strings areas) {
  AnswerByNames(std::move(result), &IOPCEventServer::DisableConditionByArea, std::move(areas));
}

void COPCEventServerAdaptor::DisableConditionBySource(sdbus::Result<int32_t>&& result, Strings sources) {
  AnswerByNames(std::move(result), &IOPCEventServer::DisableConditionBySource, std::move(sources));
}

void COPCEventServerAdaptor::AckCondition(sdbus::Result<int32_t, std::vector<int32_t>>&& result,
                                          std::string acknowledgerId, std::string comment, Strings sources,
                                          Strings conditionNames, std::vector<uint64_t> activeTimes,
                                          std::vector<uint32_t> cookies) {
  context_.Answer(std::move(result),
                  [server = server_, acknowledgerId = std::move(acknowledgerId), comment = std::move(comment),
                   sources = std::move(sources), conditionNames = std::move(conditionNames),
                   activeTimes = std::move(activeTimes), cookies = std::move(cookies)](const std::string&) {
                    using Outs = std::tuple<int32_t, std::vector<int32_t>>;
                    // The four arrays share one count in the COM call.
                    if (conditionNames.size() != sources.size() || activeTimes.size() != sources.size() ||
                        cookies.size() != sources.size()) {
                      // On the bus each array brings its own length, so they can differ. Three
                      // sources with two cookies, for example, are refused here, before the server
                      // is called, since it would pair the entries by position.
                      return Outs(Refuse(E_INVALIDARG), {});
                    }
                    std::vector<HRESULT> errors;
                    // The active times travel as 64-bit numbers and become FILETIME values here.
                    // Together with the cookie they tell the server which activation of a
                    // condition is being acknowledged.
                    HRESULT hr =
                        server->AckCondition(acknowledgerId, comment, sources, conditionNames,
                                             std::vector<FILETIME>(activeTimes.begin(), activeTimes.end()),
                                             std::vector<DWORD>(cookies.begin(), cookies.end()), &errors);
                    // Only a failure of the whole call empties the list. With S_FALSE, which
                    // counts as success, the results of the single conditions still reach the
                    // client.
                    if (FAILED(hr)) errors.clear();
                    return Outs(hr, std::move(errors));
                  });
}

void COPCEventServerAdaptor::CreateAreaBrowser(sdbus::Result<int32_t, sdbus::ObjectPath>&& result,
                                               std::string iid) {
  context_.Answer(std::move(result), [&host = context_.Host(), server = server_,
                                      iid = std::move(iid)](const std::string& client) {
    using Outs = std::tuple<int32_t, sdbus::ObjectPath>;
    ComPtr<IUnknown> browser;
    // Works as in CreateEventSubscription, without revised values. A server that offers no area
    // browser answers with a failure, and the client gets that code and NoObject.
    HRESULT hr = dabus::CallForObject(
        host, iid, [&](REFIID asked, IUnknown** out) { return server->CreateAreaBrowser(asked, out); },
        browser);
    if (FAILED(hr)) return Outs(hr, NoObject());
    return Outs(hr, dabus::HandOut(host, std::move(browser), client));
  });
}
