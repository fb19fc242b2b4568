// Ordered strands on a growing set of worker threads.
#include "server/host/CWorkPool.h"

#include <cstdio>
#include <exception>
#include <system_error>

CWorkPool::CWorkPool(std::size_t minThreads, std::size_t maxThreads)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < minThreads && i < maxThreads_; ++i) StartThreadLocked();
}

CWorkPool::~CWorkPool() { Shutdown(); }

void CWorkPool::StartThreadLocked() {
  try {
    threads_.emplace_back([this] { WorkerMain(); });
  } catch (const std::system_error&) {
    // The threads already running carry on; the task waits for one of them.
  }
}

bool CWorkPool::Post(const std::string& strandKey, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  auto [strand, created] = strands_.try_emplace(strandKey);
  strand->second.push_back(std::move(task));
  if (!created) return true;  // queued behind the strand's running or waiting task
  runnable_.push_back(strandKey);
  if (idle_ < runnable_.size() && threads_.size() < maxThreads_) StartThreadLocked();
  // notify_all: a lone notify_one can be lost by this glibc's condition variable (see CSemaphore).
  ready_.notify_all();
  return true;
}

bool CWorkPool::Post(std::function<void()> task) {
  std::string key;
  {
    std::lock_guard lock(mutex_);
    key = "\x01unordered#" + std::to_string(unorderedCounter_++);
  }
  return Post(key, std::move(task));
}

void CWorkPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

std::size_t CWorkPool::ThreadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void CWorkPool::WorkerMain() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !runnable_.empty(); });
    --idle_;
    if (runnable_.empty()) return;  // stopping, and every queued task has run
    std::string key = std::move(runnable_.front());
    runnable_.pop_front();
    auto& queue = strands_[key];
    std::function<void()> task = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "TessalyRun: a client call failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "TessalyRun: a client call failed\n");
    }
    task = nullptr;  // what the task holds goes on this thread, before the next task of the strand
    lock.lock();
    auto strand = strands_.find(key);
    if (strand->second.empty()) {
      strands_.erase(strand);
    } else {
      runnable_.push_back(std::move(key));
      ready_.notify_all();
    }
  }
}
