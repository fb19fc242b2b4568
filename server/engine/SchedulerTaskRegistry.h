// The process-wide registry of scheduler tasks: hands out task handles and owns every task that exists.
#pragma once
#include <map>
#include <memory>

#include "platform/com/Types.h"
#include "platform/sync/Sync.h"
#include "server/engine/SchedulerTask.h"

// Shared by every scheduler of the process, so that a handle names one task process-wide. Its lock is
// always taken inside a scheduler's lock, never the other way round.
class CSchedulerTaskRegistry {
 public:
  static CSchedulerTaskRegistry& Instance();

  // Gives the task the next free handle (never 0) and takes it over. Returns 0 when the registry
  // cannot grow; the task is then destroyed.
  DWORD Add(std::unique_ptr<SchedulerTask> task);
  // The task with this handle when it belongs to scheduler, else nullptr. The owner is checked under
  // the registry's lock: a task of another scheduler may be destroyed at any moment.
  SchedulerTask* Find(DWORD handle, const COPCScheduler* scheduler);
  // Takes the task out; the caller destroys it, outside its scheduler's lock, because destroying a
  // task releases its owner and an owner's destructor may cancel other tasks.
  std::unique_ptr<SchedulerTask> Remove(DWORD handle);
  std::size_t Count();

  // Test access to the handle counter, to exercise the wrap-around.
  void SetLastHandleForTest(DWORD lastHandle);

 private:
  CCriticalSection lock_;
  DWORD lastHandle_ = 0;
  std::map<DWORD, std::unique_ptr<SchedulerTask>> tasks_;
};
