#include "mini_torvek/window/chat_confirmation.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/game_input_scope.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/layout/rule_members.hpp"
#include "mini_torvek/layout/source_chat_confirmation.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {
namespace chat_confirmation {
namespace {

// The chat trims by Unicode's White_Space, without the separators U+001C-U+001F.
bool chat_white_space(char32_t c) { return base::is_unicode_white_space(c); }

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
    const std::shared_ptr<const nlohmann::json> document = chat_confirmation_rules(RuleDocuments(resource_dir()));
    const RuleMembers members(*document, "chat confirmation rule file");
    PopupRules rules;
    rules.title = members.text("title");
    rules.message_template = members.text("message_template");
    rules.confirm_key = members.text("confirm_key");
    rules.confirmation_timeout = base::Seconds(members.number("confirmation_timeout_seconds"));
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

// ---- the confirmation of one request ----

ChatConfirmation::ChatConfirmation(Controller& controller, std::string message, std::function<void()> check,
                                   std::function<void()> approve)
    : controller_(controller),
      message_(std::move(message)),
      check_(std::move(check)),
      approve_(std::move(approve)),
      request_id_(base::random_hex(32)),
      rules_(popup_rules()),
      timeout_(rules_.confirmation_timeout + base::Seconds(15.0)),
      parent_(controller.busy_service ? controller.busy_service() : nullptr) {}

ChatConfirmation::~ChatConfirmation() { close(); }

void ChatConfirmation::current() {
    if (check_) check_();
    if (parent_) parent_->check();
}

void ChatConfirmation::note(std::string_view text) {
    if (last_note_ == text) return;
    last_note_ = std::string(text);
    if (controller_.status) controller_.status(*last_note_);
}

void ChatConfirmation::prepare() {
    if (prepared_ || lock_) throw MiniError(MSG_ALREADY_PREPARED);
    current();
    lock_ = std::make_unique<InputScope>([this] { current(); });
    const std::shared_ptr<UiRouteRuntime>& runtime = controller_.coordinate_runtime;
    if (!runtime) throw CoordinatePreparationRequired(MSG_PREPARE_FIRST);
    runtime->ensure_prepared();

    base::Clock& clock = controller_.clock ? *controller_.clock : base::system_clock();
    AutomationOptions options;
    options.connector = controller_.connector;
    options.store = controller_.store;
    options.ui_status = controller_.status;
    options.clock = &clock;
    options.execution_guard = controller_.execution_guard;
    options.route_runtime = runtime;
    // A stop of the running job stops this request too.
    if (parent_) options.stop_source = parent_->stop_source();
    service_ = std::make_unique<AutomationService>(std::move(options));
    window_ = std::make_shared<GameWindow>(runtime, clock, controller_.ui_settings_reader);
    AutomationService* service = service_.get();
    Store* store = controller_.store;
    window_->bind_automation(service->stop_token(),
                             StatusSink{[service](const std::string& text) { service->status(text); }, nullptr},
                             [store] { return nlohmann::json(input_resume_delay_seconds(store).count()); });
    window_->automation_input_guard = [service] { service->before_game_input(); };
    service_->attach_window(window_);
    ocr_ = controller_.make_ocr ? controller_.make_ocr() : std::shared_ptr<FocusedOCR>(FocusedOCR::create(clock));
    service_->set_ocr(ocr_);

    snapshot_ = runtime->refresh(*window_);
    const PreparedRecord* record =
        find_prepared_role(runtime->prepared_bundle("chat.confirm", nlohmann::json::object()), "chat.confirm.observe");
    const nlohmann::json* roi = record && record->metadata().is_object() && record->metadata().contains("normalized_roi")
                                    ? &record->metadata()["normalized_roi"]
                                    : nullptr;
    const nlohmann::json* key = record && record->metadata().is_object() && record->metadata().contains("confirm_key")
                                    ? &record->metadata()["confirm_key"]
                                    : nullptr;
    if (!roi || !roi->is_array() || roi->size() != 4 || !key || !key->is_string()) {
        throw CoordinatePreparationRequired("준비된 좌표에 해당 경로가 없습니다: chat.confirm/chat.confirm.observe");
    }
    for (std::size_t i = 0; i < 4; ++i) roi_[i] = (*roi)[i].get<double>();
    confirm_key_ = key->get<std::string>();

    if (controller_.identity_confirmation_dispatch) dispatch_ = controller_.identity_confirmation_dispatch(*this);
    window_->focus();
    const std::optional<Observation> seen = observe();
    // A popup that was open before this request is never approved on its behalf.
    if (!seen || seen->state != PopupState::absent) throw MiniError(MSG_POPUP_ALREADY_OPEN);
    prepared_ = true;
    note(NOTE_WAITING);
}

void ChatConfirmation::require_same_snapshot() {
    std::shared_ptr<const UiRouteSnapshot> now;
    try {
        now = controller_.coordinate_runtime->refresh(*window_);
    } catch (const CoordinatePreparationRequired& e) {
        // The window or its settings changed under the pending request.
        throw InputInterrupted(std::string(MSG_REOBSERVE) + e.what());
    }
    if (!now->available) throw InputInterrupted(base::concat({MSG_REOBSERVE, now->reason}));
    if (!snapshot_ || !snapshot_->available || now->signature != snapshot_->signature ||
        now->generation != snapshot_->generation) {
        throw InputInterrupted(std::string(MSG_REOBSERVE) + "window/UI settings/rule pack generation changed");
    }
}

std::optional<ChatConfirmation::Observation> ChatConfirmation::observe() {
    current();
    require_same_snapshot();
    const GameFrame frame = window_->capture();
    if (frame.width() <= 0 || frame.height() <= 0) return std::nullopt;
    Observation seen;
    seen.state = popup_state(*ocr_->read(*service_->rules(), frame, roi_), message_, rules_);
    const nlohmann::json& info = frame.info();
    if (info.is_object()) {
        const auto it = info.find("game_frame_input_stamp");
        if (it != info.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
            seen.stamp = static_cast<std::uint32_t>(it->get<std::int64_t>());
        }
    }
    return seen;
}

void ChatConfirmation::poll(const std::function<bool()>& still_pending) {
    current();
    if (approval_attempted_ || !prepared_ || !still_pending()) return;
    std::optional<Observation> seen;
    try {
        seen = observe();
    } catch (const ObservationUnavailable&) {
        return;  // read again at the next poll
    }
    if (!seen || seen->state == PopupState::absent) return;
    if (seen->state == PopupState::unmatched) {
        note(NOTE_UNMATCHED);
        return;
    }
    const std::optional<std::uint32_t> frame_stamp = seen->stamp;
    const std::function<bool()> guard = [this, frame_stamp, &still_pending] {
        current();
        require_same_snapshot();
        return !approval_attempted_ && still_pending() && frame_stamp && last_input_stamp() == frame_stamp &&
               window_->is_foreground();
    };
    const std::function<void()> reserve = [this, &guard] {
        if (!guard()) throw InputInterrupted(MSG_CHANGED_BEFORE_APPROVAL);
        if (approve_) approve_();
        approval_attempted_ = true;
    };
    bool sent = false;
    if (dispatch_) {
        sent = dispatch_(confirm_key_, guard, reserve);
    } else {
        InputOptions options;
        options.guard = guard;
        options.skip_if_guard_fails = true;
        options.wait_for_idle = false;
        options.before_send = reserve;
        sent = service_->input("key", confirm_key_, options);
    }
    if (sent) note(NOTE_APPROVED);
}

void ChatConfirmation::close() { lock_.reset(); }

}  // namespace chat_confirmation
}  // namespace mini_torvek
