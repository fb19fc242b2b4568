// A name copied under the lock that guards it. The copy may allocate; running out of memory is
// counted and answered with E_OUTOFMEMORY, since the callers must not throw.
#pragma once
#include <mutex>
#include <new>
#include <string>

#include "platform/com/HResult.h"
#include "platform/com/TaskAllocator.h"

inline HRESULT CopyNameLocked(std::mutex& lock, const std::string& from, std::string& to) {
  std::lock_guard<std::mutex> guard(lock);
  try {
    to = from;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}
