// Process-wide object counters (current, total) per class name, and the base that keeps them.
#pragma once
#include <atomic>
#include <string>
#include <vector>

struct ObjectCounterValue {
  std::string name;
  long current;
  long total;
};

class CObjectCounter {
 public:
  explicit CObjectCounter(const char* name) : name_(name) {}
  void Constructed() {
    current_.fetch_add(1, std::memory_order_relaxed);
    total_.fetch_add(1, std::memory_order_relaxed);
  }
  void Destroyed() { current_.fetch_sub(1, std::memory_order_relaxed); }
  const char* Name() const { return name_; }
  long Current() const { return current_.load(std::memory_order_relaxed); }
  long Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  const char* name_;
  std::atomic<long> current_{0};
  std::atomic<long> total_{0};
};

// The counter of a class name; the same object for every call with that name. Never fails.
CObjectCounter& ObjectCounter(const char* name);
// Every counter created so far, in name order.
std::vector<ObjectCounterValue> ObjectCounterSnapshot();
// Current count of a class name (0 when no such counter exists yet).
long ObjectCount(const char* name);

// Base for counted classes: class COPCTag : ..., private CCountedObject<COPCTag> with
// static constexpr const char* kObjectCounterName = "COPCTag";
template <class T>
class CCountedObject {
 protected:
  CCountedObject() { Counter().Constructed(); }
  CCountedObject(const CCountedObject&) { Counter().Constructed(); }
  ~CCountedObject() { Counter().Destroyed(); }

 private:
  static CObjectCounter& Counter() {
    static CObjectCounter& counter = ObjectCounter(T::kObjectCounterName);
    return counter;
  }
};
