#include "base/text.hpp"

#include <array>

#include "base/utf8.hpp"

namespace base {

namespace {

// What ends a word for the particle after it.
enum class SyllableEnd { vowel, consonant, rieul, unknown };

SyllableEnd syllable_end(std::string_view word) {
    const std::u32string text = utf8_to_utf32(word);
    static constexpr std::u32string_view PASSED_OVER = U")]}>\"'\u2019\u201D\u300B\u300D\u300F\u3011";
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        const char32_t c = *it;
        if (is_unicode_white_space(c) || PASSED_OVER.find(c) != std::u32string_view::npos) continue;
        if (c >= 0xAC00 && c <= 0xD7A3) {
            const char32_t final = (c - 0xAC00) % 28;
            return final == 0 ? SyllableEnd::vowel : final == 8 ? SyllableEnd::rieul : SyllableEnd::consonant;
        }
        if (c >= U'0' && c <= U'9') {
            // 영 일 이 삼 사 오 육 칠 팔 구; a final 0 of a larger number reads 십, 백, 천 or 만.
            static constexpr std::array<SyllableEnd, 10> DIGITS = {
                SyllableEnd::consonant, SyllableEnd::rieul, SyllableEnd::vowel, SyllableEnd::consonant, SyllableEnd::vowel,
                SyllableEnd::vowel,     SyllableEnd::consonant, SyllableEnd::rieul, SyllableEnd::rieul, SyllableEnd::vowel};
            return DIGITS[c - U'0'];
        }
        return SyllableEnd::unknown;
    }
    return SyllableEnd::unknown;
}

}  // namespace

std::string_view particle_after(std::string_view word, Particle particle) {
    struct Forms {
        std::string_view consonant, vowel, both;
    };
    static constexpr std::array<Forms, 5> FORMS = {{{"을", "를", "을(를)"},
                                                    {"이", "가", "이(가)"},
                                                    {"은", "는", "은(는)"},
                                                    {"과", "와", "과(와)"},
                                                    {"으로", "로", "(으)로"}}};
    const Forms& forms = FORMS[static_cast<std::size_t>(particle)];
    switch (syllable_end(word)) {
        case SyllableEnd::vowel:
            return forms.vowel;
        case SyllableEnd::consonant:
            return forms.consonant;
        case SyllableEnd::rieul:
            return particle == Particle::toward ? forms.vowel : forms.consonant;
        case SyllableEnd::unknown:
            break;
    }
    return forms.both;
}

std::string with_particle(std::string_view word, Particle particle) {
    return concat({word, particle_after(word, particle)});
}

std::string percent_encode_path(std::string_view path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

}  // namespace base
