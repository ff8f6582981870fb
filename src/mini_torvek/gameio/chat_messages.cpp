#include "mini_torvek/gameio/chat_messages.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include <unicode/uchar.h>

#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "base/text/unicode_text.hpp"

namespace mini_torvek {

using json = nlohmann::json;

namespace {

constexpr std::size_t MAX_LABEL_CHARS = 40;
constexpr std::size_t MAX_NAMES = 1000;
constexpr std::size_t MAX_NAME_CHARS = 50;
constexpr std::size_t MAX_ID_CHARS = 64;

constexpr std::string_view NOT_TEXT = "멘트는 문자열이어야 합니다.";
constexpr std::string_view EMPTY = "전송할 멘트를 입력해 주세요.";
constexpr std::string_view FORBIDDEN = "멘트에는 줄바꿈·제어문자·보이지 않는 문자를 넣을 수 없습니다.";
constexpr std::string_view TOO_LONG = "멘트는 최대 50자입니다. 일부 이모지는 2자로 계산됩니다.";
constexpr std::string_view COMMAND = "일반 멘트만 지원합니다. / 또는 # 명령은 전송하지 않습니다.";

// The code points of well-formed UTF-8; nothing for malformed text.
bool code_points(std::string_view text, std::vector<char32_t>& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        char32_t cp = 0;
        const std::size_t n = base::decode_utf8(p, end, cp);
        if (n == 0) return false;
        out.push_back(cp);
        p += n;
    }
    return true;
}

// Control, format, surrogate, private use, unassigned, line and paragraph
// separators; malformed text counts as forbidden too.
bool has_forbidden(std::string_view text) {
    std::vector<char32_t> cps;
    if (!code_points(text, cps)) return true;
    return std::any_of(cps.begin(), cps.end(), [](char32_t cp) {
        switch (u_charType(static_cast<UChar32>(cp))) {
            case U_CONTROL_CHAR:
            case U_FORMAT_CHAR:
            case U_SURROGATE:
            case U_PRIVATE_USE_CHAR:
            case U_UNASSIGNED:
            case U_LINE_SEPARATOR:
            case U_PARAGRAPH_SEPARATOR:
                return true;
            default:
                return false;
        }
    });
}

std::size_t utf16_units(std::string_view text) {
    std::vector<char32_t> cps;
    code_points(text, cps);
    std::size_t n = 0;
    for (char32_t cp : cps) n += cp > 0xFFFF ? 2 : 1;
    return n;
}

const std::string& text_of(const json& value) {
    if (!value.is_string()) throw MiniError(NOT_TEXT);
    return value.get_ref<const std::string&>();
}

void refuse_commands(const std::string& text) {
    if (!text.empty() && (text[0] == '/' || text[0] == '#')) throw MiniError(COMMAND);
}

// A trimmed label or name of 1..`limit` characters without forbidden ones.
bool short_text(const json& value, std::size_t limit, std::string& out) {
    if (!value.is_string()) return false;
    out = base::trim(value.get_ref<const std::string&>());
    if (out.empty() || has_forbidden(out)) return false;
    return base::utf8_length(out) <= limit;
}

bool identifier(const json& value) {
    if (!value.is_string()) return false;
    const std::string& id = value.get_ref<const std::string&>();
    return !id.empty() && id.size() <= MAX_ID_CHARS && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

void only_keys(const json& value, const std::set<std::string>& keys, const std::string& section) {
    if (!value.is_object()) throw MiniError(section + " 설정 형식 오류");
    for (const auto& [key, _] : value.items()) {
        if (!keys.contains(key)) throw MiniError(section + " 설정 형식 오류");
    }
}

// The dungeon or nearby section merged over its defaults.
json merged_section(const json& given, const json& defaults, const std::string& section) {
    std::set<std::string> keys;
    for (const auto& [key, _] : defaults.items()) keys.insert(key);
    only_keys(given, keys, section);
    json out = defaults;
    for (const auto& [key, value] : given.items()) out[key] = value;
    if (!out["enabled"].is_boolean()) throw MiniError("자동 멘트 사용 여부는 참/거짓이어야 합니다.");
    out["text"] = prepare_message(out["text"], !out["enabled"].get<bool>()).line;
    return out;
}

}  // namespace

std::string validate_chat_text(const json& value, bool allow_empty) {
    const std::string text = base::trim(text_of(value));
    if (text.empty()) {
        if (allow_empty) return text;
        throw MiniError(EMPTY);
    }
    if (has_forbidden(text)) throw MiniError(FORBIDDEN);
    if (utf16_units(text) > MAX_TEXT_UNITS) throw MiniError(TOO_LONG);
    refuse_commands(text);
    return text;
}

std::string validate_chat_message(const json& value, bool allow_empty) {
    const std::string& raw = text_of(value);
    if (has_forbidden(raw)) throw MiniError(FORBIDDEN);
    const std::string text = base::trim(raw);
    if (text.empty() && !allow_empty) throw MiniError(EMPTY);
    refuse_commands(text);
    return text;
}

PreparedMessage prepare_message(const json& value, bool allow_empty) {
    PreparedMessage out;
    out.line = validate_chat_message(value, allow_empty);
    std::vector<char32_t> cps;
    code_points(out.line, cps);
    std::string piece;
    std::size_t units = 0;
    const auto flush = [&](std::size_t end) {
        if (!base::trim(piece).empty()) {
            out.pieces.push_back(validate_chat_text(json(piece)));
            out.ends.push_back(end);
        }
        piece.clear();
        units = 0;
    };
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const std::size_t width = cps[i] > 0xFFFF ? 2 : 1;
        if (units + width > MAX_TEXT_UNITS) flush(i);
        base::append_utf8(piece, cps[i]);
        units += width;
    }
    flush(cps.size());
    return out;
}

