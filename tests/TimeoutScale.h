// Test support: the time a test waits for something, stretched for slow (sanitized) builds.
#pragma once

#include <chrono>
#include <cstdlib>

// limit times TESSALY_TIMEOUT_SCALE (which scripts/sanitized-run sets), limit itself without it.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> limit) {
  const char* text = std::getenv("TESSALY_TIMEOUT_SCALE");
  const int factor = text != nullptr ? std::atoi(text) : 1;
  return factor > 1 ? limit * factor : limit;
}
