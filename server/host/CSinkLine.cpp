// Queued, asynchronous calls to client sinks on the sink connection's own thread.
#include "server/host/CSinkLine.h"

#include <cstdio>
#include <utility>

#include "server/engine/EngineCounters.h"
#include "server/mgmt/CounterTable.h"

// Delivers callbacks to client sinks from one thread that runs its own loop. OpenSink, CloseSink
// and Queue only post closures to that loop, so the sink map needs no lock. Queue starts SendNext
// when the sink has no call in flight, and each reply handler calls SendNext again until the queue
// is empty. The destructor stops and joins the thread before it touches the sinks itself.
CSinkLine::CSinkLine(std::unique_ptr<sdbus::IConnection> connection)
    : connection_(std::move(connection)), loop_(*connection_) {
  thread_ = std::thread([this] {
    if (FAILED(loop_.Run())) std::fprintf(stderr, "TessalyRun: the connection for client callbacks failed\n");
  });
}

CSinkLine::~CSinkLine() {
  loop_.Quit();
  if (thread_.joinable()) thread_.join();
  // The thread has ended: this thread may now use the connection to let the proxies go.
  loop_.AdoptCurrentThread();
  loop_.RunPosted();
  sinks_.clear();
}

std::uint64_t CSinkLine::OpenSink(const std::string& client, const std::string& path) {
  // The id is handed back before the proxy exists; a later Queue with it is posted behind this
  // closure.
  const std::uint64_t id = nextSink_.fetch_add(1, std::memory_order_relaxed);
  loop_.Post([this, id, client, path] {
    Sink sink;
    try {
      sink.proxy = sdbus::createProxy(*connection_, client, path);
    } catch (const sdbus::Error& e) {
      std::fprintf(stderr, "TessalyRun: no sink %s of %s: %s\n", path.c_str(), client.c_str(),
                   e.getMessage().c_str());
    }
    // Stored even when the proxy could not be made: calls queued for such a sink then count as
    // failed.
    sinks_.emplace(id, std::move(sink));
  });
  return id;
}

void CSinkLine::CloseSink(std::uint64_t sink) {
  // Destroying the proxy cancels its call in flight: no reply handler runs for it afterwards.
  loop_.Post([this, sink] { sinks_.erase(sink); });
}

void CSinkLine::Queue(std::uint64_t sink, const char* interface, const char* method, Fill fill) {
  loop_.Post([this, sink, interface, method, fill = std::move(fill)]() mutable {
    auto found = sinks_.find(sink);
    if (found == sinks_.end() || !found->second.proxy) {
      CountFailed();
      return;
    }
    // The call in flight has already left the queue, so a sink can have 64 calls waiting plus one
    // sent.
    if (found->second.queue.size() >= kQueueLimit) {
      CountLost();
      return;
    }
    // Only the two name pointers are kept, so the strings must outlive the queued call.
    found->second.queue.push_back(Pending{interface, method, std::move(fill)});
    if (!found->second.inFlight) SendNext(sink);
  });
}

void CSinkLine::SendNext(std::uint64_t id) {
  auto found = sinks_.find(id);
  if (found == sinks_.end()) return;
  Sink& sink = found->second;
  while (!sink.queue.empty()) {
    Pending next = std::move(sink.queue.front());
    sink.queue.pop_front();
    try {
      sdbus::MethodCall call = sink.proxy->createMethodCall(next.interface, next.method);
      next.fill(call);
      // The handler captures the id, not the Sink, and looks it up again because the map may have
      // changed by the time the reply comes.
      sink.proxy->callMethod(
          call,
          [this, id](sdbus::MethodReply&, const sdbus::Error* error) {
            if (error != nullptr) CountFailed();
            auto again = sinks_.find(id);
            if (again == sinks_.end()) return;
            again->second.inFlight = false;
            SendNext(id);
          },
          std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout));
      // Leaves the loop after one successful send; only a call that threw lets it go on to the
      // next.
      sink.inFlight = true;
      return;
    } catch (const sdbus::Error&) {
      CountFailed();  // not sent; the next one may be
    }
  }
}

void CSinkLine::CountLost() {
  ::AddToCounter(counters::kCallbacksLostName, 1);
  lost_.fetch_add(1, std::memory_order_relaxed);
}

void CSinkLine::CountFailed() {
  ::AddToCounter(counters::kCallbacksFailedName, 1);
  failed_.fetch_add(1, std::memory_order_relaxed);
}
