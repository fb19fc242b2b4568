// LineHealthCounters: counting, the byte-rate window and the process-wide clear.
#include "server/config/LineHealthCounters.h"

#include <mutex>
#include <set>

namespace {

// Counts the traffic of a line or device in relaxed atomics and gives the figures back by counter
// or as a byte rate. Each record enters a process-wide registry when it is made and leaves it when
// it goes, so ClearAllLineHealthCounters can reach it. CountExchange also adds its bytes to a ring
// of one-second buckets, which BytesPerSecond averages over the seconds already finished. Only the
// registry has a lock; each counter is exact by itself, but several read together need not belong
// to the same moment.
const std::array<LineHealthCounterItem, 9> kItems{{
    {LineHealthCounter::Exchanges, "Exchanges"},
    {LineHealthCounter::Failures, "Failures"},
    {LineHealthCounter::Retries, "Retries"},
    {LineHealthCounter::Suspensions, "Suspensions"},
    {LineHealthCounter::BytesSent, "BytesSent"},
    {LineHealthCounter::BytesReceived, "BytesReceived"},
    {LineHealthCounter::BytesPerSecond, "BytesPerSecond"},
    {LineHealthCounter::LastPollTime, "LastPollTime"},
    {LineHealthCounter::LongestPollTime, "LongestPollTime"},
}};

// Every record alive, so that a clear reaches them; taken only when a record is made or goes and
// when the counters are cleared, never while counting.
struct Registry {
  std::mutex lock;
  std::set<LineHealthCounters*> records;
};

Registry& Records() {
  static Registry* registry = new Registry;  // outlives records destroyed at exit
  return *registry;
}

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

const std::array<LineHealthCounterItem, 9>& LineHealthCounterItems() { return kItems; }

LineHealthCounters::LineHealthCounters() {
  Registry& registry = Records();
  std::lock_guard<std::mutex> guard(registry.lock);
  // Last step of construction: the counters are initialised by now, so a clear on another thread
  // may touch them at once.
  registry.records.insert(this);
}

LineHealthCounters::~LineHealthCounters() {
  Registry& registry = Records();
  // Waits for a running clear, which holds the same lock, so the record's atomics outlive any use
  // through the registry.
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.records.erase(this);
}

std::int64_t LineHealthCounters::SecondOf(Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

void LineHealthCounters::CountExchange(bool failed, bool retry, DWORD bytesSent, DWORD bytesReceived,
                                       Clock::time_point now) {
  (failed ? failures_ : exchanges_).fetch_add(1, kRelaxed);
  if (retry) retries_.fetch_add(1, kRelaxed);
  lastFailed_.store(failed, kRelaxed);
  bytesSent_.fetch_add(bytesSent, kRelaxed);
  bytesReceived_.fetch_add(bytesReceived, kRelaxed);
  // The exchanges of one line, and so of one device, run one at a time under the port lock: the
  // bucket of a new second is taken over without a lock.
  const std::int64_t second = SecondOf(now);
  // The ring has 11 buckets, one for the current second and ten for the window. Second 1234 goes
  // to bucket 2, which second 1223 used before; that one has left the window by then.
  RateBucket& bucket = rate_[static_cast<std::size_t>(second) % rate_.size()];
  if (bucket.second.load(kRelaxed) != second) {
    bucket.bytes.store(0, kRelaxed);
    bucket.second.store(second, kRelaxed);
  }
  // Widened before the addition, since the sum of two DWORDs could wrap.
  bucket.bytes.fetch_add(std::uint64_t{bytesSent} + bytesReceived, kRelaxed);
}

void LineHealthCounters::CountSuspension() { suspensions_.fetch_add(1, kRelaxed); }

void LineHealthCounters::CountPoll(DWORD milliseconds) {
  lastPoll_.store(milliseconds, kRelaxed);
  DWORD longest = longestPoll_.load(kRelaxed);
  // A failed exchange loads the present maximum into longest, so the loop ends once this value is
  // stored or another thread has stored one at least as long.
  while (milliseconds > longest && !longestPoll_.compare_exchange_weak(longest, milliseconds, kRelaxed)) {
  }
}

DWORD LineHealthCounters::Value(LineHealthCounter counter) const {
  switch (counter) {
    case LineHealthCounter::Exchanges:
      return exchanges_.load(kRelaxed);
    case LineHealthCounter::Failures:
      return failures_.load(kRelaxed);
    case LineHealthCounter::Retries:
      return retries_.load(kRelaxed);
    case LineHealthCounter::Suspensions:
      return suspensions_.load(kRelaxed);
    case LineHealthCounter::BytesSent:
      return bytesSent_.load(kRelaxed);
    case LineHealthCounter::BytesReceived:
      return bytesReceived_.load(kRelaxed);
    case LineHealthCounter::BytesPerSecond:
      // The rate is a double computed from the buckets and has no DWORD counter behind it.
      return 0;
    case LineHealthCounter::LastPollTime:
      return lastPoll_.load(kRelaxed);
    case LineHealthCounter::LongestPollTime:
      return longestPoll_.load(kRelaxed);
  }
  return 0;
}

double LineHealthCounters::BytesPerSecond(Clock::time_point now) const {
  const std::int64_t current = SecondOf(now);
  std::uint64_t total = 0;
  for (const RateBucket& bucket : rate_) {
    const std::int64_t second = bucket.second.load(kRelaxed);
    // At second 100 the buckets of seconds 90 to 99 count. The current second is left out because
    // it is still filling; 5000 bytes in the window give 500.0.
    if (second < current && second >= current - static_cast<std::int64_t>(kRateWindowSeconds)) {
      total += bucket.bytes.load(kRelaxed);
    }
  }
  return static_cast<double>(total) / kRateWindowSeconds;
}

void LineHealthCounters::Clear() {
  // lastFailed_ is not in the list, so the retry mark of a device survives a clear.
  for (std::atomic<DWORD>* counter : {&exchanges_, &failures_, &retries_, &suspensions_, &bytesSent_,
                                      &bytesReceived_, &lastPoll_, &longestPoll_}) {
    counter->store(0, kRelaxed);
  }
}

void ClearAllLineHealthCounters() {
  Registry& registry = Records();
  std::lock_guard<std::mutex> guard(registry.lock);
  for (LineHealthCounters* record : registry.records) record->Clear();
}
