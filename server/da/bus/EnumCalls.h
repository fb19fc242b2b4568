// Skip, Reset and Clone, answered the same way for every enumerator interface on the bus.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "server/da/bus/BusCall.h"
#include "server/host/CAdaptorContext.h"

namespace dabus {

template <class Enum>
void AnswerSkip(CAdaptorContext& context, const ComPtr<Enum>& enumerator, sdbus::Result<int32_t>&& result,
                uint32_t count) {
  context.Answer(std::move(result), [enumerator, count](const std::string&) {
    return std::tuple<int32_t>(enumerator->Skip(count));
  });
}

template <class Enum>
void AnswerReset(CAdaptorContext& context, const ComPtr<Enum>& enumerator, sdbus::Result<int32_t>&& result) {
  context.Answer(std::move(result),
                 [enumerator](const std::string&) { return std::tuple<int32_t>(enumerator->Reset()); });
}

// The clone is handed out to the caller with one reference.
template <class Enum>
void AnswerClone(CAdaptorContext& context, const ComPtr<Enum>& enumerator,
                 sdbus::Result<int32_t, sdbus::ObjectPath>&& result) {
  context.Answer(std::move(result), [&host = context.Host(), enumerator](const std::string& client) {
    Enum* raw = nullptr;
    HRESULT hr = enumerator->Clone(&raw);
    ComPtr<IUnknown> clone = AdoptUnknown(raw);
    if (FAILED(hr)) return std::tuple<int32_t, sdbus::ObjectPath>(hr, NoObject());
    return std::tuple<int32_t, sdbus::ObjectPath>(hr, HandOut(host, std::move(clone), client));
  });
}

}  // namespace dabus
