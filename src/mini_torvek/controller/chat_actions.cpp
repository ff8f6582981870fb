#include "mini_torvek/controller/chat_actions.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/controller/controller_gate.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/acquisition_reader.hpp"
#include "mini_torvek/gameio/chat_messages.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/chat_confirmation.hpp"
#include "mini_torvek/window/game_window.hpp"
#include "mini_torvek/window/idleness.hpp"

namespace mini_torvek {
using nlohmann::json;
using detail::refuse;

namespace {

std::string shown_number(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The chat sender's view of one approval handler: the connector polls it
// while the chat command is pending.
class ApprovalPoll final : public ChatConfirmation {
public:
    explicit ApprovalPoll(chat_confirmation::ChatConfirmation& handler) : handler_(handler) {}
    base::Seconds timeout() const override { return handler_.timeout(); }
    void poll(const std::function<bool()>& still_pending) override { handler_.poll(still_pending); }

private:
    chat_confirmation::ChatConfirmation& handler_;
};

}  // namespace

ChatActions::ChatActions(Links links) : links_(std::move(links)) { rebuild_sender(); }

ChatActions::~ChatActions() = default;

const ActionTableOf<ChatActions>& ChatActions::table() {
    static const ActionTableOf<ChatActions> rows = {
        {"chat_state", &ChatActions::chat_state},
        {"chat_configure", &ChatActions::chat_configure},
        {"acquisition_identity_configure", &ChatActions::acquisition_identity_configure},
    };
    return rows;
}

std::shared_ptr<ChatMessages> ChatActions::sender() const {
    std::lock_guard lock(lock_);
    return sender_;
}

void ChatActions::rebuild_sender() {
    const json saved = links_.store.preference({"chat"}, json());
    const auto emit = [this](const json& record) { outcome_row(record); };
    std::shared_ptr<ChatMessages> sender;
    try {
        sender = std::make_shared<ChatMessages>(links_.connector, saved, emit, &links_.clock);
    } catch (const MiniError&) {
        // Refused saved settings never arm an automatic message.
        sender = std::make_shared<ChatMessages>(links_.connector, json(), emit, &links_.clock);
        links_.set_status(std::string(STATUS_CHAT_SETTINGS_REFUSED));
    }
    std::lock_guard lock(lock_);
    sender_ = std::move(sender);
}

void ChatActions::close_sender() { sender()->close(); }

bool ChatActions::sending() const { return sender()->status().value("in_flight", false); }

void ChatActions::require_open() {
    if (links_.gate.closing()) throw MiniError(MSG_CLOSING);
}

// ---- the outcome row ----

void ChatActions::outcome_row(const json& outcome) {
    const bool sent = outcome.is_object() && outcome.value("sent", json()) == true;
    std::string message(sent ? LOG_CHAT_SENT : LOG_CHAT_UNCONFIRMED);
    const json text = outcome.is_object() ? outcome.value("text", json()) : json();
    message += " · " + (text.is_string() ? text.get<std::string>() : std::string());
    const json total = outcome.is_object() ? outcome.value("total_chunks", json()) : json();
    if (total.is_number() && total.get<double>() > 1) {
        message += " · " + shown_number(outcome.value("sent_count", json(0))) + "/" + shown_number(total) + "개 전송 완료";
    }
    const json failed = outcome.is_object() ? outcome.value("failed_chunk", json()) : json();
    if (!failed.is_null()) {
        const json status = outcome.value("status", json());
        message += " · " + shown_number(failed) + "번째: " +
                   (status.is_string() && !status.get<std::string>().empty() ? status.get<std::string>()
                                                                             : std::string("unknown"));
    }
    const json reason = outcome.is_object() ? outcome.value("reason", json()) : json();
    if (reason.is_string() && !reason.get<std::string>().empty()) message += " · " + reason.get<std::string>();
    links_.record(message, sent ? "chat_sent" : "chat_failed");
}

// ---- the dungeon entry message ----

void ChatActions::dungeon_chat(const std::string& event_id, AutomationService& service) {
    {
        std::lock_guard lock(links_.gate.lock());
        if (links_.gate.closing()) return;
    }
    const auto check = [this, &service] {
        {
            std::lock_guard lock(links_.gate.lock());
            require_open();
        }
        service.check();
    };
    try {
        check();
        sender()->dungeon_entered(event_id, check, links_.execution_guard);
    } catch (const std::exception& ex) {
        // The dungeon run goes on; the row tells the user what to check.
        links_.record(std::string(LOG_AUTO_CHAT_FAILED) + ex.what(), "chat_failed");
    }
}

// ---- the page's chat actions ----

json ChatActions::chat_state(const json&) { return sender()->status(); }

json ChatActions::chat_configure(const json& p) {
    if (p.contains("skip_confirmation")) {
        if (p.size() != 1 || !p["skip_confirmation"].is_boolean()) refuse(MSG_CHAT_SKIP_ONLY);
        const bool skip = p["skip_confirmation"].get<bool>();
        std::lock_guard lock(links_.gate.lock());
        require_open();
        const std::shared_ptr<ChatMessages> chat = sender();
        json settings = chat->status()["settings"];
        settings["skip_confirmation"] = skip;
        links_.store.set_preference({"chat"}, settings);
        // A batch already authorised goes on.
        chat->set_skip_confirmation(skip);
        return chat->status();
    }
    const json given = p.contains("settings") ? p["settings"] : json();
    const bool empty = given.is_null() || (given.is_object() && given.empty());
    const json settings = empty ? default_chat_settings() : normalize_chat_settings(given);
    const bool armed = settings["dungeon"].value("enabled", false);
    if (armed && p.value("confirm", json()) != true) refuse(MSG_CHAT_DUNGEON_CONFIRM);
    std::lock_guard lock(links_.gate.lock());
    require_open();
    // Saved first: a refused save leaves the sender as it was.
    links_.store.set_preference({"chat"}, settings);
    const std::shared_ptr<ChatMessages> chat = sender();
    chat->configure(settings, armed);
    return chat->status();
}

// ---- identity ----

json ChatActions::identity_settings() {
    const json fallback = {{"automatic", false}, {"message", std::string(DEFAULT_IDENTITY_MESSAGE)}};
    json stored;
    try {
        stored = links_.store.preference({"acquisition", "identity"}, json::object());
    } catch (const std::exception&) {
        return fallback;
    }
    if (!stored.is_object()) stored = json::object();
    const json message = stored.contains("message") ? stored["message"] : json(std::string(DEFAULT_IDENTITY_MESSAGE));
    std::string text;
    try {
        text = validate_chat_text(message);
    } catch (const MiniError&) {
        return fallback;
    }
    return {{"automatic", stored.value("automatic", json()) == true}, {"message", text}};
}

json ChatActions::acquisition_identity_configure(const json& p) {
    if (p.size() != 2 || !p.contains("automatic") || !p["automatic"].is_boolean() || !p.contains("message")) {
        refuse(MSG_IDENTITY_FIELDS);
    }
    const json settings = {{"automatic", p["automatic"]}, {"message", validate_chat_text(p["message"])}};
    bool changed = false;
    {
        std::lock_guard lock(links_.gate.lock());
        require_open();
        changed = identity_settings() != settings;
        links_.store.set_preference({"acquisition", "identity"}, settings);
    }
    // Outside the lock: the collector's identity thread takes it in its hooks.
    const std::shared_ptr<AcquisitionCollector> collector = links_.collector();
    if (changed && collector) collector->identity_settings_changed();
    return {{"settings", identity_settings()}, {"status", links_.identity_status()}};
}

bool ChatActions::identity_input_ready() {
    std::shared_ptr<AutomationService> service;
    {
        std::lock_guard lock(links_.gate.lock());
        if (links_.gate.closing() || links_.gate.updating()) return false;
        service = links_.busy_service();
    }
    if (service) {
        if (GameWindow* window = service->game_window()) return window->input_idle();
    }
    const std::optional<std::uint32_t> stamp = last_input_stamp();
    if (!stamp || input_is_held()) return false;
    if (seconds_since_input() < input_resume_delay_seconds(&links_.store)) return false;
    return last_input_stamp() == stamp;
}

json ChatActions::identity_chat_send(const std::string& message,
                                     const std::function<void(const std::string& phase)>& before_send,
                                     const std::function<void()>& check) {
    const auto current = [this, check] {
        {
            std::lock_guard lock(links_.gate.lock());
            if (links_.gate.closing() || links_.gate.updating()) throw Cancelled(MSG_IDENTITY_SEND_CANCELLED);
        }
        if (check) check();
    };
    chat_confirmation::Controller view;
    view.connector = &links_.connector;
    view.store = &links_.store;
    view.coordinate_runtime = links_.coordinate_runtime;
    view.execution_guard = links_.execution_guard;
    view.status = [this](const std::string& text) { links_.set_status(text); };
    view.busy_service = [this]() -> AutomationService* {
        std::lock_guard lock(links_.gate.lock());
        return links_.busy_service().get();
    };
    view.identity_confirmation_dispatch = [this](chat_confirmation::ChatConfirmation& handler) {
        return identity_confirmation_dispatch(handler);
    };
    view.clock = &links_.clock;
    view.ui_settings_reader = links_.ui_settings_reader;
    if (links_.confirmation_ocr) view.make_ocr = links_.confirmation_ocr;

    chat_confirmation::ChatConfirmation handler(view, message, current, [&before_send] {
        if (before_send) before_send("approval");
    });
    struct Close {
        chat_confirmation::ChatConfirmation& handler;
        ~Close() { handler.close(); }
    } close{handler};
    const auto before_input = [&] {
        current();
        links_.execution_guard();
        handler.prepare();
        if (before_send) before_send("confirmation_request");
    };
    ApprovalPoll poll(handler);
    return sender()->send_text(json(validate_chat_text(json(message))), true, current, before_input, &poll);
}

detail::ApprovalSender ChatActions::identity_confirmation_dispatch(chat_confirmation::ChatConfirmation& handler) {
    if (!links_.quest_input) return {};
    detail::ApprovalRequest request;
    if (const auto& window = handler.window()) {
        request.window_handle = window->hwnd();
        request.window_pid = window->pid();
        GameWindow* raw = window.get();
        request.input_idle = [raw] { return raw->input_idle(); };
        request.note_own_input = [raw] { raw->automation_own_stamp = last_input_stamp(); };
    }
    request.request_id = handler.request_id();
    request.current = [&handler] { handler.current(); };
    return detail::owned_approval(links_.quest_input, std::move(request), links_.execution_guard);
}

namespace detail {

ApprovalSender owned_approval(const std::function<QuestInputOwner()>& lookup, ApprovalRequest request,
                              std::function<void()> execution_guard) {
    if (!lookup) return {};
    const QuestInputOwner owner = lookup();
    if (!owner.item || !owner.adapter || !owner.adapter->armed()) return {};
    return [lookup, owner, request = std::move(request), execution_guard = std::move(execution_guard)](
               const std::string& key, const std::function<bool()>& guard, const std::function<void()>& reserve) {
        if (request.current) request.current();
        const QuestInputOwner now = lookup();
        if (now.item != owner.item || now.adapter != owner.adapter) throw MiniError(MSG_APPROVAL_OWNER_CHANGED);
        QuestInputAdapter& adapter = *owner.adapter;
        if (request.window_handle == 0 || request.window_handle != adapter.window_handle() ||
            request.window_pid != adapter.window_pid()) {
            throw MiniError(MSG_APPROVAL_TARGET);
        }
        if (!guard() || (request.input_idle && !request.input_idle())) return false;
        if (execution_guard) execution_guard();
        if (!guard()) return false;
        adapter.guard();
        reserve();
        const json receipt = adapter.send({{"kind", "key"},
                                           {"key", key},
                                           {"target", std::string(APPROVAL_TARGET)},
                                           {"evidence", std::string(APPROVAL_EVIDENCE) + request.request_id},
                                           {"expected_rect", adapter.client_rect()}},
                                          std::string(APPROVAL_OPERATION) + request.request_id);
        if (!receipt.is_object() || receipt.value("attempted", json()) != true ||
            receipt.value("status", json()) != "sent_unconfirmed") {
            throw MiniError(MSG_APPROVAL_UNCONFIRMED);
        }
        if (request.note_own_input) request.note_own_input();
        return true;
    };
}

}  // namespace detail
}  // namespace mini_torvek
