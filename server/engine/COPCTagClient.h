// COPCTagClient and IOPCTagSink: the two faces of a registration with a tag (rate and kind; cache updates).
//
// One object may implement both (the OPC item does); the tag keeps a counted reference to each for
// as long as the registration lasts. The tag calls both while it holds its client lock, so their
// implementations must not wait for anything that may itself be waiting for that tag.
#pragma once
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"

// {3C8B5E10-7A42-4D19-A6E3-1F0B9C2D4E01}
inline constexpr IID IID_COPCTagClient =
    MakeGuid(0x3C8B5E10, 0x7A42, 0x4D19, {0xA6, 0xE3, 0x1F, 0x0B, 0x9C, 0x2D, 0x4E, 0x01});
// {3C8B5E10-7A42-4D19-A6E3-1F0B9C2D4E02}
inline constexpr IID IID_IOPCTagSink =
    MakeGuid(0x3C8B5E10, 0x7A42, 0x4D19, {0xA6, 0xE3, 0x1F, 0x0B, 0x9C, 0x2D, 0x4E, 0x02});

// Who is registered: the rate it asks for and whether it counts as a foreground or background user.
struct COPCTagClient : virtual IUnknown {
  // The update rate in milliseconds; 0xFFFFFFFF for none. Before a client calls the tag's
  // SetClientRate it must already report the new rate here: the tag recomputes slower entries
  // from what its clients report.
  virtual HRESULT GetRate(DWORD* ms) = 0;
  virtual HRESULT IsForeground(BOOL* foreground) = 0;
  virtual HRESULT IsBackground(BOOL* background) = 0;
};

// What receives the tag's cache updates, before they are stored. A sink may change error and
// quality; what it leaves there is what the cache keeps.
struct IOPCTagSink : virtual IUnknown {
  virtual HRESULT OnCacheUpdate(DWORD propertyId, HRESULT* error, FILETIME updateTime, FILETIME valueTime,
                                WORD* quality, const VARIANT* value) = 0;
};
