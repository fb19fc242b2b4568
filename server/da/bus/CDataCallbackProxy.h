// CDataCallbackProxy: a client's exported IOPCDataCallback object as the server's connection points
// see it: an IOPCDataCallback whose calls go to the client over the sink line.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "server/host/CSinkLine.h"

constexpr const char* kDataCallbackInterface = "com.dalmoret.OPC.IOPCDataCallback";

// Every call converts its arguments to their bus form at once and queues them: it answers S_OK
// without waiting for the client, whose own answer is not seen by the caller (a failed or late
// call is counted by the line).
class CDataCallbackProxy : public CUnknown, public IOPCDataCallback {
 public:
  CDataCallbackProxy(std::shared_ptr<CSinkLine> line, const std::string& client, const std::string& path);

  HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality, HRESULT masterError,
                       const std::vector<OPCHANDLE>& clientItems, const std::vector<VARIANT>& values,
                       const std::vector<WORD>& qualities, const std::vector<FILETIME>& timeStamps,
                       const std::vector<HRESULT>& errors) override;
  HRESULT OnReadComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality,
                         HRESULT masterError, const std::vector<OPCHANDLE>& clientItems,
                         const std::vector<VARIANT>& values, const std::vector<WORD>& qualities,
                         const std::vector<FILETIME>& timeStamps,
                         const std::vector<HRESULT>& errors) override;
  HRESULT OnWriteComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterError,
                          const std::vector<OPCHANDLE>& clientItems,
                          const std::vector<HRESULT>& errors) override;
  HRESULT OnCancelComplete(DWORD transactionId, OPCHANDLE clientGroup) override;

 protected:
  ~CDataCallbackProxy() override;
  void* GetInterface(REFIID iid) override;

 private:
  HRESULT QueueItemValues(const char* method, DWORD transactionId, OPCHANDLE clientGroup,
                          HRESULT masterQuality, HRESULT masterError,
                          const std::vector<OPCHANDLE>& clientItems, const std::vector<VARIANT>& values,
                          const std::vector<WORD>& qualities, const std::vector<FILETIME>& timeStamps,
                          const std::vector<HRESULT>& errors);

  const std::shared_ptr<CSinkLine> line_;
  const std::uint64_t sink_;
};
