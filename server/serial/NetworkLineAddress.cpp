// Parsing of "tcp://HOST:PORT" network line addresses.
#include "server/serial/NetworkLineAddress.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>

namespace {

// The prefix test and the cut that follows it both rely on kSchemeLength, so it must stay equal to
// the length of kScheme.
constexpr const char* kScheme = "tcp://";
constexpr std::size_t kSchemeLength = 6;
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

bool IsDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Letters, digits and hyphens in dot-separated labels of 1 to 63 characters, no label starting or
// ending with a hyphen.
bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostName) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    // A trailing dot is refused here: for "plc.lan." the last pass starts at 8, the text's length,
    // so substr gives an empty label.
    const std::string label = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

bool ParseHost(const std::string& host, bool bracketed, std::string* error) {
  if (host.empty()) {
    *error = "no host before the port";
    return false;
  }
  if (bracketed) {
    in6_addr ipv6{};
    if (::inet_pton(AF_INET6, host.c_str(), &ipv6) == 1) return true;
    *error = "[" + host + "] is not an IPv6 address";
    return false;
  }
  // The caller splits at the last colon, so an unbracketed "::1:4001" arrives as host "::1" and
  // stops here.
  if (host.find(':') != std::string::npos) {
    *error = "an IPv6 address goes in brackets, as in tcp://[::1]:4001";
    return false;
  }
  // All digits and dots: meant as an IPv4 address, which must then be one.
  if (host.find_first_not_of("0123456789.") == std::string::npos) {
    // Without this branch "1.2.3" would pass as a host name, since its labels are valid ones.
    in_addr ipv4{};
    if (::inet_pton(AF_INET, host.c_str(), &ipv4) == 1) return true;
    *error = host + " is not an IPv4 address";
    return false;
  }
  if (IsHostName(host)) return true;
  *error = "'" + host + "' is not a host name";
  return false;
}

bool ParsePort(const std::string& text, std::uint16_t* port, std::string* error) {
  if (text.empty()) {
    *error = "no port after the host";
    return false;
  }
  if (!IsDigits(text)) {
    *error = "the port '" + text + "' is not a number";
    return false;
  }
  // Leading zeros don't count towards the length limit: "004001" becomes "4001". For "000" the
  // search returns npos, min turns that into the length, and the empty result is refused as port
  // 0.
  const std::string significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  // The length test must come before stoul, which throws on values too large for it; five digits
  // give at most 99999.
  if (significant.empty() || significant.size() > 5 || std::stoul(significant) > 65535) {
    *error = "the port " + text + " is not from 1 to 65535";
    return false;
  }
  *port = static_cast<std::uint16_t>(std::stoul(significant));
  return true;
}

}  // namespace

bool IsNetworkLineName(const std::string& text) {
  return text.size() >= kSchemeLength && ::strncasecmp(text.c_str(), kScheme, kSchemeLength) == 0;
}

bool ParseNetworkLineAddress(const std::string& text, NetworkLineAddress* address, std::string* error) {
  if (!IsNetworkLineName(text)) {
    *error = "it does not start with tcp://";
    return false;
  }
  const std::string rest = text.substr(kSchemeLength);
  std::string host, port;
  bool bracketed = false;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) {
      *error = "the IPv6 address has no closing bracket";
      return false;
    }
    // For "[::1]:4001" close is 4, so the host is the 3 characters from 1 and the port starts at
    // 6.
    host = rest.substr(1, close - 1);
    bracketed = true;
    if (close + 1 < rest.size() && rest[close + 1] != ':') {
      *error = "the IPv6 address is followed by '" + rest.substr(close + 1) + "' instead of :PORT";
      return false;
    }
    if (close + 1 >= rest.size()) {
      *error = "no port after the host";
      return false;
    }
    port = rest.substr(close + 2);
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
      // The host is checked even though the port is missing, so a bad host is reported first.
      if (!ParseHost(rest, false, error)) return false;
      *error = "no port after the host";
      return false;
    }
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // Parsing into a local leaves the caller's address untouched on failure. ParsePort runs only
  // after the host passes, so its message can't replace the host's.
  NetworkLineAddress parsed;
  if (!ParseHost(host, bracketed, error) || !ParsePort(port, &parsed.port, error)) return false;
  parsed.host = host;
  *address = parsed;
  return true;
}
