// COPCDAComponent: the data-access component manager; builds the address space when it receives a
// configuration and gives the scanner the tag factory that serves it.
#pragma once
#include "server/app/COPCComponentManager.h"
#include "server/config/COPCAddressSpace.h"

class COPCDAComponent : public COPCComponentManager {
 public:
  COPCDAComponent() : COPCComponentManager(ComponentKind::DataAccess) {}

  // Builds the tree of the configuration (a full "DBExchange" load) and hands the scanner a tag
  // factory over it. A load failure fails the configuration hand-over with the loader's HRESULT.
  HRESULT SetConfiguration(COPCConfigStore* configuration) override;
  HRESULT Stop() override;

  // The address space of the current configuration; null before one was applied.
  ComPtr<COPCAddressSpace> AddressSpace() const;

 private:
  ComPtr<COPCAddressSpace> space_;
};

// Makes the application create a COPCDAComponent for kind 1; call once before the first client.
void RegisterDAComponent();
