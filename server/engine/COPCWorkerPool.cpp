// The worker pool of a scheduler.
#include "server/engine/COPCWorkerPool.h"

#include <new>

#include "server/engine/COPCScheduler.h"

// Hands a scheduler's tasks to a fixed set of threads and takes each thread back when its run
// ends. RunTask claims a worker through the idleWorkers_ count, moves it to the busy list and
// posts the run; the worker's thread then calls RunCompleted, which reverses those steps and
// reports to the scheduler. Create must have succeeded before the first RunTask, because the count
// starts at threadCount even while the lists are empty.
COPCWorkerPool::COPCWorkerPool(COPCScheduler& scheduler, std::mutex& lock, DWORD threadCount)
    : scheduler_(scheduler),
      lock_(lock),
      threadCount_(threadCount),
      idleWorkers_(static_cast<long>(threadCount), static_cast<long>(threadCount)) {}

COPCWorkerPool::~COPCWorkerPool() { Destroy(); }

HRESULT COPCWorkerPool::Create() {
  try {
    for (DWORD i = 0; i < threadCount_; ++i) {
      auto worker = std::make_unique<COPCWorker>(*this);
      HRESULT hr = worker->Start();
      if (FAILED(hr)) {
        Destroy();
        return hr;
      }
      std::lock_guard<std::mutex> guard(lock_);
      idleList_.push_back(worker.get());
      workers_.push_back(std::move(worker));
    }
  } catch (const std::bad_alloc&) {
    Destroy();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void COPCWorkerPool::RunTask(SchedulerTask* task) {
  // Waits before taking the lock, since a finishing worker needs that lock to become idle again.
  idleWorkers_.Wait();
  COPCWorker* worker = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    worker = idleList_.front();
    idleList_.pop_front();
    busyList_.push_back(worker);
  }
  COPCWorker::Mail mail;
  mail.command = COPCWorker::Command::Run;
  mail.callback = task->callback;
  mail.context = task->context;
  mail.task = task;
  mail.owner = task->owner;
  worker->Post(std::move(mail));
}

void COPCWorkerPool::RunCompleted(COPCWorker* worker, SchedulerTask* task) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    busyList_.remove(worker);
    idleList_.push_back(worker);
  }
  // Released only after the list insertion, so a waiter that gets through finds a worker in
  // idleList_.
  idleWorkers_.Release();
  scheduler_.TaskCompleted(task);
}

void COPCWorkerPool::Destroy() {
  // Workers are stopped without the lock: a worker finishing its run needs it for RunCompleted.
  for (auto& worker : workers_) worker->StopAndJoin();
  std::lock_guard<std::mutex> guard(lock_);
  idleList_.clear();
  busyList_.clear();
  workers_.clear();
}
