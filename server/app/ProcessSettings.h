// Settings held process-wide rather than in the application object: "NamesCaseSensitive" and
// "DebugWatchEnable". The application sets them each time it reads its settings.
#pragma once
#include <atomic>

namespace process_settings_detail {
inline std::atomic<bool> namesCaseSensitive{false};
inline std::atomic<bool> debugWatchEnable{false};
}  // namespace process_settings_detail

// Item and branch names compare case-sensitively.
inline bool NamesCaseSensitive() {
  return process_settings_detail::namesCaseSensitive.load(std::memory_order_relaxed);
}
inline void SetNamesCaseSensitive(bool caseSensitive) {
  process_settings_detail::namesCaseSensitive.store(caseSensitive, std::memory_order_relaxed);
}

// The debug watch facility (the BandWidth samples) is switched on.
inline bool DebugWatchEnable() {
  return process_settings_detail::debugWatchEnable.load(std::memory_order_relaxed);
}
inline void SetDebugWatchEnable(bool enable) {
  process_settings_detail::debugWatchEnable.store(enable, std::memory_order_relaxed);
}
