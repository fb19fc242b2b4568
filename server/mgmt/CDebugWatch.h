// CDebugWatch: the process's load samples (time, amount) behind the management object's BandWidth.
//
// Header only: the application, which reports the figure, builds below the management library.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/com/Types.h"

class CDebugWatch {
 public:
  static constexpr std::size_t kMinimumSamples = 20;
  static constexpr std::size_t kMaximumSamples = 1000;  // the oldest go first

  // time: milliseconds of a wrapping tick count; amount: the load of that sample.
  void AddSample(std::uint32_t time, double amount) {
    std::lock_guard<std::mutex> guard(lock_);
    samples_.push_back({time, amount});
    if (samples_.size() > kMaximumSamples) samples_.pop_front();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    samples_.clear();
  }

  // (sum of amounts) / (last time - first time) / nominalLoad * 100, truncated toward zero; -1 with
  // fewer than kMinimumSamples samples, and also when the samples span no time or the figure does
  // not fit in 32 bits (a quotient that cannot be formed is no figure).
  LONG BandWidth(double nominalLoad) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (samples_.size() < kMinimumSamples || nominalLoad <= 0) return -1;
    const std::uint32_t span = samples_.back().time - samples_.front().time;
    if (span == 0) return -1;
    double sum = 0;
    for (const Sample& sample : samples_) sum += sample.amount;
    const double figure = sum / span / nominalLoad * 100;
    if (!(figure > -2147483648.0 && figure < 2147483648.0)) return -1;
    return static_cast<LONG>(figure);
  }

 private:
  struct Sample {
    std::uint32_t time;
    double amount;
  };
  mutable std::mutex lock_;
  std::deque<Sample> samples_;
};

// The one debug watch of the process; nothing in this server feeds it yet, so BandWidth reads -1.
inline CDebugWatch& DebugWatch() {
  static CDebugWatch watch;
  return watch;
}
