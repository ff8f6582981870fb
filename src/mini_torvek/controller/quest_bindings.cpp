#include "mini_torvek/controller/quest_bindings.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "base/text/unicode_text.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/window/game_ui_settings.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace {

constexpr std::string_view CUSTOM_KEYS = "CustomKeys";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

enum class LineKind { other, value, refused };

struct Line {
    LineKind kind = LineKind::other;
    std::string value;
};

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

// `CustomKeys: value`, the journal's `+1:CustomKeys:value`, or another
// journal record of that key (another type, a deletion).
Line parse_line(std::string_view line) {
    std::string_view rest = skip_blanks(line);
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        const char sign = rest.front();
        rest.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        if (digits == 0) return {};
        const std::string_view number = rest.substr(0, digits);
        rest = skip_blanks(rest.substr(digits));
        if (rest.empty() || rest.front() != ':') return {};
        rest = skip_blanks(rest.substr(1));
        if (rest.substr(0, CUSTOM_KEYS.size()) != CUSTOM_KEYS) return {};
        rest = skip_blanks(rest.substr(CUSTOM_KEYS.size()));
        if (rest.empty()) return {LineKind::refused, {}};
        if (rest.front() != ':') return {};
        if (sign != '+' || number != "1") return {LineKind::refused, {}};
        return {LineKind::value, base::trim(rest.substr(1))};
    }
    if (rest.substr(0, CUSTOM_KEYS.size()) != CUSTOM_KEYS) return {};
    rest = skip_blanks(rest.substr(CUSTOM_KEYS.size()));
    if (rest.empty() || rest.front() != ':') return {};
    return {LineKind::value, base::trim(rest.substr(1))};
}

// The file's text, unchanged while read; nothing on any doubt.
std::optional<std::string> read_prefs(const std::filesystem::path& path) {
    platform::ReadOnlyFile file(path);
    const platform::FileIdentity before = file.identity();
    if (!before.is_regular || before.size > MAX_PLAYER_PREFS_BYTES) return std::nullopt;
    std::string text = file.read_at_most(MAX_PLAYER_PREFS_BYTES + 1);
    const platform::FileIdentity after = file.identity();
    if (text.size() > MAX_PLAYER_PREFS_BYTES || after.size != before.size || after.modified_ns != before.modified_ns ||
        text.size() != before.size) {
        return std::nullopt;
    }
    if (std::string_view(text).substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) text.erase(0, BYTE_ORDER_MARK.size());
    if (!base::valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

bool default_bindings_available(const std::optional<std::filesystem::path>& root) {
    if (!root) return false;
    std::optional<std::string> last;
    try {
        for (const char* name : {BASE_PLAYER_PREFS, CHANGED_PLAYER_PREFS}) {
            const std::optional<std::string> text = read_prefs(*root / name);
            if (!text) return false;
            std::string_view rest = *text;
            while (!rest.empty()) {
                const std::size_t end = rest.find('\n');
                std::string_view line = rest.substr(0, end);
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                const Line parsed = parse_line(line);
                if (parsed.kind == LineKind::refused) return false;
                if (parsed.kind == LineKind::value) last = parsed.value;
            }
        }
    } catch (const std::exception&) {
        // A file that cannot be read says nothing about the bindings.
        return false;
    }
    return last && last->empty();
}

bool default_bindings_available() { return default_bindings_available(default_game_prefs_folder()); }

}  // namespace mini_torvek
