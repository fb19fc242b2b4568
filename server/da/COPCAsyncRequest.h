// COPCAsyncRequest: one asynchronous read, write or refresh of a group, run once on the data-access
// worker pool and answered through the group's IOPCDataCallback connection point.
#pragma once
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/ObjectCounters.h"

class COPCGroup;

enum class AsyncRequestKind { Read, Write, Refresh };

class COPCAsyncRequest : public CUnknown, private CCountedObject<COPCAsyncRequest> {
 public:
  static constexpr const char* kObjectCounterName = "COPCAsyncRequest";

  COPCAsyncRequest(AsyncRequestKind kind, ComPtr<COPCGroup> group, DWORD transactionId);

  // The valid items of the call, in order; an invalid handle gets its lookup result in errors
  // (sized to the handles). values is null for reads. S_FALSE when any item failed.
  HRESULT SetItems(const std::vector<OPCHANDLE>& serverHandles, const std::vector<VARIANT>* values,
                   std::vector<HRESULT>& errors);
  // Refresh: every active item of the group, read from source (cache or device).
  HRESULT SetRefresh(OPCDATASOURCE source);
  std::size_t ValidCount() const { return serverHandles_.size(); }
  // Draws the cancel id, files it with the group as pending and queues the request once on pool.
  // On failure nothing stays filed.
  HRESULT Schedule(COPCScheduler* pool, DWORD* cancelId);

 protected:
  ~COPCAsyncRequest() override;

 private:
  static void RunCallback(void* context);
  void Execute();
  HRESULT ReadItems(std::vector<OPCHANDLE>& clientHandles, std::vector<VARIANT>& values,
                    std::vector<WORD>& qualities, std::vector<FILETIME>& timeStamps,
                    std::vector<HRESULT>& errors);

  const AsyncRequestKind kind_;
  ComPtr<COPCGroup> group_;  // let go before the callback, so a client sees no group kept alive
  const DWORD transactionId_;
  OPCDATASOURCE source_ = OPC_DS_DEVICE;
  DWORD cancelId_ = 0;
  std::vector<OPCHANDLE> serverHandles_;
  std::vector<OPCHANDLE> clientHandles_;
  std::vector<VARIANT> values_;
};
