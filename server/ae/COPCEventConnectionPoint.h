// COPCEventConnectionPoint: an event subscription's IOPCEventSink connection point and the calls of
// OnEvent on its sinks.
#pragma once
#include <vector>

#include "interfaces/OpcAe.h"
#include "server/app/COPCApplication.h"
#include "server/da/CConnectionPointBase.h"

// Any number of sinks; a cookie is the 1-based number of the sink's slot, and a slot left by
// Unadvise is given to the next Advise. Sinks are called in slot order, outside the point's lock.
class COPCEventConnectionPoint : public CConnectionPointBase<IOPCEventSink> {
 public:
  COPCEventConnectionPoint();

  // OnEvent(clientHandle, FALSE, FALSE, records) on every sink in turn, each call counted on counters
  // (null: not counted). A failing sink does not stop the others and makes the result S_FALSE.
  // E_OUTOFMEMORY (counted) when the sinks cannot be listed; nothing is sent then.
  HRESULT SendToAll(COPCApplication* counters, OPCHANDLE clientHandle,
                    const std::vector<ONEVENTSTRUCT>& records);
  // One counted OnEvent call; the sink's result.
  static HRESULT Send(COPCApplication* counters, IOPCEventSink* sink, OPCHANDLE clientHandle, BOOL refresh,
                      BOOL lastRefresh, const std::vector<ONEVENTSTRUCT>& records);

 protected:
  ~COPCEventConnectionPoint() override;
};
