#pragma once
// Rewrites of JSON text that the canonical writer (base/json.hpp) made,
// done on the text without reading the value again.

#include <string>
#include <string_view>

namespace base {

// The text dump_canonical writes with ensure_ascii, made from the text it
// writes without it (the same value, same separators), in one pass over the
// bytes: outside strings valid JSON is ASCII, so every non-ASCII character
// (and DEL) is a string's and becomes its \uXXXX escape. Throws JsonError
// for text that is not UTF-8.
std::string ascii_escaped(std::string_view canonical_text);

}  // namespace base
