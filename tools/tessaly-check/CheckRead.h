// tessaly-check --read: one read of every readable item of a loaded configuration, through the
// server's own scanner, tags and driver, and the text it prints.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/ole/Variant.h"
#include "tools/tessaly-check/CheckLoad.h"

// What one item read as.
struct ItemReading {
  std::string itemId;
  VARIANT value;
  WORD quality = 0;
  FILETIME valueTime = 0;  // UTC
  HRESULT error = S_OK;    // the item's own failure; its quality is then bad
};

struct ReadCounts {
  std::size_t items = 0;
  std::size_t good = 0;
  std::size_t uncertain = 0;
  std::size_t bad = 0;
};

// Reads every visible, readable leaf of a loaded configuration once, in listing order: the
// application's scanner gets the tag factory of the configuration's address space and worker pools
// sized by the server settings, starts, hands out one tag per item, and reads them all in ONE read
// operation of its read pool, as a group's device read does. Every tag is released and the scanner
// stopped before the call returns. Items of a port that cannot be opened read bad at once; a port
// that opens but whose devices do not answer costs each device's ReadTimeout per block until the
// device is suspended.
//
// The result is a failure only when the read could not be set up (no scanner, no worker pool, out
// of memory). readResult is the read operation's own result: when it failed as a whole (the driver
// fails the whole read when its only port cannot be opened) every item reads bad with that error.
HRESULT ReadAllItems(CheckedConfiguration& checked, std::vector<ItemReading>& readings, HRESULT& readResult);

// "<item ID>\t<value>\t0xQQ\t<value time>", the value as VariantToDisplayText shows it with control
// characters escaped (so that a line stays one line of four fields), the quality in upper-case hex.
std::string FormatReading(const ItemReading& reading);
// ISO 8601 in UTC with milliseconds: "2026-12-16T06:45:00.123Z".
std::string FormatUtcTime(FILETIME time);
// Tab, CR, LF as \t, \r, \n; other control characters as \xNN; everything else unchanged.
std::string EscapeControlCharacters(const std::string& text);
// Good at 0xC0 and above, uncertain from 0x40 to 0x7F, bad otherwise (low 8 bits).
ReadCounts CountQualities(const std::vector<ItemReading>& readings);
// "3 items, 2 good, 0 uncertain, 1 bad" (singular for 1 item).
std::string FormatReadCounts(const ReadCounts& counts);
