// BuildLineHealthTree: the branch "__Counters.Lines" with the traffic counter items of every port
// and every device of the configuration.
#pragma once
#include "platform/com/HResult.h"

class COPCAddressSpace;

// Run by every load after its tables (the ports and devices then exist). Brings the branch in line
// with the tree: "__Counters.Lines.<Port>" holds the port's nine counter items (Exchanges, Failures,
// Retries, Suspensions, BytesSent, BytesReceived, BytesPerSecond, LastPollTime, LongestPollTime)
// and "__Counters.Lines.<Port>.Devices.<Device>" the same nine of each device on it. Entries of
// ports or devices that are gone or were replaced by another node are removed and retired; those
// of unchanged nodes are kept with their items. S_OK and nothing done without "__Counters" (the
// counters are off); the first failing addition's error otherwise.
HRESULT BuildLineHealthTree(COPCAddressSpace* addressSpace);
