// COPCEventSubscription: an event subscription of an alarms-and-events client: it takes the events
// the component dispatches, buffers them as records and hands them to the client's sinks in batches.
#pragma once
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "interfaces/ComConnection.h"
#include "interfaces/OpcAe.h"
#include "platform/sync/Sync.h"
#include "server/ae/COPCEventConnectionPoint.h"
#include "server/ae/EventSubscriptionContract.h"
#include "server/app/COPCApplication.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/ObjectCounters.h"

class CEventSubscriptionTasks;

// Locks, in the order they may be taken: stateLock, activityLock, then filterLock, attributesLock or
// bufferLock (each of those three is left before another is taken; bufferLock may be held while the
// delivery queue's lock is taken). Sinks are called with no lock of the subscription held: a full
// buffer goes out on the posting thread once PostEvent has left its locks, the periodic flush on the
// pool, and the batches of both keep the order in which they were taken.
//
// The flush and refresh tasks run on the alarms-and-events pool. They do not keep the subscription
// alive; its destruction removes it from the component first (no event can arrive after that),
// cancels both tasks and waits until neither can run any more.
class COPCEventSubscription : public CUnknown,
                              public IEventSubscriptionInternal,
                              public IOPCEventSubscriptionMgt,
                              public IConnectionPointContainer,
                              private CCountedObject<COPCEventSubscription> {
 public:
  static constexpr const char* kObjectCounterName = "COPCEventSubscription";
  static constexpr DWORD kMinBufferTime = 50;  // ms
  static constexpr DWORD kMaxSize = 10000;     // records

  // host must outlive the subscription's use of it (it is told of the end by RemoveSubscription).
  explicit COPCEventSubscription(IEventSubscriptionHost* host);

  // The pool the flush and refresh tasks run on; SetApplication takes the application's
  // alarms-and-events pool when none was given before it.
  void UseScheduler(ComPtr<COPCScheduler> scheduler);

  // --- IEventSubscriptionInternal ---
  // Each of SetApplication and SetServer is called once, while the object is set up and before
  // anyone else can reach it; a second call is E_UNEXPECTED. E_INVALIDARG for null.
  HRESULT SetApplication(COPCApplication* application) override;
  HRESULT SetServer(IEventServerInternal* server) override;
  HRESULT SetBufferTime(DWORD ms) override;
  HRESULT SetMaxSize(DWORD size) override;
  HRESULT SetClientHandle(OPCHANDLE handle) override;
  HRESULT SetActive(BOOL active) override;
  HRESULT GetActive(BOOL* active) override;
  HRESULT GetBufferTime(DWORD* ms) override;
  HRESULT GetMaxSize(DWORD* size) override;
  HRESULT GetClientHandle(OPCHANDLE* handle) override;
  HRESULT PostEvent(const CAeEvent& event) override;

  // The owning server with a reference; E_FAIL before SetServer.
  HRESULT GetServer(ComPtr<IEventServerInternal>& server);
  // Starts or stops the flush task so that it runs exactly while active is set.
  HRESULT ApplyActive(BOOL active);
  // Delivers the buffered records to every sink (nothing when the buffer is empty).
  HRESULT Flush();

  // --- IOPCEventSubscriptionMgt ---
  HRESULT SetFilter(DWORD eventType, const std::vector<DWORD>& categories, DWORD lowSeverity,
                    DWORD highSeverity, const std::vector<std::string>& areas,
                    const std::vector<std::string>& sources) override;
  HRESULT GetFilter(DWORD* eventType, std::vector<DWORD>* categories, DWORD* lowSeverity, DWORD* highSeverity,
                    std::vector<std::string>* areas, std::vector<std::string>* sources) override;
  HRESULT SelectReturnedAttributes(DWORD category, const std::vector<DWORD>& attributeIds) override;
  HRESULT GetReturnedAttributes(DWORD category, std::vector<DWORD>* attributeIds) override;
  HRESULT Refresh(DWORD connection) override;
  HRESULT CancelRefresh(DWORD connection) override;
  HRESULT GetState(BOOL* active, DWORD* bufferTime, DWORD* maxSize, OPCHANDLE* clientSubscription) override;
  HRESULT SetState(const BOOL* active, const DWORD* bufferTime, const DWORD* maxSize,
                   OPCHANDLE clientSubscription, DWORD* revisedBufferTime, DWORD* revisedMaxSize) override;

  // --- IConnectionPointContainer ---
  HRESULT FindConnectionPoint(REFIID iid, IUnknown** point) override;

 protected:
  ~COPCEventSubscription() override;
  void* GetInterface(REFIID iid) override;
  void OnFinalRelease() override;

 private:
  friend class CEventSubscriptionTask;

  // What the subscription accepts; SetFilter checks its arguments but never stores them.
  struct Filter {
    DWORD eventTypes = OPC_ALL_EVENTS;
    std::vector<DWORD> categories;  // empty: all
    DWORD lowSeverity = 0;
    DWORD highSeverity = OPC_MAX_SEVERITY;
  };

  void Count(DWORD counterId);
  HRESULT StartFlushTask();
  HRESULT StopFlushTask();
  // The record of an event for this subscription's choice of attributes.
  HRESULT BuildRecord(const CAeEvent& event, ONEVENTSTRUCT& record);
  bool Accepts(const ONEVENTSTRUCT& record);
  // deliver is set when a full buffer was taken for delivery first.
  HRESULT Enqueue(ONEVENTSTRUCT&& record, bool& deliver);
  // With bufferLock held: the buffered records, if any, become the last batch of the delivery queue.
  HRESULT TakeBatch();
  // Sends the batches waiting in the delivery queue, unless another thread is doing so already.
  HRESULT DeliverQueued();
  void StampLastUpdate();
  // The refresh task's run: the current state of every active or unacknowledged condition, in
  // batches of at most maxSize records, to the sink of cookie only.
  void RunRefresh(DWORD generation, DWORD cookie);
  HRESULT SendRefreshBatch(DWORD cookie, BOOL lastRefresh, const std::vector<ONEVENTSTRUCT>& records);

  IEventSubscriptionHost* const host_;
  const ComPtr<COPCEventConnectionPoint> point_;
  // Set once while the object is set up, read-only afterwards.
  ComPtr<COPCApplication> application_;
  ComPtr<IEventServerInternal> server_;
  ComPtr<COPCScheduler> scheduler_;
  const std::shared_ptr<CEventSubscriptionTasks> tasks_;

  // Read on the delivery paths without stateLock, whose order they could not keep.
  std::atomic<OPCHANDLE> clientHandle_{0};
  std::atomic<DWORD> maxSize_{kMaxSize};

  CCriticalSection stateLock_;  // client changes of state, refresh requests

  CCriticalSection activityLock_;
  bool active_ = false;
  DWORD bufferTime_ = kMinBufferTime;
  bool flushScheduled_ = false;
  DWORD flushTask_ = 0;
  bool refreshBusy_ = false;
  DWORD refreshTask_ = 0;
  DWORD refreshGeneration_ = 0;  // tells a finishing refresh whether it is still the current one

  CCriticalSection filterLock_;
  Filter filter_;

  CCriticalSection attributesLock_;
  std::map<DWORD, std::vector<DWORD>> returnedAttributes_;  // by category

  CCriticalSection bufferLock_;
  std::vector<ONEVENTSTRUCT> buffer_;  // room for capacity_ records
  std::size_t capacity_ = 0;           // maxSize once SetMaxSize has made room for it

  // Batches taken from the buffer, in the order taken, for the one thread that delivers them. A
  // leaf lock: nothing else is taken while it is held.
  std::mutex outboxLock_;
  std::deque<std::vector<ONEVENTSTRUCT>> outbox_;
  bool delivering_ = false;
};
