// The "manager" command of tessaly-client: status, counters, clearing, holds and the shutdown request,
// run as steps in order on one management object. Holds the command takes end with it.
#include "tools/tessaly-client/ManagerCommand.h"

#include <fnmatch.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "platform/time/Time.h"
#include "server/mgmt/CounterTable.h"
#include "tools/tessaly-client/CommandFailure.h"
#include "tools/tessaly-client/lib/CManagement.h"

namespace {

using clientcommand::IsTransportFailure;
using clientcommand::kExitOk;
using clientcommand::kExitRefused;
using clientcommand::kExitUnreachable;
using clientcommand::kExitUsage;

enum class StepKind { Status, Counters, ClearCounters, Hold, Release, Shutdown, Wait };

// side and text have defaults because only hold and release read side, and only counters and
// shutdown read text. ParseSteps builds each step and fills in what the words after it give.
struct Step {
  explicit Step(StepKind k, HeldSide s = HeldSide::DataAccess, std::string t = {})
      : kind(k), side(s), text(std::move(t)) {}
  StepKind kind;
  HeldSide side;
  std::string text;   // the filter of counters, the reason of shutdown
  long seconds = -1;  // wait: -1 until interrupted
};

// Ctrl-C and SIGTERM are blocked and taken only between steps and while waiting: a signal that
// landed in a bus call would break the call, and with it the giving back of the holds.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Looks at the pending signals without taking them, so once one has come each later look finds it
// too: Wait ends, and then the loop in RunManagerCommand stops. It works only while both signals
// are blocked, because an unblocked one is delivered and not left pending.
bool StopRequested() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "tessaly-client: manager: %s (see --help)\n", message.c_str());
  return kExitUsage;
}

// Takes the lowercase words da and ae exactly, and leaves side as it was for anything else.
bool ParseSide(const char* text, HeldSide& side) {
  if (std::strcmp(text, "da") == 0)
    side = HeldSide::DataAccess;
  else if (std::strcmp(text, "ae") == 0)
    side = HeldSide::AlarmsAndEvents;
  else
    return false;
  return true;
}

// strtol stops at the first character it cannot use, so *end shows leftovers: 10 is accepted, 10s
// is not. errno is cleared first because strtol reports overflow through it and does not clear it.
// seconds stays untouched on failure, which ParseSteps relies on to keep the -1 of a wait without
// a number.
bool ParseSeconds(const char* text, long& seconds) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (text[0] == '\0' || *end != '\0' || errno != 0 || value < 0) return false;
  seconds = value;
  return true;
}

// The steps of the command line, or the exit status of a usage error.
int ParseSteps(const std::vector<const char*>& arguments, std::vector<Step>& steps) {
  // Each branch moves i over the words it used, and the loop's own ++i goes on to the next step.
  // Nothing runs during parsing, so an error in the last word stops the command before the first
  // step.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string word = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (word == "status") {
      steps.emplace_back(StepKind::Status);
    } else if (word == "counters") {
      Step step(StepKind::Counters);
      // The filter belongs to the counters step right before it. Its text is taken whatever it
      // says, so counters --filter hold searches for hold and takes no hold.
      if (hasValue && std::strcmp(arguments[i + 1], "--filter") == 0) {
        if (i + 2 >= arguments.size()) return Usage("--filter needs a text");
        step.text = arguments[i + 2];
        i += 2;
      }
      steps.push_back(step);
    } else if (word == "clear-counters") {
      steps.emplace_back(StepKind::ClearCounters);
    } else if (word == "hold" || word == "release") {
      Step step(word == "hold" ? StepKind::Hold : StepKind::Release);
      if (!hasValue || !ParseSide(arguments[i + 1], step.side)) return Usage(word + " needs da or ae");
      ++i;
      steps.push_back(step);
    } else if (word == "shutdown") {
      if (!hasValue) return Usage("shutdown needs a reason");
      // The reason is one argument, whatever it says; a reason of several words has to be quoted
      // in the shell. The side passed here is a filler.
      steps.emplace_back(StepKind::Shutdown, HeldSide::DataAccess, arguments[++i]);
    } else if (word == "wait") {
      Step step(StepKind::Wait);
      // The number is optional. In wait 10 status it is used up with the step; in wait status
      // ParseSeconds fails, seconds keeps -1 and status is read as the next step.
      if (hasValue && arguments[i + 1][0] != '-' && ParseSeconds(arguments[i + 1], step.seconds)) ++i;
      steps.push_back(step);
    } else {
      return Usage("unknown step \"" + word + "\"");
    }
  }
  if (steps.empty()) return Usage("no step given");
  return kExitOk;
}

