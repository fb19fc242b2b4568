// CEnumUnknownAdaptor: com.dalmoret.OPC.IEnumUnknown on object enumerators (the groups of a server).
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/OpcDa.h"
#include "interfaces/com.dalmoret.OPC.IEnumUnknown_adaptor.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// Every object Next returns is handed out: the caller holds one reference to each path.
class CEnumUnknownAdaptor : public CInterfaceAdaptor, private com::dalmoret::OPC::IEnumUnknown_adaptor {
 public:
  explicit CEnumUnknownAdaptor(CAdaptorContext& context);

 private:
  void Next(sdbus::Result<int32_t, std::vector<sdbus::ObjectPath>>&& result, uint32_t count) override;
  void Skip(sdbus::Result<int32_t>&& result, uint32_t count) override;
  void Reset(sdbus::Result<int32_t>&& result) override;
  void Clone(sdbus::Result<int32_t, sdbus::ObjectPath>&& result) override;

  CAdaptorContext& context_;
  ComPtr<IEnumUnknown> enumerator_;
};
