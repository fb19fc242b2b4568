// IEnumUnknown calls from the bus: the objects come back as paths the caller holds.
#include "server/da/bus/CEnumUnknownAdaptor.h"

#include "server/da/bus/EnumCalls.h"

// Serves an enumerator of objects over the bus. Next works in two stages, first collecting COM
// references in bounded steps and then turning them into paths for the calling client; Skip, Reset
// and Clone use the shared enumerator helpers.
CEnumUnknownAdaptor::CEnumUnknownAdaptor(CAdaptorContext& context)
    : IEnumUnknown_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IEnumUnknown, enumerator_);
}

void CEnumUnknownAdaptor::Next(sdbus::Result<int32_t, std::vector<sdbus::ObjectPath>>&& result,
                               uint32_t count) {
  context_.Answer(std::move(result),
                  [&host = context_.Host(), enumerator = enumerator_, count](const std::string& client) {
                    // Nothing is handed out until every step has succeeded. Handing out during the
                    // fetch would leave the client with references to paths it never learns of
                    // when a later step fails; as it is, this vector simply releases the objects.
                    std::vector<ComPtr<IUnknown>> objects;
                    HRESULT hr = dabus::FetchInSteps(count, [&](ULONG step, ULONG& fetched) {
                      std::vector<ComPtr<IUnknown>> batch;
                      HRESULT stepResult = enumerator->Next(step, &batch);
                      // Shrinking the batch also releases the surplus objects.
                      if (batch.size() > step) batch.resize(step);
                      fetched = static_cast<ULONG>(batch.size());
                      if (SUCCEEDED(stepResult)) {
                        for (auto& object : batch) objects.push_back(std::move(object));
                      }
                      return stepResult;
                    });
                    std::vector<sdbus::ObjectPath> paths;
                    if (SUCCEEDED(hr)) {
                      // A null object becomes "/", so the list keeps one path for each element
                      // fetched.
                      for (auto& object : objects)
                        paths.push_back(dabus::HandOut(host, std::move(object), client));
                    }
                    return std::tuple<int32_t, std::vector<sdbus::ObjectPath>>(hr, std::move(paths));
                  });
}

void CEnumUnknownAdaptor::Skip(sdbus::Result<int32_t>&& result, uint32_t count) {
  dabus::AnswerSkip(context_, enumerator_, std::move(result), count);
}

void CEnumUnknownAdaptor::Reset(sdbus::Result<int32_t>&& result) {
  dabus::AnswerReset(context_, enumerator_, std::move(result));
}

void CEnumUnknownAdaptor::Clone(sdbus::Result<int32_t, sdbus::ObjectPath>&& result) {
  dabus::AnswerClone(context_, enumerator_, std::move(result));
}
