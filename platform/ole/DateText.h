// OLE dates (DATE) as calendar parts and as English (United States) or ISO 8601 text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/HResult.h"
#include "platform/time/Time.h"

namespace ole {

// The DATE values OLE accepts: years 100 to 9999.
bool IsDateInRange(double date);

struct CalendarTime {
  int year = 1899, month = 12, day = 30;
  std::int64_t dayIndex = 0;   // days since 1899-12-30
  std::int64_t timeUnits = 0;  // time of day in units of 1/unitsPerDay
};
// Splits date into day and time of day rounded to the nearest unit (a unit is a day divided by
// unitsPerDay). Before 1899-12-30 the day part counts back and the fraction still counts forward
// (-1.25 is 1899-12-29 06:00). False when date is out of range.
bool DateToCalendar(double date, std::int64_t unitsPerDay, CalendarTime& calendar);

// "3/5/2024 2:30:00 PM"; only the date when the time is midnight, only the time on 1899-12-30.
HRESULT FormatDateText(double date, std::string& text);
// "2024-03-05T14:30:00", with ".250" when the time has milliseconds.
std::string FormatDateIso(double date);
// Reads "YYYY-MM-DD[( |T)hh:mm[:ss[.fff]]]", "M/D/YYYY[ h:mm[:ss][ AM|PM]]" (years of one or two
// digits are 1930-2029) or a time alone "h:mm[:ss][ AM|PM]" / "h AM|PM"; blanks may lead and trail.
// DISP_E_TYPEMISMATCH for anything else or an impossible date or time.
HRESULT ParseDateText(std::string_view text, double& date);

}  // namespace ole
