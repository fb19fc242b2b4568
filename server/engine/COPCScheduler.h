// COPCScheduler: runs callbacks once or periodically at given UTC times on a pool of worker threads.
#pragma once
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "server/engine/COPCWorkerPool.h"
#include "server/engine/SchedulerTask.h"
#include "server/engine/SchedulerTimer.h"

// CreateScheduler's result when the scheduler cannot start its threads.
constexpr HRESULT SCHEDULER_E_STARTFAILED = MakeHResult(0xC0040406);

// Due times are UTC FILETIMEs; 0 means at once. Periods are milliseconds; 0 means one-shot. Periodic
// tasks run at a fixed rate: the next due time is the previous due time plus the period, so a slow
// run never shifts the phase, and a run that overran its period is followed at once by the next.
// At most ThreadCount() callbacks of one scheduler run at a time; a task never runs twice at once.
//
// ScheduleTask, RescheduleTask and CancelTask may be called from any thread, including callbacks of
// the same scheduler. Stop (and so DestroyScheduler) must not be called from one of its callbacks.
class COPCScheduler : public CUnknown {
 public:
  // Builds and starts a scheduler. A thread count of 0 is raised to 1: a pool without workers
  // could never run a task, and its timer thread would block for ever on the first due task.
  // E_OUTOFMEMORY, or SCHEDULER_E_STARTFAILED when the threads cannot be created.
  static HRESULT CreateScheduler(DWORD threadCount, ComPtr<COPCScheduler>& scheduler,
                                 SchedulerClock clock = {});
  // Stops the scheduler (waiting for running callbacks) and drops the caller's reference.
  static void DestroyScheduler(ComPtr<COPCScheduler>& scheduler);

  HRESULT Start();
  // Ends the timer thread, waits for every running callback, then destroys every task left,
  // without running the waiting ones. Tasks cannot be scheduled afterwards.
  void Stop();

  // Queues a new task; the handle is stored before the task can first run. The owner, when given,
  // is referenced while the task exists and once more during each run. False when the task cannot
  // be allocated or the scheduler is not running; nothing is queued then.
  bool ScheduleTask(SchedulerCallback callback, void* context, FILETIME due, DWORD period, DWORD* handle,
                    IUnknown* owner);
  // Moves a waiting task to a new due time and period. For a task whose run is under way it returns
  // false, but the new period applies from the end of that run on. False for unknown handles.
  bool RescheduleTask(DWORD handle, FILETIME due, DWORD period);
  // Ends a task: a waiting one at once, one whose run is under way after that run (also when a
  // callback cancels its own task). Never waits for a run. False for unknown handles.
  bool CancelTask(DWORD handle);

  DWORD GetScheduledCount();
  DWORD GetRunningCount();
  DWORD GetCompletedCount();
  DWORD ThreadCount() const { return threadCount_; }
  // The next due time of a task of this scheduler (diagnostics and tests). False for unknown handles.
  bool GetTaskDueTime(DWORD handle, FILETIME& due);

  // Called by the worker pool when a run has finished.
  void TaskCompleted(SchedulerTask* task);

 protected:
  ~COPCScheduler() override;

 private:
  COPCScheduler(DWORD threadCount, SchedulerClock clock);

  void TimerThreadMain();
  void DispatchDueTask();
  void ClockChanged();
  // The following run with lock_ held.
  SchedulerTask* FindOwnTask(DWORD handle);
  void Enqueue(SchedulerTask* task, FILETIME key);
  void Dequeue(SchedulerTask* task);

  const DWORD threadCount_;
  const SchedulerClock clock_;
  std::mutex lock_;  // the queue, runningTasks, the worker lists and the counts
  SchedulerQueue queue_;
  std::list<SchedulerTask*> runningTasks_;
  std::unique_ptr<COPCWorkerPool> pool_;
  CSchedulerTimer timer_;
  std::thread timerThread_;
  bool running_ = false;
  bool started_ = false;
  DWORD runningCount_ = 0;
  DWORD completedCount_ = 0;
  std::mutex stopLock_;  // serialises Start and Stop
};
