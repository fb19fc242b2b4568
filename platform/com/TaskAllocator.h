// The COM task allocator and the process-wide count of memory allocation failures.
#pragma once
#include <cstddef>

#include "HResult.h"

void* CoTaskMemAlloc(std::size_t size);
void* CoTaskMemRealloc(void* block, std::size_t size);
void CoTaskMemFree(void* block);

// Every E_OUTOFMEMORY the server meets is counted here; once non-zero, the server state reads
// as failed.
void CountOutOfMemory();
unsigned long OutOfMemoryCount();
void ResetOutOfMemoryCount();  // for tests

// Returns hr unchanged; counts it first when it is E_OUTOFMEMORY.
inline HRESULT CountIfOutOfMemory(HRESULT hr) {
  if (hr == E_OUTOFMEMORY) CountOutOfMemory();
  return hr;
}
