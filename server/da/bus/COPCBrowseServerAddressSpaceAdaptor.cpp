// Browse calls from the bus; the string enumerators they return become object paths of the caller.
#include "server/da/bus/COPCBrowseServerAddressSpaceAdaptor.h"

#include "server/da/bus/BusCall.h"

using dabus::NoObject;

// Passes the bus object to the generated base and fetches the address space interface once. The
// handlers use browser_ without testing it, so they rely on Query having filled it here.
COPCBrowseServerAddressSpaceAdaptor::COPCBrowseServerAddressSpaceAdaptor(CAdaptorContext& context)
    : IOPCBrowseServerAddressSpace_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IOPCBrowseServerAddressSpace, browser_);
}

void COPCBrowseServerAddressSpaceAdaptor::QueryOrganization(sdbus::Result<int32_t, uint32_t>&& result) {
  // The callable takes its own copy of browser_, so it holds its own reference and uses nothing of
  // this adaptor when it runs. The other handlers here follow the same pattern.
  context_.Answer(std::move(result), [browser = browser_](const std::string&) {
    OPCNAMESPACETYPE type{};
    HRESULT hr = browser->QueryOrganization(&type);
    // A failed call answers 0 beside its error code, whatever the object left in type.
    return std::tuple<int32_t, uint32_t>(hr, SUCCEEDED(hr) ? static_cast<uint32_t>(type) : 0);
  });
}

void COPCBrowseServerAddressSpaceAdaptor::ChangeBrowsePosition(sdbus::Result<int32_t>&& result,
                                                               uint32_t direction, std::string name) {
  // name moves into the closure because what NullIfEmpty returns refers to it and has to stay
  // valid for the length of the call.
  context_.Answer(std::move(result),
                  [browser = browser_, direction, name = std::move(name)](const std::string&) {
                    return std::tuple<int32_t>(browser->ChangeBrowsePosition(
                        static_cast<OPCBROWSEDIRECTION>(direction), dabus::NullIfEmpty(name)));
                  });
}

void COPCBrowseServerAddressSpaceAdaptor::BrowseOPCItemIDs(sdbus::Result<int32_t, sdbus::ObjectPath>&& result,
                                                           uint32_t filterType, std::string criteria,
                                                           uint16_t vtFilter, uint32_t rights) {
  // The host is captured by reference, unlike the other captures, so it must outlive the callable.
  // The client string, known only when the callable runs, tells HandOut who receives the
  // enumerator.
  context_.Answer(std::move(result), [&host = context_.Host(), browser = browser_, filterType,
                                      criteria = std::move(criteria), vtFilter,
                                      rights](const std::string& client) {
    IEnumString* raw = nullptr;
    HRESULT hr = browser->BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(filterType),
                                           dabus::NullIfEmpty(criteria), vtFilter, rights, &raw);
    // Ownership of the raw pointer is taken before hr is tested, so a reference returned along
    // with an error code is released on the early return. S_FALSE is not a failure and takes the
    // HandOut path.
    ComPtr<IUnknown> enumerator = dabus::AdoptUnknown(raw);
    if (FAILED(hr)) return std::tuple<int32_t, sdbus::ObjectPath>(hr, NoObject());
    return std::tuple<int32_t, sdbus::ObjectPath>(hr, dabus::HandOut(host, std::move(enumerator), client));
  });
}

void COPCBrowseServerAddressSpaceAdaptor::GetItemID(sdbus::Result<int32_t, std::string>&& result,
                                                    std::string itemDataId) {
  context_.Answer(std::move(result),
                  [browser = browser_, itemDataId = std::move(itemDataId)](const std::string&) {
                    std::string itemId;
                    HRESULT hr = browser->GetItemID(dabus::NullIfEmpty(itemDataId), &itemId);
                    // Text written before a failure is dropped, so an error code travels with an
                    // empty string.
                    if (FAILED(hr)) itemId.clear();
                    return std::tuple<int32_t, std::string>(hr, itemId);
                  });
}

void COPCBrowseServerAddressSpaceAdaptor::BrowseAccessPaths(
    sdbus::Result<int32_t, sdbus::ObjectPath>&& result, std::string itemId) {
  context_.Answer(std::move(result), [&host = context_.Host(), browser = browser_,
                                      itemId = std::move(itemId)](const std::string& client) {
    IEnumString* raw = nullptr;
    HRESULT hr = browser->BrowseAccessPaths(dabus::NullIfEmpty(itemId), &raw);
    // The pointer is adopted before the test here too, so neither exit loses the reference.
    ComPtr<IUnknown> enumerator = dabus::AdoptUnknown(raw);
    if (FAILED(hr)) return std::tuple<int32_t, sdbus::ObjectPath>(hr, NoObject());
    return std::tuple<int32_t, sdbus::ObjectPath>(hr, dabus::HandOut(host, std::move(enumerator), client));
  });
}
