// COPCTagFactory: creates the tag of a data item, of the class its definition asks for.
#pragma once
#include <string>

#include "platform/com/Unknown.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/COPCTag.h"

class COPCAddressSpace;

// The scanner's tag factory (IOPCTagFactory). The tag comes back fully set up (scanner,
// definition, names, strictness, static value, provider, scaling); the scanner files it and calls
// OnCreated.
class COPCTagFactory : public CUnknown, public IOPCTagFactory {
 public:
  // Items are looked up in space; every tag gets conversionStrictness ("ConversionStrictness").
  explicit COPCTagFactory(COPCAddressSpace* space, DWORD conversionStrictness = kStrictnessDefault);

  // Resolves itemId to its leaf (OPC_E_UNKNOWNITEMID when it names none) and picks the class:
  // a static item gets a COPCStaticTag, an item linked to a value provider a COPCProviderTag,
  // any other item the tag of the address space's CreateTag hook (the driver's), or a
  // COPCDeviceTag when the hook offers none. The leaf handle is open only during the hook's call.
  HRESULT CreateTag(COPCScanner* scanner, const std::string& key, const std::string& itemId,
                    IUnknown* argument, ComPtr<COPCTag>& tag) override;
  // The same for any scanner that hands out channels.
  HRESULT CreateTagFor(IOPCTagScanner* scanner, const std::string& key, const std::string& itemId,
                       ComPtr<COPCTag>& tag);

  // The static or provider tag of leaf, set up from the leaf's IOPCItemValueSource (S_OK); S_FALSE
  // and no tag for a device item, whose tag is the driver's.
  static HRESULT CreateValueTag(COPCMemoryLeaf* leaf, ComPtr<COPCTag>& tag);
  // The part of the set-up every tag gets: definition, names, scanner, strictness, scaling, and
  // its own InitializeFromConfiguration.
  static HRESULT SetUpTag(COPCTag* tag, COPCMemoryLeaf* leaf, IOPCTagScanner* scanner, const std::string& key,
                          const std::string& itemId, DWORD conversionStrictness);

 protected:
  void* GetInterface(REFIID iid) override;

 private:
  ComPtr<COPCAddressSpace> space_;
  const DWORD conversionStrictness_;
};
