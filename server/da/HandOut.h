// HandOut: gives an object out through an IUnknown** argument, after checking that it answers iid.
#pragma once
#include "platform/com/Unknown.h"

// Interfaces derive from IUnknown virtually, so an interface pointer is not an IUnknown pointer:
// what an IUnknown** receives is the object's own IUnknown, with a reference for the caller, which
// the caller queries for the interface it asked for. The query's result is returned (E_NOINTERFACE
// when the object does not answer iid, and nothing is handed out then).
inline HRESULT HandOut(IUnknown* object, REFIID iid, IUnknown** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (object == nullptr) return E_UNEXPECTED;
  void* raw = nullptr;
  HRESULT hr = object->QueryInterface(iid, &raw);
  if (FAILED(hr)) return hr;
  *out = object;  // the query's reference goes with it
  return hr;
}
