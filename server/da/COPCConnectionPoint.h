// COPCConnectionPoint: a group's IOPCDataCallback connection point: the sinks its clients advised
// and the fan-out of one callback to all of them.
#pragma once
#include <functional>
#include <map>
#include <vector>

#include "interfaces/ComConnection.h"
#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/app/COPCApplication.h"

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

// Sinks are called outside the point's lock, from a snapshot, so a sink may advise or unadvise from
// its callback and a slow sink never holds up Advise. The listener hears of every change of the set
// of connections (outside the lock) and asks HasConnections itself, so concurrent changes converge.
class COPCConnectionPoint : public CUnknown, public IConnectionPoint {
 public:
  // counters may be null (no counting).
  explicit COPCConnectionPoint(ComPtr<COPCApplication> counters);

  void SetListener(std::function<void()> listener);
  // The group is going: every sink is let go and the listener forgotten; Advise fails from now on.
  void Close();
  bool HasConnections();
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

  // IConnectionPoint
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(std::vector<ComPtr<IUnknown>>* sinks) override;

 protected:
  ~COPCConnectionPoint() override;
  void* GetInterface(REFIID iid) override;

 private:
  void Notify();
  // Calls call(sink) for every connection of a snapshot, counting counterId for each.
  template <class Call>
  HRESULT FanOut(DWORD counterId, Call call);

  const ComPtr<COPCApplication> counters_;
  CCriticalSection lock_;
  bool closed_ = false;
  DWORD nextCookie_ = 1;
  std::map<DWORD, ComPtr<IOPCDataCallback>> sinks_;
  std::function<void()> listener_;
};
