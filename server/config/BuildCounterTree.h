// BuildCounterTree: the hook that adds the counter branch "__Counters" and its items to a
// configuration's address space.
#pragma once
#include "platform/com/HResult.h"

class COPCConfigStore;
class COPCAddressSpace;

// Run by every full load of the address space right after the tree below the root was emptied, so
// the counters survive a reload. The store gives the "CreateCounters" and "ShowCounters" settings
// and the application that serves the counters. A failure ends the load and is returned; what was
// added before stays.
HRESULT BuildCounterTree(COPCConfigStore* store, COPCAddressSpace* addressSpace);
