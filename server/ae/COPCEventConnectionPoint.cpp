// COPCEventConnectionPoint: advises of IOPCEventSink sinks and the OnEvent calls.
#include "server/ae/COPCEventConnectionPoint.h"

#include <new>

#include "platform/com/TaskAllocator.h"

namespace {

// Passed to the same CountCall as the event server's method ids, which run from 0x00 to 0x0F, so
// it has to stay clear of them.
constexpr DWORD kOnEventCounter = 0x27;  // "OPCEventSubscription_IOPCEventSink_OnEvent"

}  // namespace

COPCEventConnectionPoint::COPCEventConnectionPoint()
    : CConnectionPointBase<IOPCEventSink>(IID_IOPCEventSink,
                                          ConnectionPointPolicy{true, CONNECT_E_ADVISELIMIT}) {}

COPCEventConnectionPoint::~COPCEventConnectionPoint() = default;

HRESULT COPCEventConnectionPoint::Send(COPCApplication* counters, IOPCEventSink* sink, OPCHANDLE clientHandle,
                                       BOOL refresh, BOOL lastRefresh,
                                       const std::vector<ONEVENTSTRUCT>& records) {
  // Counted before the call, so a call the sink fails is counted too.
  if (counters != nullptr) counters->CountCall(kOnEventCounter);
  return sink->OnEvent(clientHandle, refresh, lastRefresh, records);
}

HRESULT COPCEventConnectionPoint::SendToAll(COPCApplication* counters, OPCHANDLE clientHandle,
                                            const std::vector<ONEVENTSTRUCT>& records) {
  std::vector<Connection> connections;
  try {
    // The loop walks this local copy, so an Advise or Unadvise made during a callback does not
    // change the list being walked.
    connections = Snapshot();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  HRESULT result = S_OK;
  for (const Connection& connection : connections) {
    // Only failure codes count: a sink that answers S_FALSE leaves the result S_OK, as does having
    // no sinks.
    if (FAILED(Send(counters, connection.sink.Get(), clientHandle, FALSE, FALSE, records))) result = S_FALSE;
  }
  return result;
}
