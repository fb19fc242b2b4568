// COPCWorker: one worker thread of a scheduler's pool, fed one command at a time through its mailbox.
#pragma once
#include <thread>

#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/engine/SchedulerTask.h"

class COPCWorkerPool;

class COPCWorker {
 public:
  enum class Command { Empty = 0, Stop = 1, Run = 2 };
  struct Mail {
    Command command = Command::Empty;
    SchedulerCallback callback = nullptr;
    void* context = nullptr;
    SchedulerTask* task = nullptr;
    ComPtr<IUnknown> owner;  // the run's own reference, so the owner outlives the callback
  };

  explicit COPCWorker(COPCWorkerPool& pool) : pool_(pool) {}
  ~COPCWorker();
  COPCWorker(const COPCWorker&) = delete;
  COPCWorker& operator=(const COPCWorker&) = delete;

  // Creates the thread. E_FAIL when the system refuses one.
  HRESULT Start();
  // Waits until the mailbox is free (the previous command was taken), then posts.
  void Post(Mail mail);
  // Posts stop and waits until the thread has ended, so a run under way completes first.
  void StopAndJoin();

 private:
  void ThreadMain();

  COPCWorkerPool& pool_;
  std::thread thread_;
  Mail mailbox_;
  CSemaphore mailboxFree_{1, 1};
  CSemaphore mailArrived_{0, 1};
};
