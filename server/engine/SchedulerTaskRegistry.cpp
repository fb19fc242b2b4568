// The process-wide registry of scheduler tasks.
#include "server/engine/SchedulerTaskRegistry.h"

#include <new>

// Numbers scheduler tasks and owns them from Add until Remove, in one map under one lock. Find
// lends a raw pointer, which the lock no longer protects once Find returns, while Remove hands the
// ownership back to its caller.
CSchedulerTaskRegistry& CSchedulerTaskRegistry::Instance() {
  static CSchedulerTaskRegistry registry;
  return registry;
}

DWORD CSchedulerTaskRegistry::Add(std::unique_ptr<SchedulerTask> task) {
  CCriticalSectionLock guard(lock_);
  // Guarantees the search below a free handle; with all nonzero values in use it would loop
  // forever while holding the lock.
  if (tasks_.size() >= 0xFFFFFFFFu) return 0;  // every handle is taken
  DWORD handle = lastHandle_;
  do {
    ++handle;
    // After 0xFFFFFFFF the increment gives 0, the failure value, so the search goes on at 1.
    if (handle == 0) handle = 1;
  } while (tasks_.count(handle) != 0);
  try {
    task->handle = handle;
    tasks_.emplace(handle, std::move(task));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  lastHandle_ = handle;
  return handle;
}

SchedulerTask* CSchedulerTaskRegistry::Find(DWORD handle, const COPCScheduler* scheduler) {
  CCriticalSectionLock guard(lock_);
  auto it = tasks_.find(handle);
  if (it == tasks_.end() || it->second->scheduler != scheduler) return nullptr;
  return it->second.get();
}

std::unique_ptr<SchedulerTask> CSchedulerTaskRegistry::Remove(DWORD handle) {
  CCriticalSectionLock guard(lock_);
  auto it = tasks_.find(handle);
  if (it == tasks_.end()) return nullptr;
  // Moved out before the erase, so the task's destructor does not run under lock_.
  std::unique_ptr<SchedulerTask> task = std::move(it->second);
  tasks_.erase(it);
  return task;
}

std::size_t CSchedulerTaskRegistry::Count() {
  CCriticalSectionLock guard(lock_);
  return tasks_.size();
}

void CSchedulerTaskRegistry::SetLastHandleForTest(DWORD lastHandle) {
  CCriticalSectionLock guard(lock_);
  lastHandle_ = lastHandle;
}