json default_chat_settings() {
    return {{"quick_messages",
             {{{"id", "q1"}, {"label", "인사"}, {"text", "안녕하세요."}},
              {{"id", "q2"}, {"label", "부탁"}, {"text", "잘 부탁드립니다."}},
              {{"id", "q3"}, {"label", "감사"}, {"text", "감사합니다."}},
              {{"id", "q4"}, {"label", "마무리"}, {"text", "수고하셨습니다."}}}},
            {"dungeon", {{"enabled", false}, {"text", ""}}},
            {"nearby", {{"enabled", false}, {"names", json::array()}, {"text", ""}}},
            {"skip_confirmation", false}};
}

json normalize_chat_settings(const json& value) {
    json out = default_chat_settings();
    if (value.is_null()) return out;
    only_keys(value, {"quick_messages", "dungeon", "nearby", "skip_confirmation", "cooldown_seconds"}, "멘트");

    if (value.contains("quick_messages")) {
        const json& rows = value["quick_messages"];
        if (!rows.is_array()) throw MiniError("빠른 멘트 설정 형식 오류");
        if (rows.size() > MAX_QUICK_MESSAGES) throw MiniError("빠른 멘트는 최대 1000개까지 저장할 수 있습니다.");
        json quick = json::array();
        std::set<std::string> ids;
        for (const auto& row : rows) {
            only_keys(row, {"id", "label", "text"}, "빠른 멘트");
            if (!row.contains("id") || !identifier(row["id"]) || !ids.insert(row["id"].get<std::string>()).second) {
                throw MiniError("빠른 멘트 식별자가 없거나 중복되었습니다.");
            }
            std::string label;
            if (!short_text(row.contains("label") ? row["label"] : json("빠른 멘트"), MAX_LABEL_CHARS, label)) {
                throw MiniError("빠른 멘트 제목은 1~40자입니다.");
            }
            const std::string text = prepare_message(row.contains("text") ? row["text"] : json(""), true).line;
            quick.push_back({{"id", row["id"]}, {"label", label}, {"text", text}});
        }
        out["quick_messages"] = std::move(quick);
    }
    if (value.contains("dungeon")) out["dungeon"] = merged_section(value["dungeon"], out["dungeon"], "dungeon");
    if (value.contains("nearby")) {
        json nearby = merged_section(value["nearby"], out["nearby"], "nearby");
        if (nearby["enabled"].get<bool>()) throw MiniError(NEARBY_REASON);
        const json& names = nearby["names"];
        if (!names.is_array() || names.size() > MAX_NAMES) throw MiniError("캐릭터 목록 형식 오류");
        json kept = json::array();
        std::set<std::string> seen;
        for (const auto& name : names) {
            std::string trimmed;
            if (!short_text(name, MAX_NAME_CHARS, trimmed)) throw MiniError("캐릭터 이름 형식 오류");
            if (seen.insert(trimmed).second) kept.push_back(trimmed);
        }
        nearby["names"] = std::move(kept);
        out["nearby"] = std::move(nearby);
    }
    if (value.contains("skip_confirmation")) {
        if (!value["skip_confirmation"].is_boolean()) throw MiniError("멘트 확인창 생략 여부는 참/거짓이어야 합니다.");
        out["skip_confirmation"] = value["skip_confirmation"];
    }
    return out;
}


