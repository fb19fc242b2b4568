// The class objects: creation of new objects for clients and the LockServer locks.
#include "server/host/CClassObject.h"

#include <exception>

// Answers a class's creation and lock requests over D-Bus. Each handler passes its work to the
// host's Answer, which runs it on a worker thread and later replies with the tuple it returns. For
// a creation, that work resolves the interface, creates and probes the object, then hands it out
// to the client as a path.
CClassObject::CClassObject(CBusHost& host, std::unique_ptr<sdbus::IObject> object,
                           const HostedClass& hostedClass)
    : IClassFactory_adaptor(*object), host_(host), object_(std::move(object)), class_(hostedClass) {
  object_->finishRegistration();
}

CClassObject::~CClassObject() { object_.reset(); }

std::string CClassObject::PathOf(const CLSID& clsid) {
  return kClassObjectPathPrefix + FormatGuidCompact(clsid);
}

void CClassObject::CreateInstance(sdbus::Result<int32_t, sdbus::ObjectPath>&& result, std::string iid) {
  // Taken on the bus thread before the work is queued, so a creation still waiting for a worker
  // already counts; SuspendClassObjects relies on this.
  host_.Module().Lock();
  try {
    host_.Answer(*object_, std::move(result), [this, iid = std::move(iid)](const std::string& client) {
      // Gives the lock back when the work ends, whether Create returns or throws.
      struct CallLock {
        CComModule& module;
        ~CallLock() { module.Unlock(); }
      } callLock{host_.Module()};
      return Create(iid, client);
    });
  } catch (const std::exception&) {
    host_.Module().Unlock();
  }
}

void CClassObject::LockServer(sdbus::Result<int32_t>&& result, bool lock) {
  host_.Answer(*object_, std::move(result), [this, lock](const std::string& client) {
    return std::tuple<int32_t>(host_.Objects().LockServer(client, lock));
  });
}

std::tuple<int32_t, sdbus::ObjectPath> CClassObject::Create(const std::string& iidText,
                                                            const std::string& client) {
  const sdbus::ObjectPath none("/");
  IID iid{};
  // Resolved first, so an unknown interface is refused before an object is created.
  if (HRESULT hr = host_.Interfaces().Resolve(iidText, iid); FAILED(hr)) return {hr, none};
  void* raw = nullptr;
  HRESULT hr = class_.create(nullptr, IID_IUnknown, &raw);
  if (FAILED(hr)) return {hr, none};
  // Our reference until the table holds the object; released here when the interface is refused.
  ComPtr<IUnknown> object = ComPtr<IUnknown>::Adopt(static_cast<IUnknown*>(raw));
  if (!object) return {E_UNEXPECTED, none};
  if (hr = ProbeInterface(object.Get(), iid); FAILED(hr)) return {hr, none};
  sdbus::ObjectPath path = host_.Objects().HandOut(object.Get(), client);
  // Here hr holds the probe's success code, not the one from create; a path of "/" turns it into
  // E_UNEXPECTED.
  return {path == none ? E_UNEXPECTED : hr, path};
}
