// IEnumString calls from the bus.
#include "server/da/bus/CEnumStringAdaptor.h"

#include "server/da/bus/EnumCalls.h"

// Serves a string enumerator over the bus. Next gathers strings in bounded steps into one list,
// and the other calls go to the shared enumerator helpers.
CEnumStringAdaptor::CEnumStringAdaptor(CAdaptorContext& context)
    : IEnumString_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IEnumString, enumerator_);
}

void CEnumStringAdaptor::Next(sdbus::Result<int32_t, std::vector<std::string>>&& result, uint32_t count) {
  context_.Answer(std::move(result), [enumerator = enumerator_, count](const std::string&) {
    std::vector<std::string> strings;
    HRESULT hr = dabus::FetchInSteps(count, [&](ULONG step, ULONG& fetched) {
      // This Next fills an array the caller supplies, so the batch needs its full size before the
      // call.
      std::vector<std::string> batch(step);
      HRESULT stepResult = enumerator->Next(step, batch.data(), &fetched);
      if (SUCCEEDED(stepResult)) {
        // Cuts off the unfilled tail: with a step of 1024 and 3 fetched, 1021 empty strings would
        // otherwise reach the client. The minimum keeps resize from growing the batch.
        batch.resize(std::min<std::size_t>(fetched, step));
        for (auto& text : batch) strings.push_back(std::move(text));
      }
      return stepResult;
    });
    // A failed call answers with no strings, even if earlier steps brought some.
    if (FAILED(hr)) strings.clear();
    return std::tuple<int32_t, std::vector<std::string>>(hr, std::move(strings));
  });
}

void CEnumStringAdaptor::Skip(sdbus::Result<int32_t>&& result, uint32_t count) {
  dabus::AnswerSkip(context_, enumerator_, std::move(result), count);
}

void CEnumStringAdaptor::Reset(sdbus::Result<int32_t>&& result) {
  dabus::AnswerReset(context_, enumerator_, std::move(result));
}

void CEnumStringAdaptor::Clone(sdbus::Result<int32_t, sdbus::ObjectPath>&& result) {
  dabus::AnswerClone(context_, enumerator_, std::move(result));
}
