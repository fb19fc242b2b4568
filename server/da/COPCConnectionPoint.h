// COPCConnectionPoint: a group's IOPCDataCallback connection point: the sinks its clients advised
// and the fan-out of one callback to all of them.
#pragma once
#include <functional>
#include <vector>

#include "interfaces/OpcDa.h"
#include "server/app/COPCApplication.h"
#include "server/da/CConnectionPointBase.h"

// One data-change callback as the fan-out sends it.
struct DataChange {
  DWORD transactionId = 0;
  OPCHANDLE clientGroup = 0;
  std::vector<OPCHANDLE> clientItems;
  std::vector<VARIANT> values;
  std::vector<WORD> qualities;
  std::vector<FILETIME> timeStamps;
  std::vector<HRESULT> errors;
};

// Cookies count up. The listener hears of every change of the set of connections (outside the
// lock) and asks HasConnections itself, so concurrent changes converge.
class COPCConnectionPoint : public CConnectionPointBase<IOPCDataCallback> {
 public:
  // counters may be null (no counting).
  explicit COPCConnectionPoint(ComPtr<COPCApplication> counters);

  // Close (the group is going) also forgets the listener.
  void SetListener(std::function<void()> listener);
  std::vector<ComPtr<IOPCDataCallback>> Connections();

  // Master quality and error, then OnDataChange to every connection in turn with its counters. A
  // failing sink does not stop the others; the result is the first failure, S_FALSE when there was
  // no connection.
  HRESULT SendDataChange(const DataChange& change);
  // OnReadComplete and OnWriteComplete of an asynchronous request, the same way.
  HRESULT SendReadComplete(const DataChange& read);
  HRESULT SendWriteComplete(DWORD transactionId, OPCHANDLE clientGroup,
                            const std::vector<OPCHANDLE>& clientItems, const std::vector<HRESULT>& errors);
  static HRESULT MasterQuality(const std::vector<WORD>& qualities);
  static HRESULT MasterError(const std::vector<HRESULT>& errors);

 protected:
  ~COPCConnectionPoint() override;
  void ConnectionsChanged() override;
  void Closed() override;

 private:
  // Calls call(sink) for every connection of a snapshot, counting counterId for each.
  template <class Call>
  HRESULT FanOut(DWORD counterId, Call call);

  const ComPtr<COPCApplication> counters_;
  std::function<void()> listener_;  // under lock_
};
