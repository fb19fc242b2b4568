// Numbers in text as OLE Automation reads and writes them under an English locale.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/HResult.h"

namespace ole {

// A number read from text, exactly: value = ±digits × 10^exponent.
struct ParsedNumber {
  bool negative = false;
  std::string digits;  // significant digits, no leading or trailing zeros; empty for zero
  std::int64_t exponent = 0;
};

// Reads text such as " 42 ", "-1,234.5", "1e3", "(7)", "$12", "&HFF" or "&O17". Blanks may lead
// and trail, "," separates thousands in the integer part, "." is the decimal point; a sign or
// parentheses give the sign. S_OK; DISP_E_TYPEMISMATCH when the text is not a number;
// DISP_E_OVERFLOW when a hexadecimal or octal number passes 64 bits.
HRESULT ParseNumberText(std::string_view text, ParsedNumber& number);

// The number × 10^scale rounded half to even to an integer. DISP_E_OVERFLOW beyond 30 digits
// (more than any caller's range; the caller checks its own).
HRESULT ParsedToInteger(const ParsedNumber& number, int scale, __int128& value);
// The nearest double; DISP_E_OVERFLOW when beyond the double range (tiny values become 0).
HRESULT ParsedToDouble(const ParsedNumber& number, double& value);

// Rounds to the nearest integer, halves to the even neighbour (OLE's rounding of reals).
double RoundHalfEven(double value);

// A real as OLE's text conversion writes it: at most significantDigits significant digits
// (15 for doubles, 7 for floats), exponent form "1E+40" for very large or small values.
std::string FormatRealText(double value, int significantDigits);
// The shortest text that reads back as the same value ("0.1", "1e+40").
std::string FormatShortestReal(double value);
std::string FormatShortestReal(float value);
// A currency amount (scaled by 10000) with no trailing zeros: "12.5", "-0.0001", "3".
std::string FormatCurrencyText(std::int64_t scaled);
// Decimal text of any integer an integer VARIANT type can hold.
std::string FormatIntegerText(__int128 value);

}  // namespace ole
