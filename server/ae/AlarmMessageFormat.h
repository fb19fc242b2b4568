// The alarm message format: a printf-style text with two string arguments (the source's text and
// the definition's text), formatted without trusting the format.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The format comes from the server's settings, so only string conversions are honoured: "%s" (also
// "%ls", "%hs", "%ws", "%S", with an optional '-' flag, width and precision, counted in characters)
// takes the next argument, and an empty text once both are used; "%%" is one '%'. Any other '%'
// sequence stays as it is written. The result is cut after maxCharacters characters (code points of
// the UTF-8 text), never inside a character.
std::string FormatAlarmMessage(std::string_view format, std::string_view first, std::string_view second,
                               std::size_t maxCharacters);

// The number of characters (code points) of a UTF-8 text.
std::size_t CharacterCount(std::string_view text);
