// Counting the calls whose arguments the bus side refuses before their object sees them.
#pragma once
#include "platform/com/HResult.h"
#include "server/engine/EngineCounters.h"
#include "server/mgmt/CounterTable.h"

// A call refused in part (some values of a write did not decode): counted once.
inline void CountRefusedCall() { ::AddToCounter(counters::kCallsRefusedName, 1); }

// A call refused whole: counts it and gives back the answer, so that a refusal reads as one line:
//   if (handles.size() != values.size()) return Outs(Refuse(E_INVALIDARG), {});
inline HRESULT Refuse(HRESULT hr) {
  CountRefusedCall();
  return hr;
}
