// The COM module's count of outstanding locks and the monitor that ends the server once it stays idle.
#pragma once
#include <atomic>
#include <functional>
#include <thread>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/sync/Sync.h"

// The server runs while clients hold objects or class-object locks. When the count drops to zero the
// monitor waits for a quiet period, suspends the class objects and, if the count is still zero,
// ends the message loop. The quiet period also runs from the monitor's start, so a server that no
// client ever reaches (started by hand, or for a request whose sender left at once) ends too.
class CComModule {
 public:
  static constexpr DWORD IdleShutdownTimeout = 5000;  // ms of idleness before the class objects go
  static constexpr DWORD ShutdownPause = 1000;        // ms between the loop's end and the exit

  explicit CComModule(DWORD idleShutdownTimeout = IdleShutdownTimeout)
      : idleShutdownTimeout_(idleShutdownTimeout) {}
  ~CComModule() { StopMonitor(); }
  CComModule(const CComModule&) = delete;
  CComModule& operator=(const CComModule&) = delete;

  LONG Lock();
  LONG Unlock();
  LONG GetLockCount() const { return lockCount_.load(); }

  // Starts the monitor thread and with it the idle countdown. suspendClassObjects must have returned,
  // with every client call that reached the server before the suspension counted, before the monitor
  // checks the count again; postQuit ends the message loop and is called at most once. E_FAIL when the thread
  // cannot be started.
  HRESULT StartMonitor(std::function<void()> suspendClassObjects, std::function<void()> postQuit);
  // Ends the monitor without quitting (the loop ended for another reason). Safe to call twice.
  void StopMonitor();

 private:
  void MonitorShutdown();

  const DWORD idleShutdownTimeout_;
  std::atomic<LONG> lockCount_{0};
  std::atomic<bool> activity_{false};
  std::atomic<bool> stopping_{false};
  CEvent shutdownEvent_{false, false};
  std::function<void()> suspendClassObjects_;
  std::function<void()> postQuit_;
  std::thread monitor_;
};
