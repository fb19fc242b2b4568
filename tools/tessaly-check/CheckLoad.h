// Loading a configuration the way the server does, for tessaly-check and its tests.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "server/app/CKoyoApplication.h"
#include "server/config/CKoyoConfigStore.h"
#include "server/config/COPCAddressSpace.h"
#include "server/config/COPCAddressSpaceLoader.h"

struct CheckedConfiguration {
  std::string path;                       // the path given to the store
  HRESULT result = S_OK;                  // S_OK, or the first failure of the open or the tree load
  ComPtr<CKoyoConfigStore> store;         // with every message and note of the load
  ComPtr<COPCAddressSpace> addressSpace;  // null when the store could not be opened
  // The application object whose settings were read (it also holds the server's scanner), and
  // those settings.
  ComPtr<CKoyoApplication> application;
  ServerSettings settings;
};

// With an empty path, the configuration the server would load: the "FileName" value under the
// server's "Configuration" key, else Tessaly35.mdb beside this program (read as ".txt"). The
// server's settings are read first, so "NamesCaseSensitive" and "CreateCounters" apply as in the
// server. The tree is built in the driver's address space, so that tags made from it are the
// driver's. Never throws; check result.
// beforeLoad, when given, runs with the resolved path after the settings are read and before the
// file is loaded, so that a pass over the file's rows never holds them beside the loaded tree.
CheckedConfiguration LoadCheckedConfiguration(
    const std::string& path, const std::function<void(const std::string& path)>& beforeLoad = {});
