// CDataCallbackSink: the IOPCDataCallback object a client exports on its own connection; the data
// changes the server sends to it wait, decoded, until the client takes them.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>
#include <vector>

#include "interfaces/OpcDa.h"

// One item of an OnDataChange.
struct ItemChange {
  OPCHANDLE clientItem = 0;
  VARIANT value;
  WORD quality = 0;
  FILETIME time = 0;
  HRESULT error = S_OK;
};

// One OnDataChange as the server sent it.
struct DataChange {
  OPCHANDLE clientGroup = 0;
  HRESULT masterQuality = S_OK;
  HRESULT masterError = S_OK;
  std::vector<ItemChange> items;
};

class CDataCallbackSink {
 public:
  static constexpr const char* kDefaultPath = "/com/dalmoret/TessalyClient/DataCallback";

  // Exports the object at path on connection. The server's calls are answered on the thread that
  // serves the connection (processPendingRequest), the one that also makes this client's calls, so
  // the queue needs no lock.
  CDataCallbackSink(sdbus::IConnection& connection, std::string path = kDefaultPath);
  ~CDataCallbackSink();
  CDataCallbackSink(const CDataCallbackSink&) = delete;
  CDataCallbackSink& operator=(const CDataCallbackSink&) = delete;

  const std::string& Path() const { return path_; }
  // The changes received since the last call, oldest first.
  std::vector<DataChange> TakeChanges();

 private:
  class CAdaptor;
  std::string path_;
  std::unique_ptr<CAdaptor> adaptor_;
};
