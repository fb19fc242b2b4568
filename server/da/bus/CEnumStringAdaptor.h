// CEnumStringAdaptor: com.dalmoret.OPC.IEnumString on string enumerators (browse results, group names).
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/OpcDa.h"
#include "interfaces/com.dalmoret.OPC.IEnumString_adaptor.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// Puts a string enumerator on the bus: Next returns the strings themselves, so the client has
// nothing to release for them, while Clone returns the path of a second enumerator.
class CEnumStringAdaptor : public CInterfaceAdaptor, private com::dalmoret::OPC::IEnumString_adaptor {
 public:
  explicit CEnumStringAdaptor(CAdaptorContext& context);

 private:
  void Next(sdbus::Result<int32_t, std::vector<std::string>>&& result, uint32_t count) override;
  void Skip(sdbus::Result<int32_t>&& result, uint32_t count) override;
  void Reset(sdbus::Result<int32_t>&& result) override;
  void Clone(sdbus::Result<int32_t, sdbus::ObjectPath>&& result) override;

  CAdaptorContext& context_;
  // Holds a reference, so the enumerator lives at least as long as this adaptor.
  ComPtr<IEnumString> enumerator_;
};
