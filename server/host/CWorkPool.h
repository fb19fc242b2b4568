// Worker threads that carry client calls, with ordered strands: tasks with the same key run one
// after another in posting order, tasks with different keys run in parallel.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// The pool adds a thread whenever a task is ready and no thread is idle (up to maxThreads), so a
// call that waits on a device holds up only the calls queued behind it on its own strand.
class CWorkPool {
 public:
  explicit CWorkPool(std::size_t minThreads = 2, std::size_t maxThreads = 64);
  ~CWorkPool();
  CWorkPool(const CWorkPool&) = delete;
  CWorkPool& operator=(const CWorkPool&) = delete;

  // False (and the task is dropped) once Shutdown has begun.
  bool Post(const std::string& strandKey, std::function<void()> task);
  // A task that needs no order with any other.
  bool Post(std::function<void()> task);
  // Runs every task already queued, then joins the threads. Idempotent.
  void Shutdown();
  std::size_t ThreadCount() const;

 private:
  void WorkerMain();
  void StartThreadLocked();

  const std::size_t maxThreads_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  // A strand is in the map while it has a task queued or running; runnable_ holds each at most once.
  std::unordered_map<std::string, std::deque<std::function<void()>>> strands_;
  std::deque<std::string> runnable_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::uint64_t unorderedCounter_ = 0;
  bool stopping_ = false;
};
