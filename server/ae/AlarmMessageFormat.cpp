// The alarm message format: string conversions only, with widths, precisions and a length limit.
#include "server/ae/AlarmMessageFormat.h"

#include <algorithm>
#include <cctype>

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the first count characters of text (all of it when it has fewer).
std::size_t PrefixBytes(std::string_view text, std::size_t count) {
  std::size_t bytes = 0;
  for (std::size_t characters = 0; bytes < text.size(); ++characters) {
    if (characters == count) break;
    ++bytes;
    while (bytes < text.size() && IsContinuationByte(text[bytes])) ++bytes;
  }
  return bytes;
}

// Reads decimal digits at position; none leaves the value as it was.
void ReadNumber(std::string_view format, std::size_t& position, std::size_t& value) {
  bool any = false;
  std::size_t number = 0;
  while (position < format.size() && std::isdigit(static_cast<unsigned char>(format[position]))) {
    if (number < 100000) number = number * 10 + static_cast<std::size_t>(format[position] - '0');
    ++position;
    any = true;
  }
  if (any) value = number;
}

// A string conversion starting after the '%' at position: on success position is past it.
struct StringConversion {
  bool leftAligned = false;
  std::size_t width = 0;
  bool hasPrecision = false;
  std::size_t precision = 0;
};

bool ParseStringConversion(std::string_view format, std::size_t& position, StringConversion& conversion) {
  std::size_t at = position;
  while (at < format.size() && format[at] == '-') {
    conversion.leftAligned = true;
    ++at;
  }
  ReadNumber(format, at, conversion.width);
  if (at < format.size() && format[at] == '.') {
    ++at;
    conversion.hasPrecision = true;
    ReadNumber(format, at, conversion.precision);
  }
  if (at < format.size() && (format[at] == 'l' || format[at] == 'h' || format[at] == 'w')) ++at;
  if (at >= format.size() || (format[at] != 's' && format[at] != 'S')) return false;
  position = at + 1;
  return true;
}

// Padding beyond maxCharacters would be cut anyway, so it is never made.
void AppendConverted(std::string& out, std::string_view argument, const StringConversion& conversion,
                     std::size_t maxCharacters) {
  if (conversion.hasPrecision) argument = argument.substr(0, PrefixBytes(argument, conversion.precision));
  const std::size_t length = CharacterCount(argument);
  const std::size_t padding =
      std::min(conversion.width > length ? conversion.width - length : 0, maxCharacters);
  if (!conversion.leftAligned) out.append(padding, ' ');
  out.append(argument);
  if (conversion.leftAligned) out.append(padding, ' ');
}

}  // namespace

std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if (!IsContinuationByte(c)) ++count;
  return count;
}

std::string FormatAlarmMessage(std::string_view format, std::string_view first, std::string_view second,
                               std::size_t maxCharacters) {
  const std::string_view arguments[] = {first, second};
  std::size_t nextArgument = 0;
  std::string out;
  std::size_t position = 0;
  // Stops early once the limit is certainly passed; the exact cut follows.
  const std::size_t byteBudget = maxCharacters * 4 + 4;
  while (position < format.size() && out.size() <= byteBudget) {
    const std::size_t percent = format.find('%', position);
    if (percent == std::string_view::npos) {
      out.append(format.substr(position));
      break;
    }
    out.append(format.substr(position, percent - position));
    position = percent + 1;
    if (position < format.size() && format[position] == '%') {
      out.push_back('%');
      ++position;
      continue;
    }
    StringConversion conversion;
    if (ParseStringConversion(format, position, conversion)) {
      const std::string_view argument = nextArgument < 2 ? arguments[nextArgument] : std::string_view();
      ++nextArgument;
      AppendConverted(out, argument, conversion, maxCharacters);
    } else {
      out.push_back('%');  // not ours to interpret: kept as written
    }
  }
  out.resize(PrefixBytes(out, maxCharacters));
  return out;
}
