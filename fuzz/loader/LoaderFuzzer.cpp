// Feeds arbitrary bytes as a configuration file through the store's open and a full load of the
// address-space tree, then browses what was built.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "interfaces/OpcDa.h"
#include "server/config/CKoyoConfigStore.h"
#include "server/config/COPCAddressSpaceLoader.h"
#include "server/config/COPCEnumItemID.h"

namespace {

const std::string& FilePath() {
  static const std::string path = "/tmp/tessaly-fuzz-loader-" + std::to_string(getpid()) + ".txt";
  return path;
}

bool WriteFile(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(FilePath().c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

// Every visible leaf, as a flat browse lists it, with its type and rights.
void Browse(COPCAddressSpace& space) {
  auto enumerator = MakeCom<COPCEnumItemID>();
  enumerator->SetAddressSpace(&space);
  enumerator->SetPosition(space.RootPosition().Get());
  enumerator->SetBrowseFilterType(OPC_FLAT);
  std::string itemId;
  ULONG fetched = 0;
  while (enumerator->Next(1, &itemId, &fetched) == S_OK) {
    std::vector<ComPtr<COPCBranchPos>> path;
    ComPtr<COPCLeafPos> leaf;
    if (FAILED(space.ResolveLeafPathPositions(itemId, path, leaf))) continue;
    VARTYPE type = VT_EMPTY;
    DWORD rights = 0;
    leaf->Node()->GetDataType(0, type);
    leaf->Node()->GetAccessRights(rights);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!WriteFile(data, size)) return 0;
  auto store = MakeCom<CKoyoConfigStore>();
  if (SUCCEEDED(store->Load(FilePath(), STGM_READ))) {
    ComPtr<COPCAddressSpace> space;
    if (SUCCEEDED(store->CreateAddressSpace(space))) {
      ComPtr<COPCAddressSpaceLoader> loader;
      LoadAddressSpace(store.Get(), space.Get(), &loader);
      Browse(*space);
      // A second full load replaces everything the first one built.
      if (loader) loader->Load(DBExchangeMode::Full);
      Browse(*space);
    }
  }
  unlink(FilePath().c_str());
  return 0;
}
