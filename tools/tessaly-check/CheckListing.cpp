// Walks the address space like the flat browse enumerator and describes each leaf.
#include "tools/tessaly-check/CheckListing.h"

#include "interfaces/OpcDa.h"
#include "server/config/AddressSpaceNames.h"
#include "server/config/DBExchangeBranches.h"

namespace {

// Walks a loaded address space and turns it into item lines and totals. CollectLeaves starts Walk
// at the root, and Walk appends the leaves of a branch before it descends, tallying everything
// through one counts reference. ListLeaves turns the collected leaves into text, while
// FormatCounts only words counts that a walk has already filled.
void CountBranch(COPCBranchPos& position, CheckCounts& counts) {
  ComPtr<CDBExchangeBranch> branch;
  if (FAILED(QueryInterfaceAs(position.Node(), IID_CDBExchangeBranch, branch)))
    return;  // not a configuration row
  switch (branch->Table()) {
    case ConfigTable::Ports:
      ++counts.ports;
      break;
    case ConfigTable::Devices:
      ++counts.devices;
      break;
    // Any other branch that answers the query counts as a folder, whatever its table.
    default:
      ++counts.folders;
      break;
  }
}

void Walk(COPCBranchPos& position, std::vector<ListedLeaf>& leaves, CheckCounts& counts) {
  ComPtr<COPCLeafPos> leaf;
  position.FirstLeaf(leaf);
  while (leaf) {
    if ((leaf->GetFlags() & kNodeFlagNotUsable) == 0) {
      ListedLeaf listed;
      leaf->BuildItemID(nullptr, listed.itemId);
      leaf->Node()->GetDataType(0, listed.canonicalType);
      leaf->Node()->GetAccessRights(listed.accessRights);
      leaves.push_back(std::move(listed));
      ++counts.items;
    }
    // The sibling goes into its own pointer so that leaf keeps its object alive until NextSibling
    // has returned.
    ComPtr<COPCLeafPos> next;
    leaf->NextSibling(next);
    leaf = next;
  }
  ComPtr<COPCBranchPos> child;
  position.FirstChildBranch(child);
  while (child) {
    // A branch with this flag is passed over with its whole subtree, so nothing below it is listed
    // or counted.
    if ((child->GetFlags() & kNodeFlagNotUsable) == 0) {
      CountBranch(*child, counts);
      Walk(*child, leaves, counts);
    }
    ComPtr<COPCBranchPos> next;
    child->NextSibling(next);
    child = next;
  }
}

std::string Counted(std::size_t count, const char* singular, const char* plural) {
  return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

}  // namespace

std::vector<ListedLeaf> CollectLeaves(COPCAddressSpace& space, CheckCounts& counts) {
  std::vector<ListedLeaf> leaves;
  // Starting from zero lets a caller reuse the struct; without a root position the list stays
  // empty and the counts stay 0.
  counts = {};
  if (ComPtr<COPCBranchPos> root = space.RootPosition()) Walk(*root, leaves, counts);
  return leaves;
}

std::vector<std::string> ListLeaves(COPCAddressSpace& space, CheckCounts& counts) {
  std::vector<std::string> lines;
  for (const ListedLeaf& leaf : CollectLeaves(space, counts)) {
    lines.push_back(leaf.itemId + "\t" + VarTypeName(leaf.canonicalType) + "\t" +
                    AccessRightsText(leaf.accessRights));
  }
  return lines;
}

std::string FormatCounts(const CheckCounts& counts) {
  return Counted(counts.ports, "port", "ports") + ", " + Counted(counts.devices, "device", "devices") + ", " +
         Counted(counts.folders, "folder", "folders") + ", " + Counted(counts.items, "item", "items");
}

std::string AccessRightsText(DWORD rights) {
  const bool readable = (rights & OPC_READABLE) != 0;
  const bool writable = (rights & OPC_WRITEABLE) != 0;
  if (readable && writable) return "RW";
  if (readable) return "R";
  if (writable) return "W";
  return "-";
}
