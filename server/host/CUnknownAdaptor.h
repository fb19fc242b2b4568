// CUnknownAdaptor: com.dalmoret.COM.IUnknown on every exported object.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <string>

#include "interfaces/com.dalmoret.COM.IUnknown_adaptor.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// QueryInterface answers on the same path and adds no reference: a client holds references to the
// object (its path), not to single interfaces. AddRef and Release count the caller's references.
class CUnknownAdaptor : public CInterfaceAdaptor, private com::dalmoret::COM::IUnknown_adaptor {
 public:
  explicit CUnknownAdaptor(CAdaptorContext& context)
      : IUnknown_adaptor(context.Object()), context_(context) {}

 private:
  void QueryInterface(sdbus::Result<int32_t>&& result, std::string iid) override;
  void AddRef(sdbus::Result<uint32_t>&& result) override;
  void Release(sdbus::Result<uint32_t>&& result) override;

  CAdaptorContext& context_;
};
