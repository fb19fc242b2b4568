// Process-wide named event counters of the engine.
#include "server/engine/EngineCounters.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct CounterTable {
  std::mutex lock;
  // Counters are never removed, so a found counter may be bumped after the lock is left.
  std::map<std::string, std::unique_ptr<std::atomic<long>>, std::less<>> counters;
};

CounterTable& Table() {
  static CounterTable* table = new CounterTable;  // never destroyed: counted until process exit
  return *table;
}

std::atomic<long>& Counter(const char* name) {
  CounterTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.counters.find(std::string_view(name));
  if (it == table.counters.end()) {
    it = table.counters.emplace(name, std::make_unique<std::atomic<long>>(0)).first;
  }
  return *it->second;
}

}  // namespace

void AddToCounter(const char* name, long delta) {
  if (name == nullptr) return;
  Counter(name).fetch_add(delta, std::memory_order_relaxed);
}

long CounterValue(const char* name) {
  if (name == nullptr) return 0;
  return Counter(name).load(std::memory_order_relaxed);
}
