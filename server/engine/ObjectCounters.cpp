// Registry of object counters by class name.
#include "ObjectCounters.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const { return a < b; }
};
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, std::unique_ptr<CObjectCounter>, NameLess>& Registry() {
  // Allocated once and never deleted, so the counter references that CCountedObject caches stay
  // valid even for objects destroyed during static teardown.
  static auto* registry = new std::map<std::string, std::unique_ptr<CObjectCounter>, NameLess>();
  return *registry;
}
}  // namespace

CObjectCounter& ObjectCounter(const char* name) {
  std::lock_guard lock(RegistryMutex());
  auto& slot = Registry()[name];
  // The counter keeps only the pointer, so it gets its own copy of the name, which lives as long
  // as the registry.
  if (!slot) slot = std::make_unique<CObjectCounter>(strdup(name));
  return *slot;
}

std::vector<ObjectCounterValue> ObjectCounterSnapshot() {
  std::lock_guard lock(RegistryMutex());
  std::vector<ObjectCounterValue> values;
  // The lock guards the map, not the counts: a first construction under way can show current 1
  // with total 0.
  for (auto& [name, counter] : Registry()) values.push_back({name, counter->Current(), counter->Total()});
  return values;
}

long ObjectCount(const char* name) {
  std::lock_guard lock(RegistryMutex());
  // Uses find because operator[] would add an empty slot, which a later snapshot would
  // dereference.
  auto it = Registry().find(name);
  return it == Registry().end() ? 0 : it->second->Current();
}
