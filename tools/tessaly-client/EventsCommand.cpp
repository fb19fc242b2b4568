// The "events" command of tessaly-client: subscribes to the AE server with the client's own sink and
// prints every event that passes the command's filters, one line each, until the time is up or it
// is interrupted.
#include "tools/tessaly-client/EventsCommand.h"

#include <fnmatch.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/ole/Variant.h"
#include "tools/tessaly-client/EventSession.h"

using namespace aecommand;

namespace {

// The server filters nothing itself (SetFilter is not implemented there), so the command does.
struct EventFilter {
  // Without a value every category passes; 0 would be an id to compare with.
  std::optional<DWORD> category;
  DWORD lowSeverity = OPC_MIN_SEVERITY;
  DWORD highSeverity = OPC_MAX_SEVERITY;
  std::string source;  // shell wildcards, or a part of the source name
};

struct EventsOptions {
  EventFilter filter;
  std::optional<long> seconds;  // none: until interrupted
};

// How often the command looks whether the server is still there.
constexpr auto kServerLookPeriod = std::chrono::seconds(5);

// Set in the signal handler and read by the loop in RunEventsCommand. A volatile sig_atomic_t is a
// type that a handler may write; the handler does nothing else, since printing there would not be
// async-signal-safe.
volatile std::sig_atomic_t stopRequested = 0;
void RequestStop(int) { stopRequested = 1; }

// Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0, so 010 is 8. errno is
// cleared first because strtoul sets it on overflow but does not reset it on success. A leading
// minus is refused by hand: strtoul would turn -1 into the largest unsigned long. value is written
// only on success.
bool ParseNumber(const std::string& text, unsigned long maximum, unsigned long& value) {
  errno = 0;
  char* end = nullptr;
  unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || parsed > maximum) return false;
  value = parsed;
  return true;
}

// "LOW-HIGH", or one number for both.
bool ParseSeverity(const std::string& text, EventFilter& filter) {
  const std::size_t dash = text.find('-');
  unsigned long low = 0, high = 0;
  // Without a dash, find gives npos and substr takes the whole text. So 500 gives 500 to 500 and
  // 200-800 gives both ends, while -500 and 200- fail because one side is empty.
  if (!ParseNumber(text.substr(0, dash), OPC_MAX_SEVERITY, low)) return false;
  high = low;
  if (dash != std::string::npos && !ParseNumber(text.substr(dash + 1), OPC_MAX_SEVERITY, high)) return false;
  // ParseNumber checks only the upper bound, so the lower one and the order are checked here. The
  // filter is written after this, and a refused text leaves it unchanged.
  if (low < OPC_MIN_SEVERITY || low > high) return false;
  filter.lowSeverity = static_cast<DWORD>(low);
  filter.highSeverity = static_cast<DWORD>(high);
  return true;
}

// Each option takes one value, stepped over by the ++i at the end of the loop; an unknown word
// returns before that. An option given twice keeps its last value.
int ParseOptions(const std::vector<const char*>& arguments, EventsOptions& options) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string word = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    const std::string value = hasValue ? arguments[i + 1] : "";
    unsigned long number = 0;
    if (word == "--category") {
      if (!hasValue || !ParseNumber(value, 0xFFFFFFFFul, number))
        return Usage("events", "--category needs a category id");
      options.filter.category = static_cast<DWORD>(number);
    } else if (word == "--severity") {
      if (!hasValue || !ParseSeverity(value, options.filter)) {
        return Usage("events", "--severity needs LOW-HIGH between 1 and 1000");
      }
    } else if (word == "--source") {
      if (!hasValue || value.empty()) return Usage("events", "--source needs a text");
      options.filter.source = value;
    } else if (word == "--for") {
      if (!hasValue || !ParseNumber(value, 100000000ul, number))
        return Usage("events", "--for needs seconds");
      options.seconds = static_cast<long>(number);
    } else {
      return Usage("events", "unexpected argument \"" + word + "\"");
    }
    ++i;
  }
  return kExitOk;
}

// The severity bounds are inclusive. A source with a wildcard must match the whole name, otherwise
// it may stand anywhere in it: Tank passes Plant.Tank1, but Tank* does not and *Tank* does. Both
// ways heed case.
bool Passes(const EventFilter& filter, const ONEVENTSTRUCT& event) {
  if (filter.category && event.dwEventCategory != *filter.category) return false;
  if (event.dwSeverity < filter.lowSeverity || event.dwSeverity > filter.highSeverity) return false;
  if (filter.source.empty()) return true;
  if (filter.source.find_first_of("*?[") != std::string::npos) {
    return ::fnmatch(filter.source.c_str(), event.szSource.c_str(), 0) == 0;
  }
  return event.szSource.find(filter.source) != std::string::npos;
}

// Only condition events have a state to show. Each bit picks one of two words, so active and
// enabled without the acknowledged bit gives active,unacked,enabled.
std::string StateText(const ONEVENTSTRUCT& event) {
  if (event.dwEventType != OPC_CONDITION_EVENT) return "-";
  std::string text = (event.wNewState & OPC_CONDITION_ACTIVE) ? "active" : "inactive";
  text += (event.wNewState & OPC_CONDITION_ACKED) ? ",acked" : ",unacked";
  text += (event.wNewState & OPC_CONDITION_ENABLED) ? ",enabled" : ",disabled";
  return text;
}

