// CClassObject: one creatable class exported at /com/dalmoret/Tessaly35/class/<CLSID> with
// com.dalmoret.COM.IClassFactory.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>

#include "interfaces/com.dalmoret.COM.IClassFactory_adaptor.h"
#include "server/host/CBusHost.h"

class CClassObject : private com::dalmoret::COM::IClassFactory_adaptor {
 public:
  // Bus thread. Throws sdbus::Error when the path cannot be exported.
  CClassObject(CBusHost& host, std::unique_ptr<sdbus::IObject> object, const HostedClass& hostedClass);
  ~CClassObject();

  static std::string PathOf(const CLSID& clsid);

 private:
  // A call in progress counts as a module lock: a client whose creation fails still starts the idle
  // countdown when its call ends.
  void CreateInstance(sdbus::Result<int32_t, sdbus::ObjectPath>&& result, std::string iid) override;
  void LockServer(sdbus::Result<int32_t>&& result, bool lock) override;

  std::tuple<int32_t, sdbus::ObjectPath> Create(const std::string& iidText, const std::string& client);

  CBusHost& host_;
  std::unique_ptr<sdbus::IObject> object_;
  HostedClass class_;
};
