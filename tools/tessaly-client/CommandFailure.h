// How the commands of tessaly-client end: the program's exit statuses and the words for a call that
// failed, alike for every command.
#pragma once
#include <string>

#include "tools/tessaly-client/lib/CTessalyClient.h"

namespace clientcommand {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;      // the server refused a call or an item
constexpr int kExitUsage = 2;        // a bad command line
constexpr int kExitUnreachable = 3;  // not registered, or the bus or the server cannot be reached

// True for a call that did not reach a server able to answer it (no class, no server, gone, timed
// out), as opposed to one the server refused.
bool IsTransportFailure(HRESULT hr);
// Prints that progId is missing from the registry store; kExitUnreachable.
int NotRegistered(const char* progId);
// Prints what failed, on the object made from progId, and gives the exit status for it.
int Failed(CTessalyClient& client, const char* progId, const std::string& what, HRESULT hr);
// A time stamp as UTC text with milliseconds; "-" for none.
std::string TimeText(FILETIME time);

}  // namespace clientcommand
