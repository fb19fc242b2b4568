// COPCItemMgtAdaptor: com.dalmoret.OPC.IOPCItemMgt on the groups handed to clients.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/OpcDa.h"
#include "interfaces/com.dalmoret.OPC.IOPCItemMgt_adaptor.h"
#include "interfaces/marshal/BusTypes.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// Arrays given together must have equal lengths (else E_INVALIDARG before the group sees them).
class COPCItemMgtAdaptor : public CInterfaceAdaptor, private com::dalmoret::OPC::IOPCItemMgt_adaptor {
 public:
  // Keeps a reference to context, which must outlive the adaptor.
  explicit COPCItemMgtAdaptor(CAdaptorContext& context);

 private:
  using ResultsOut = sdbus::Result<int32_t, std::vector<marshal::BusItemResult>, std::vector<int32_t>>;
  using ErrorsOut = sdbus::Result<int32_t, std::vector<int32_t>>;

  void AddItems(ResultsOut&& result, std::vector<marshal::BusItemDef> items) override;
  // Gives the same reply shape as AddItems, so a client can read both with the same code.
  void ValidateItems(ResultsOut&& result, std::vector<marshal::BusItemDef> items, bool blobUpdate) override;
  // The handles are the server's own, as returned in the results of AddItems, not the client's.
  void RemoveItems(ErrorsOut&& result, std::vector<uint32_t> serverHandles) override;
  void SetActiveState(ErrorsOut&& result, std::vector<uint32_t> serverHandles, bool active) override;
  // The two arrays are read in parallel: clientHandles[i] replaces the client handle of the item
  // serverHandles[i].
  void SetClientHandles(ErrorsOut&& result, std::vector<uint32_t> serverHandles,
                        std::vector<uint32_t> clientHandles) override;
  void SetDatatypes(ErrorsOut&& result, std::vector<uint32_t> serverHandles,
                    std::vector<uint16_t> requestedDatatypes) override;
  // Answers with a path instead of item data; the iid text selects the interface of the
  // enumerator.
  void CreateEnumerator(sdbus::Result<int32_t, sdbus::ObjectPath>&& result, std::string iid) override;

  CAdaptorContext& context_;
  // Set once in the constructor and copied into each callable, which then keeps the group
  // referenced on its own.
  ComPtr<IOPCItemMgt> items_;
};
