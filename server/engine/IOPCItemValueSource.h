// IOPCItemValueSource: what a data item's definition node tells the tag factory about where its
// value comes from (a fixed value, a value provider, or the device) and how it is scaled.
#pragma once
#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"

struct IOPCConversion;
struct IOPCValueProvider;

// {3C8B5E10-7A42-4D19-A6E3-1F0B9C2D4E20}
inline constexpr IID IID_IOPCItemValueSource =
    MakeGuid(0x3C8B5E10, 0x7A42, 0x4D19, {0xA6, 0xE3, 0x1F, 0x0B, 0x9C, 0x2D, 0x4E, 0x20});

// The configuration's data-item node answers it through QueryInterface. A node that does not is
// a device item without scaling.
struct IOPCItemValueSource : virtual IUnknown {
  // S_OK and the fixed value (already of the item's canonical type) when the item uses a static
  // value; S_FALSE otherwise.
  virtual HRESULT GetStaticValue(VARIANT* value) = 0;
  // S_OK and the provider when the item is linked to a simulation signal; S_FALSE otherwise.
  virtual HRESULT GetValueProvider(ComPtr<IOPCValueProvider>& provider) = 0;
  // S_OK and the scaling conversion when the item uses one; S_FALSE otherwise.
  virtual HRESULT GetScaling(ComPtr<IOPCConversion>& scaling) = 0;
};
