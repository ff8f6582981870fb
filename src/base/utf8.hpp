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

enum class ByteOrder { little_endian, big_endian };

// Strict UTF-16 bytes in the given byte order as code points: nothing for an
// odd byte count or an unpaired surrogate.
std::optional<std::u32string> decode_utf16(std::string_view bytes, ByteOrder order);
// The same as UTF-8.
std::optional<std::string> utf16_bytes_to_utf8(std::string_view bytes, ByteOrder order);

// Length of UTF-8 text in UTF-16 units (characters beyond U+FFFF count two).
// Text that is not well-formed counts each byte that does not continue a
// sequence as one unit (a four-byte lead as two); check valid_utf8 first
// where such text must count otherwise.
std::size_t utf16_length(std::string_view text);

// Code points of UTF-8 text; each byte where no well-formed sequence starts
// becomes U+FFFD (check valid_utf8 first to refuse such text).
std::u32string utf8_to_utf32(std::string_view text);
// The same as UTF-16 units (characters beyond U+FFFF as surrogate pairs).
std::u16string utf8_to_utf16(std::string_view text);

// White space as Unicode's White_Space property lists it (tab to carriage
// return, space, U+0085, no-break spaces, the U+2000 block, line and
// paragraph separators, U+3000). The game's chat trims by this set.
constexpr bool is_unicode_white_space(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// White space as Python's str.isspace and the client's text engine count it:
// the White_Space set plus the information separators U+001C to U+001F.
constexpr bool is_unicode_space(char32_t c) { return is_unicode_white_space(c) || (c >= 0x1C && c <= 0x1F); }

// Removes ASCII white space (space, tab, line breaks, form feed, vertical tab)
// from both ends.
std::string_view trim_ascii(std::string_view text);

// The text with ASCII capitals made small; every other byte as it is.
std::string ascii_lower(std::string_view text);
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace base