int Failed(CTessalyClient& client, const std::string& what, HRESULT hr) {
  return clientcommand::Failed(client, CManagement::kProgId, what, hr);
}

const char* SideName(HeldSide side) { return side == HeldSide::DataAccess ? "DA" : "AE"; }

// An OLE date of the server's local time, as text.
std::string DateText(DATE date) {
  // Either conversion may fail, and both failures give a dash. No zone is printed, since the date
  // is the server's local time and not UTC as in clientcommand::TimeText.
  FILETIME time = 0;
  SYSTEMTIME st{};
  if (!DateToFileTime(date, time) || !FileTimeToSystemTime(time, st)) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  return text;
}

std::string StateText(DWORD state) {
  switch (state) {
    case 1:
      return "running";
    case 2:
      return "failed";
    case 3:
      return "no configuration";
  }
  // A state without a word here is shown as its number.
  return std::to_string(state);
}

// Runs all steps on one management object. Create has to succeed before Run or ReleaseHolds is
// called. The client is held by reference and must outlive the session; RunManagerCommand declares
// it first, so it is destroyed last.
class ManagerSession {
 public:
  explicit ManagerSession(CTessalyClient& client) : client_(client), management_(client) {}

  int Create() {
    HRESULT hr = management_.Create();
    if (FAILED(hr)) return Failed(client_, "creating the management object", hr);
    return kExitOk;
  }

  int Run(const Step& step) {
    switch (step.kind) {
      case StepKind::Status:
        return Status();
      case StepKind::Counters:
        return Counters(step.text);
      case StepKind::ClearCounters:
        return ClearCounters();
      case StepKind::Hold:
        return PutHold(step.side, 1);
      case StepKind::Release:
        return PutHold(step.side, 0);
      case StepKind::Shutdown:
        return Shutdown(step.text);
      case StepKind::Wait:
        return Wait(step.seconds);
    }
    // Reached only by a kind outside StepKind, as each enumerator returns above.
    return kExitUsage;
  }

  // Gives back the holds still in force: a hold outlives its management object otherwise.
  int ReleaseHolds() {
    // Asks the server for each side's hold instead of keeping a record of the steps, so a side
    // already given back by a release step is left alone. Both sides are tried even when releasing
    // the first fails, and the last failure is the result.
    int exitCode = kExitOk;
    for (HeldSide side : {HeldSide::DataAccess, HeldSide::AlarmsAndEvents}) {
      LONG held = 0;
      if (SUCCEEDED(management_.GetHold(side, held)) && held != 0) {
        int released = PutHold(side, 0);
        if (released != kExitOk) exitCode = released;
      }
    }
    return exitCode;
  }

 private:
  // The application's management interface; false (with a message) while nothing is attached.
  int OpenComponentManager(const char* what, bool& open) {
    // E_FAIL is read as nothing attached and gets advice in place of an error code. Callers test
    // open and pass the returned status on when it is false.
    open = false;
    HRESULT hr = management_.OpenComponentManager();
    if (hr == E_FAIL) {
      std::fprintf(
          stderr,
          "tessaly-client: %s: no OPC client is connected and nothing is held, so the server has no "
          "configuration loaded; hold a side for the command, e.g. tessaly-client manager hold da %s\n",
          what, what);
      return kExitRefused;
    }
    if (FAILED(hr)) return Failed(client_, "GetComponentManager", hr);
    open = true;
    return kExitOk;
  }

