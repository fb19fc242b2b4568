// Synchronous reads and writes from the bus, with values decoded and refused item by item.
#include "server/da/bus/COPCSyncIOAdaptor.h"

#include "interfaces/marshal/StructMarshal.h"
#include "interfaces/marshal/VariantMarshal.h"
#include "server/host/RefusedCall.h"

// Passes synchronous reads and writes on to the group's IOPCSyncIO. Read converts the item states
// for the bus after the group has answered. Write decodes its values before it hands the call on,
// sends the group only the items that decoded, and joins both sets of errors into one reply. The
// context and the fetched interface are the only state; each call carries the rest in its
// callable.
COPCSyncIOAdaptor::COPCSyncIOAdaptor(CAdaptorContext& context)
    : IOPCSyncIO_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IOPCSyncIO, io_);
}

void COPCSyncIOAdaptor::Read(
    sdbus::Result<int32_t, std::vector<marshal::BusItemState>, std::vector<int32_t>>&& result,
    uint32_t source, std::vector<uint32_t> serverHandles) {
  context_.Answer(
      std::move(result), [io = io_, source, handles = std::move(serverHandles)](const std::string&) {
        using Outs = std::tuple<int32_t, std::vector<marshal::BusItemState>, std::vector<int32_t>>;
        std::vector<OPCITEMSTATE> states;
        std::vector<HRESULT> errors;
        HRESULT hr = io->Read(static_cast<OPCDATASOURCE>(source), handles, &states, &errors);
        // Only a failing hr drops the arrays; with S_FALSE they go out, since the errors tell
        // which items failed.
        if (FAILED(hr)) return Outs(hr, {}, {});
        return Outs(hr, marshal::ConvertAll<marshal::BusItemState>(states, marshal::ItemStateToBus),
                    std::move(errors));
      });
}

void COPCSyncIOAdaptor::Write(sdbus::Result<int32_t, std::vector<int32_t>>&& result,
                              std::vector<uint32_t> serverHandles, std::vector<marshal::BusVariant> values) {
  // Decoded here, on the thread that received them; the group gets plain VARIANTs.
  std::vector<VARIANT> decoded;
  std::vector<HRESULT> refused;
  // Compared now because serverHandles is moved away below; the refusal itself waits for the
  // callable, which gives the answer.
  const bool lengthsMatch = serverHandles.size() == values.size();
  const HRESULT decodedAll = marshal::VariantsFromBus(values, decoded, refused);
  values.clear();
  context_.Answer(std::move(result),
                  [io = io_, handles = std::move(serverHandles), decoded = std::move(decoded),
                   refused = std::move(refused), lengthsMatch, decodedAll](const std::string&) {
                    using Outs = std::tuple<int32_t, std::vector<int32_t>>;
                    if (!lengthsMatch) return Outs(Refuse(E_INVALIDARG), {});
                    // Adds one per call, however many values were refused.
                    if (decodedAll != S_OK) CountRefusedCall();
                    std::vector<OPCHANDLE> passedHandles;
                    std::vector<VARIANT> passedValues;
                    // With handles {10, 11, 12} and the second value refused, the group receives
                    // {10, 12}. Indexing refused and decoded by handle is valid only because the
                    // lengths were found equal above.
                    for (std::size_t i = 0; i < handles.size(); ++i) {
                      if (FAILED(refused[i])) continue;
                      passedHandles.push_back(handles[i]);
                      passedValues.push_back(decoded[i]);
                    }
                    // Every value refused: nothing reaches the group.
                    if (passedHandles.empty() && !handles.empty()) return Outs(S_FALSE, refused);
                    std::vector<HRESULT> errors;
                    // A call with no handles at all also gets here, so the group decides its
                    // result.
                    HRESULT hr = io->Write(passedHandles, passedValues, &errors);
                    if (FAILED(hr)) return Outs(hr, {});
                    if (decodedAll == S_OK) return Outs(hr, std::move(errors));
                    // The group's errors cover only the passed items: two entries for {10, 12},
                    // against three in refused. Merging brings them back to the client's
                    // positions, and S_FALSE reports that at least one item failed.
                    return Outs(S_FALSE, marshal::MergeItemErrors(refused, errors));
                  });
}
