// CBusHost: the server's side of the D-Bus hosting contract. It owns the server's connection, the
// bus thread, the worker threads that carry client calls, the exported objects and the class objects.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"
#include "server/app/ComModule.h"
#include "server/host/CBusLoop.h"
#include "server/host/CInterfaceRegistry.h"
#include "server/host/CObjectTable.h"
#include "server/host/CSinkLine.h"
#include "server/host/CWorkPool.h"

class CClassObject;

constexpr const char* kClassObjectPathPrefix = "/com/dalmoret/Tessaly35/class/";
constexpr const char* kExportedObjectPathPrefix = "/com/dalmoret/Tessaly35/obj/";
constexpr const char* kHostErrorName = "com.dalmoret.COM.Error.Failed";

// A creatable class: its CLSID and the creation function of its class object.
struct HostedClass {
  CLSID clsid;
  HRESULT (*create)(IUnknown* outer, REFIID iid, void** object);
};

// Threads: the bus thread (the thread that calls Run) alone uses the connection. Method handlers
// run there, park the call's reply and hand the work to the worker pool on the strand of (caller,
// object), so the calls of one client on one object keep their order while other clients go on.
// The worker posts the results back and the bus thread sends the reply.
class CBusHost {
 public:
  CBusHost(std::unique_ptr<sdbus::IConnection> connection, CComModule& module);
  ~CBusHost();
  CBusHost(const CBusHost&) = delete;
  CBusHost& operator=(const CBusHost&) = delete;

  CInterfaceRegistry& Interfaces() { return interfaces_; }
  CObjectTable& Objects() { return objects_; }
  CComModule& Module() { return module_; }
  CBusLoop& Loop() { return loop_; }
  CWorkPool& Pool() { return pool_; }
  sdbus::IConnection& Connection() { return *connection_; }
  // Client sinks are called on a second connection to the same bus (start-up, before Run). Without
  // one, Advise answers CONNECT_E_CANNOTCONNECT.
  void OpenSinkLine(std::unique_ptr<sdbus::IConnection> connection) {
    sinkLine_ = std::make_shared<CSinkLine>(std::move(connection));
  }
  // Shared with the sink proxies, which may outlive the host's own objects by a little.
  std::shared_ptr<CSinkLine> SinkLine() const { return sinkLine_; }

  // Start-up, on the thread that will run the loop. Class objects are exported suspended: the
  // well-known name is not owned until ResumeClassObjects.
  HRESULT RegisterClassObjects(const std::vector<HostedClass>& classes);
  // Drops the references and locks of clients that leave the bus.
  HRESULT WatchClients();
  HRESULT ResumeClassObjects();
  // Any thread but the bus thread: releases the well-known name and returns once it is released and
  // the calls that reached the server before are dispatched (their creations hold module locks).
  void SuspendClassObjects();
  void RevokeClassObjects();

  // Runs the bus thread until Quit or a termination signal.
  HRESULT Run();
  void Quit() { loop_.Quit(); }
  // After Run: finishes the queued work, unexports every object and releases what clients held.
  void Shutdown();

  // For method handlers (bus thread): runs work(client) on the strand of the caller and object,
  // then replies with the tuple it returns. Work that throws gets a D-Bus error as its reply.
  template <class... Outs, class Work>
  void Answer(sdbus::IObject& object, sdbus::Result<Outs...>&& result, Work&& work);

  // The unique bus name of the caller whose message is being dispatched on object (bus thread).
  std::string CallerOf(sdbus::IObject& object);

  // Bus thread: runs action once every reply owed for calls on object has been sent, at once when
  // none is owed. sd-bus checks a reply against the method table of its object, so an object must
  // stay exported until its calls are answered.
  void WhenRepliesSent(const sdbus::IObject* object, std::function<void()> action);

 private:
  struct IParkedReply {
    virtual ~IParkedReply() = default;
  };
  template <class... Outs>
  struct ParkedReply : IParkedReply {
    explicit ParkedReply(sdbus::Result<Outs...>&& r) : result(std::move(r)) {}
    sdbus::Result<Outs...> result;
  };

  struct ParkedEntry {
    std::unique_ptr<IParkedReply> reply;
    const sdbus::IObject* object = nullptr;
  };

  std::uint64_t Park(const sdbus::IObject* object, std::unique_ptr<IParkedReply> reply);
  ParkedEntry Unpark(std::uint64_t id);
  void ReplySent(const sdbus::IObject* object);
  template <class... Outs>
  void SendReply(std::uint64_t id, const std::optional<std::tuple<Outs...>>& outs);
  void OnNameOwnerChanged(sdbus::Message& message);

  std::unique_ptr<sdbus::IConnection> connection_;
  CComModule& module_;
  CBusLoop loop_;
  CWorkPool pool_;
  CInterfaceRegistry interfaces_;
  CObjectTable objects_;
  std::shared_ptr<CSinkLine> sinkLine_;
  std::vector<std::unique_ptr<CClassObject>> classObjects_;
  sdbus::Slot nameWatch_;
  // Bus thread only.
  std::unordered_map<std::uint64_t, ParkedEntry> parked_;
  std::unordered_map<const sdbus::IObject*, std::size_t> owedReplies_;
  std::unordered_multimap<const sdbus::IObject*, std::function<void()>> afterReplies_;
  std::uint64_t nextParkId_ = 1;
};

template <class... Outs, class Work>
void CBusHost::Answer(sdbus::IObject& object, sdbus::Result<Outs...>&& result, Work&& work) {
  std::string client = CallerOf(object);
  std::uint64_t id = Park(&object, std::make_unique<ParkedReply<Outs...>>(std::move(result)));
  std::string strand = client + '\n' + object.getObjectPath();
  pool_.Post(strand, [this, id, client = std::move(client), work = std::forward<Work>(work)]() mutable {
    std::optional<std::tuple<Outs...>> outs;
    try {
      outs.emplace(work(client));
    } catch (...) {
      outs.reset();
    }
    loop_.Post([this, id, outs = std::move(outs)] { SendReply<Outs...>(id, outs); });
  });
}

template <class... Outs>
void CBusHost::SendReply(std::uint64_t id, const std::optional<std::tuple<Outs...>>& outs) {
  ParkedEntry parked = Unpark(id);
  if (!parked.reply) return;
  auto& reply = static_cast<ParkedReply<Outs...>&>(*parked.reply).result;
  try {
    if (outs) {
      std::apply([&reply](const auto&... values) { reply.returnResults(values...); }, *outs);
    } else {
      reply.returnError(sdbus::Error(kHostErrorName, "The server could not complete the call."));
    }
  } catch (const sdbus::Error&) {
    // The caller is gone; nobody waits for this reply.
  }
  parked.reply.reset();
  ReplySent(parked.object);
}