// ---- ChatMessages ----

namespace {

constexpr std::string_view STOPPED_BEFORE_PIECE = "멘트 전송 전 설정 변경 또는 종료로 취소했습니다.";
constexpr std::string_view DUNGEON_DISABLED = "자동 멘트 사용이 해제되었습니다.";
constexpr std::string_view CLOSED = "멘트 기능이 종료되었습니다.";
constexpr std::chrono::milliseconds GATE_STEP{100};
constexpr std::size_t MAX_EVENT_ID_CHARS = 200;

// The text of `line` after its first `chars` characters, trimmed.
std::string text_after(const std::string& line, std::size_t chars) {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const auto* end = p + line.size();
    for (std::size_t i = 0; i < chars && p < end; ++i) {
        char32_t cp = 0;
        const std::size_t n = base::decode_utf8(p, end, cp);
        p += n == 0 ? 1 : n;
    }
    return base::trim(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
}

bool answered_sent(const json& answer) {
    if (!answer.is_object()) return false;
    if (failing_error_member(answer)) return false;
    if (answer.contains("status") && answer["status"] != "accepted") return false;
    return answer.contains("message") && answer["message"].is_string();
}

std::string reason_of(const json& answer) {
    for (const char* key : {"message", "error", "status"}) {
        if (answer.contains(key) && !answer[key].is_null()) {
            return answer[key].is_string() ? answer[key].get<std::string>() : answer[key].dump();
        }
    }
    return {};
}

}  // namespace

ChatMessages::ChatMessages(ChatWriter& connector, const json& settings, Emit emit, base::Clock* clock)
    : connector_(connector),
      emit_(std::move(emit)),
      clock_(clock ? *clock : base::system_clock()),
      settings_(std::make_unique<json>(normalize_chat_settings(settings))),
      last_result_(std::make_unique<json>(nullptr)),
      progress_(std::make_unique<json>(
          json{{"source", nullptr}, {"sent_count", 0}, {"total_chunks", 0}, {"attempted_count", 0}, {"phase", "idle"}})) {}

base::MonoTime ChatMessages::now() { return clock_.monotonic_now(); }

json ChatMessages::configure(const json& settings, bool arm) {
    json normalized = normalize_chat_settings(settings);
    if (!arm) normalized["dungeon"]["enabled"] = false;
    std::lock_guard lock(mutex_);
    if (closed_) throw MiniError(CLOSED);
    ++generation_;
    *settings_ = normalized;
    return normalized;
}

std::unique_lock<std::recursive_mutex> ChatMessages::hold() { return std::unique_lock(mutex_); }

ChatMessages::Kept ChatMessages::keep() {
    std::lock_guard lock(mutex_);
    return {std::make_shared<const json>(*settings_), generation_, startup_disarmed_};
}

void ChatMessages::put_back(const Kept& kept) {
    std::lock_guard lock(mutex_);
    if (kept.settings) *settings_ = *kept.settings;
    generation_ = kept.generation;
    startup_disarmed_ = kept.startup_disarmed;
}

json ChatMessages::set_skip_confirmation(bool value) {
    std::lock_guard lock(mutex_);
    if (closed_) throw MiniError(CLOSED);
    (*settings_)["skip_confirmation"] = value;
    return *settings_;
}

json ChatMessages::status() {
    std::lock_guard lock(mutex_);
    json progress = *progress_;
    progress["active"] = in_flight_;
    progress["next_send_in_seconds"] = (*progress_)["phase"] == "waiting" ? std::max(0.0, base::seconds_of(next_send_ - now())) : 0.0;
    return {{"settings", *settings_},
            {"closed", closed_},
            {"in_flight", in_flight_},
            {"startup_disarmed", startup_disarmed_},
            {"dungeon_armed", (*settings_)["dungeon"]["enabled"].get<bool>() && !closed_},
            {"nearby_supported", false},
            {"nearby_reason", NEARBY_REASON},
            {"last_result", *last_result_},
            {"progress", progress}};
}

json ChatMessages::send_text(const json& text, bool confirmed, Step check, Step before_input,
                             ChatConfirmation* confirmation) {
    const PreparedMessage message = prepare_message(text);
    return claim_and_send(message, "manual", confirmed, std::move(check), std::move(before_input), confirmation);
}

json ChatMessages::send_quick(const std::string& identifier, bool confirmed, const std::optional<std::string>& expected_text,
                              Step check, Step before_input) {
    json text;
    {
        std::lock_guard lock(mutex_);
        int found = 0;
        for (const auto& row : (*settings_)["quick_messages"]) {
            if (row["id"] == identifier) {
                ++found;
                text = row["text"];
            }
        }
        if (found != 1) throw MiniError("빠른 멘트를 찾지 못했습니다.");
    }
    if (expected_text && text != *expected_text) {
        throw MiniError("확인한 뒤 빠른 멘트 내용이 바뀌었습니다. 새 내용을 확인해 주세요.");
    }
    const PreparedMessage message = prepare_message(text);
    return claim_and_send(message, "quick", confirmed, std::move(check), std::move(before_input), nullptr);
}

json ChatMessages::claim_and_send(const PreparedMessage& message, const char* source, bool confirmed, Step check,
                                  Step before_input, ChatConfirmation* confirmation) {
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (!confirmed && !(*settings_)["skip_confirmation"].get<bool>()) {
            throw MiniError("멘트 내용을 확인한 뒤 전송해 주세요.");
        }
        if (closed_) throw MiniError(CLOSED);
        if (in_flight_) throw MiniError("이전 멘트의 전송 결과를 기다리고 있습니다.");
        in_flight_ = true;
        generation = generation_;
    }
    return send_batch(message, source, nullptr, generation, std::move(check), std::move(before_input), confirmation);
}