  int Status() {
    std::printf("Management object %s\n", management_.Object().Path().c_str());
    for (HeldSide side : {HeldSide::DataAccess, HeldSide::AlarmsAndEvents}) {
      LONG held = 0;
      HRESULT hr = management_.GetHold(side, held);
      if (FAILED(hr)) return Failed(client_, std::string("get_Hold") + SideName(side), hr);
      std::printf("  %-18s %d\n", (std::string("hold ") + SideName(side)).c_str(), held);
    }
    HRESULT hr = management_.OpenComponentManager();
    if (hr == E_FAIL) {
      std::printf(
          "Server status\n  no component attached: no OPC client is connected and nothing is held,\n"
          "  so no configuration is loaded\n");
      // For this step nothing attached is a state to report and not a failure, so it ends with
      // kExitOk where OpenComponentManager gives kExitRefused.
      return kExitOk;
    }
    if (FAILED(hr)) return Failed(client_, "GetComponentManager", hr);
    // The values are fetched before the first line of the block is printed, so a failed call
    // leaves no half-printed server status.
    ManagedServerStatus status;
    if (hr = management_.GetServerStatus(status); FAILED(hr)) return Failed(client_, "GetServerStatus", hr);
    std::string company, application;
    if (hr = management_.GetCompanyName(company); FAILED(hr)) return Failed(client_, "GetCompanyName", hr);
    if (hr = management_.GetApplicationName(application); FAILED(hr)) {
      return Failed(client_, "GetApplicationName", hr);
    }
    DATE cleared = 0;
    if (hr = management_.CountersClearedDateTime(cleared); FAILED(hr)) {
      return Failed(client_, "get_CountersClearedDateTime", hr);
    }
    std::printf("Server status (times are the server's local time)\n");
    std::printf("  %-18s %s\n", "state", StateText(status.state).c_str());
    std::printf("  %-18s %s\n", "start time", DateText(status.startTime).c_str());
    std::printf("  %-18s %s\n", "current time", DateText(status.currentTime).c_str());
    std::printf("  %-18s %s\n", "counters cleared", DateText(cleared).c_str());
    // std::to_string makes a temporary that lives until printf returns, so its c_str() may be
    // passed.
    std::printf("  %-18s %s\n", "band width",
                status.bandWidth < 0 ? "not available" : std::to_string(status.bandWidth).c_str());
    std::printf("  %-18s %u.%u.%u\n", "version", status.majorVersion, status.minorVersion,
                status.buildNumber);
    std::printf("  %-18s %s\n", "vendor", status.vendorInfo.c_str());
    std::printf("  %-18s %s\n", "company", company.c_str());
    std::printf("  %-18s %s\n", "application", application.c_str());
    return kExitOk;
  }

  int Counters(const std::string& filter) {
    bool open = false;
    if (int code = OpenComponentManager("counters", open); !open) return code;
    // A text without wildcards matches anywhere in the name.
    const bool wildcards = filter.find_first_of("*?[") != std::string::npos;
    // The stars give fnmatch, which matches whole names, the effect of a search: read becomes
    // *read*. FNM_CASEFOLD makes it ignore case. An empty filter skips the match entirely.
    const std::string pattern = wildcards ? filter : "*" + filter + "*";
    std::printf("%-6s %-60s %s\n", "Id", "Name", "Value");
    int shown = 0, total = 0;
    // The last id is included. Ids without a name are passed over before counting, so total is the
    // number of counters that could be shown, not the number of ids.
    for (DWORD id = 0; id <= counters::kLastCounterId; ++id) {
      const std::string name = counters::CounterName(id);
      // The clearing item is not a count and the time of clearing is shown below.
      if (name.empty() || id == counters::kClearCounters || id == counters::kCountersClearedDateTime) continue;
      ++total;
      if (!filter.empty() && ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
      std::uint32_t value = 0;
      HRESULT hr = management_.ReadCounter(id, value);
      // The first counter that cannot be read ends the listing; the lines before it are already
      // printed.
      if (FAILED(hr)) return Failed(client_, "get_Counter(" + name + ")", hr);
      std::printf("0x%02X   %-60s %u\n", id, name.c_str(), value);
      ++shown;
    }
    DATE cleared = 0;
    HRESULT hr = management_.CountersClearedDateTime(cleared);
    if (FAILED(hr)) return Failed(client_, "get_CountersClearedDateTime", hr);
    if (filter.empty()) {
      std::printf("%d counters; cleared %s (server local time)\n", shown, DateText(cleared).c_str());
    } else {
      std::printf("%d of %d counters; cleared %s (server local time)\n", shown, total,
                  DateText(cleared).c_str());
    }
    return kExitOk;
  }

  int ClearCounters() {
    bool open = false;
    if (int code = OpenComponentManager("clear-counters", open); !open) return code;
    HRESULT hr = management_.ClearCounters();
    std::printf("ClearCounters: %s\n", FormatHResult(hr).c_str());
    return FAILED(hr) ? Failed(client_, "ClearCounters", hr) : kExitOk;
  }

  int PutHold(HeldSide side, LONG value) {
    HRESULT hr = management_.PutHold(side, value);
    std::printf("Hold%s = %d: %s\n", SideName(side), value, FormatHResult(hr).c_str());
    // Only a failed attempt to take a hold gets the hint about the configuration. A failed
    // release, or a server that cannot be reached, goes through Failed, which picks the exit
    // status from hr.
    if (FAILED(hr) && value != 0 && !IsTransportFailure(hr)) {
      std::fprintf(stderr,
                   "tessaly-client: the server could not attach its %s side: %s (is the configuration file "
                   "under the server's Configuration key loadable? tessaly-check tells)\n",
                   SideName(side), FormatHResult(hr).c_str());
      return kExitRefused;
    }
    return FAILED(hr) ? Failed(client_, std::string("put_Hold") + SideName(side), hr) : kExitOk;
  }

  int Shutdown(const std::string& reason) {
    bool open = false;
    if (int code = OpenComponentManager("shutdown", open); !open) return code;
    HRESULT hr = management_.ShutdownOPCServerRequest(reason);
    std::printf("ShutdownOPCServerRequest \"%s\": %s\n", reason.c_str(), FormatHResult(hr).c_str());
    // S_FALSE is a success code, so FAILED below does not catch it: the note is printed and the
    // step still ends with kExitOk.
    if (hr == S_FALSE) {
      std::printf(
          "  OPC server objects exist, and this server has no shutdown notification: their clients\n"
          "  were not told and keep working; the server ends when they have disconnected\n");
    }
    return FAILED(hr) ? Failed(client_, "ShutdownOPCServerRequest", hr) : kExitOk;
  }

  int Wait(long seconds) {
    if (seconds < 0) {
      std::printf("Waiting; press Ctrl-C to end (holds are released then)\n");
    } else {
      std::printf("Waiting %ld s\n", seconds);
    }
    // Flushed before the wait, so the message is not held back in a buffer until it ends.
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
    const timespec step{0, 100'000'000};
    // The signal stays pending, so the steps after this one are skipped as well.
    while (!StopRequested() && (seconds < 0 || std::chrono::steady_clock::now() < end)) {
      // A blocked signal does not interrupt nanosleep, so the wait is cut into 100 ms pieces and
      // the pending signals are looked at between them. wait 0 returns without sleeping.
      nanosleep(&step, nullptr);
    }
    return kExitOk;
  }

  CTessalyClient& client_;
  CManagement management_;
};

}  // namespace

