// Clock and calendar conversions.
#include "Time.h"

#include <chrono>
#include <cmath>
#include <ctime>

// Reads the clocks and converts between 100 ns tick counts, local time, OLE dates and calendar
// fields, with the tick count as the common form. Conversions shift by the Unix or OLE epoch and
// leave the calendar and time zone rules to the C library. Those that return bool write their
// output only when they return true.
FILETIME FileTimeNow() {
  using namespace std::chrono;
  auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return kUnixEpochAsFileTime + static_cast<FILETIME>(since1970 / 100);
}

std::uint64_t MonotonicMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Keeps the low 32 bits, so it wraps after about 49.7 days. Unsigned subtraction still gives the
// right interval: from 0xFFFFFFF0 to 0x10 is 32 ms.
std::uint32_t GetTickCount() { return static_cast<std::uint32_t>(MonotonicMs()); }

// The bias is what must be added to local time to get UTC, so two hours east of UTC gives -120. A
// time that localtime_r cannot convert counts as UTC.
long LocalTimeBiasMinutes(FILETIME utc) {
  std::time_t t = static_cast<std::time_t>(
      (static_cast<std::int64_t>(utc) - static_cast<std::int64_t>(kUnixEpochAsFileTime)) /
      static_cast<std::int64_t>(kFileTimeTicksPerSecond));
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return -local.tm_gmtoff / 60;
}

FILETIME UtcToLocal(FILETIME utc) {
  return utc - static_cast<FILETIME>(static_cast<std::int64_t>(LocalTimeBiasMinutes(utc)) * 60 *
                                     static_cast<std::int64_t>(kFileTimeTicksPerSecond));
}

FILETIME LocalToUtc(FILETIME local) {
  // The bias at the local instant read as UTC is right except within the hours of a change.
  long bias = LocalTimeBiasMinutes(local);
  FILETIME guess = local + static_cast<FILETIME>(static_cast<std::int64_t>(bias) * 60 *
                                                 static_cast<std::int64_t>(kFileTimeTicksPerSecond));
  // The second lookup corrects a guess made across a change. If clocks go from UTC+1 to UTC+2 at
  // 01:00 UTC, local 01:30 first gets -120 and the guess 23:30; the bias there is -60, which gives
  // 00:30 UTC.
  bias = LocalTimeBiasMinutes(guess);
  return local + static_cast<FILETIME>(static_cast<std::int64_t>(bias) * 60 *
                                       static_cast<std::int64_t>(kFileTimeTicksPerSecond));
}

// OLE dates before the epoch count the day part negative and the time part positive:
// -1.25 is 1899-12-29 06:00.
bool FileTimeToDate(FILETIME ft, DATE& date) {
  constexpr double kTicksPerDay = 864'000'000'000.0;
  double days = (static_cast<double>(static_cast<std::int64_t>(ft - kOleEpochAsFileTime))) / kTicksPerDay;
  // Subtracting the other way round keeps the difference positive before it is negated.
  if (ft < kOleEpochAsFileTime) days = -static_cast<double>(kOleEpochAsFileTime - ft) / kTicksPerDay;
  if (days >= 0) {
    date = days;
  } else {
    // For -0.75 days, floor gives -1 and the time part is 0.25, so the date becomes -1.25.
    double dayPart = std::floor(days);
    double timePart = days - dayPart;
    date = dayPart - timePart;
  }
  return true;
}

bool DateToFileTime(DATE date, FILETIME& ft) {
  constexpr double kTicksPerDay = 864'000'000'000.0;
  if (!std::isfinite(date) || date < -657434.0 || date >= 2958466.0) return false;
  double dayPart = std::trunc(date);
  double timePart = std::fabs(date - dayPart);
  double days = date < 0 ? dayPart + timePart : date;  // -1.25 => -1 + 0.25 => -0.75 days
  double ticks = std::round(days * kTicksPerDay);
  std::int64_t total = static_cast<std::int64_t>(kOleEpochAsFileTime) + static_cast<std::int64_t>(ticks);
  // A date can pass the range check and still lie before tick zero in 1601.
  if (total < 0) return false;
  ft = static_cast<FILETIME>(total);
  return true;
}

bool FileTimeToSystemTime(FILETIME ft, SYSTEMTIME& st) {
  // Whole seconds are split off before the epoch shift, so the remainder is never negative: half a
  // second before 1970 gives second -1 and 500 ms, that is 23:59:59.500.
  std::int64_t seconds = static_cast<std::int64_t>(ft / kFileTimeTicksPerSecond) -
                         static_cast<std::int64_t>(kUnixEpochAsFileTime / kFileTimeTicksPerSecond);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return false;
  st.wYear = static_cast<std::uint16_t>(tm.tm_year + 1900);
  st.wMonth = static_cast<std::uint16_t>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<std::uint16_t>(tm.tm_wday);
  st.wDay = static_cast<std::uint16_t>(tm.tm_mday);
  st.wHour = static_cast<std::uint16_t>(tm.tm_hour);
  st.wMinute = static_cast<std::uint16_t>(tm.tm_min);
  st.wSecond = static_cast<std::uint16_t>(tm.tm_sec);
  st.wMilliseconds = static_cast<std::uint16_t>((ft % kFileTimeTicksPerSecond) / kFileTimeTicksPerMs);
  return true;
}

namespace {
// The month must be 1 to 12; the caller's || chain tests that first. 1900 gives 28 days for
// February, 2000 gives 29.
int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}
}  // namespace

bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft) {
  // timegm would roll 30 February over into March; an impossible date is refused instead.
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999)
    return false;
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  // timegm reads the fields as UTC, where mktime would apply the local zone. wDayOfWeek is
  // ignored.
  std::time_t t = timegm(&tm);
  std::int64_t total = (static_cast<std::int64_t>(t) * 1000 + st.wMilliseconds) * 10'000 +
                       static_cast<std::int64_t>(kUnixEpochAsFileTime);
  if (total < 0) return false;
  ft = static_cast<FILETIME>(total);
  return true;
}
