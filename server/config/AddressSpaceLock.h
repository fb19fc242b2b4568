// The one process-wide tree lock of the address space and the tree's change generation.
#pragma once
#include <cstdint>

#include "platform/sync/Sync.h"

// Guards every node field, both child maps of every branch and the template links. Readers take it
// through CReadLock and writers through CWriteLock; both enter this one re-entrant section.
CCriticalSection& AddressSpaceTreeLock();

// Bumped (under the write lock) by every change that can alter a branch's aggregated flags, so that
// a cached aggregate is recomputed after the tree changed beneath it.
std::uint64_t AddressSpaceGeneration();
void BumpAddressSpaceGeneration();
