// The process-wide tree lock and change generation of the address space.
#include "server/config/AddressSpaceLock.h"

#include <atomic>

namespace {
std::atomic<std::uint64_t> generation{1};
}

CCriticalSection& AddressSpaceTreeLock() {
  static CCriticalSection treeLock;
  return treeLock;
}

std::uint64_t AddressSpaceGeneration() { return generation.load(std::memory_order_acquire); }

void BumpAddressSpaceGeneration() { generation.fetch_add(1, std::memory_order_acq_rel); }
