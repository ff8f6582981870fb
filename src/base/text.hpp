#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace base {

// True when the text is empty or holds only ASCII white space.
inline bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Percent-encodes every byte but ASCII letters, digits, '-', '.', '_', '~' and
// '/' (capital hex digits), for a path inside a URL.
std::string percent_encode_path(std::string_view path);

}  // namespace base
