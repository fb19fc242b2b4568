// A client's IOPCDataCallback sink, called through the sink line.
#include "server/da/bus/CDataCallbackProxy.h"

#include <new>
#include <utility>

#include "interfaces/marshal/VariantMarshal.h"
#include "platform/com/TaskAllocator.h"

// Lets server code call a client's sink as if it were a local COM object. The constructor opens a
// sink on the shared line, each callback queues a closure there under that sink's id, and the
// destructor closes the sink. The closures write the message body later, so they own their
// arguments and touch neither the proxy nor the caller's vectors. line_ is declared before sink_
// and must stay so, because OpenSink is called through the member after the parameter was moved
// from.
CDataCallbackProxy::CDataCallbackProxy(std::shared_ptr<CSinkLine> line, const std::string& client,
                                       const std::string& path)
    : line_(std::move(line)), sink_(line_->OpenSink(client, path)) {}

// The proxy's own share of the line keeps it alive up to this call, even if every other owner has
// let go.
CDataCallbackProxy::~CDataCallbackProxy() { line_->CloseSink(sink_); }

// The cast matters: with two base classes the IOPCDataCallback part has its own address, and a
// plain this turned into void* would give the caller the wrong one. Other interfaces are left to
// CUnknown.
void* CDataCallbackProxy::GetInterface(REFIID iid) {
  if (iid == IID_IOPCDataCallback) return static_cast<IOPCDataCallback*>(this);
  return CUnknown::GetInterface(iid);
}

// Shared body of OnDataChange and OnReadComplete, which differ on the bus only in the method name.
// The five vectors run in parallel, index i describing one item in each, so the caller must pass
// them in equal length.
HRESULT CDataCallbackProxy::QueueItemValues(const char* method, DWORD transactionId, OPCHANDLE clientGroup,
                                            HRESULT masterQuality, HRESULT masterError,
                                            const std::vector<OPCHANDLE>& clientItems,
                                            const std::vector<VARIANT>& values,
                                            const std::vector<WORD>& qualities,
                                            const std::vector<FILETIME>& timeStamps,
                                            const std::vector<HRESULT>& errors) {
  try {
    // The element type decides the D-Bus signature of an array: 32-bit handles go out as "au", the
    // 16-bit qualities below as "aq", the 64-bit times as "at" and the signed errors as "ai".
    std::vector<std::uint32_t> items(clientItems.begin(), clientItems.end());
    // The values go into the call as they are when it is sent (AppendVariants): no sd-bus message per
    // value is made here, nor freed on the line's thread when a full queue drops the call.
    std::vector<VARIANT> copies(values);
    std::vector<std::uint16_t> busQualities(qualities.begin(), qualities.end());
    std::vector<std::uint64_t> times(timeStamps.begin(), timeStamps.end());
    // Result codes travel signed, so E_FAIL (0x80004005) arrives as -2147467259.
    std::vector<std::int32_t> busErrors(errors.begin(), errors.end());
    line_->Queue(sink_, kDataCallbackInterface, method,
                 [=, items = std::move(items), copies = std::move(copies), busQualities = std::move(busQualities),
                  times = std::move(times), busErrors = std::move(busErrors)](sdbus::MethodCall& call) {
                   // The order written here is the order of arguments on the wire and must match
                   // the interface's signature, with the values between the items and the
                   // qualities. The braces make the compiler reject a conversion that would narrow
                   // a number.
                   call << std::uint32_t{transactionId} << std::uint32_t{clientGroup}
                        << std::int32_t{masterQuality} << std::int32_t{masterError} << items;
                   marshal::AppendVariants(call, copies);
                   call << busQualities << times << busErrors;
                 });
  } catch (const std::bad_alloc&) {
    // A failed allocation while copying or queueing becomes a result code, as the caller expects
    // from a COM call, and not an exception inside the group's code.
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT CDataCallbackProxy::OnDataChange(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality,
                                         HRESULT masterError, const std::vector<OPCHANDLE>& clientItems,
                                         const std::vector<VARIANT>& values,
                                         const std::vector<WORD>& qualities,
                                         const std::vector<FILETIME>& timeStamps,
                                         const std::vector<HRESULT>& errors) {
  return QueueItemValues("OnDataChange", transactionId, clientGroup, masterQuality, masterError, clientItems,
                         values, qualities, timeStamps, errors);
}

HRESULT CDataCallbackProxy::OnReadComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality,
                                           HRESULT masterError, const std::vector<OPCHANDLE>& clientItems,
                                           const std::vector<VARIANT>& values,
                                           const std::vector<WORD>& qualities,
                                           const std::vector<FILETIME>& timeStamps,
                                           const std::vector<HRESULT>& errors) {
  return QueueItemValues("OnReadComplete", transactionId, clientGroup, masterQuality, masterError,
                         clientItems, values, qualities, timeStamps, errors);
}

// Builds its own body because a finished write has no values, qualities, time stamps or master
// quality to report, only one error for each item.
HRESULT CDataCallbackProxy::OnWriteComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterError,
                                            const std::vector<OPCHANDLE>& clientItems,
                                            const std::vector<HRESULT>& errors) {
  try {
    std::vector<std::uint32_t> items(clientItems.begin(), clientItems.end());
    std::vector<std::int32_t> busErrors(errors.begin(), errors.end());
    line_->Queue(sink_, kDataCallbackInterface, "OnWriteComplete",
                 [=, items = std::move(items), busErrors = std::move(busErrors)](sdbus::MethodCall& call) {
                   // The signature is shorter than that of a read: transaction, group, master
                   // error, items, errors.
                   call << std::uint32_t{transactionId} << std::uint32_t{clientGroup}
                        << std::int32_t{masterError} << items << busErrors;
                 });
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// Both numbers are captured by value, so there is nothing to convert first; the try block is still
// needed because queueing the closure may allocate.
HRESULT CDataCallbackProxy::OnCancelComplete(DWORD transactionId, OPCHANDLE clientGroup) {
  try {
    line_->Queue(sink_, kDataCallbackInterface, "OnCancelComplete", [=](sdbus::MethodCall& call) {
      call << std::uint32_t{transactionId} << std::uint32_t{clientGroup};
    });
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}
