// Reading and writing numbers as text with OLE Automation's English-locale rules.
#include "platform/ole/NumberText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace ole {
namespace {

// Text becomes a sign, a digit string and a power of ten, and stays in that exact decimal form
// until a caller picks a target type. ParseNumberText takes off blanks, sign and currency mark,
// hands the rest to ParseRadix or ParseDecimal, then runs Normalize, whose stripped digits both
// ParsedTo functions depend on. ParsedToInteger rounds on the decimal digits themselves, while
// ParsedToDouble leaves rounding to std::from_chars. The Format functions go the other way and
// share no state with the parsers.
constexpr std::int64_t kExponentLimit = 1'000'000'000;  // far beyond any double; keeps sums safe

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// -1 stands both for a character that is no digit and for one too large for the base, such as '9'
// in octal.
int DigitValue(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9')
    d = c - '0';
  else if (c >= 'a' && c <= 'f')
    d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    d = c - 'A' + 10;
  return d < base ? d : -1;
}

// Strips leading and trailing zeros so that equal values read alike.
void Normalize(ParsedNumber& number) {
  // Dropping leading zeros leaves the exponent alone, while each trailing zero removed raises it
  // by one: "0.050" arrives as 0050 with exponent -3 and leaves as 5 with exponent -2.
  auto first = number.digits.find_first_not_of('0');
  if (first == std::string::npos) {
    number.digits.clear();
    number.exponent = 0;
    return;
  }
  number.digits.erase(0, first);
  auto last = number.digits.find_last_not_of('0');
  number.exponent += static_cast<std::int64_t>(number.digits.size() - 1 - last);
  number.digits.erase(last + 1);
}

HRESULT ParseRadix(std::string_view text, int base, ParsedNumber& number) {
  if (text.empty()) return DISP_E_TYPEMISMATCH;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    int d = DigitValue(c, base);
    if (d < 0) return DISP_E_TYPEMISMATCH;
    // Tests for overflow before the multiplication. The loop carries on afterwards, though value
    // has wrapped, so that a bad character further on still gives a type mismatch instead.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base)
      overflow = true;
    value = value * base + static_cast<unsigned>(d);
  }
  if (overflow) return DISP_E_OVERFLOW;
  number.digits = std::to_string(value);
  number.exponent = 0;
  return S_OK;
}

HRESULT ParseDecimal(std::string_view text, ParsedNumber& number) {
  std::size_t i = 0;
  bool sawDigit = false;
  std::int64_t fractionDigits = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (IsDigit(c)) {
      number.digits.push_back(c);
      sawDigit = true;
    } else if (c == ',' && sawDigit) {
      // Group sizes are not checked, so "1,2" reads as 12.
      continue;  // thousands separator
    } else {
      break;
    }
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && IsDigit(text[i]); ++i) {
      number.digits.push_back(text[i]);
      ++fractionDigits;
      sawDigit = true;
    }
  }
  // Counts digits on either side of the point: ".5" and "5." are numbers, "." is not.
  if (!sawDigit) return DISP_E_TYPEMISMATCH;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    if (i >= text.size() || !IsDigit(text[i])) return DISP_E_TYPEMISMATCH;
    for (; i < text.size() && IsDigit(text[i]); ++i)
      exponent = std::min(exponent * 10 + (text[i] - '0'), kExponentLimit);
    if (negativeExponent) exponent = -exponent;
  }
  if (i != text.size()) return DISP_E_TYPEMISMATCH;
  // "1,234.5e2" gives digits 12345 and exponent 2 - 1 = 1, that is 123450.
  number.exponent = exponent - fractionDigits;
  return S_OK;
}

}  // namespace

HRESULT ParseNumberText(std::string_view text, ParsedNumber& number) {
  number = ParsedNumber{};
  text = Trim(text);
  // Parentheses replace a sign: "(7)" is -7, but "(-7)" fails in ParseDecimal because the inner
  // sign is not stripped. Blanks are trimmed inside parentheses but not after a sign, so "- 7"
  // fails too.
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    number.negative = true;
    text = Trim(text.substr(1, text.size() - 2));
  } else if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    number.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!text.empty() && text.front() == '$') text.remove_prefix(1);
  HRESULT hr;
  if (text.size() >= 2 && text[0] == '&' && (text[1] == 'H' || text[1] == 'h'))
    hr = ParseRadix(text.substr(2), 16, number);
  else if (text.size() >= 2 && text[0] == '&' && (text[1] == 'O' || text[1] == 'o'))
    hr = ParseRadix(text.substr(2), 8, number);
  else
    hr = ParseDecimal(text, number);
  if (FAILED(hr)) return hr;
  Normalize(number);
  return S_OK;
}

