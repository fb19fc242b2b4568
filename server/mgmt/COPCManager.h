// COPCManager: the management object a supervision tool gets from the management class.
#pragma once
#include "platform/com/Unknown.h"

// It attaches nothing by itself: holding a component loaded is what its hold settings will do.
class COPCManager : public CUnknown {
 public:
  // A new object per call. CLASS_E_NOAGGREGATION with an outer object, E_POINTER for a null result.
  static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object);

  COPCManager() = default;

 protected:
  ~COPCManager() override = default;
};
