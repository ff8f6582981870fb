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

// The Korean particles whose form follows the last syllable of the word
// before them: 을/를, 이/가, 은/는, 과/와, 으로/로.
enum class Particle { object, subject, topic, with, toward };

// The form of `particle` after `word`: the consonant form (을, 이, 은, 과,
// 으로) after a syllable with a final consonant, the vowel form (를, 가, 는,
// 와, 로) after one without, and 로 after a final ㄹ. Closing brackets, quotes
// and white space at the end are passed over; a final digit counts as it is
// read (1, 7 and 8 end in ㄹ; 0, 3 and 6 in another consonant). A word that
// ends in neither (Latin letters, say) gets both forms, "을(를)".
std::string_view particle_after(std::string_view word, Particle particle);
// `word` followed by its particle, e.g. "데이안" → "데이안으로".
std::string with_particle(std::string_view word, Particle particle);

// Percent-encodes every byte but ASCII letters, digits, '-', '.', '_', '~' and
// '/' (capital hex digits), for a path inside a URL.
std::string percent_encode_path(std::string_view path);

}  // namespace base
