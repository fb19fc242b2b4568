// The management calls of the client on generated proxies.
#include "tools/tessaly-client/lib/CManagement.h"

#include "interfaces/com.dalmoret.OPC.IOPCTKComponentManager_proxy.h"
#include "interfaces/com.dalmoret.OPC.IOPCTKManager_proxy.h"

using namespace com::dalmoret::OPC;

// Obtains the management object alone. The counter, status and shutdown calls go through
// componentManager_ and need a successful OpenComponentManager after this.
HRESULT CManagement::Create() {
  CLSID clsid{};
  if (HRESULT hr = CTessalyClient::ClsidFromProgId(kProgId, clsid); FAILED(hr)) return hr;
  return client_.CreateInstance(clsid, "IOPCTKManager", manager_);
}

HRESULT CManagement::GetHold(HeldSide side, LONG& value) {
  return manager_.Invoke<IOPCTKManager_proxy>([&](auto& proxy) {
    auto [hr, held] = side == HeldSide::DataAccess ? proxy.get_HoldDA() : proxy.get_HoldAE();
    // Assigned whatever the result, so value means something only when the returned code is a
    // success.
    value = held;
    return hr;
  });
}

HRESULT CManagement::PutHold(HeldSide side, LONG value) {
  return manager_.Invoke<IOPCTKManager_proxy>([&](auto& proxy) {
    // The value is passed on as given; range checks, if there are any, are the server's.
    return side == HeldSide::DataAccess ? proxy.put_HoldDA(value) : proxy.put_HoldAE(value);
  });
}

// Needs Create first. The interface is fetched once and kept, so repeated calls return S_OK
// without going to the bus.
HRESULT CManagement::OpenComponentManager() {
  if (componentManager_.IsValid()) return S_OK;
  sdbus::ObjectPath path;
  HRESULT hr = manager_.Invoke<IOPCTKManager_proxy>([&](auto& proxy) {
    auto [result, object] = proxy.GetComponentManager();
    path = object;
    return result;
  });
  if (FAILED(hr)) return hr;
  componentManager_ = client_.HandedOut(manager_, path);
  // A success code with an empty or root path gives no object. Turning that into E_UNEXPECTED
  // ensures that success here means componentManager_ can be used.
  return componentManager_.IsValid() ? hr : E_UNEXPECTED;
}

HRESULT CManagement::ReadCounter(DWORD id, std::uint32_t& value) {
  return componentManager_.Invoke<IOPCTKComponentManager_proxy>([&](auto& proxy) {
    auto [hr, read] = proxy.get_Counter(static_cast<int32_t>(id));
    // A reply of -1 therefore becomes 4294967295, and a counter past 2147483647 keeps its value
    // instead of turning negative.
    value = static_cast<std::uint32_t>(read);  // the counters are unsigned; the property is a long
    return hr;
  });
}

HRESULT CManagement::ClearCounters() {
  return componentManager_.Invoke<IOPCTKComponentManager_proxy>(
      [](auto& proxy) { return proxy.ClearCounters(); });
}

HRESULT CManagement::CountersClearedDateTime(DATE& date) {
  return componentManager_.Invoke<IOPCTKComponentManager_proxy>([&](auto& proxy) {
    auto [hr, value] = proxy.get_CountersClearedDateTime();
    date = value;
    return hr;
  });
}

HRESULT CManagement::GetServerStatus(ManagedServerStatus& status) {
  return componentManager_.Invoke<IOPCTKComponentManager_proxy>([&](auto& proxy) {
    auto [hr, state, current, start, bandWidth, major, minor, build, vendor] = proxy.GetServerStatus();
    // The braces fill the struct by position, so this order must follow the member order of
    // ManagedServerStatus. Adjacent members of the same type, such as the two times or the three
    // version numbers, could be swapped without a compile error. The cast is explicit because
    // braces reject narrowing conversions.
    status =
        ManagedServerStatus{state, current, start, static_cast<LONG>(bandWidth), major, minor, build, vendor};
    return hr;
  });
}

HRESULT CManagement::GetCompanyName(std::string& name) {
  return componentManager_.Invoke<IOPCTKComponentManager_proxy>([&](auto& proxy) {
    auto [hr, text] = proxy.GetCompanyName();
    name = text;
    return hr;
  });
}

HRESULT CManagement::GetApplicationName(std::string& name) {
  return componentManager_.Invoke<IOPCTKComponentManager_proxy>([&](auto& proxy) {
    auto [hr, text] = proxy.GetApplicationName();
    name = text;
    return hr;
  });
}

HRESULT CManagement::ShutdownOPCServerRequest(const std::string& reason) {
  // componentManager_ keeps its reference whatever the answer; the request does not close it on
  // the client's side.
  return componentManager_.Invoke<IOPCTKComponentManager_proxy>(
      [&](auto& proxy) { return proxy.ShutdownOPCServerRequest(reason); });
}
