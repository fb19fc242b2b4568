// Lock acquisition counters.
#include "Locks.h"

// Defines the process-wide counters that the lock guards update, starting at zero.
std::atomic<unsigned long> LockCounters::readLocks{0};
std::atomic<unsigned long> LockCounters::writeLocks{0};
std::atomic<long> LockCounters::readLocksHeld{0};
std::atomic<long> LockCounters::writeLocksHeld{0};
