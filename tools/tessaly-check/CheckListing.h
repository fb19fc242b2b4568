// The listing of tessaly-check: every visible leaf in flat browse order, and the tree's counts.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "server/config/COPCAddressSpace.h"

struct CheckCounts {
  std::size_t ports = 0;
  std::size_t devices = 0;
  std::size_t folders = 0;  // every folder as it shows, template folders once per attachment
  std::size_t items = 0;
};

struct ListedLeaf {
  std::string itemId;
  VARTYPE canonicalType = VT_EMPTY;
  DWORD accessRights = 0;
};

// Every visible leaf, depth first as OPC_FLAT browsing orders them (the leaves of a branch before
// its child branches).
std::vector<ListedLeaf> CollectLeaves(COPCAddressSpace& space, CheckCounts& counts);
// One line per visible leaf, in the order of CollectLeaves: "<item ID>\t<canonical type>\t<R|W|RW|->".
std::vector<std::string> ListLeaves(COPCAddressSpace& space, CheckCounts& counts);
// "2 ports, 3 devices, 7 folders, 41 items" (singular for 1).
std::string FormatCounts(const CheckCounts& counts);
// "R", "W", "RW" or "-".
std::string AccessRightsText(DWORD rights);
