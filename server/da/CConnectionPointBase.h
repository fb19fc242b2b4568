// CConnectionPointBase: the sink table of a connection point (advise, unadvise, snapshots, close),
// shared by the group's data-callback point and the event subscription's event-sink point.
#pragma once
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "interfaces/ComConnection.h"
#include "platform/com/TaskAllocator.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"

// How a point hands out cookies and what it answers when its table cannot grow.
struct ConnectionPointPolicy {
  // false: cookies count up and are never given twice; true: a cookie is the 1-based number of the
  // lowest free slot, so a slot left by Unadvise is given again.
  bool reuseSlots = false;
  // Advise's result when the table cannot grow (the allocation failure is counted either way).
  HRESULT growFailure = E_OUTOFMEMORY;
};

// Sinks are called by the owner outside the point's lock, from a snapshot, so a sink may advise or
// unadvise from its callback and a slow sink never holds up Advise.
template <class Sink>
class CConnectionPointBase : public CUnknown, public IConnectionPoint {
 public:
  struct Connection {
    DWORD cookie;
    ComPtr<Sink> sink;
  };

  // The owner is going: every sink is let go; Advise fails from now on.
  void Close() {
    std::map<DWORD, ComPtr<Sink>> sinks;
    {
      CCriticalSectionLock guard(lock_);
      closed_ = true;
      sinks.swap(sinks_);
    }
    Closed();
    // The sinks are released here, outside the lock: a sink's release may do anything.
  }

  bool HasConnections() {
    CCriticalSectionLock guard(lock_);
    return !sinks_.empty();
  }

  // The connections in cookie order, each sink with a reference. May throw std::bad_alloc.
  std::vector<Connection> Snapshot() {
    CCriticalSectionLock guard(lock_);
    std::vector<Connection> connections;
    connections.reserve(sinks_.size());
    for (const auto& [cookie, sink] : sinks_) connections.push_back(Connection{cookie, sink});
    return connections;
  }

  // The sink of a cookie with a reference; null when no sink has it.
  ComPtr<Sink> Find(DWORD cookie) {
    CCriticalSectionLock guard(lock_);
    auto found = sinks_.find(cookie);
    return found != sinks_.end() ? found->second : nullptr;
  }

  // IConnectionPoint
  HRESULT GetConnectionInterface(IID* iid) override {
    if (iid == nullptr) return E_POINTER;
    *iid = sinkIid_;
    return S_OK;
  }

  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    if (cookie == nullptr) return E_POINTER;
    *cookie = 0;
    if (sink == nullptr) return E_POINTER;
    ComPtr<Sink> typed;
    if (FAILED(QueryInterfaceAs(sink, sinkIid_, typed))) return CONNECT_E_CANNOTCONNECT;
    {
      CCriticalSectionLock guard(lock_);
      if (closed_) return E_FAIL;
      const DWORD given = NextCookie();
      try {
        sinks_.emplace(given, std::move(typed));
      } catch (const std::bad_alloc&) {
        CountOutOfMemory();
        return policy_.growFailure;
      }
      if (!policy_.reuseSlots) ++nextCookie_;
      *cookie = given;
    }
    ConnectionsChanged();
    return S_OK;
  }

  // CONNECT_E_NOCONNECTION for a cookie this point did not give or already took back.
  HRESULT Unadvise(DWORD cookie) override {
    ComPtr<Sink> removed;  // released after the lock is left
    {
      CCriticalSectionLock guard(lock_);
      auto found = sinks_.find(cookie);
      if (found == sinks_.end()) return CONNECT_E_NOCONNECTION;
      removed = std::move(found->second);
      sinks_.erase(found);
    }
    ConnectionsChanged();
    return S_OK;
  }

  HRESULT EnumConnections(std::vector<ComPtr<IUnknown>>* sinks) override {
    if (sinks == nullptr) return E_POINTER;
    sinks->clear();
    try {
      for (const Connection& connection : Snapshot()) {
        ComPtr<IUnknown> identity;
        if (SUCCEEDED(QueryInterfaceAs(connection.sink.Get(), IID_IUnknown, identity)))
          sinks->push_back(std::move(identity));
      }
    } catch (const std::bad_alloc&) {
      sinks->clear();
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
  }

 protected:
  CConnectionPointBase(const IID& sinkIid, ConnectionPointPolicy policy)
      : sinkIid_(sinkIid), policy_(policy) {}
  ~CConnectionPointBase() override = default;

  void* GetInterface(REFIID iid) override {
    if (iid == IID_IConnectionPoint) return static_cast<IConnectionPoint*>(this);
    return CUnknown::GetInterface(iid);
  }

  // After every Advise and Unadvise that changed the table, outside the lock.
  virtual void ConnectionsChanged() {}
  // At the end of Close, outside the lock.
  virtual void Closed() {}

  // Guards the table and whatever the derived class keeps with it.
  CCriticalSection lock_;

 private:
  // With the lock held; 0 is never a cookie.
  DWORD NextCookie() {
    if (policy_.reuseSlots) {
      DWORD slot = 1;
      for (const auto& entry : sinks_) {
        if (entry.first != slot) break;
        ++slot;
      }
      return slot;
    }
    if (nextCookie_ == 0) nextCookie_ = 1;
    return nextCookie_;
  }

  const IID sinkIid_;
  const ConnectionPointPolicy policy_;
  bool closed_ = false;
  DWORD nextCookie_ = 1;
  std::map<DWORD, ComPtr<Sink>> sinks_;
};
