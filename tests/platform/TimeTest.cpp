// FILETIME, DATE and calendar conversions, and local time under a time zone with summer time.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/time/Time.h"

namespace {

// Checks conversions between tick counts, day-number dates, calendar fields and local time. At
// turns calendar fields into ticks and supplies most of the expected values, so these tests lean
// on SystemTimeToFileTime; the epoch test ties it to fixed constants. Functions that can fail
// return false and must leave their output alone, which is tested with marker values. Local-time
// tests run in a fixture that switches the process's time zone and restores it.
FILETIME At(std::uint16_t year, std::uint16_t month, std::uint16_t day, std::uint16_t hour = 0,
            std::uint16_t minute = 0, std::uint16_t second = 0, std::uint16_t ms = 0) {
  SYSTEMTIME st{year, month, 0, day, hour, minute, second, ms};
  FILETIME ft = 0;
  EXPECT_TRUE(SystemTimeToFileTime(st, ft));
  return ft;
}

constexpr FILETIME kMinute = 60 * kFileTimeTicksPerSecond;

TEST(PlatformTime, EpochConstantsMatchTheCalendar) {
  EXPECT_EQ(At(1970, 1, 1), kUnixEpochAsFileTime);
  EXPECT_EQ(At(1899, 12, 30), kOleEpochAsFileTime);
  // Tick 0 is the start of 1601, so earlier moments can't be expressed as a FILETIME.
  EXPECT_EQ(At(1601, 1, 1), 0u);
}

TEST(PlatformTime, FileTimeAndDateConvertBothWaysIncludingBeforeTheEpoch) {
  struct Case {
    FILETIME ft;
    DATE date;
  };
  const Case cases[] = {
      {At(1899, 12, 30), 0.0},        {At(1899, 12, 30, 12), 0.5},
      {At(1899, 12, 29, 6), -1.25},  // the day counts back, the time of day forward
      {At(1899, 12, 29, 18), -1.75},  {At(1899, 12, 29), -1.0},
      {At(1800, 1, 1, 6), -36522.25}, {At(1601, 1, 1), -109205.0},
      {At(2024, 3, 5, 12), 45356.5},  {At(2024, 3, 5, 18), 45356.75},
      {At(9999, 12, 31), 2958465.0},
  };
  for (const Case& c : cases) {
    // Matches none of the rows, so a call that returned true without writing the date would be
    // noticed.
    DATE date = 12345;
    ASSERT_TRUE(FileTimeToDate(c.ft, date));
    EXPECT_DOUBLE_EQ(date, c.date);
    FILETIME ft = 0;
    ASSERT_TRUE(DateToFileTime(c.date, ft)) << c.date;
    // Exact equality is fair here because the times are quarters of a day, which a double holds
    // without error.
    EXPECT_EQ(ft, c.ft) << c.date;
  }
  // Between -1 and 0 the day is 1899-12-30 itself, so -0.5 is noon of that day like 0.5.
  FILETIME ft = 0;
  // Kept out of the table because it works in one direction only: noon of that day converts back
  // to 0.5, not to -0.5.
  ASSERT_TRUE(DateToFileTime(-0.5, ft));
  EXPECT_EQ(ft, At(1899, 12, 30, 12));
  // Milliseconds survive the trip through a double.
  const FILETIME withMs = At(2024, 3, 5, 13, 14, 15, 678);
  DATE date = 0;
  ASSERT_TRUE(FileTimeToDate(withMs, date));
  ASSERT_TRUE(DateToFileTime(date, ft));
  // Near day 45356 neighbouring doubles are about 0.6 microseconds apart, so the exact tick can be
  // lost. Within half a millisecond, the time still rounds to the same millisecond.
  EXPECT_NEAR(static_cast<double>(ft), static_cast<double>(withMs),
              static_cast<double>(kFileTimeTicksPerMs) / 2);
}

// -109206 is one day before 1601-01-01 and 2958466 one day after 9999-12-31. -657434 is a valid
// date for a VARIANT but lies too early for a FILETIME.
TEST(PlatformTime, DatesOutsideFileTimeAreRefused) {
  FILETIME ft = 7;
  for (DATE date : {std::nan(""), HUGE_VAL, -109206.0, -657434.0, 2958466.0, 1e300}) {
    EXPECT_FALSE(DateToFileTime(date, ft)) << date;
    EXPECT_EQ(ft, 7u);
  }
}

// The weekday is the third field, before the day, and counts from Sunday as 0: {1899, 12, 6, 30}
// is Saturday, December 30.
TEST(PlatformTime, SystemTimeRoundTripsAndNamesTheWeekday) {
  const SYSTEMTIME cases[] = {
      {1601, 1, 1, 1, 0, 0, 0, 0},        {1899, 12, 6, 30, 0, 0, 0, 0},   {1970, 1, 4, 1, 0, 0, 0, 1},
      {2024, 2, 4, 29, 23, 59, 59, 999},  {2024, 3, 2, 5, 14, 30, 0, 250}, {2038, 1, 2, 19, 3, 14, 8, 0},
      {9999, 12, 5, 31, 23, 59, 59, 999},
  };
  for (const SYSTEMTIME& st : cases) {
    FILETIME ft = 0;
    ASSERT_TRUE(SystemTimeToFileTime(st, ft)) << st.wYear;
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(ft, back));
    EXPECT_EQ(back.wYear, st.wYear);
    EXPECT_EQ(back.wMonth, st.wMonth);
    EXPECT_EQ(back.wDay, st.wDay);
    // The tick count carries no weekday, so this one has to be worked out from the date.
    EXPECT_EQ(back.wDayOfWeek, st.wDayOfWeek) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(back.wHour, st.wHour);
    EXPECT_EQ(back.wMinute, st.wMinute);
    EXPECT_EQ(back.wSecond, st.wSecond);
    EXPECT_EQ(back.wMilliseconds, st.wMilliseconds);
  }
}

