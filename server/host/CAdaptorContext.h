// CAdaptorContext: what the adaptors of one exported object work with.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <string>
#include <utility>

#include "platform/com/Unknown.h"
#include "server/host/CBusHost.h"

// An adaptor registers its D-Bus methods on Object() (through the generated adaptor base) and
// answers each call with Answer, which runs the COM call on a worker thread:
//
//   void GetStatus(sdbus::Result<int32_t, Status>&& result) override {
//     context_.Answer(std::move(result), [server = server_](const std::string& client) { ... });
//   }
//
// Objects a method hands out become paths through Host().Objects().HandOut(object, client).
class CAdaptorContext {
 public:
  CAdaptorContext(CBusHost& host, sdbus::IObject& object, ComPtr<IUnknown> target)
      : host_(host), object_(object), target_(std::move(target)) {}

  CBusHost& Host() const { return host_; }
  sdbus::IObject& Object() const { return object_; }
  const std::string& Path() const { return object_.getObjectPath(); }
  IUnknown* Target() const { return target_.Get(); }
  template <class T>
  HRESULT Query(REFIID iid, ComPtr<T>& out) const {
    return QueryInterfaceAs(target_.Get(), iid, out);
  }

  template <class... Outs, class Work>
  void Answer(sdbus::Result<Outs...>&& result, Work&& work) {
    host_.Answer(object_, std::move(result), std::forward<Work>(work));
  }

 private:
  CBusHost& host_;
  sdbus::IObject& object_;
  ComPtr<IUnknown> target_;
};
