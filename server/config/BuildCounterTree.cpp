// BuildCounterTree: no counter items yet; the counters subsystem fills this in.
#include "server/config/BuildCounterTree.h"

HRESULT BuildCounterTree(COPCConfigStore* /*store*/, COPCAddressSpace* /*addressSpace*/) { return S_OK; }
