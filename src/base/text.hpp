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

// Orders pairs of texts, so a map keyed by pairs of strings is looked up by
// any pair of texts (string views, say) without copying them.
struct TextPairOrder {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const std::string_view a_first = a.first, b_first = b.first;
        return a_first < b_first || (a_first == b_first && std::string_view(a.second) < std::string_view(b.second));
    }
};

// Percent-encodes every byte but ASCII letters, digits, '-', '.', '_', '~' and
// '/' (capital hex digits), for a path inside a URL.
std::string percent_encode_path(std::string_view path);

}  // namespace base
