// The "manager" command of tessaly-client: supervision through the server's management object.
#pragma once
#include <vector>

#include "tools/tessaly-client/lib/CTessalyClient.h"

// The help text of the command, for the program's --help.
const char* ManagerCommandHelp();
// Runs the steps given after "manager" on one management object; the exit status of the program.
int RunManagerCommand(BusKind bus, const std::vector<const char*>& arguments);
