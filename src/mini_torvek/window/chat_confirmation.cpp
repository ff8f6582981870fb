#include "mini_torvek/window/chat_confirmation.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "mini_torvek/layout/rule_members.hpp"
#include "mini_torvek/layout/source_chat_confirmation.hpp"

namespace mini_torvek {
namespace chat_confirmation {
namespace {

bool chat_white_space(char32_t c) {
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The message as the game shows it inside the popup: the rich-text engine
// would read "<" as markup, so the game substitutes the full-width sign.
std::string chat_displayed_message(std::string_view message) {
    std::string out;
    for (const char c : message) {
        if (c == '<') {
            out += "\xEF\xBC\x9C";  // U+FF1C
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

const char* popup_state_name(PopupState state) {
    switch (state) {
        case PopupState::absent: return "absent";
        case PopupState::unmatched: return "unmatched";
        case PopupState::matching: return "matching";
    }
    return "absent";
}

std::string compact(std::string_view text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        char32_t cp = 0;
        const std::size_t n = base::decode_utf8(p, end, cp);
        const std::size_t step = n == 0 ? 1 : n;
        if (n == 0 || !chat_white_space(cp)) out.append(reinterpret_cast<const char*>(p), step);
        p += step;
    }
    return out;
}

std::string strip_colour_tags(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '<') {
            const std::string head = base::ascii_lower(text.substr(i, 8));
            std::size_t end = std::string_view::npos;
            if (head.starts_with("</color>")) {
                end = i + 8;
            } else if (head.starts_with("<color>")) {
                end = i + 7;
            } else if (head.starts_with("<color=")) {
                const std::size_t close = text.find('>', i + 7);
                if (close != std::string_view::npos) end = close + 1;
            }
            if (end != std::string_view::npos) {
                i = end;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

PopupRules popup_rules() {
    const std::shared_ptr<const nlohmann::json> document = chat_confirmation_rules();
    const RuleMembers members(*document, "chat confirmation rule file");
    PopupRules rules;
    rules.title = members.text("title");
    rules.message_template = members.text("message_template");
    rules.confirm_key = members.text("confirm_key");
    rules.confirmation_timeout_seconds = members.number("confirmation_timeout_seconds");
    return rules;
}

PopupState popup_state(const OcrResult& result, std::string_view message, const PopupRules& rules) {
    std::vector<std::string> rows;
    rows.reserve(result.txts.size());
    for (const std::string& text : result.txts) rows.push_back(compact(text));
    const std::string title = compact(rules.title);
    const auto titles = std::count(rows.begin(), rows.end(), title);
    if (titles == 0) return PopupState::absent;
    if (titles > 1) return PopupState::unmatched;
    const auto title_row = std::find(rows.begin(), rows.end(), title);
    const std::vector<std::string> tail(title_row + 1, rows.end());

    std::string expected = strip_colour_tags(rules.message_template);
    const std::size_t slot = expected.find("{}");
    if (slot != std::string::npos) expected.replace(slot, 2, chat_displayed_message(message));
    expected = compact(expected);

    std::string joined;
    for (const std::string& row : tail) joined += row;
    const auto has_row = [&tail](std::string_view text) { return std::find(tail.begin(), tail.end(), text) != tail.end(); };
    const std::string key = base::ascii_lower(compact(rules.confirm_key));
    const bool key_row =
        std::any_of(tail.begin(), tail.end(), [&key](const std::string& row) { return base::ascii_lower(row) == key; });
    if (joined.starts_with(expected) && has_row("취소") && has_row("보내기") && key_row) return PopupState::matching;
    return PopupState::unmatched;
}

PopupState popup_state(const OcrResult& result, std::string_view message) {
    return popup_state(result, message, popup_rules());
}

}  // namespace chat_confirmation
}  // namespace mini_torvek