HRESULT ParsedToInteger(const ParsedNumber& number, int scale, __int128& value) {
  value = 0;
  if (number.digits.empty()) return S_OK;
  const std::int64_t count = static_cast<std::int64_t>(number.digits.size());
  const std::int64_t exponent = number.exponent + scale;
  const std::int64_t integerDigits = count + exponent;
  // Bounds the loops below and keeps magnitude at 10^30 or less, well inside __int128.
  if (integerDigits > 30) return DISP_E_OVERFLOW;
  __int128 magnitude = 0;
  for (std::int64_t i = 0; i < std::min(integerDigits, count); ++i)
    magnitude = magnitude * 10 + (number.digits[static_cast<std::size_t>(i)] - '0');
  for (std::int64_t i = count; i < integerDigits; ++i) magnitude *= 10;
  if (integerDigits < count) {
    // The fraction is digits[integerDigits..]; when integerDigits < 0 it starts with zeros and is
    // below one half. Trailing zeros were stripped, so any digit after the first is non-zero.
    if (integerDigits >= 0) {
      char first = number.digits[static_cast<std::size_t>(integerDigits)];
      bool moreAfterFirst = integerDigits + 1 < count;
      // 12.5 is digits 125 with integerDigits 2: first is '5', nothing follows, and the even 12
      // stays. 13.5 becomes 14 and 12.51 becomes 13. The sign is applied later, so negative
      // numbers round by magnitude in the same way.
      if (first > '5' || (first == '5' && (moreAfterFirst || magnitude % 2 != 0))) ++magnitude;
    }
  }
  value = number.negative ? -magnitude : magnitude;
  return S_OK;
}

HRESULT ParsedToDouble(const ParsedNumber& number, double& value) {
  value = 0.0;
  if (number.digits.empty()) return S_OK;
  std::string text = number.digits + "e" + std::to_string(number.exponent);
  double magnitude = 0.0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (result.ec == std::errc::result_out_of_range) {
    // Either too large or too small; the position of the leading digit tells which.
    if (number.exponent + static_cast<std::int64_t>(number.digits.size()) > 0) return DISP_E_OVERFLOW;
    magnitude = 0.0;
  } else if (result.ec != std::errc() || std::isinf(magnitude)) {
    return DISP_E_OVERFLOW;
  }
  value = number.negative ? -magnitude : magnitude;
  return S_OK;
}

double RoundHalfEven(double value) {
  double floor = std::floor(value);
  double fraction = value - floor;  // exact for every double
  // floor goes towards minus infinity, so -2.5 has floor -3 and fraction 0.5, and the odd -3 moves
  // up to -2. fmod returns -1 for a negative odd number, hence the comparison with zero. NaN and
  // infinities fail both tests and come back unchanged.
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) return floor + 1.0;
  return floor;
}

std::string FormatRealText(double value, int significantDigits) {
  if (value == 0.0) return "0";  // no "-0"
  char buffer[64];
  // The general format drops trailing zeros and switches to an exponent below 1e-4 or once the
  // number needs more than significantDigits integer digits: with 15, 1e15 is written "1E+15".
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, significantDigits);
  std::string text(buffer, result.ptr);
  std::replace(text.begin(), text.end(), 'e', 'E');
  return text;
}

std::string FormatShortestReal(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Widening to double first would expose extra digits: 0.1f gives "0.1" here, but
// "0.10000000149011612" as a double.
std::string FormatShortestReal(float value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string FormatCurrencyText(std::int64_t scaled) {
  // Unsigned magnitude so that the most negative amount has one too.
  std::uint64_t magnitude =
      scaled < 0 ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  std::string text = scaled < 0 ? "-" : "";
  text += std::to_string(magnitude / 10000);
  std::uint64_t fraction = magnitude % 10000;
  if (fraction != 0) {
    // Padding restores zeros lost in the division: scaled -1 has fraction 1, padded to 0001,
    // giving "-0.0001". 125000 has fraction 5000, cut to 5, giving "12.5".
    std::string digits = std::to_string(fraction);
    digits.insert(0, 4 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text;
}

std::string FormatIntegerText(__int128 value) {
  if (value >= std::numeric_limits<std::int64_t>::min() && value <= std::numeric_limits<std::int64_t>::max())
    return std::to_string(static_cast<std::int64_t>(value));
  if (value > 0 && value <= std::numeric_limits<std::uint64_t>::max())
    return std::to_string(static_cast<std::uint64_t>(value));
  // No VARIANT integer reaches here; keep a readable answer all the same.
  bool negative = value < 0;
  unsigned __int128 magnitude =
      negative ? 0 - static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  std::string digits;
  // Digits come out lowest first, so the sign is appended last and the reversal puts it in front.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace ole
