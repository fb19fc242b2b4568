// LineHealthCounters: the traffic figures of one serial line or one device on it (exchanges,
// failures, retries, suspensions, bytes, the byte rate and poll times), kept in atomics so the
// driver counts without a lock of its own and the counter items read them at any time.
//
// The driver counts each exchange on the line's and on the device's record:
//   port.Health().CountExchange(failed, retry, sent, received);
// and each finished poll with CountPoll(ms). ClearAllLineHealthCounters (ClearCounters of the
// application) zeroes every record of the process, except the byte rate, which is a measurement.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/com/Types.h"

enum class LineHealthCounter {
  Exchanges,
  Failures,
  Retries,
  Suspensions,
  BytesSent,
  BytesReceived,
  BytesPerSecond,
  LastPollTime,
  LongestPollTime
};

// The counter item names in their order, and the item type of each (VT_R8 for the byte rate,
// VT_UI4 otherwise).
struct LineHealthCounterItem {
  LineHealthCounter counter;
  const char* name;
};
const std::array<LineHealthCounterItem, 9>& LineHealthCounterItems();

class LineHealthCounters {
 public:
  using Clock = std::chrono::steady_clock;
  // The byte rate is averaged over the whole seconds of this window before the current one.
  static constexpr unsigned kRateWindowSeconds = 10;

  LineHealthCounters();
  ~LineHealthCounters();
  LineHealthCounters(const LineHealthCounters&) = delete;
  LineHealthCounters& operator=(const LineHealthCounters&) = delete;

  // One request/reply exchange: it counts as an exchange when it succeeded, as a failure when it
  // did not; retry marks an exchange that follows a failed one of the same device.
  void CountExchange(bool failed, bool retry, DWORD bytesSent, DWORD bytesReceived,
                     Clock::time_point now = Clock::now());
  void CountSuspension();
  // The duration of one poll, in ms.
  void CountPoll(DWORD milliseconds);
  // Whether the record's latest exchange failed (the driver's retry mark).
  bool LastExchangeFailed() const { return lastFailed_.load(std::memory_order_relaxed); }

  // Counters as the items give them; BytesPerSecond is 0 here (see BytesPerSecond).
  DWORD Value(LineHealthCounter counter) const;
  // Bytes sent and received per second over the kRateWindowSeconds whole seconds before now.
  double BytesPerSecond(Clock::time_point now = Clock::now()) const;
  // Zeroes the counters and poll times; the rate window stays.
  void Clear();

 private:
  // One second of traffic: the second it belongs to (since the clock's epoch) and its bytes.
  struct RateBucket {
    std::atomic<std::int64_t> second{-1};
    std::atomic<std::uint64_t> bytes{0};
  };
  static std::int64_t SecondOf(Clock::time_point time);

  std::atomic<DWORD> exchanges_{0};
  std::atomic<DWORD> failures_{0};
  std::atomic<DWORD> retries_{0};
  std::atomic<DWORD> suspensions_{0};
  std::atomic<DWORD> bytesSent_{0};
  std::atomic<DWORD> bytesReceived_{0};
  std::atomic<DWORD> lastPoll_{0};
  std::atomic<DWORD> longestPoll_{0};
  std::atomic<bool> lastFailed_{false};
  std::array<RateBucket, kRateWindowSeconds + 1> rate_;
};

// Clears every record that exists in the process.
void ClearAllLineHealthCounters();
