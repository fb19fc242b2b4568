// IOPCTKManager calls from the bus: holds, and the management interfaces as object paths of the caller.
#include "server/mgmt/bus/COPCTKManagerAdaptor.h"

#include "server/da/bus/BusCall.h"

// Carries calls on the management object from the bus to the interface obtained in the
// constructor. The bus methods only choose a member function and pass it to one of three helpers:
// AnswerObject for returned objects, AnswerGet and AnswerPut for LONG values. The helpers wrap the
// call in a lambda for context_.Answer, which also gives it the name of the calling client. Only
// AnswerObject uses that name, to hand the object out to that client.
COPCTKManagerAdaptor::COPCTKManagerAdaptor(CAdaptorContext& context)
    : IOPCTKManager_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IOPCTKManager, manager_);
}

template <class Interface>
void COPCTKManagerAdaptor::AnswerObject(ObjectResult&& result, HRESULT (IOPCTKManager::*call)(Interface**)) {
  // The host is captured by reference and must therefore outlive the pending answer; the manager
  // pointer is copied.
  context_.Answer(
      std::move(result), [&host = context_.Host(), manager = manager_, call](const std::string& client) {
        Interface* raw = nullptr;
        HRESULT hr = (manager.Get()->*call)(&raw);
        // Done before hr is tested, so that on both paths the pointer is owned by object and
        // released with it.
        ComPtr<IUnknown> object = dabus::AdoptUnknown(raw);
        if (FAILED(hr)) return std::tuple<int32_t, sdbus::ObjectPath>(hr, dabus::NoObject());
        return std::tuple<int32_t, sdbus::ObjectPath>(hr, dabus::HandOut(host, std::move(object), client));
      });
}

void COPCTKManagerAdaptor::AnswerGet(sdbus::Result<int32_t, int32_t>&& result,
                                     HRESULT (IOPCTKManager::*get)(LONG*)) {
  context_.Answer(std::move(result), [manager = manager_, get](const std::string&) {
    LONG value = 0;
    HRESULT hr = (manager.Get()->*get)(&value);
    // A failed getter answers 0, whatever it left in value.
    return std::tuple<int32_t, int32_t>(hr, FAILED(hr) ? 0 : value);
  });
}

void COPCTKManagerAdaptor::AnswerPut(sdbus::Result<int32_t>&& result, HRESULT (IOPCTKManager::*put)(LONG),
                                     int32_t value) {
  context_.Answer(std::move(result), [manager = manager_, put, value](const std::string&) {
    return std::tuple<int32_t>((manager.Get()->*put)(value));
  });
}

void COPCTKManagerAdaptor::GetComponentManager(ObjectResult&& result) {
  AnswerObject(std::move(result), &IOPCTKManager::GetComponentManager);
}

void COPCTKManagerAdaptor::get_HoldDA(sdbus::Result<int32_t, int32_t>&& result) {
  AnswerGet(std::move(result), &IOPCTKManager::get_HoldDA);
}

void COPCTKManagerAdaptor::put_HoldDA(sdbus::Result<int32_t>&& result, int32_t value) {
  AnswerPut(std::move(result), &IOPCTKManager::put_HoldDA, value);
}

void COPCTKManagerAdaptor::get_HoldAE(sdbus::Result<int32_t, int32_t>&& result) {
  AnswerGet(std::move(result), &IOPCTKManager::get_HoldAE);
}

void COPCTKManagerAdaptor::put_HoldAE(sdbus::Result<int32_t>&& result, int32_t value) {
  AnswerPut(std::move(result), &IOPCTKManager::put_HoldAE, value);
}

void COPCTKManagerAdaptor::GetDAComponentManager(ObjectResult&& result) {
  AnswerObject(std::move(result), &IOPCTKManager::GetDAComponentManager);
}

void COPCTKManagerAdaptor::GetAEComponentManager(ObjectResult&& result) {
  AnswerObject(std::move(result), &IOPCTKManager::GetAEComponentManager);
}
