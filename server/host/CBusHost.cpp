// The server's D-Bus host: class objects, client watch, parked replies and the run of the bus thread.
#include "server/host/CBusHost.h"

#include <chrono>
#include <cstdio>
#include <future>

#include "server/app/Registration.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CClassObject.h"

CBusHost::CBusHost(std::unique_ptr<sdbus::IConnection> connection, CComModule& module)
    : connection_(std::move(connection)), module_(module), loop_(*connection_), objects_(*this) {
  loop_.AdoptCurrentThread();
}

CBusHost::~CBusHost() { Shutdown(); }

HRESULT CBusHost::RegisterClassObjects(const std::vector<HostedClass>& classes) {
  try {
    for (const auto& hosted : classes) {
      auto object = sdbus::createObject(*connection_, CClassObject::PathOf(hosted.clsid));
      classObjects_.push_back(std::make_unique<CClassObject>(*this, std::move(object), hosted));
    }
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "TessalyRun: cannot export the class objects: %s\n", e.getMessage().c_str());
    classObjects_.clear();
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CBusHost::WatchClients() {
  try {
    nameWatch_ = connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',path='/org/freedesktop/DBus'",
        [this](sdbus::Message& message) { OnNameOwnerChanged(message); });
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "TessalyRun: cannot watch the bus for leaving clients: %s\n",
                 e.getMessage().c_str());
    return E_FAIL;
  }
  return S_OK;
}

void CBusHost::OnNameOwnerChanged(sdbus::Message& message) {
  try {
    std::string name, oldOwner, newOwner;
    message >> name >> oldOwner >> newOwner;
    if (!name.empty() && name[0] == ':' && newOwner.empty()) objects_.DropClient(name);
  } catch (const sdbus::Error&) {
    // Not the signal's signature: nothing to learn from it.
  }
}

HRESULT CBusHost::ResumeClassObjects() {
  try {
    connection_->requestName(kTessalyBusName);
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "TessalyRun: cannot own the bus name %s (is another server running?): %s\n",
                 kTessalyBusName, e.getMessage().c_str());
    return E_FAIL;
  }
  return S_OK;
}

void CBusHost::SuspendClassObjects() {
  auto released = std::make_shared<std::promise<void>>();
  std::future<void> done = released->get_future();
  loop_.Post([this, released] {
    try {
      connection_->releaseName(kTessalyBusName);
    } catch (const sdbus::Error&) {
      // Already released, or the bus is gone: suspended either way.
    }
    try {
      // The bus routed to us every call for the name that it read before our release, and sent
      // them ahead of the release's reply: they wait in the connection's queue now. Dispatching
      // them here counts each creation as a lock before the monitor looks at the count again, so
      // such a call is served and keeps the server; later calls start a new server.
      while (connection_->processPendingRequest()) {
      }
    } catch (const sdbus::Error&) {
      // The connection broke: the loop ends on it next.
    }
    released->set_value();
  });
  // The bus thread answers at once unless the bus itself hangs; the monitor goes on regardless.
  done.wait_for(std::chrono::seconds(30));
}

void CBusHost::RevokeClassObjects() { classObjects_.clear(); }

HRESULT CBusHost::Run() {
  loop_.QuitOnTerminationSignals();
  return loop_.Run();
}

void CBusHost::Shutdown() {
  if (!connection_) return;
  loop_.AdoptCurrentThread();
  // Calls already running are finished and answered before their objects go.
  pool_.Shutdown();
  loop_.RunPosted();
  parked_.clear();
  owedReplies_.clear();
  afterReplies_.clear();
  objects_.Clear();
  RevokeClassObjects();
  nameWatch_.reset();
}

std::string CBusHost::CallerOf(sdbus::IObject& object) {
  const sdbus::Message* message = object.getCurrentlyProcessedMessage();
  std::string client = message != nullptr ? message->getSender() : std::string();
  objects_.NoteClient(client);
  return client;
}

std::uint64_t CBusHost::Park(const sdbus::IObject* object, std::unique_ptr<IParkedReply> reply) {
  std::uint64_t id = nextParkId_++;
  parked_.emplace(id, ParkedEntry{std::move(reply), object});
  ++owedReplies_[object];
  return id;
}

CBusHost::ParkedEntry CBusHost::Unpark(std::uint64_t id) {
  auto found = parked_.find(id);
  if (found == parked_.end()) return {};
  ParkedEntry entry = std::move(found->second);
  parked_.erase(found);
  return entry;
}

void CBusHost::ReplySent(const sdbus::IObject* object) {
  auto owed = owedReplies_.find(object);
  if (owed == owedReplies_.end() || --owed->second > 0) return;
  owedReplies_.erase(owed);
  auto [first, last] = afterReplies_.equal_range(object);
  std::vector<std::function<void()>> actions;
  for (auto it = first; it != last; ++it) actions.push_back(std::move(it->second));
  afterReplies_.erase(first, last);
  for (auto& action : actions) action();
}

void CBusHost::WhenRepliesSent(const sdbus::IObject* object, std::function<void()> action) {
  if (object == nullptr || owedReplies_.count(object) == 0) {
    action();
    return;
  }
  afterReplies_.emplace(object, std::move(action));
}
