// A client's IOPCEventSink, called through the sink line.
#include "server/ae/bus/CEventSinkProxy.h"

#include <new>
#include <utility>

#include "interfaces/marshal/AeMarshal.h"
#include "platform/com/TaskAllocator.h"

// Passes events on to a client's sink as calls queued on a shared line. The constructor opens the
// sink and keeps the id that OnEvent queues under and the destructor closes. OpenSink is called
// through line_, not the moved-from parameter, which relies on line_ being declared before sink_.
CEventSinkProxy::CEventSinkProxy(std::shared_ptr<CSinkLine> line, const std::string& client,
                                 const std::string& path)
    : line_(std::move(line)), sink_(line_->OpenSink(client, path)) {}

CEventSinkProxy::~CEventSinkProxy() { line_->CloseSink(sink_); }

void* CEventSinkProxy::GetInterface(REFIID iid) {
  if (iid == IID_IOPCEventSink) return static_cast<IOPCEventSink*>(this);
  return CUnknown::GetInterface(iid);
}

HRESULT CEventSinkProxy::OnEvent(OPCHANDLE clientSubscription, BOOL refresh, BOOL lastRefresh,
                                 const std::vector<ONEVENTSTRUCT>& events) {
  try {
    // The queued call owns this converted copy, so the caller's events need not outlive OnEvent.
    std::vector<marshal::BusEvent> busEvents = marshal::EventsToBus(events);
    line_->Queue(sink_, kEventSinkInterface, "OnEvent",
                 [clientSubscription, refresh = refresh != FALSE, lastRefresh = lastRefresh != FALSE,
                  busEvents = std::move(busEvents)](sdbus::MethodCall& call) {
                   call << std::uint32_t{clientSubscription} << refresh << lastRefresh << busEvents;
                 });
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}
