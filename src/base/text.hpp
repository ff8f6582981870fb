#pragma once

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// True when the text is empty or holds only ASCII white space.
inline bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The pieces joined into one string, e.g. a message constant and its detail:
// concat({MSG_RECHECK, error.what()}).
inline std::string concat(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    std::string out;
    out.reserve(size);
    for (const std::string_view piece : pieces) out.append(piece);
    return out;
}

// Percent-encodes every byte but ASCII letters, digits, '-', '.', '_', '~' and
// '/' (capital hex digits), for a path inside a URL.
std::string percent_encode_path(std::string_view path);

}  // namespace base
