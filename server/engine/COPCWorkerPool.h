// COPCWorkerPool: the worker threads of one scheduler, their idle and busy lists and the idle count.
#pragma once
#include <list>
#include <memory>
#include <mutex>

#include "platform/com/HResult.h"
#include "platform/sync/Sync.h"
#include "server/engine/COPCWorker.h"
#include "server/engine/SchedulerTask.h"

class COPCScheduler;

class COPCWorkerPool {
 public:
  // lock is the scheduler's lock; it guards the worker lists as well as the scheduler's queue.
  COPCWorkerPool(COPCScheduler& scheduler, std::mutex& lock, DWORD threadCount);
  ~COPCWorkerPool();
  COPCWorkerPool(const COPCWorkerPool&) = delete;
  COPCWorkerPool& operator=(const COPCWorkerPool&) = delete;

  // Starts every worker; on failure the workers already started are stopped again.
  HRESULT Create();
  // Waits without limit for an idle worker and hands it the task's run. Called by the timer thread
  // without the lock held.
  void RunTask(SchedulerTask* task);
  // Stops every worker in turn, each after its current run has completed.
  void Destroy();

  // Called by a worker after a run: back to the idle list, then the scheduler completes the task.
  void RunCompleted(COPCWorker* worker, SchedulerTask* task);

  DWORD ThreadCount() const { return threadCount_; }

 private:
  COPCScheduler& scheduler_;
  std::mutex& lock_;
  const DWORD threadCount_;
  CSemaphore idleWorkers_;
  std::list<std::unique_ptr<COPCWorker>> workers_;  // every worker, for Destroy
  std::list<COPCWorker*> idleList_;
  std::list<COPCWorker*> busyList_;
};
