// The "watch" command of tessaly-client: item values as the server reports their changes.
#pragma once
#include <vector>

#include "tools/tessaly-client/ValueCommands.h"

// The help text of the command, for the program's --help.
const char* WatchCommandHelp();
// Watches the items and branches given after "watch" until --for runs out, Ctrl-C or SIGTERM, or the
// server goes away; the exit status of the program.
int RunWatchCommand(BusKind bus, const std::vector<const char*>& arguments, FailureReport failed);
