// SchedulerTask: one scheduled callback of an engine scheduler, with its handle, due time and owner.
#pragma once
#include <map>

#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "server/engine/ObjectCounters.h"

class COPCScheduler;

// What a run calls; the context is the one given when the task was scheduled.
using SchedulerCallback = void (*)(void* context);

// The waiting tasks of one scheduler: due-time key -> handle. Equal keys keep their insertion order.
using SchedulerQueue = std::multimap<FILETIME, DWORD>;

class SchedulerTask : private CCountedObject<SchedulerTask> {
 public:
  static constexpr const char* kObjectCounterName = "SchedulerTask";

  // The owner is referenced for as long as the task exists.
  SchedulerTask(COPCScheduler* scheduler, SchedulerCallback callback, void* context, FILETIME due,
                DWORD period, IUnknown* owner)
      : scheduler(scheduler), callback(callback), context(context), due(due), period(period), owner(owner) {}
  SchedulerTask(const SchedulerTask&) = delete;
  SchedulerTask& operator=(const SchedulerTask&) = delete;

  COPCScheduler* const scheduler;  // the scheduler that queued it; a handle answers only there
  const SchedulerCallback callback;
  void* const context;
  DWORD handle = 0;
  FILETIME due;  // next run; for a periodic task also the base of the one after
  DWORD period;  // ms; 0 = one-shot
  ComPtr<IUnknown> owner;
  // Valid while the task waits in its scheduler's queue.
  bool queued = false;
  SchedulerQueue::iterator queueEntry{};
};
