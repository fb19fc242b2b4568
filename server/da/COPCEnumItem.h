// COPCEnumItem: the item attribute enumerator (IEnumOPCItemAttributes) of IOPCItemMgt::CreateEnumerator.
#pragma once
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/app/COPCApplication.h"
#include "server/da/COPCItem.h"

// A snapshot of the group's items taken at creation: items added or removed later do not change
// it, and its references keep removed items alive until it is released.
class COPCEnumItem : public CUnknown, public IEnumOPCItemAttributes {
 public:
  COPCEnumItem();

  // Set-up by the group (and by Clone).
  void SetApplication(COPCApplication* application);
  void SetGroup(IUnknown* group);
  HRESULT Init(std::vector<ComPtr<COPCItem>> items);
  void SetPosition(std::size_t position);

  HRESULT Next(ULONG celt, std::vector<OPCITEMATTRIBUTES>* items) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumOPCItemAttributes** enumerator) override;

 protected:
  ~COPCEnumItem() override;
  void* GetInterface(REFIID iid) override;

 private:
  void Count(DWORD counterId);

  CCriticalSection lock_;
  ComPtr<COPCApplication> application_;
  ComPtr<IUnknown> group_;
  std::vector<ComPtr<COPCItem>> items_;
  std::size_t position_ = 0;
};
