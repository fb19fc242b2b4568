// IEventDispatch: where conditions hand the events they raise (the event server distributes them).
#pragma once
#include "platform/com/HResult.h"

class CAeEvent;

struct IEventDispatch {
  // Called with the condition's lock held: the implementation must not wait for another thread
  // that may need the same condition. Its result becomes the result of the raising operation.
  virtual HRESULT DispatchEvent(const CAeEvent& event) = 0;

 protected:
  ~IEventDispatch() = default;
};
