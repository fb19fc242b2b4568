// The engine scheduler: timer thread, dispatch of due tasks, completion, clock jumps, cancel and stop.
#include "server/engine/COPCScheduler.h"

#include <new>
#include <system_error>
#include <vector>

#include "platform/com/TaskAllocator.h"
#include "platform/time/Time.h"
#include "server/engine/SchedulerTaskRegistry.h"

namespace {

CSchedulerTaskRegistry& Registry() { return CSchedulerTaskRegistry::Instance(); }

FILETIME PeriodTicks(DWORD periodMs) { return FILETIME{periodMs} * kFileTimeTicksPerMs; }

}  // namespace

COPCScheduler::COPCScheduler(DWORD threadCount, SchedulerClock clock)
    : threadCount_(threadCount == 0 ? 1 : threadCount),
      clock_(clock ? std::move(clock) : SchedulerClock(&FileTimeNow)),
      timer_(clock_) {}

COPCScheduler::~COPCScheduler() { Stop(); }

HRESULT COPCScheduler::CreateScheduler(DWORD threadCount, ComPtr<COPCScheduler>& scheduler,
                                       SchedulerClock clock) {
  scheduler = nullptr;
  ComPtr<COPCScheduler> created;
  try {
    created = ComPtr<COPCScheduler>(new COPCScheduler(threadCount, std::move(clock)));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  if (FAILED(created->Start())) return SCHEDULER_E_STARTFAILED;
  scheduler = std::move(created);
  return S_OK;
}

void COPCScheduler::DestroyScheduler(ComPtr<COPCScheduler>& scheduler) {
  if (scheduler) scheduler->Stop();
  scheduler = nullptr;
}

HRESULT COPCScheduler::Start() {
  std::lock_guard<std::mutex> stopGuard(stopLock_);
  if (started_) return S_OK;
  std::unique_ptr<COPCWorkerPool> pool;
  try {
    pool = std::make_unique<COPCWorkerPool>(*this, lock_, threadCount_);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  HRESULT hr = pool->Create();
  if (FAILED(hr)) return hr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    pool_ = std::move(pool);
    running_ = true;
  }
  try {
    // The platform offers no raised priority to unprivileged threads; the timer thread does little
    // work between waits, so normal priority keeps dispatch on time.
    timerThread_ = std::thread([this] { TimerThreadMain(); });
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      running_ = false;
      pool = std::move(pool_);
    }
    pool->Destroy();
    return E_FAIL;
  }
  std::lock_guard<std::mutex> guard(lock_);
  started_ = true;
  return S_OK;
}

void COPCScheduler::Stop() {
  std::lock_guard<std::mutex> stopGuard(stopLock_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_) return;
    running_ = false;
    // Every other arm happens under the lock while running, so nothing can re-arm the timer for a
    // later time and keep the timer thread asleep past this wake-up.
    timer_.Arm(0);
  }
  if (timerThread_.joinable()) timerThread_.join();
  // The timer thread has ended, so nothing else uses pool_; it is destroyed without the lock, which
  // its workers need to complete their last runs.
  if (pool_) {
    pool_->Destroy();
    pool_.reset();
  }

  std::vector<std::unique_ptr<SchedulerTask>> leftovers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (SchedulerTask* task : runningTasks_) leftovers.push_back(Registry().Remove(task->handle));
    runningTasks_.clear();
    for (auto& entry : queue_) leftovers.push_back(Registry().Remove(entry.second));
    queue_.clear();
    runningCount_ = 0;
    started_ = false;
  }
  leftovers.clear();  // releases the owners outside the lock
}

bool COPCScheduler::ScheduleTask(SchedulerCallback callback, void* context, FILETIME due, DWORD period,
                                 DWORD* handle, IUnknown* owner) {
  if (callback == nullptr) return false;
  std::unique_ptr<SchedulerTask> task;
  try {
    task = std::make_unique<SchedulerTask>(this, callback, context, due == 0 ? clock_() : due, period, owner);
  } catch (const std::bad_alloc&) {
    CountOutOfMemory();
    return false;
  }
  SchedulerTask* raw = task.get();
  std::unique_lock<std::mutex> guard(lock_);
  if (!running_) {
    guard.unlock();
    return false;  // the task (and its owner reference) goes away outside the lock
  }
  DWORD newHandle = Registry().Add(std::move(task));
  if (newHandle == 0) {
    CountOutOfMemory();
    return false;
  }
  if (handle != nullptr) *handle = newHandle;
  try {
    Enqueue(raw, due);
  } catch (const std::bad_alloc&) {
    std::unique_ptr<SchedulerTask> dropped = Registry().Remove(newHandle);
    if (handle != nullptr) *handle = 0;
    guard.unlock();
    CountOutOfMemory();
    return false;
  }
  return true;
}