// The selected attributes by name, leaving out those the event has no value for.
std::string AttributesText(const ONEVENTSTRUCT& event) {
  const char* const* names = nullptr;
  static const char* const limitNames[] = {"value", "limit", "comment"};
  static const char* const digitalNames[] = {"value", "normal", "comment"};
  if (event.dwEventCategory == kCategoryLimit) names = limitNames;
  if (event.dwEventCategory == kCategoryDigital) names = digitalNames;
  std::string text;
  // The values are named by position, in the order CEventSession::Open selected them. Another
  // category has no names and gives an empty text, and values past the third are not read. An
  // absent middle value is skipped without shifting the names, as in value=42 comment=ok.
  for (std::size_t i = 0; names != nullptr && i < event.eventAttributes.size() && i < 3; ++i) {
    const VARIANT& value = event.eventAttributes[i];
    if (value.vt == VT_EMPTY || (value.vt == VT_BSTR && VariantToDisplayText(value).empty())) continue;
    text += std::string(text.empty() ? "" : " ") + names[i] + "=" + VariantToDisplayText(value);
  }
  return text;
}

void PrintEvent(const ONEVENTSTRUCT& event, bool refresh) {
  const bool condition = event.dwEventType == OPC_CONDITION_EVENT;
  // The temporary strings behind the c_str() calls live until the printf call is complete.
  std::printf("%s  %s  %s  %s  %u  \"%s\"  %s  %s%s%s%s\n", TimeText(event.ftTime).c_str(),
              event.szSource.c_str(), condition ? event.szConditionName.c_str() : "-",
              condition && !event.szSubconditionName.empty() ? event.szSubconditionName.c_str() : "-",
              event.dwSeverity, event.szMessage.c_str(), StateText(event).c_str(),
              event.bAckRequired ? "ack-required" : "no-ack", AttributesText(event).empty() ? "" : "  ",
              AttributesText(event).c_str(), refresh ? "  (refresh)" : "");
  // Flushed per event, so a reader at the other end of a pipe sees it at once.
  std::fflush(stdout);
}

}  // namespace

const char* EventsCommandHelp() {
  return "  events [--category ID] [--severity LOW-HIGH] [--source TEXT] [--for SECONDS]\n"
         "      subscribe to the AE server and print the alarms that are active or unacknowledged now\n"
         "      (marked \"(refresh)\"), then every event as it comes, one line each: time (UTC), source,\n"
         "      condition, sub-condition, severity, message, state (active/inactive, acked/unacked,\n"
         "      enabled/disabled), whether it needs an acknowledgement, and the alarm's values; until\n"
         "      Ctrl-C, or for SECONDS. --category keeps one category (0xEC000100 limit alarms,\n"
         "      0xEC000101 digital alarms), --severity a range (1-1000), --source the sources that\n"
         "      match TEXT (wildcards * ? [...]) or contain it\n";
}

int RunEventsCommand(BusKind bus, const std::vector<const char*>& arguments) {
  EventsOptions options;
  if (int code = ParseOptions(arguments, options); code != kExitOk) return code;

  CEventSession session;
  if (int code = session.Open(bus, 1000); code != kExitOk) return code;
  CTessalyClient& client = session.Client();
  // A failed refresh loses only the starting picture; the sink is advised already, so the command
  // goes on with live events.
  if (HRESULT hr = session.Refresh(); FAILED(hr)) {
    std::fprintf(stderr, "tessaly-client: the alarms active now are not shown: Refresh: %s\n",
                 FormatHResult(hr).c_str());
  }
  std::printf("TIME  SOURCE  CONDITION  SUB-CONDITION  SEVERITY  \"MESSAGE\"  STATE  ACK  VALUES\n");
  std::fflush(stdout);

  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  // With no --for the value 0 is only a filler, since the loop tests options.seconds before end.
  // --for 0 ends the loop before its first pass, and only the heading is printed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds.value_or(0));
  auto nextLook = std::chrono::steady_clock::now() + kServerLookPeriod;
  while (!stopRequested && (!options.seconds || std::chrono::steady_clock::now() < end)) {
    // The short limit lets the loop come back to its condition, so a stop request or the end of
    // --for is noticed even while no event arrives.
    if (!session.Serve(std::chrono::milliseconds(200))) {
      std::fprintf(stderr, "tessaly-client: events: %s\n", client.LastError().c_str());
      return kExitUnreachable;
    }
    // A server that ended sends nothing more: say so rather than wait in silence.
    if (std::chrono::steady_clock::now() >= nextLook) {
      if (!session.ServerAlive()) {
        std::fprintf(stderr, "tessaly-client: events: the server has left the bus\n");
        return kExitUnreachable;
      }
      nextLook = std::chrono::steady_clock::now() + kServerLookPeriod;
    }
    for (; !session.Received().empty(); session.Received().pop_front()) {
      const EventBatch& batch = session.Received().front();
      for (const ONEVENTSTRUCT& event : batch.events) {
        if (Passes(options.filter, event)) PrintEvent(event, batch.refresh);
      }
    }
  }
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  return kExitOk;
}
