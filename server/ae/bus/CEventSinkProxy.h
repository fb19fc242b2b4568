// CEventSinkProxy: a client's exported IOPCEventSink object as an event subscription's connection
// point sees it: an IOPCEventSink whose calls go to the client over the sink line.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/OpcAe.h"
#include "platform/com/Unknown.h"
#include "server/host/CSinkLine.h"

constexpr const char* kEventSinkInterface = "com.dalmoret.OPC.IOPCEventSink";

// As the data callbacks: OnEvent converts the events to their bus form at once, queues the call and
// answers S_OK without waiting for the client; a failed, late or dropped call is counted by the line.
class CEventSinkProxy : public CUnknown, public IOPCEventSink {
 public:
  CEventSinkProxy(std::shared_ptr<CSinkLine> line, const std::string& client, const std::string& path);

  HRESULT OnEvent(OPCHANDLE clientSubscription, BOOL refresh, BOOL lastRefresh,
                  const std::vector<ONEVENTSTRUCT>& events) override;

 protected:
  ~CEventSinkProxy() override;
  void* GetInterface(REFIID iid) override;

 private:
  const std::shared_ptr<CSinkLine> line_;
  const std::uint64_t sink_;
};
