// The exit statuses and failure messages that every command of tessaly-client shares.
#include "tools/tessaly-client/CommandFailure.h"

#include <cstdio>

#include "platform/time/Time.h"

namespace clientcommand {

bool IsTransportFailure(HRESULT hr) {
  return hr == REGDB_E_CLASSNOTREG || hr == kHrServerExecFailure || hr == kHrServerUnavailable ||
         hr == kHrDisconnected || hr == kHrCallTimeout;
}

int NotRegistered(const char* progId) {
  std::fprintf(stderr,
               "tessaly-client: %s is not registered in the registry store (run TessalyRun -RegServer)\n",
               progId);
  return kExitUnreachable;
}

// CO_E_CLASSSTRING is tested first because IsTransportFailure does not cover it: it would
// otherwise be printed as a refusal with kExitRefused. Transport failures are described by
// client.LastError(), the others by the text of hr alone.
int Failed(CTessalyClient& client, const char* progId, const std::string& what, HRESULT hr) {
  if (hr == CO_E_CLASSSTRING) return NotRegistered(progId);
  if (IsTransportFailure(hr)) {
    std::fprintf(stderr, "tessaly-client: %s: %s\n", what.c_str(), client.LastError().c_str());
    return kExitUnreachable;
  }
  std::fprintf(stderr, "tessaly-client: %s failed: %s\n", what.c_str(), FormatHResult(hr).c_str());
  return kExitRefused;
}

// A time of 0 counts as none, and one that cannot be converted gives the same dash. Fields are
// padded with zeros, so 5 ms past noon ends in 12:00:00.005 UTC.
std::string TimeText(FILETIME time) {
  SYSTEMTIME st{};
  if (time == 0 || !FileTimeToSystemTime(time, st)) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u UTC", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  return text;
}

}  // namespace clientcommand
