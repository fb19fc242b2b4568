// IEnumOPCItemAttributes calls from the bus.
#include "server/da/bus/CEnumOPCItemAttributesAdaptor.h"

#include "interfaces/marshal/StructMarshal.h"
#include "server/da/bus/EnumCalls.h"

// Serves an item attribute enumerator over the bus. Next collects the elements in bounded steps
// and converts each to its bus form, while Skip, Reset and Clone go to helpers shared with the
// other enumerator adaptors. The position is kept in the enumerator, so what Next returns depends
// on the calls before it.
CEnumOPCItemAttributesAdaptor::CEnumOPCItemAttributesAdaptor(CAdaptorContext& context)
    : IEnumOPCItemAttributes_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IEnumOPCItemAttributes, enumerator_);
}

void CEnumOPCItemAttributesAdaptor::Next(
    sdbus::Result<int32_t, std::vector<marshal::BusItemAttributes>>&& result, uint32_t count) {
  context_.Answer(std::move(result), [enumerator = enumerator_, count](const std::string&) {
    std::vector<marshal::BusItemAttributes> items;
    // A count of 3000 is fetched as 1024, 1024 and 952. If the second step brought only 10,
    // fetching would stop at 1034 items with S_FALSE.
    HRESULT hr = dabus::FetchInSteps(count, [&](ULONG step, ULONG& fetched) {
      std::vector<OPCITEMATTRIBUTES> batch;
      HRESULT stepResult = enumerator->Next(step, &batch);
      // Trimmed so that the client never gets more than it asked for.
      if (batch.size() > step) batch.resize(step);
      fetched = static_cast<ULONG>(batch.size());
      if (SUCCEEDED(stepResult)) {
        for (const auto& attributes : batch) items.push_back(marshal::ItemAttributesToBus(attributes));
      }
      return stepResult;
    });
    // A failure in a later step also drops the items of earlier ones.
    if (FAILED(hr)) items.clear();
    return std::tuple<int32_t, std::vector<marshal::BusItemAttributes>>(hr, std::move(items));
  });
}

void CEnumOPCItemAttributesAdaptor::Skip(sdbus::Result<int32_t>&& result, uint32_t count) {
  dabus::AnswerSkip(context_, enumerator_, std::move(result), count);
}

void CEnumOPCItemAttributesAdaptor::Reset(sdbus::Result<int32_t>&& result) {
  dabus::AnswerReset(context_, enumerator_, std::move(result));
}

void CEnumOPCItemAttributesAdaptor::Clone(sdbus::Result<int32_t, sdbus::ObjectPath>&& result) {
  dabus::AnswerClone(context_, enumerator_, std::move(result));
}
