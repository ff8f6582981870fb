// The processing doubts, the travel question's grammar and the ESC budget of
// the processing screens (declared in processing_screens.hpp).
#include <algorithm>
#include <array>
#include <cmath>

#include "base/utf8.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/processing_screens.hpp"

namespace mini_torvek::processing_screens {
namespace {

// Words that mark a cost or an unrelated action inside a travel question.
constexpr std::array<std::string_view, 17> COST_WORDS{
    "골드",   "은동전",   "공물",     "정령",     "날개",       "재료", "보관함", "소모", "소비",
    "사용",   "비용",     "구매",     "가공완료", "즉시완료",   "가공취소", "가공품받기", "분해",
};
constexpr std::string_view QUESTION_HEAD = "이주변에는";
constexpr std::string_view QUESTION_MIDDLE = "시설이없습니다";
constexpr std::string_view QUESTION_TAIL = "로이동할까요";
constexpr char32_t DESTINATION_PARTICLE = U'으';

bool hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }

// Words that end a body: the question never asks to finish, cancel,
// receive, register or send.
constexpr std::array<std::string_view, 5> ACTION_WORDS{"완료", "취소", "받기", "등록", "전송"};
constexpr std::size_t MAX_BODY_ROWS = 4;

}  // namespace

bool view_require(bool condition, std::string_view message) {
    if (!condition) throw ProcessingViewUncertain(message);
    return true;
}

void receipt_require(bool condition, std::string_view message) {
    if (!condition) throw ProcessingReceiptUncertain(message);
}

std::optional<std::string_view> group_name(std::string_view group) {
    for (const auto& [key, name] : GROUP_NAMES) {
        if (key == group) return name;
    }
    return std::nullopt;
}

bool travel_question(std::string_view text, std::string_view group) {
    const std::optional<std::string_view> name = group_name(group);
    if (!name) return false;
    const std::string head = std::string(QUESTION_HEAD) + std::string(*name) + std::string(QUESTION_MIDDLE);
    if (text.substr(0, head.size()) != head || text.size() < head.size() + QUESTION_TAIL.size()) return false;
    if (text.substr(text.size() - QUESTION_TAIL.size()) != QUESTION_TAIL) return false;
    const std::u32string destination =
        base::utf8_to_utf32(text.substr(head.size(), text.size() - head.size() - QUESTION_TAIL.size()));
    // The destination, then an optional "으"; a destination that itself ends
    // in "으" is read both ways.
    const auto syllables = [](std::u32string_view s) {
        return s.size() >= 1 && s.size() <= 20 && std::all_of(s.begin(), s.end(), hangul_syllable);
    };
    if (syllables(destination)) return true;
    return !destination.empty() && destination.back() == DESTINATION_PARTICLE &&
           syllables(std::u32string_view(destination).substr(0, destination.size() - 1));
}

bool unrelated_cost(std::string_view text, std::string_view group) {
    std::string rest(text);
    if (const std::optional<std::string_view> name = group_name(group)) {
        const std::size_t at = rest.find(*name);
        if (at != std::string::npos) rest.erase(at, name->size());
    }
    if (std::any_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    return std::any_of(COST_WORDS.begin(), COST_WORDS.end(),
                       [&](std::string_view word) { return rest.find(word) != std::string::npos; });
}

std::optional<std::vector<adaptive_ui::TextBox>> travel_body(std::vector<adaptive_ui::TextBox> rows,
                                                            std::string_view group) {
    using adaptive_ui::TextBox;
    std::stable_sort(rows.begin(), rows.end(), [](const TextBox& a, const TextBox& b) {
        return a.region[1] != b.region[1] ? a.region[1] < b.region[1] : a.region[0] < b.region[0];
    });
    std::size_t start = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (normalized(rows[i].text).rfind(QUESTION_HEAD, 0) != 0) continue;
        if (start != rows.size()) return std::nullopt;  // two bodies could start
        start = i;
    }
    if (start == rows.size()) return std::nullopt;
    std::vector<TextBox> body;
    std::string joined;
    for (std::size_t i = start; i < rows.size() && body.size() < MAX_BODY_ROWS; ++i) {
        const TextBox& row = rows[i];
        if (!body.empty()) {
            const NormalizedRegion& prev = body.back().region;
            const NormalizedRegion& next = row.region;
            const double line = std::max(prev[3] - prev[1], next[3] - next[1]);
            const double wider = std::max(prev[2] - prev[0], next[2] - next[0]);
            const double shift = std::abs((prev[0] + prev[2]) / 2 - (next[0] + next[2]) / 2);
            if (next[1] < prev[1] || next[1] > prev[3] + 2 * line || shift > 0.3 * wider) break;
        }
        body.push_back(row);
        joined += row.text;
        const std::string text = normalized(joined);
        if (unrelated_cost(text, group) || std::any_of(ACTION_WORDS.begin(), ACTION_WORDS.end(), [&](std::string_view w) {
                return text.find(w) != std::string::npos;
            })) {
            return std::nullopt;
        }
        if (travel_question(text, group)) return body;
    }
    return std::nullopt;
}

void EscapeLatch::progress() {
    closed_.clear();
    unknown_used_ = false;
    unknown_since_.reset();
    last_sent_at_.reset();
}

void EscapeLatch::opened(const std::string& group, ProcessingView state) { closed_.erase({group, state}); }

void EscapeLatch::observe(ProcessingView state, base::MonoTime now) {
    if (state != ProcessingView::unknown) {
        unknown_since_.reset();
    } else if (!unknown_since_) {
        unknown_since_ = now;
    }
}

bool EscapeLatch::available(const std::string& group, ProcessingView state, base::MonoTime now, bool recovery) const {
    if (state == ProcessingView::unknown) {
        if (!recovery || unknown_used_ || !unknown_since_) return false;
        if (now - *unknown_since_ < unknown_settle_) return false;
        return !last_sent_at_ || now - *last_sent_at_ >= escape_interval_;
    }
    const bool closable =
        detail_view(state) || (!recovery && (state == ProcessingView::local || state == ProcessingView::remote));
    return closable && !closed_.count({group, state});
}

void EscapeLatch::sent(const std::string& group, ProcessingView state, base::MonoTime now) {
    closed_.insert({group, state});
    unknown_used_ = true;
    last_sent_at_ = now;
}

}  // namespace mini_torvek::processing_screens
