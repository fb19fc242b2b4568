// Task allocator over malloc; failures are counted process-wide.
#include "TaskAllocator.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
// Relaxed atomic access is enough, because the count orders no other memory.
std::atomic<unsigned long> outOfMemoryCount{0};
}

void* CoTaskMemAlloc(std::size_t size) {
  // malloc(0) may return null, so one byte is requested and null means failure alone.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) CountOutOfMemory();
  return block;
}

void* CoTaskMemRealloc(void* block, std::size_t size) {
  // A null block allocates afresh. On failure the old block stays valid and still belongs to the
  // caller.
  void* moved = std::realloc(block, size == 0 ? 1 : size);
  if (moved == nullptr) CountOutOfMemory();
  return moved;
}

void CoTaskMemFree(void* block) { std::free(block); }

void CountOutOfMemory() { outOfMemoryCount.fetch_add(1, std::memory_order_relaxed); }
unsigned long OutOfMemoryCount() { return outOfMemoryCount.load(std::memory_order_relaxed); }
void ResetOutOfMemoryCount() { outOfMemoryCount.store(0, std::memory_order_relaxed); }

std::string FormatHResult(HRESULT hr) {
  char buf[16];
  // Eight digits, the prefix and the null take 11 bytes.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}
