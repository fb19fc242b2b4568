// ItemChange: whether a cache update of an item is a change its subscription reports.
#pragma once
#include "interfaces/OpcDa.h"

// The last state an item accepted.
struct ItemState {
  HRESULT error = S_OK;
  WORD quality = OPC_QUALITY_BAD;
  VARIANT value;
};

// How an item compares: every update counts (forceUpdate), or analog values move by more than the
// deadband (percentDeadband of span), or any other value differs at all.
struct ChangeRule {
  bool forceUpdate = false;
  bool analog = false;
  double span = 0.0;
  float percentDeadband = 0.0f;
};

// With the same error and quality, a failure or a bad quality is never a change. Works on doubles
// for analog values and never allocates; a value without a double reading is no change there.
bool IsChange(const ChangeRule& rule, const ItemState& last, HRESULT error, WORD quality,
              const VARIANT& value);
