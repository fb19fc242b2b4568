// CKoyoTag: the driver's tag of a data item whose value lives in a Koyo PLC: its address from the
// configuration, its registration with the driver's read and write operations, and the conversion
// of its value on the way to and from the PLC.
//
// The address space's CreateTag hook makes it with CreateForLeaf while the item's leaf handle is
// open, so that the tag keeps the item's route (an item reached through a template attachment has
// the attaching device or folder above it, which its own parent chain does not show). The tag
// factory then runs InitializeFromConfiguration.
#pragma once
#include <mutex>
#include <vector>

#include "server/config/COPCAddressSpace.h"
#include "server/engine/COPCDeviceTag.h"
#include "server/koyo/KoyoItemAddress.h"

class CDBExchangeDevice;

// {7D3A4C20-6B1E-4F52-9A8D-3E5C0B1F2A10}
inline constexpr IID IID_CKoyoTag =
    MakeGuid(0x7D3A4C20, 0x6B1E, 0x4F52, {0x9A, 0x8D, 0x3E, 0x5C, 0x0B, 0x1F, 0x2A, 0x10});

class CKoyoTag : public COPCDeviceTag {
 public:
  CKoyoTag() = default;

  // A tag for the leaf that handle designates: keeps its route and initialises the base tag with the
  // leaf and its property ids. The caller still runs InitializeFromConfiguration (the tag factory does).
  static HRESULT CreateForLeaf(COPCAddressSpace* space, LeafHandle leaf, ComPtr<CKoyoTag>& tag);
  // The branches from the top level down to the item's parent. Without one the tag walks the
  // item's parents, which is the route of every item not reached through a template (so the tag
  // made for a leaf keeps only a route that differs from them).
  void SetRoute(std::vector<ComPtr<COPCMemoryBranch>> route);

  // E_FAIL when the route has fewer than three levels (port, device, item); the QueryInterface error
  // when the node in the device's place is not a device or the item not a configuration data item.
  // Otherwise reads the item's address and the device's settings and succeeds; an address the
  // device cannot serve (see ValidateKoyoItemAddress) leaves the tag unregistered: its reads give
  // quality 0x04 (configuration error) and its writes fail with that error.
  HRESULT InitializeFromConfiguration() override;
  // Reads everything again, then asks the channel to hand its members over again, so that the
  // operations plan with the new address.
  HRESULT RefreshConfiguration() override;

  // Register the item's range under its memory area when the value is among propertyIds (writes:
  // only a writable item), unless the tag has a fixed value or a provider, the address is not
  // usable, or the area is remote I/O on CPU types 9 and 10. An operation without the driver's
  // registry is left alone.
  HRESULT AddToReadOperation(COPCReadOperation* operation, DWORD count, const DWORD* propertyIds) override;
  HRESULT AddToWriteOperation(COPCWriteOperation* operation, DWORD count, const DWORD* propertyIds) override;

  // What the tag read from the configuration; S_OK, or why the address is not usable.
  HRESULT GetKoyoItem(KoyoItemAddress* address, KoyoValueDevice* settings, ComPtr<CDBExchangeDevice>& device);

 protected:
  ~CKoyoTag() override = default;
  void* GetInterface(REFIID iid) override;

  // Property 0 (and 2, 3, 4): the conversion of the item's range from the operation's latest
  // execution (ReadKoyoValue); other ids as the base answers.
  HRESULT ReadValue(COPCReadOperation* operation, DWORD propertyId, FILETIME* valueTime, WORD* quality,
                    VARIANT* value) override;
  // Property 0: the value placed into the operation's planned blocks (WriteKoyoValue).
  HRESULT WriteValue(COPCWriteOperation* operation, DWORD propertyId, const VARIANT* value) override;

 private:
  struct Snapshot {
    ComPtr<CDBExchangeDevice> device;
    KoyoItemAddress address;
    KoyoValueDevice settings;
    HRESULT addressError = E_FAIL;
  };

  HRESULT ReadConfiguration();
  std::vector<ComPtr<COPCMemoryBranch>> Route();
  Snapshot GetSnapshot();
  // Shared by both registrations.
  HRESULT Register(IUnknown* operation, DWORD count, const DWORD* propertyIds, bool write);

  CLeafLock configLock_;  // leaf lock: guards the fields below only
  bool hasRoute_ = false;
  std::vector<ComPtr<COPCMemoryBranch>> route_;
  Snapshot snapshot_;
};