const char* ManagerCommandHelp() {
  return "  manager STEP...\n"
         "      supervise the server through its management object; the steps run in order on one\n"
         "      object, and holds still in force at the end are released:\n"
         "        status                 holds, server state, times, version, vendor\n"
         "        counters [--filter TEXT]\n"
         "                               every counter with its id and value (TEXT: part of the\n"
         "                               name, or wildcards * ? [...]; case ignored)\n"
         "        clear-counters         zero the call and event counters\n"
         "        hold da|ae             keep the DA or AE side attached (loads the configuration)\n"
         "        release da|ae          give the hold back\n"
         "        shutdown REASON        ask the server to tell its clients to disconnect (about 2 s)\n"
         "        wait [SECONDS]         wait, or until Ctrl-C without SECONDS\n";
}

int RunManagerCommand(BusKind bus, const std::vector<const char*>& arguments) {
  std::vector<Step> steps;
  if (int code = ParseSteps(arguments, steps); code != kExitOk) return code;
  const sigset_t signals = StopSignals();
  // Blocked before the client connects, so that a thread started after this inherits the mask and
  // cannot take the signal either. A usage error returns earlier with the signals untouched.
  sigprocmask(SIG_BLOCK, &signals, nullptr);

  CTessalyClient client;
  if (FAILED(client.Connect(bus))) {
    std::fprintf(stderr, "tessaly-client: %s\n", client.LastError().c_str());
    return kExitUnreachable;
  }
  ManagerSession session(client);
  int exitCode = session.Create();
  // No step has run yet, so there is no hold of this command to give back.
  if (exitCode != kExitOk) return exitCode;
  for (const Step& step : steps) {
    if (StopRequested()) break;
    exitCode = session.Run(step);
    std::fflush(stdout);
    // A failed step skips the rest but not ReleaseHolds.
    if (exitCode != kExitOk) break;
  }
  int released = session.ReleaseHolds();
  // A failed step decides the exit status; the result of releasing counts only when the steps went
  // well.
  return exitCode != kExitOk ? exitCode : released;
}
