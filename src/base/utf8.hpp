#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The one UTF-8 decoder of the program. Length of the well-formed sequence
// starting at `p` (1 to 4), its code point stored in `cp`; 0 for a malformed
// one: a stray continuation byte, an overlong form, a surrogate, a code point
// beyond U+10FFFF or a sequence cut off by `end`. `p` must be before `end`.
inline std::size_t decode_utf8(const unsigned char* p, const unsigned char* end, char32_t& cp) {
    const unsigned char c = p[0];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
        return 0;
    }
    return n;
}

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool valid_utf8(std::string_view text);

// `text` with every byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD, for showing outside bytes (a file name, a
// system message) in a text that must be UTF-8.
std::string lossy_utf8(std::string_view text);

// The code points of well-formed UTF-8 text, or nothing when it is not.
std::optional<std::u32string> decode_utf8(std::string_view text);

// Number of Unicode code points in well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The first `max_chars` characters of UTF-8 text, never splitting one
// (every byte that does not continue a sequence starts a character).
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Converts UTF-16 text (surrogate pairs joined) to UTF-8, stopping at `max`
// units or the first zero unit.
std::string utf16_to_utf8(const char16_t* text, std::size_t max);

// Code points of UTF-8 text; each byte where no well-formed sequence starts
// becomes U+FFFD (check valid_utf8 first to refuse such text).
std::u32string utf8_to_utf32(std::string_view text);
// The same as UTF-16 units (characters beyond U+FFFF as surrogate pairs).
std::u16string utf8_to_utf16(std::string_view text);

// Removes ASCII white space (space, tab, line breaks, form feed, vertical tab)
// from both ends.
std::string_view trim_ascii(std::string_view text);

// The text with ASCII capitals made small; every other byte as it is.
std::string ascii_lower(std::string_view text);
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace base
