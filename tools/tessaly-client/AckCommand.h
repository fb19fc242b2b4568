// The "ack" command of tessaly-client: acknowledges one alarm condition.
#pragma once
#include <vector>

#include "tools/tessaly-client/lib/CTessalyClient.h"

const char* AckCommandHelp();
// Runs "ack" with the arguments after it; the exit status of the program.
int RunAckCommand(BusKind bus, const std::vector<const char*>& arguments);
