// The "ack" command of tessaly-client. An acknowledgement names the condition's active time and its
// cookie: the time comes from GetConditionState, the cookie from the condition's last event, which a
// Refresh on a short-lived subscription sends again.
#include "tools/tessaly-client/AckCommand.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "tools/tessaly-client/EventSession.h"

using namespace aecommand;

namespace {

// Bounds the whole wait for the refresh in CookieOf, not one Serve call: each pass there serves
// for up to 200 ms and then looks at this limit again.
constexpr auto kRefreshLimit = std::chrono::seconds(30);

struct AckOptions {
  std::string source;
  std::string condition;
  std::string comment;
  std::string acknowledger;
};

// USER is tried before LOGNAME, and a variable that is set but empty counts as unset. The fixed
// name at the end means the acknowledger is not empty even without a login environment, for
// instance under a service manager.
std::string LoginName() {
  for (const char* variable : {"USER", "LOGNAME"}) {
    const char* name = std::getenv(variable);
    if (name != nullptr && name[0] != '\0') return name;
  }
  return "tessaly-client";
}

// Options may stand before, between or after the two positional words. The word after --comment or
// --by is taken as it is, even when it begins with two dashes. A third positional word is refused
// by the same branch as an unknown option.
int ParseOptions(const std::vector<const char*>& arguments, AckOptions& options) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string word = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (word == "--comment") {
      if (!hasValue) return Usage("ack", "--comment needs a text");
      options.comment = arguments[++i];
    } else if (word == "--by") {
      // An empty name is refused because an empty acknowledger is read below as not given and
      // would be replaced by the login name; an empty comment is let through.
      if (!hasValue || arguments[i + 1][0] == '\0') return Usage("ack", "--by needs a name");
      options.acknowledger = arguments[++i];
    } else if (word.rfind("--", 0) == 0 || positional.size() == 2) {
      return Usage("ack", "unexpected argument \"" + word + "\"");
    } else {
      positional.push_back(word);
    }
  }
  if (positional.size() != 2 || positional[0].empty() || positional[1].empty()) {
    return Usage("ack", "needs a SOURCE and a CONDITION");
  }
  options.source = positional[0];
  options.condition = positional[1];
  if (options.acknowledger.empty()) options.acknowledger = LoginName();
  return kExitOk;
}

std::string ResultInWords(HRESULT hr) {
  if (hr == S_OK) return "acknowledged";
  if (hr == OPC_S_ALREADYACKED) return "was already acknowledged";
  if (hr == OPC_E_INVALIDTIME)
    return "not acknowledged: the condition became active again meanwhile; look and try again";
  if (hr == E_INVALIDARG) return "not acknowledged: no such condition, or it changed meanwhile";
  return std::string("not acknowledged: ") + FormatHResult(hr);
}

// The cookie of the condition's last event, from a refresh on the session; nullopt when the
// refresh did not carry the condition (inactive and acknowledged) or did not finish in time.
std::optional<DWORD> CookieOf(CEventSession& session, const AckOptions& options, bool& finished) {
  finished = false;
  std::optional<DWORD> cookie;
  const auto deadline = std::chrono::steady_clock::now() + kRefreshLimit;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    // A failed connection ends the wait at once with finished still false, so RunAckCommand
    // reports a missing answer and not a condition with nothing to acknowledge.
    if (!session.Serve(std::chrono::milliseconds(200))) return std::nullopt;
    for (; !session.Received().empty(); session.Received().pop_front()) {
      const EventBatch& batch = session.Received().front();
      if (!batch.refresh) continue;  // events of the moment, not the state asked for
      for (const ONEVENTSTRUCT& event : batch.events) {
        // There is no break: when the refresh carries several events of one condition, the last
        // one gives the cookie. With cookies 7 and then 9, 9 is returned.
        if (event.szSource == options.source && event.szConditionName == options.condition) {
          cookie = event.dwCookie;
        }
      }
      // Kept true once set, since the queue may hold more batches after the last one of the
      // refresh.
      finished = finished || batch.lastRefresh;
    }
  }
  return cookie;
}

}  // namespace

const char* AckCommandHelp() {
  return "  ack SOURCE CONDITION [--comment TEXT] [--by NAME]\n"
         "      acknowledge the alarm condition CONDITION (LIMIT_EXCEEDED or DIGITAL_EXCEPTION) of the\n"
         "      item SOURCE and print the result in words; NAME (default: the login name) is recorded\n"
         "      as the acknowledger, TEXT as the comment\n";
}

int RunAckCommand(BusKind bus, const std::vector<const char*>& arguments) {
  AckOptions options;
  if (int code = ParseOptions(arguments, options); code != kExitOk) return code;

  CEventSession session;
  if (int code = session.Open(bus, 100); code != kExitOk) return code;
  CTessalyClient& client = session.Client();
  OPCCONDITIONSTATE state;
  // Read before the refresh. If the condition becomes active again between the two calls, this
  // time is the older one while the cookie comes from the newer event; ResultInWords has a text
  // for a time the server no longer accepts.
  if (HRESULT hr = session.Server().GetConditionState(options.source, options.condition, {}, state);
      FAILED(hr)) {
    if (hr == E_INVALIDARG) {
      std::fprintf(stderr, "tessaly-client: ack: %s has no condition %s\n", options.source.c_str(),
                   options.condition.c_str());
      return kExitRefused;
    }
    return Failed(client, "GetConditionState", hr);
  }
  if (HRESULT hr = session.Refresh(); FAILED(hr)) return Failed(client, "Refresh", hr);
  bool finished = false;
  std::optional<DWORD> cookie = CookieOf(session, options, finished);
  if (!cookie) {
    if (!finished) {
      std::fprintf(stderr,
                   "tessaly-client: ack: the server did not send the state of its conditions in time\n");
      return kExitRefused;
    }
    // A refresh carries every active or unacknowledged condition: this one is neither.
    std::printf("%s %s: nothing to acknowledge (inactive and acknowledged)\n", options.source.c_str(),
                options.condition.c_str());
    return kExitOk;
  }

  std::vector<HRESULT> errors;
  HRESULT hr =
      session.Server().AckCondition(options.acknowledger, options.comment, {options.source},
                                    {options.condition}, {state.ftSubCondLastActive}, {*cookie}, errors);
  if (FAILED(hr) && errors.empty()) return Failed(client, "AckCondition", hr);
  // An entry in errors is the result for the one condition asked for and goes before hr, which
  // speaks for the call as a whole. An empty errors leaves hr as the only answer.
  const HRESULT result = errors.empty() ? hr : errors.front();
  std::printf("%s %s: %s\n", options.source.c_str(), options.condition.c_str(),
              ResultInWords(result).c_str());
  // OPC_S_ALREADYACKED is a success code, so a condition acknowledged earlier also ends with
  // kExitOk.
  return SUCCEEDED(result) ? kExitOk : kExitRefused;
}
