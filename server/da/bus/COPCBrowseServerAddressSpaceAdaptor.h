// COPCBrowseServerAddressSpaceAdaptor: com.dalmoret.OPC.IOPCBrowseServerAddressSpace on DA server objects.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/OpcDa.h"
#include "interfaces/com.dalmoret.OPC.IOPCBrowseServerAddressSpace_adaptor.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// Empty strings from the bus reach the object as null pointers.
class COPCBrowseServerAddressSpaceAdaptor : public CInterfaceAdaptor,
                                            private com::dalmoret::OPC::IOPCBrowseServerAddressSpace_adaptor {
 public:
  // Keeps a reference to context, which must therefore outlive the adaptor.
  explicit COPCBrowseServerAddressSpaceAdaptor(CAdaptorContext& context);

 private:
  void QueryOrganization(sdbus::Result<int32_t, uint32_t>&& result) override;
  void ChangeBrowsePosition(sdbus::Result<int32_t>&& result, uint32_t direction, std::string name) override;
  // The enumerator is not sent inline: the answer carries an object path made for the calling
  // client, or the NoObject path when the call fails. The filters reach the object unchanged apart
  // from the cast of filterType.
  void BrowseOPCItemIDs(sdbus::Result<int32_t, sdbus::ObjectPath>&& result, uint32_t filterType,
                        std::string criteria, uint16_t vtFilter, uint32_t rights) override;
  void GetItemID(sdbus::Result<int32_t, std::string>&& result, std::string itemDataId) override;
  void BrowseAccessPaths(sdbus::Result<int32_t, sdbus::ObjectPath>&& result, std::string itemId) override;

  CAdaptorContext& context_;
  // Set once in the constructor. Each handler copies it into its callable, which keeps the object
  // referenced until that callable is gone.
  ComPtr<IOPCBrowseServerAddressSpace> browser_;
};