json ChatMessages::dungeon_entered(const std::string& event_id, Step check, Step before_input) {
    const std::size_t length = base::valid_utf8(event_id) ? base::utf8_length(event_id) : 0;
    if (length == 0 || length > MAX_EVENT_ID_CHARS) throw MiniError("입장 멘트 이벤트 ID는 1~200자입니다.");
    PreparedMessage message;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (!claimed_events_.insert(event_id).second) {
            return {{"status", "skipped"}, {"sent", false}, {"reason", "duplicate_event"}};
        }
        if (closed_ || !(*settings_)["dungeon"]["enabled"].get<bool>()) {
            return {{"status", "skipped"}, {"sent", false}, {"reason", "disabled"}};
        }
        message = prepare_message((*settings_)["dungeon"]["text"]);
        generation = generation_;
    }
    try {
        for (;;) {
            if (check) check();
            {
                std::lock_guard lock(mutex_);
                if (closed_ || generation_ != generation) {
                    throw Cancelled("입장 멘트 대기 중 설정 변경 또는 종료로 취소했습니다.");
                }
                if (!(*settings_)["dungeon"]["enabled"].get<bool>()) throw Cancelled(DUNGEON_DISABLED);
                if (!in_flight_) {
                    in_flight_ = true;
                    break;
                }
            }
            clock_.sleep_for(GATE_STEP);
        }
    } catch (const Cancelled& e) {
        json result = {{"source", "dungeon"},        {"text", message.line},
                       {"event_id", event_id},       {"sent", false},
                       {"attempted", false},         {"status", "cancelled"},
                       {"sent_count", 0},            {"total_chunks", message.pieces.size()},
                       {"attempted_count", 0},       {"remaining_text", message.line},
                       {"failed_chunk", nullptr},    {"failed_text", nullptr},
                       {"failed_attempted", false},  {"remaining_includes_failed", false},
                       {"reason", e.message()},      {"message", "입장 멘트 대기 취소"}};
        record(result);
        return result;
    }
    return send_batch(message, "dungeon", event_id, generation, std::move(check), std::move(before_input), nullptr);
}

void ChatMessages::require_current(std::uint64_t generation, bool dungeon) {
    std::lock_guard lock(mutex_);
    if (closed_ || generation_ != generation) throw Cancelled(STOPPED_BEFORE_PIECE);
    if (dungeon && !(*settings_)["dungeon"]["enabled"].get<bool>()) throw Cancelled(DUNGEON_DISABLED);
}

