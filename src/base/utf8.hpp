#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool valid_utf8(std::string_view text);

// Number of Unicode code points in well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Converts UTF-16 text (surrogate pairs joined) to UTF-8, stopping at `max`
// units or the first zero unit.
std::string utf16_to_utf8(const char16_t* text, std::size_t max);

// Code points of UTF-8 text; a byte that starts no sequence, or a sequence
// cut off at the end, becomes U+FFFD (check valid_utf8 first to refuse them).
std::u32string utf8_to_utf32(std::string_view text);
// The same as UTF-16 units (characters beyond U+FFFF as surrogate pairs).
std::u16string utf8_to_utf16(std::string_view text);

// Removes ASCII white space (space, tab, line breaks, form feed, vertical tab)
// from both ends.
std::string_view trim_ascii(std::string_view text);

}  // namespace base
