// FILETIME clock, tick count, local time bias and conversions between FILETIME, DATE and local time.
#pragma once
#include <cstdint>

#include "platform/com/Types.h"

using DATE = double;  // OLE Automation date: days since 1899-12-30, fraction = time of day

constexpr FILETIME kFileTimeTicksPerMs = 10'000;
constexpr FILETIME kFileTimeTicksPerSecond = 10'000'000;
// FILETIME of 1970-01-01 00:00 UTC.
constexpr FILETIME kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;
// FILETIME of 1899-12-30 00:00 (the OLE date epoch).
constexpr FILETIME kOleEpochAsFileTime = 94'353'120'000'000'000ULL;

// Now, UTC, from the one clock of the process (the system clock).
FILETIME FileTimeNow();
// Milliseconds from a monotonic clock, wrapping like GetTickCount.
std::uint32_t GetTickCount();
// Monotonic milliseconds that do not wrap (for schedulers).
std::uint64_t MonotonicMs();

// Minutes to add to local time to get UTC (Win32 TIME_ZONE_INFORMATION.Bias sign), at time t.
long LocalTimeBiasMinutes(FILETIME utc);

FILETIME LocalToUtc(FILETIME local);
FILETIME UtcToLocal(FILETIME utc);

// DATE <-> FILETIME, both in the same time base (no zone shift). Fails (false) out of range.
bool FileTimeToDate(FILETIME ft, DATE& date);
bool DateToFileTime(DATE date, FILETIME& ft);

// Broken-down calendar time, like SYSTEMTIME.
struct SYSTEMTIME {
  std::uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
bool FileTimeToSystemTime(FILETIME ft, SYSTEMTIME& st);
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft);