json ChatMessages::send_batch(const PreparedMessage& message, const char* source, const json& event_id,
                              std::uint64_t generation, Step check, Step before_input,
                              ChatConfirmation* confirmation) {
    const bool dungeon = std::string(source) == "dungeon";
    const std::size_t n = message.pieces.size();
    json result = {{"source", source},          {"text", message.line},
                   {"event_id", event_id},      {"sent", false},
                   {"attempted", false},        {"status", "cancelled"},
                   {"sent_count", 0},           {"total_chunks", n},
                   {"attempted_count", 0},      {"remaining_text", message.line},
                   {"failed_chunk", nullptr},   {"failed_text", nullptr},
                   {"failed_attempted", false}, {"remaining_includes_failed", false},
                   {"reason", ""},              {"message", ""}};
    {
        std::lock_guard lock(mutex_);
        *progress_ = {{"source", source}, {"sent_count", 0}, {"total_chunks", n}, {"attempted_count", 0}, {"phase", "sending"}};
    }
    std::size_t sent = 0;
    std::size_t attempted_count = 0;
    bool stopped = false;
    for (std::size_t i = 0; i < n && !stopped; ++i) {
        bool attempted = false;
        std::string status;
        std::string reason;
        try {
            if (check) check();
            require_current(generation, dungeon);
            const auto before_send = [&] {
                if (attempted) return;
                for (;;) {
                    require_current(generation, dungeon);
                    base::Duration left;
                    {
                        std::lock_guard lock(mutex_);
                        left = next_send_ - now();
                        if (left > base::Duration::zero()) (*progress_)["phase"] = "waiting";
                    }
                    if (left <= base::Duration::zero()) break;
                    clock_.sleep_for(std::min<base::Duration>(left, GATE_STEP));
                }
                if (before_input) before_input();
                require_current(generation, dungeon);
                std::lock_guard lock(mutex_);
                next_send_ = now() + MIN_SEND_INTERVAL;
                attempted = true;
                ++attempted_count;
                (*progress_)["attempted_count"] = attempted_count;
                (*progress_)["phase"] = "sending";
                result["attempted"] = true;
                result["attempted_count"] = attempted_count;
                result["remaining_text"] = text_after(message.line, message.ends[i]);
            };
            json answer;
            try {
                answer = connector_.write_chat(json(message.pieces[i]), true, before_send, confirmation);
            } catch (...) {
                if (attempted) {
                    std::lock_guard lock(mutex_);
                    next_send_ = std::max(next_send_, now() + MIN_SEND_INTERVAL);
                }
                throw;
            }
            {
                std::lock_guard lock(mutex_);
                if (attempted) next_send_ = std::max(next_send_, now() + MIN_SEND_INTERVAL);
            }
            if (answered_sent(answer)) {
                ++sent;
            } else if (answer.is_object() && (answer.contains("error") || answer.contains("status"))) {
                status = "rejected";
                reason = reason_of(answer);
            } else {
                status = "unknown";
                reason = "전송 결과 형식이 달라 성공 여부를 확인하지 못했습니다. 자동 재전송하지 않습니다.";
            }
        } catch (const Cancelled& e) {
            status = "cancelled";
            reason = e.message();
        } catch (const std::exception& e) {
            status = attempted ? "unknown" : "not_sent";
            reason = e.what();
        }
        {
            std::lock_guard lock(mutex_);
            (*progress_)["sent_count"] = sent;
            (*progress_)["phase"] = i + 1 < n && status.empty() ? "waiting" : "sending";
        }
        result["sent_count"] = sent;
        if (!status.empty()) {
            stopped = true;
            result["status"] = status;
            result["reason"] = reason;
            result["failed_chunk"] = i + 1;
            result["failed_text"] = message.pieces[i];
            result["failed_attempted"] = attempted;
            result["remaining_includes_failed"] = !attempted;
            result["message"] = "멘트 전송 중단 · " + std::to_string(sent) + "/" + std::to_string(n) + "개 전송 완료";
        }
    }
    if (!stopped) {
        result["status"] = "sent";
        result["sent"] = true;
        result["remaining_text"] = "";
        result["reason"] = "";
        result["message"] = "멘트 전송 완료 · " + std::to_string(n) + "/" + std::to_string(n) + "개";
    }
    finish(result);
    return result;
}

void ChatMessages::finish(const json& result) {
    {
        std::lock_guard lock(mutex_);
        in_flight_ = false;
        (*progress_)["phase"] = "idle";
    }
    record(result);
}

void ChatMessages::record(const json& result) {
    {
        std::lock_guard lock(mutex_);
        *last_result_ = result;
    }
    if (emit_) {
        try {
            emit_(result);
        } catch (...) {
            // The display log is the emitter's business; the result stands.
        }
    }
}

void ChatMessages::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ++generation_;
    (*settings_)["dungeon"]["enabled"] = false;
}

}  // namespace mini_torvek