bool COPCScheduler::RescheduleTask(DWORD handle, FILETIME due, DWORD period) {
  std::unique_ptr<SchedulerTask> dropped;  // destroyed after the lock is left
  std::lock_guard<std::mutex> guard(lock_);
  SchedulerTask* task = FindOwnTask(handle);
  if (task == nullptr) return false;
  task->period = period;
  if (!task->queued) return false;  // its run is under way; the period applies after it
  Dequeue(task);
  task->due = due == 0 ? clock_() : due;
  try {
    Enqueue(task, due);
  } catch (const std::bad_alloc&) {
    // Without a queue entry the task could never run again; it ends here.
    CountOutOfMemory();
    dropped = Registry().Remove(handle);
    return false;
  }
  return true;
}

bool COPCScheduler::CancelTask(DWORD handle) {
  std::unique_ptr<SchedulerTask> cancelled;
  {
    std::lock_guard<std::mutex> guard(lock_);
    SchedulerTask* task = FindOwnTask(handle);
    if (task == nullptr) return false;
    if (!task->queued) {
      task->period = 0;  // destroyed when its run completes
      return true;
    }
    const bool wasFirst = task->queueEntry == queue_.begin();
    Dequeue(task);
    cancelled = Registry().Remove(handle);
    if (wasFirst && running_) {
      timer_.Disarm();
      if (!queue_.empty()) timer_.Arm(queue_.begin()->first);
    }
  }
  return true;  // the task is destroyed here, outside the lock
}

DWORD COPCScheduler::GetScheduledCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<DWORD>(queue_.size());
}

DWORD COPCScheduler::GetRunningCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return runningCount_;
}

DWORD COPCScheduler::GetCompletedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return completedCount_;
}

bool COPCScheduler::GetTaskDueTime(DWORD handle, FILETIME& due) {
  std::lock_guard<std::mutex> guard(lock_);
  SchedulerTask* task = FindOwnTask(handle);
  if (task == nullptr) return false;
  due = task->due;
  return true;
}

void COPCScheduler::TimerThreadMain() {
  for (;;) {
    CSchedulerTimer::WaitResult result = timer_.Wait(INFINITE);
    if (result == CSchedulerTimer::WaitResult::ClockJump) ClockChanged();
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!running_) break;
    }
    DispatchDueTask();
  }
}

void COPCScheduler::DispatchDueTask() {
  SchedulerTask* task = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.empty()) return;
    auto first = queue_.begin();
    if (first->first <= clock_()) {
      task = FindOwnTask(first->second);
      if (task != nullptr) {
        Dequeue(task);
        runningTasks_.push_back(task);
        ++runningCount_;
      } else {
        queue_.erase(first);  // cannot happen: tasks leave the registry only with their entry
      }
    }
  }
  if (task != nullptr) pool_->RunTask(task);  // may wait for a free worker; never under the lock
  std::lock_guard<std::mutex> guard(lock_);
  if (running_ && !queue_.empty()) timer_.Arm(queue_.begin()->first);
}

void COPCScheduler::TaskCompleted(SchedulerTask* task) {
  std::unique_ptr<SchedulerTask> finished;
  {
    std::lock_guard<std::mutex> guard(lock_);
    --runningCount_;
    ++completedCount_;
    runningTasks_.remove(task);
    if (task->period == 0) {
      finished = Registry().Remove(task->handle);
    } else {
      task->due += PeriodTicks(task->period);
      try {
        Enqueue(task, task->due);
      } catch (const std::bad_alloc&) {
        CountOutOfMemory();
        finished = Registry().Remove(task->handle);
      }
    }
  }
}

void COPCScheduler::ClockChanged() {
  std::lock_guard<std::mutex> guard(lock_);
  const FILETIME now = clock_();
  SchedulerQueue old;
  old.swap(queue_);
  while (!old.empty()) {
    // Moving the nodes allocates nothing, so no task can be lost here.
    auto node = old.extract(old.begin());
    SchedulerTask* task = FindOwnTask(node.mapped());
    if (task == nullptr) continue;
    task->due = now;
    // Key 0 sorts before every real time, so all of them run at once, in their old order.
    node.key() = 0;
    task->queueEntry = queue_.insert(queue_.end(), std::move(node));
  }
  for (SchedulerTask* task : runningTasks_) task->due = now;
}

SchedulerTask* COPCScheduler::FindOwnTask(DWORD handle) {
  // Handles are process-wide; a task of another scheduler is not this one's to move or end. A task
  // of this one cannot go away while lock_ is held.
  return Registry().Find(handle, this);
}

void COPCScheduler::Enqueue(SchedulerTask* task, FILETIME key) {
  task->queueEntry = queue_.emplace(key, task->handle);
  task->queued = true;
  if (running_ && task->queueEntry == queue_.begin()) timer_.Arm(key);
}

void COPCScheduler::Dequeue(SchedulerTask* task) {
  queue_.erase(task->queueEntry);
  task->queued = false;
}
