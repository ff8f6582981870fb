#include "mini_torvek/life/multi_processing_port.hpp"

#include <string>
#include <vector>

#include "mini_torvek/observe/processing_screens.hpp"

namespace mini_torvek::life {

namespace {

// The code points of a UTF-8 text; a malformed sequence reads as U+FFFD.
std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        bool valid = true;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            valid = valid && (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        out.push_back(valid ? c : U'\uFFFD');
        i += valid ? static_cast<std::size_t>(length) : 1;
    }
    return out;
}

bool hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }
bool latin_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char32_t c) { return c >= '0' && c <= '9'; }
bool white(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || c == 0x3000; }

// The level of a heading of `title` starting at `at`, or nothing.
std::optional<int> heading_at(const std::u32string& text, std::size_t at, const std::u32string& title) {
    if (at > 0 && (hangul_syllable(text[at - 1]) || latin_letter(text[at - 1]))) return std::nullopt;
    std::size_t i = at;
    const auto skip_white = [&] {
        while (i < text.size() && white(text[i])) ++i;
    };
    for (std::size_t k = 0; k < title.size(); ++k) {
        if (k > 0) skip_white();
        if (i >= text.size() || text[i] != title[k]) return std::nullopt;
        ++i;
    }
    // An optional "시설", white space allowed before it and between its syllables.
    {
        const std::size_t before = i;
        skip_white();
        bool facility = i < text.size() && text[i] == U'시';
        if (facility) {
            ++i;
            skip_white();
            facility = i < text.size() && text[i] == U'설';
        }
        if (facility) {
            ++i;
        } else {
            i = before;
        }
    }
    skip_white();
    if (i >= text.size() || (text[i] != 'L' && text[i] != 'l')) return std::nullopt;
    ++i;
    skip_white();
    if (i >= text.size() || (text[i] != 'V' && text[i] != 'v')) return std::nullopt;
    ++i;
    skip_white();
    if (i < text.size() && text[i] == '.') ++i;
    skip_white();
    const std::size_t first = i;
    int level = 0;
    while (i < text.size() && digit(text[i])) {
        if (i - first >= 6) return std::nullopt;  // no facility has such a level
        level = level * 10 + static_cast<int>(text[i] - '0');
        ++i;
    }
    if (i == first) return std::nullopt;
    if (i < text.size() && text[i] == '.' && i + 1 < text.size() && digit(text[i + 1])) return std::nullopt;
    return level;
}

}  // namespace

std::optional<int> parse_facility_level(std::string_view text, std::string_view group) {
    if (!processing_screens::group_name(group)) return std::nullopt;
    const std::u32string points = code_points(text);
    std::optional<int> found;
    bool ours = false;
    int matches = 0;
    for (const auto& [id, name] : processing_screens::GROUP_NAMES) {
        const std::u32string title = code_points(name);
        for (std::size_t at = 0; at < points.size(); ++at) {
            const std::optional<int> level = heading_at(points, at, title);
            if (!level) continue;
            ++matches;
            found = level;
            ours = id == group;
        }
    }
    if (matches != 1 || !ours) return std::nullopt;
    return found;
}

}  // namespace mini_torvek::life
