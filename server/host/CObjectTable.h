// CObjectTable: the objects handed to clients, with references counted per object and per client,
// the clients' LockServer locks, and the clients known to be on the bus.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "server/host/CInterfaceRegistry.h"

class CAdaptorContext;
class CBusHost;

// Every reference and lock a client holds is one lock of the COM module, so the idle shutdown
// counts them all. An object is exported on its first hand-out and unexported when its last
// reference goes; its COM object is then released on a worker thread, because a final release may
// detach a component and that takes time.
class CObjectTable {
 public:
  explicit CObjectTable(CBusHost& host) : host_(host) {}
  CObjectTable(const CObjectTable&) = delete;
  CObjectTable& operator=(const CObjectTable&) = delete;

  // A client whose call is being dispatched (bus thread). Its references are kept from now on.
  void NoteClient(const std::string& client);
  // A client that left the bus (bus thread): everything it held is released.
  void DropClient(const std::string& client);

  // Gives client one reference to object, exporting it at a new path on its first hand-out; the
  // same COM object keeps its path while anyone holds it. Any thread. "/" for a null object or a
  // client that has left (the object is then not kept).
  sdbus::ObjectPath HandOut(IUnknown* object, const std::string& client);
  // The client's count on the object after the call; 0 when it held none (Release) or the object
  // is gone.
  ULONG AddRef(const std::string& path, const std::string& client);
  ULONG Release(const std::string& path, const std::string& client);
  // S_FALSE for an unlock without a lock of this client.
  HRESULT LockServer(const std::string& client, bool lock);

  // Shut-down (bus thread, with the worker pool stopped): unexports and releases everything.
  void Clear();
  std::size_t ObjectCount() const;

 private:
  struct Record {
    std::string path;
    ComPtr<IUnknown> identity;
    std::map<std::string, ULONG> clientRefs;
    ULONG totalRefs = 0;
    // Bus thread only. The bus object is destroyed first, so no handler runs on a dead adaptor.
    std::unique_ptr<sdbus::IObject> busObject;
    std::unique_ptr<CAdaptorContext> context;
    std::vector<std::unique_ptr<CInterfaceAdaptor>> adaptors;
  };

  void RemoveLocked(const std::shared_ptr<Record>& record);
  void Export(Record& record);
  static void Unexport(Record& record);

  CBusHost& host_;
  mutable std::mutex mutex_;
  std::unordered_set<std::string> liveClients_;
  std::unordered_map<std::string, std::shared_ptr<Record>> byPath_;
  std::unordered_map<IUnknown*, std::shared_ptr<Record>> byIdentity_;
  std::unordered_map<std::string, ULONG> serverLocks_;
  std::uint64_t nextObjectNumber_ = 1;
};
