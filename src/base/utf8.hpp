#pragma once
#include <cstddef>
#include <string_view>

namespace base {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool valid_utf8(std::string_view text);

// Number of Unicode code points in well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

}  // namespace base
