// Asynchronous reads, writes and refreshes from the bus, with written values decoded and refused
// item by item.
#include "server/da/bus/COPCAsyncIO2Adaptor.h"

#include "interfaces/marshal/StructMarshal.h"
#include "interfaces/marshal/VariantMarshal.h"
#include "server/host/RefusedCall.h"

// Forwards a group's asynchronous calls from the bus. The direct answer tells only whether a
// request was taken, with a cancel id and errors for single items where the call has them; the
// outcome comes later through the client's data callback. Write does more than forward: it decodes
// the values, leaves out those that were refused, passes on the rest and joins both sets of errors
// in the client's order.
COPCAsyncIO2Adaptor::COPCAsyncIO2Adaptor(CAdaptorContext& context)
    : IOPCAsyncIO2_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IOPCAsyncIO2, io_);
}

void COPCAsyncIO2Adaptor::Read(sdbus::Result<int32_t, uint32_t, std::vector<int32_t>>&& result,
                               std::vector<uint32_t> serverHandles, uint32_t transactionId) {
  context_.Answer(
      std::move(result), [io = io_, handles = std::move(serverHandles), transactionId](const std::string&) {
        // Starts at zero so that a failing call still answers a defined id.
        DWORD cancelId = 0;
        std::vector<HRESULT> errors;
        HRESULT hr = io->Read(handles, transactionId, &cancelId, &errors);
        return std::tuple<int32_t, uint32_t, std::vector<int32_t>>(hr, cancelId, std::move(errors));
      });
}

void COPCAsyncIO2Adaptor::Write(sdbus::Result<int32_t, uint32_t, std::vector<int32_t>>&& result,
                                std::vector<uint32_t> serverHandles, std::vector<marshal::BusVariant> values,
                                uint32_t transactionId) {
  // Decoded here, on the thread that received them; the group gets plain VARIANTs.
  std::vector<VARIANT> decoded;
  // Indexed like the values, so refused[i] belongs to handles[i] when the lengths match.
  std::vector<HRESULT> refused;
  // Taken before the vectors are cleared and moved from, when their sizes still mean something.
  const bool lengthsMatch = serverHandles.size() == values.size();
  const HRESULT decodedAll = marshal::VariantsFromBus(values, decoded, refused);
  // The lambda needs only the decoded form, so the bus form is freed before the call is passed on.
  values.clear();
  context_.Answer(std::move(result), [io = io_, handles = std::move(serverHandles),
                                      decoded = std::move(decoded), refused = std::move(refused),
                                      lengthsMatch, decodedAll, transactionId](const std::string&) {
    using Outs = std::tuple<int32_t, uint32_t, std::vector<int32_t>>;
    // Has to come first, because the loop below uses positions in handles to index refused and
    // decoded.
    if (!lengthsMatch) return Outs(Refuse(E_INVALIDARG), 0, {});
    // Counts the call once, however many of its values were refused.
    if (decodedAll != S_OK) CountRefusedCall();
    std::vector<OPCHANDLE> passedHandles;
    std::vector<VARIANT> passedValues;
    // Keeps handles and values paired while leaving out refusals: for handles 10, 11 and 12 with
    // the second value refused, the group gets 10 and 12 with the first and third values.
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (FAILED(refused[i])) continue;
      passedHandles.push_back(handles[i]);
      passedValues.push_back(decoded[i]);
    }
    // Every value refused: nothing reaches the group and no completion follows.
    if (passedHandles.empty() && !handles.empty()) return Outs(S_FALSE, 0, refused);
    // A call with no handles at all also gets here, so the group itself decides how to answer it.
    DWORD cancelId = 0;
    std::vector<HRESULT> errors;
    HRESULT hr = io->Write(passedHandles, passedValues, transactionId, &cancelId, &errors);
    if (FAILED(hr)) return Outs(hr, 0, {});
    // With nothing refused, the group's errors already line up with the client's handles.
    if (decodedAll == S_OK) return Outs(hr, cancelId, std::move(errors));
    // The group's errors cover only the items it was given, so the refusals are put back in their
    // places: S_OK and OPC_E_BADRIGHTS for 10 and 12 become three entries, with the refusal of 11
    // between them. The answer is S_FALSE even if the group took all it got.
    return Outs(S_FALSE, cancelId, marshal::MergeItemErrors(refused, errors));
  });
}

void COPCAsyncIO2Adaptor::Refresh2(sdbus::Result<int32_t, uint32_t>&& result, uint32_t source,
                                   uint32_t transactionId) {
  context_.Answer(std::move(result), [io = io_, source, transactionId](const std::string&) {
    DWORD cancelId = 0;
    HRESULT hr = io->Refresh2(static_cast<OPCDATASOURCE>(source), transactionId, &cancelId);
    return std::tuple<int32_t, uint32_t>(hr, cancelId);
  });
}

// Takes the id that Read, Write or Refresh2 answered, not the client's transaction id.
void COPCAsyncIO2Adaptor::Cancel2(sdbus::Result<int32_t>&& result, uint32_t cancelId) {
  context_.Answer(std::move(result), [io = io_, cancelId](const std::string&) {
    return std::tuple<int32_t>(io->Cancel2(cancelId));
  });
}

void COPCAsyncIO2Adaptor::SetEnable(sdbus::Result<int32_t>&& result, bool enable) {
  context_.Answer(std::move(result), [io = io_, enable](const std::string&) {
    return std::tuple<int32_t>(io->SetEnable(enable ? TRUE : FALSE));
  });
}

void COPCAsyncIO2Adaptor::GetEnable(sdbus::Result<int32_t, bool>&& result) {
  context_.Answer(std::move(result), [io = io_](const std::string&) {
    BOOL enable = FALSE;
    HRESULT hr = io->GetEnable(&enable);
    // BOOL is an integer, so any value but zero counts as enabled.
    return std::tuple<int32_t, bool>(hr, enable != FALSE);
  });
}
