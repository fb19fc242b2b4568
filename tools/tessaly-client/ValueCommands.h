// The "read" and "write" commands of tessaly-client: item values through a temporary group.
#pragma once
#include <string>
#include <vector>

#include "tools/tessaly-client/lib/CDaServer.h"

// Reports a failed call and gives the program's exit status for it.
using FailureReport = int (*)(CTessalyClient& client, const char* what, HRESULT hr);

// One "ITEM=VALUE" of the write command.
struct ItemAssignment {
  std::string itemId;
  std::string value;
};

// Splits "ITEM=VALUE" at its first "="; false when there is no "=" or no item ID before it.
bool ParseAssignment(const std::string& text, ItemAssignment& assignment);

// Quality as "0xC0 good", "0x18 bad: comm failure".
std::string QualityName(WORD quality);
// What a quality means, without its code: "good", "bad: comm failure", "uncertain".
std::string QualityMeaning(WORD quality);
// Local time with milliseconds, "2026-03-05 15:30:00.250"; "-" for a time never set.
std::string LocalTimeText(FILETIME time);
// The server's text for an error, with the code itself in front.
std::string ErrorText(CDaServer& da, HRESULT error);

// Reads the items from the cache (an active group) or from the device and prints one line per item.
int RunReadCommand(CTessalyClient& client, CDaServer& da, const std::vector<std::string>& itemIds,
                   bool device, FailureReport failed);
// Converts each value to its item's canonical type and writes the ones that converted.
int RunWriteCommand(CTessalyClient& client, CDaServer& da, const std::vector<ItemAssignment>& assignments,
                    FailureReport failed);
