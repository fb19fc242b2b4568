// Per-client references of the exported objects and their export on the bus.
#include "server/host/CObjectTable.h"

#include <cstdio>

#include "server/host/CAdaptorContext.h"
#include "server/host/CBusHost.h"

void CObjectTable::NoteClient(const std::string& client) {
  std::lock_guard lock(mutex_);
  liveClients_.insert(client);
}

void CObjectTable::DropClient(const std::string& client) {
  std::lock_guard lock(mutex_);
  liveClients_.erase(client);
  std::vector<std::shared_ptr<Record>> emptied;
  for (auto& [path, record] : byPath_) {
    auto held = record->clientRefs.find(client);
    if (held == record->clientRefs.end()) continue;
    for (ULONG i = 0; i < held->second; ++i) host_.Module().Unlock();
    record->totalRefs -= held->second;
    record->clientRefs.erase(held);
    if (record->totalRefs == 0) emptied.push_back(record);
  }
  for (const auto& record : emptied) RemoveLocked(record);
  if (auto locks = serverLocks_.find(client); locks != serverLocks_.end()) {
    for (ULONG i = 0; i < locks->second; ++i) host_.Module().Unlock();
    serverLocks_.erase(locks);
  }
}

sdbus::ObjectPath CObjectTable::HandOut(IUnknown* object, const std::string& client) {
  ComPtr<IUnknown> identity;
  if (object == nullptr || FAILED(QueryInterfaceAs(object, IID_IUnknown, identity))) {
    return sdbus::ObjectPath("/");
  }
  std::lock_guard lock(mutex_);
  if (liveClients_.count(client) == 0) return sdbus::ObjectPath("/");
  std::shared_ptr<Record>& record = byIdentity_[identity.Get()];
  if (!record) {
    record = std::make_shared<Record>();
    record->path = kExportedObjectPathPrefix + std::to_string(nextObjectNumber_++);
    record->identity = identity;
    byPath_[record->path] = record;
    // Posted before the reply that carries the path, so the object is on the bus when the client
    // first sees it.
    host_.Loop().Post([this, record] { Export(*record); });
  }
  ++record->clientRefs[client];
  ++record->totalRefs;
  host_.Module().Lock();
  return sdbus::ObjectPath(record->path);
}

ULONG CObjectTable::AddRef(const std::string& path, const std::string& client) {
  std::lock_guard lock(mutex_);
  auto found = byPath_.find(path);
  if (found == byPath_.end() || liveClients_.count(client) == 0) return 0;
  Record& record = *found->second;
  ++record.totalRefs;
  host_.Module().Lock();
  return ++record.clientRefs[client];
}

ULONG CObjectTable::Release(const std::string& path, const std::string& client) {
  std::lock_guard lock(mutex_);
  auto found = byPath_.find(path);
  if (found == byPath_.end()) return 0;
  std::shared_ptr<Record> record = found->second;
  auto held = record->clientRefs.find(client);
  if (held == record->clientRefs.end()) return 0;  // a client cannot release what others hold
  ULONG remaining = --held->second;
  if (remaining == 0) record->clientRefs.erase(held);
  --record->totalRefs;
  host_.Module().Unlock();
  if (record->totalRefs == 0) RemoveLocked(record);
  return remaining;
}

HRESULT CObjectTable::LockServer(const std::string& client, bool lock) {
  std::lock_guard guard(mutex_);
  if (lock) {
    if (liveClients_.count(client) == 0) return S_OK;  // gone already: its lock would never go
    ++serverLocks_[client];
    host_.Module().Lock();
    return S_OK;
  }
  auto held = serverLocks_.find(client);
  if (held == serverLocks_.end()) return S_FALSE;
  if (--held->second == 0) serverLocks_.erase(held);
  host_.Module().Unlock();
  return S_OK;
}

void CObjectTable::RemoveLocked(const std::shared_ptr<Record>& record) {
  byPath_.erase(record->path);
  byIdentity_.erase(record->identity.Get());
  // An object counts as a module lock until its final release has finished, as a live COM object
  // does: the server must not end while a component is still detaching.
  host_.Module().Lock();
  // After the export in the bus thread's queue, so an object handed out and released at once is
  // exported and unexported in that order.
  host_.Loop().Post([this, record] {
    host_.WhenRepliesSent(record->busObject.get(), [this, record] {
      Unexport(*record);
      struct AliveLock {
        CComModule& module;
        ComPtr<IUnknown> object;
        ~AliveLock() {
          object = nullptr;
          module.Unlock();
        }
      };
      std::shared_ptr<AliveLock> alive(new AliveLock{host_.Module(), std::move(record->identity)});
      // A refused post (shut-down) releases the object here, with the closure.
      host_.Pool().Post([alive = std::move(alive)]() mutable { alive.reset(); });
    });
  });
}

void CObjectTable::Export(Record& record) {
  try {
    record.busObject = sdbus::createObject(host_.Connection(), record.path);
    record.context = std::make_unique<CAdaptorContext>(host_, *record.busObject, record.identity);
    for (const auto& entry : host_.Interfaces().Entries()) {
      if (!entry.factory) continue;
      if (FAILED(ProbeInterface(record.identity.Get(), entry.iid))) continue;
      record.adaptors.push_back(entry.factory(*record.context));
    }
    record.busObject->finishRegistration();
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "TessalyRun: cannot export %s: %s\n", record.path.c_str(), e.getMessage().c_str());
    Unexport(record);
  }
}

void CObjectTable::Unexport(Record& record) {
  record.busObject.reset();
  record.adaptors.clear();
  record.context.reset();
}

void CObjectTable::Clear() {
  std::unordered_map<std::string, std::shared_ptr<Record>> records;
  {
    std::lock_guard lock(mutex_);
    records.swap(byPath_);
    byIdentity_.clear();
    serverLocks_.clear();
  }
  for (auto& [path, record] : records) {
    Unexport(*record);
    record->identity = nullptr;
  }
}

std::size_t CObjectTable::ObjectCount() const {
  std::lock_guard lock(mutex_);
  return byPath_.size();
}
