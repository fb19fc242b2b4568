// What every DA adaptor needs around a COM call: interface ids from the bus, objects handed out as
// paths, null-or-empty strings, and enumerator fetches of any size.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <string>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"
#include "server/host/CBusHost.h"

namespace dabus {

inline sdbus::ObjectPath NoObject() { return sdbus::ObjectPath("/"); }

// Gives client one reference to the object a COM call returned (its reference is consumed); "/"
// for none.
sdbus::ObjectPath HandOut(CBusHost& host, ComPtr<IUnknown> object, const std::string& client);

// Takes over the reference a COM call returned in a typed out pointer, as the object's IUnknown.
template <class T>
ComPtr<IUnknown> AdoptUnknown(T* pointer) {
  ComPtr<IUnknown> object(static_cast<IUnknown*>(pointer));  // the upcast finds the IUnknown part
  if (pointer != nullptr) pointer->Release();
  return object;
}

// For COM calls that hand out an object through IUnknown** for a requested interface (the object's
// own IUnknown, interfaces/OpcDa.h): resolves the iid text, runs call(iid, &raw) and checks the
// requested interface on the object it returned. The call's result, or the resolution's or the
// check's failure; object is null on failure.
template <class Call>
HRESULT CallForObject(CBusHost& host, const std::string& iidText, Call call, ComPtr<IUnknown>& object) {
  object = nullptr;
  IID requested{};
  if (HRESULT hr = host.Interfaces().Resolve(iidText, requested); FAILED(hr)) return hr;
  IUnknown* raw = nullptr;
  HRESULT hr = call(requested, &raw);
  ComPtr<IUnknown> returned = ComPtr<IUnknown>::Adopt(raw);
  if (FAILED(hr)) return hr;
  if (returned) {
    if (HRESULT probe = ProbeInterface(returned.Get(), requested); FAILED(probe)) return probe;
  }
  object = std::move(returned);
  return hr;
}

// The server treats an empty string on the bus as the COM method treats a null one.
inline const std::string* NullIfEmpty(const std::string& text) { return text.empty() ? nullptr : &text; }

// Enumerators fill what the client asks for; a client may ask for billions, so the elements are
// fetched in bounded steps until count came or the enumerator ran dry. fetch(step) appends at most
// step elements, returns the object's HRESULT and sets fetched. S_OK when count elements came,
// S_FALSE when fewer, or the first failure.
template <class Fetch>
HRESULT FetchInSteps(ULONG count, Fetch fetch) {
  constexpr ULONG kStep = 1024;
  ULONG total = 0;
  do {  // Next(0) too reaches the object, which counts and answers it
    ULONG step = std::min(count - total, kStep);
    ULONG fetched = 0;
    HRESULT hr = fetch(step, fetched);
    if (FAILED(hr)) return hr;
    total += std::min(fetched, step);
    if (hr != S_OK || fetched < step) break;
  } while (total < count);
  return total == count ? S_OK : S_FALSE;
}

}  // namespace dabus
