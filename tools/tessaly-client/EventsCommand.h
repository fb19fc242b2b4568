// The "events" command of tessaly-client: alarms and events printed live as the server sends them.
#pragma once
#include <vector>

#include "tools/tessaly-client/lib/CTessalyClient.h"

const char* EventsCommandHelp();
// Runs "events" with the arguments after it; the exit status of the program.
int RunEventsCommand(BusKind bus, const std::vector<const char*>& arguments);