// Impossible fields are refused, not carried over: February 30 doesn't become March 1. The year
// 1900 has no February 29, while 2000 has one. The last day of 1600 is a real date but comes
// before tick 0.
TEST(PlatformTime, ImpossibleSystemTimesAreRefused) {
  const SYSTEMTIME cases[] = {
      {2024, 13, 0, 1, 0, 0, 0, 0}, {2024, 0, 0, 1, 0, 0, 0, 0},    {2024, 2, 0, 30, 0, 0, 0, 0},
      {2023, 2, 0, 29, 0, 0, 0, 0}, {2024, 4, 0, 31, 0, 0, 0, 0},   {1900, 2, 0, 29, 0, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0, 0, 0},  {2024, 1, 0, 1, 24, 0, 0, 0},   {2024, 1, 0, 1, 0, 60, 0, 0},
      {2024, 1, 0, 1, 0, 0, 60, 0}, {2024, 1, 0, 1, 0, 0, 0, 1000}, {1600, 12, 0, 31, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME& st : cases) {
    FILETIME ft = 42;
    EXPECT_FALSE(SystemTimeToFileTime(st, ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay << " "
                                               << st.wHour << ":" << st.wMinute << ":" << st.wSecond;
    EXPECT_EQ(ft, 42u);
  }
  SYSTEMTIME leap{2000, 2, 0, 29, 0, 0, 0, 0};
  FILETIME ft = 0;
  EXPECT_TRUE(SystemTimeToFileTime(leap, ft));
}

// Runs a test under a time zone and puts the process's zone back afterwards.
class PlatformLocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer from getenv. The
    // optional stays empty if TZ was not set at all, which TearDown undoes with unsetenv.
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
  }
  void TearDown() override {
    if (savedTz_)
      setenv("TZ", savedTz_->c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps the zone it last read, so changing the variable back isn't enough
    // without this call.
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Central European rules, as in Europe/Paris, written out so that no zone database is needed:
  // UTC+1, summer time UTC+2 from the last Sunday of March 02:00 to the last Sunday of October 03:00.
  static constexpr const char* kParis = "CET-1CEST,M3.5.0,M10.5.0/3";
  // The sign in these strings is the reverse of the usual notation: EST5 means five hours behind
  // UTC, CET-1 one hour ahead.
  static constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

 private:
  std::optional<std::string> savedTz_;
};

// UTC is local time plus the bias. In the Paris winter 13:00 local plus -60 minutes is 12:00 UTC;
// in New York 07:00 plus 300 minutes is 12:00 UTC. The bias depends on the instant, hence the
// different result in July.
TEST_F(PlatformLocalTime, BiasIsWhatToAddToLocalTimeForUtc) {
  UseZone(kParis);
  EXPECT_EQ(LocalTimeBiasMinutes(At(2024, 1, 15, 12)), -60);
  EXPECT_EQ(LocalTimeBiasMinutes(At(2024, 7, 15, 12)), -120);
  EXPECT_EQ(UtcToLocal(At(2024, 1, 15, 12)), At(2024, 1, 15, 13));
  EXPECT_EQ(UtcToLocal(At(2024, 7, 15, 12)), At(2024, 7, 15, 14));
  EXPECT_EQ(LocalToUtc(At(2024, 7, 15, 14)), At(2024, 7, 15, 12));
  UseZone(kNewYork);
  EXPECT_EQ(LocalTimeBiasMinutes(At(2024, 1, 15, 12)), 300);
  EXPECT_EQ(UtcToLocal(At(2024, 1, 15, 12)), At(2024, 1, 15, 7));
  EXPECT_EQ(LocalToUtc(At(2024, 1, 15, 7)), At(2024, 1, 15, 12));
}

TEST_F(PlatformLocalTime, LocalToUtcUndoesUtcToLocalAcrossSummerTimeChanges) {
  UseZone(kParis);
  // Autumn: local 02:00-02:59 on 2024-10-27 happens twice (00:00-00:59 and 01:00-01:59 UTC); it
  // may map back to either instant.
  const FILETIME repeatedFrom = At(2024, 10, 27, 0), repeatedTo = At(2024, 10, 27, 1);
  // Each start day opens a two-day window with a clock change on its second day, in March and in
  // October.
  for (FILETIME day : {At(2024, 3, 30), At(2024, 10, 26)}) {
    // Steps through UTC, not local time, so the local hour that is skipped in spring never comes
    // up as input.
    for (FILETIME utc = day; utc < day + 2 * 24 * 60 * kMinute; utc += 15 * kMinute) {
      FILETIME local = UtcToLocal(utc);
      FILETIME back = LocalToUtc(local);
      // For example, 00:30 and 01:30 UTC both read 02:30 locally. From the first of them the way
      // back may land an hour later, from the second an hour earlier; outside these two hours it
      // has to be exact.
      if (utc >= repeatedFrom && utc < repeatedTo)
        EXPECT_TRUE(back == utc || back == utc + 60 * kMinute);
      else if (utc >= repeatedTo && utc < repeatedTo + 60 * kMinute)
        EXPECT_TRUE(back == utc || back == utc - 60 * kMinute);
      else
        EXPECT_EQ(back, utc) << "UTC minute " << (utc - day) / kMinute;
    }
  }
}

}  // namespace
