// Calendar arithmetic for OLE dates and their English and ISO 8601 text forms.
#include "platform/ole/DateText.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace ole {
namespace {

// Whole days from 1899-12-30, the day of DATE 0; the end is exclusive.
constexpr double kFirstDate = -657434.0;  // 0100-01-01
constexpr double kDateEnd = 2958466.0;    // 10000-01-01
constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's civil calendar algorithm).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February therefore belong to the year before.
  year -= month <= 2;
  // An era is 400 years, or 146097 days. The adjustment makes the division round down for negative
  // years.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: April gives 155
  // / 5 = 31.
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// Inverse of DaysFromCivil, using the same eras and March-based years.
void CivilFromDays(std::int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives a year from 0 to 399 even
  // on the last day of a leap year.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Day 31 of the March-based year gives 157 / 153 = 1, April, and the next line then gives day 31
  // - 31 + 1 = 1.
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  year = static_cast<int>(yearOfEra + era * 400 + (month <= 2));
}

// This is -25569; subtracting it turns days since 1970 into OLE days, and adding it turns them
// back.
const std::int64_t kOleEpochDays = DaysFromCivil(1899, 12, 30);

// month must be 1 to 12, as it indexes the table.
int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A cursor over the text being parsed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ == text_.size(); }
  // The null returned at the end matches no digit or blank, so the scanning loops stop there
  // without a bounds check of their own.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  bool SkipBlanks() {
    std::size_t start = pos_;
    while (Peek() == ' ' || Peek() == '\t') ++pos_;
    return pos_ != start;
  }
  // One to maxDigits decimal digits.
  std::optional<int> Number(int maxDigits, int* digitCount = nullptr) {
    // Digits beyond maxDigits stay unread and make the caller's next check fail: in "123:00" a
    // two-digit read leaves "3:00", which does not start with a colon. The small limits used here
    // also keep value from overflowing.
    int value = 0, count = 0;
    while (count < maxDigits && Peek() >= '0' && Peek() <= '9') {
      value = value * 10 + (text_[pos_++] - '0');
      ++count;
    }
    if (digitCount) *digitCount = count;
    if (count == 0) return std::nullopt;
    return value;
  }
  // "AM" or "PM" in any case: 0 for AM, 12 for PM.
  std::optional<int> Meridiem() {
    // Setting bit 0x20 turns ASCII capitals into small letters. The position moves only on a
    // match.
    if (text_.size() - pos_ < 2) return std::nullopt;
    char first = static_cast<char>(text_[pos_] | 0x20), second = static_cast<char>(text_[pos_ + 1] | 0x20);
    if (second != 'm' || (first != 'a' && first != 'p')) return std::nullopt;
    pos_ += 2;
    return first == 'p' ? 12 : 0;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The zero defaults mean midnight, which is what a date without a time gets.
struct TimeOfDay {
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// "h:mm[:ss[.fff]][ AM|PM]" or "h AM|PM"; allowFraction for the ISO form.
bool ParseTime(Scanner& in, bool allowMeridiem, bool allowFraction, TimeOfDay& time) {
  // Stops after the time it recognises and leaves any rest to the caller, which must check AtEnd.
  // On failure both the scanner and time may already have changed.
  auto hour = in.Number(2);
  if (!hour) return false;
  time.hour = *hour;
  bool hasMinutes = in.Take(':');
  if (hasMinutes) {
    int digits = 0;
    auto minute = in.Number(2, &digits);
    if (!minute || digits != 2) return false;
    time.minute = *minute;
    if (in.Take(':')) {
      auto second = in.Number(2, &digits);
      if (!second || digits != 2) return false;
      time.second = *second;
      if (allowFraction && in.Take('.')) {
        auto fraction = in.Number(3, &digits);
        if (!fraction) return false;
        // Scales by the digits read: ".5" is 500 ms and ".25" is 250 ms.
        time.millisecond = *fraction * (digits == 1 ? 100 : digits == 2 ? 10 : 1);
      }
    }
  }
  std::optional<int> meridiem;
  if (allowMeridiem) {
    in.SkipBlanks();
    meridiem = in.Meridiem();
  }
  if (!hasMinutes && !meridiem) return false;  // a bare number is no time
  if (meridiem) {
    if (time.hour < 1 || time.hour > 12) return false;
    // The remainder maps 12 to 0 first, so 12 AM is 0, 12 PM is 12 and 3 PM is 15.
    time.hour = time.hour % 12 + *meridiem;
  }
  return time.hour <= 23 && time.minute <= 59 && time.second <= 59;
}

// The fraction moves away from zero on both sides: day -1 at 06:00 is -1 - 0.25 = -1.25. Adding it
// to a negative day would give -0.75, which reads as 18:00 on day 0.
double ComposeDate(std::int64_t dayIndex, const TimeOfDay& time) {
  double fraction =
      static_cast<double>(((time.hour * 60 + time.minute) * 60 + time.second) * 1000 + time.millisecond) /
      (kSecondsPerDay * 1000.0);
  double day = static_cast<double>(dayIndex);
  return dayIndex >= 0 ? day + fraction : day - fraction;
}

// The month test must precede DaysInMonth, whose table it guards.
bool ValidDay(int year, int month, int day) {
  return year >= 100 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

// "YYYY-MM-DD[( |T)hh:mm[:ss[.fff]]]"
bool ParseIso(std::string_view text, double& date) {
  Scanner in(text);
  int digits = 0;
  // Four digits are required for the year, but month and day may have one, so "2024-3-5" is read
  // too.
  auto year = in.Number(4, &digits);
  if (!year || digits != 4 || !in.Take('-')) return false;
  auto month = in.Number(2);
  if (!month || !in.Take('-')) return false;
  auto day = in.Number(2);
  if (!day || !ValidDay(*year, *month, *day)) return false;
  TimeOfDay time;
  if (!in.AtEnd()) {
    // Once a separator is taken a time must follow, since ParseTime fails on an empty rest.
    if (!in.Take('T') && !in.SkipBlanks()) return false;
    if (!ParseTime(in, false, true, time)) return false;
  }
  if (!in.AtEnd()) return false;
  date = ComposeDate(DaysFromCivil(*year, *month, *day) - kOleEpochDays, time);
  return true;
}

// "M/D/YYYY[ time]" or a time alone.
bool ParseUs(std::string_view text, double& date) {
  // The time form gets its own scanner and result, because a failed try leaves traces: "3/5/2024"
  // first reads 3 as an hour. The date form then starts again from the beginning, with time still
  // at midnight.
  Scanner timeOnly(text);
  TimeOfDay onlyTime;
  if (ParseTime(timeOnly, true, false, onlyTime) && timeOnly.AtEnd()) {
    date = ComposeDate(0, onlyTime);
    return true;
  }
  Scanner in(text);
  TimeOfDay time;
  auto month = in.Number(2);
  if (!month || !in.Take('/')) return false;
  auto day = in.Number(2);
  if (!day || !in.Take('/')) return false;
  int digits = 0;
  auto year = in.Number(4, &digits);
  if (!year) return false;
  // The number of digits decides, not the value: "29" is 2029 and "30" is 1930, while "0029" stays
  // year 29 and is rejected by ValidDay.
  int fullYear = digits <= 2 ? (*year < 30 ? 2000 + *year : 1900 + *year) : *year;
  if (!ValidDay(fullYear, *month, *day)) return false;
  if (!in.AtEnd()) {
    if (!in.SkipBlanks() || !ParseTime(in, true, false, time)) return false;
  }
  if (!in.AtEnd()) return false;
  date = ComposeDate(DaysFromCivil(fullYear, *month, *day) - kOleEpochDays, time);
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Negative dates carry their time away from zero, so -657434.75 is still 0100-01-01, at 18:00;
// hence the lower limit one day further down, exclusive. NaN fails both comparisons and is out of
// range.
bool IsDateInRange(double date) { return date > kFirstDate - 1.0 && date < kDateEnd; }

bool DateToCalendar(double date, std::int64_t unitsPerDay, CalendarTime& calendar) {
  if (!IsDateInRange(date)) return false;
  // Truncation goes toward zero, so -1.25 splits into day -1 and fraction 0.25, as ComposeDate
  // built it.
  double dayPart = std::trunc(date);
  double fraction = std::fabs(date - dayPart);
  calendar.dayIndex = static_cast<std::int64_t>(dayPart);
  calendar.timeUnits = static_cast<std::int64_t>(std::llround(fraction * static_cast<double>(unitsPerDay)));
  // The carry also holds for negative days: -1.9999999 in seconds rounds to a full day and becomes
  // midnight of day 0.
  if (calendar.timeUnits >= unitsPerDay) {  // rounded up to the next midnight
    calendar.timeUnits -= unitsPerDay;
    ++calendar.dayIndex;
  }
  CivilFromDays(calendar.dayIndex + kOleEpochDays, calendar.year, calendar.month, calendar.day);
  return true;
}

HRESULT FormatDateText(double date, std::string& text) {
  CalendarTime calendar;
  if (!DateToCalendar(date, kSecondsPerDay, calendar)) return DISP_E_OVERFLOW;
  // Midnight shows the date alone; 1899-12-30 (the day of DATE 0) shows the time alone.
  const bool showDate = calendar.dayIndex != 0;
  // Day 0 shows its time even at midnight, so DATE 0 gives "12:00:00 AM" and not an empty text.
  const bool showTime = calendar.dayIndex == 0 || calendar.timeUnits != 0;
  char dayText[32] = "", timeText[32] = "";
  if (showDate)
    std::snprintf(dayText, sizeof dayText, "%d/%d/%d", calendar.month, calendar.day, calendar.year);
  if (showTime) {
    int hour = static_cast<int>(calendar.timeUnits / 3600);
    int minute = static_cast<int>(calendar.timeUnits / 60 % 60);
    int second = static_cast<int>(calendar.timeUnits % 60);
    // Hours 0 and 12 both show as 12, told apart by AM and PM; 14 shows as 2 PM.
    std::snprintf(timeText, sizeof timeText, "%d:%02d:%02d %s", hour % 12 == 0 ? 12 : hour % 12, minute,
                  second, hour < 12 ? "AM" : "PM");
  }
  text = dayText;
  if (showDate && showTime) text += ' ';
  text += timeText;
  return S_OK;
}

std::string FormatDateIso(double date) {
  CalendarTime calendar;
  // Rounds to milliseconds, where FormatDateText rounds to seconds. A date out of range gives an
  // empty string.
  if (!DateToCalendar(date, kSecondsPerDay * 1000, calendar)) return {};
  std::int64_t ms = calendar.timeUnits;
  char text[48];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", calendar.year,
                             calendar.month, calendar.day, static_cast<int>(ms / 3'600'000),
                             static_cast<int>(ms / 60'000 % 60), static_cast<int>(ms / 1000 % 60));
  if (ms % 1000 != 0)
    std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(ms % 1000));
  return text;
}

// The two forms cannot be confused, as ISO needs a dash after its four-digit year. date is written
// only on success.
HRESULT ParseDateText(std::string_view text, double& date) {
  text = TrimBlanks(text);
  double parsed = 0;
  if (!ParseIso(text, parsed) && !ParseUs(text, parsed)) return DISP_E_TYPEMISMATCH;
  date = parsed;
  return S_OK;
}

}  // namespace ole
