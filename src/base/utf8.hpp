#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool valid_utf8(std::string_view text);

// `text` with every byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD, for showing outside bytes (a file name, a
// system message) in a text that must be UTF-8.
std::string lossy_utf8(std::string_view text);

// Number of Unicode code points in well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Converts UTF-16 text (surrogate pairs joined) to UTF-8, stopping at `max`
// units or the first zero unit.
std::string utf16_to_utf8(const char16_t* text, std::size_t max);

// Removes ASCII white space (space, tab, line breaks, form feed, vertical tab)
// from both ends.
std::string_view trim_ascii(std::string_view text);

}  // namespace base
