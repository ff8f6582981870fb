// The assistant's actions of the engine controller: the review list and the
// assistant queue, the detail editor's gate and the local model's background
// run.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/thread_name.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/assistant/ondri_catalog.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/job_kinds.hpp"
#include "mini_torvek/controller/ondri_actions.hpp"
#include "mini_torvek/controller/operation_actions.hpp"
#include "mini_torvek/controller/controller_gate.hpp"
#include "mini_torvek/controller/queue_end.hpp"
#include "mini_torvek/core/engine_payload_selection.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/gameio/chat_messages.hpp"
#include "mini_torvek/map/map_module.hpp"
#include "mini_torvek/store/map_request_queue.hpp"
#include "mini_torvek/store/music_queue.hpp"
#include "mini_torvek/store/queue_common.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr const char* AI_THREAD_NAME = "ondri-local-ai";

[[noreturn]] void refuse_ondri(std::string_view message) { throw MiniError(std::string(message)); }

std::string member_text(const json& record, const char* key) {
    return record.is_object() && record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : "";
}

std::string proposal_key(const json& proposal_id, const std::string& feature_id) {
    return (proposal_id.is_string() ? proposal_id.get<std::string>() : proposal_id.dump()) + ":" + feature_id;
}

// Characters of `text` once Unicode white space is trimmed at both ends.
std::size_t trimmed_length(const std::string& text) {
    const std::u32string wide = base::utf8_to_utf32(text);
    std::size_t begin = 0;
    std::size_t end = wide.size();
    while (begin < end && base::is_unicode_space(wide[begin])) ++begin;
    while (end > begin && base::is_unicode_space(wide[end - 1])) --end;
    return end - begin;
}

json* item_by_id(json& record, const json& id) {
    for (json& item : record["items"]) {
        if (id.is_string() && item.value("id", json()) == id) return &item;
    }
    return nullptr;
}

}  // namespace

bool ondri_edit_gated(std::string_view action) {
    static const std::set<std::string, std::less<>> gated = {
        "start",          "operation_add",        "operation_run",  "ondri_run",
        "quick_dispatch", "music_action",         "chat_send",      "acquisition_identify",
        "chat_configure", "quest_queue_remove",   "quest_queue_clear", "quest_queue_move"};
    return gated.contains(action);
}

json OndriActions::editor_refusal(std::string_view action) const {
    if (!ondri_edit_gated(action) || !editing()) return json();
    return {{"ok", false}, {"error", {{"code", "ondri_edit_only"}, {"message", std::string(MSG_ONDRI_EDIT_ONLY)}}}};
}

// ---- construction ----

OndriActions::OndriActions(Links links)
    : links_(std::move(links)),
      queue_(links_.store),
      inbox_(links_.data_root),
      watch_(inbox_),
      data_root_(links_.data_root) {}

OndriActions::~OndriActions() { close(); }

const ActionTableOf<OndriActions>& OndriActions::table() {
    static const ActionTableOf<OndriActions> rows = {
        {"ondri_status", &OndriActions::status},       {"ondri_propose", &OndriActions::propose},
        {"ondri_cancel_ai", &OndriActions::cancel_ai}, {"ondri_move", &OndriActions::move},
        {"ondri_edit", &OndriActions::edit},           {"ondri_begin_edit", &OndriActions::begin_edit},
        {"ondri_end_edit", &OndriActions::end_edit},   {"ondri_save", &OndriActions::save},
        {"ondri_run", &OndriActions::run},             {"ondri_finish", &OndriActions::finish},
    };
    return rows;
}

bool OndriActions::editing() const {
    std::lock_guard lock(lock_);
    return editing_.has_value();
}

void OndriActions::close() {
    std::jthread run;
    {
        std::lock_guard lock(lock_);
        if (model_) model_->cancel();
        run = std::move(ai_thread_);
    }
    // The run stores its outcome under lock_, so it is joined without it.
    if (run.joinable()) run.join();
}

// ---- status ----

json OndriActions::status(const json&) {
    json answer = queue_.snapshot();
    answer["active"] = queue_.active();
    std::set<std::string> held;
    for (const json& item : answer["items"]) {
        const std::string key = member_text(item, "proposal_key");
        if (!key.empty()) held.insert(key);
    }
    const ProposalWatch::View view = watch_.current();
    json proposals = json::array();
    for (json row : view.rows) {
        json moved = json::array();
        for (const json& id : row.value("features", json::array())) {
            if (id.is_string() && held.contains(proposal_key(row.value("id", json()), id.get<std::string>()))) {
                moved.push_back(id);
            }
        }
        row["moved_features"] = std::move(moved);
        proposals.push_back(std::move(row));
    }
    answer["proposals"] = std::move(proposals);
    answer["proposals_skipped"] = view.skipped;
    answer["proposals_error"] = view.error.empty() ? json() : json(view.error);
    // The page polls this: a catalog that cannot be read (its version comes
    // from the program's resources) leaves the review list readable.
    try {
        answer["features"] = feature_catalog();
        answer["features_error"] = nullptr;
    } catch (const std::exception& e) {
        answer["features"] = json::array();
        answer["features_error"] = e.what();
    }
    {
        std::lock_guard lock(lock_);
        answer["ai"] = ai_;
        answer["editing"] = editing_ ? json(*editing_) : json();
    }
    // The idle line claims the built-in model only where one is installed.
    if (member_text(answer["ai"], "state") == "idle" &&
        !local_model_installed(native_resource_root(std::string(AI_FOLDER_NAME)).value_or(default_ai_folder()))) {
        answer["ai"]["message"] = std::string(AI_STATE_NOT_INSTALLED);
    }
    const OperationQueue* owner = links_.execution_owner();
    if (!owner) answer["execution_owner"] = nullptr;
    else if (owner == &queue_) answer["execution_owner"] = std::string(OWNER_ONDRI);
    else if (dynamic_cast<const MapRequests*>(owner)) answer["execution_owner"] = std::string(OWNER_MAP);
    else answer["execution_owner"] = std::string(OWNER_OTHER);
    answer["mcp"] = {{"transport", "stdio"}, {"registered", nullptr}, {"status", std::string(MCP_STATUS)}};
    return answer;
}

// ---- the local model ----

json OndriActions::propose(const json& p) {
    const json text = p.value("text", json());
    if (!text.is_string()) refuse_ondri(MSG_ONDRI_REQUEST_LENGTH);
    const std::size_t length = trimmed_length(text.get<std::string>());
    if (length < 1 || length > MAX_REQUEST_CHARS) refuse_ondri(MSG_ONDRI_REQUEST_LENGTH);
    std::lock_guard held(links_.gate.lock());
    if (links_.gate.closing()) refuse_ondri(MSG_CLOSING);
    std::lock_guard lock(lock_);
    if (member_text(ai_, "state") == "running") refuse_ondri(MSG_ONDRI_AI_BUSY);
    // The previous run stored its outcome already; only its end is left.
    if (ai_thread_.joinable()) ai_thread_.join();
    auto model = std::make_shared<LocalProposalModel>(native_resource_root(std::string(AI_FOLDER_NAME)), data_root_);
    model_ = model;
    ai_ = {{"state", "running"}, {"message", std::string(AI_STATE_RUNNING)}};
    const std::string request_text = text.get<std::string>();
    ai_thread_ = std::jthread([this, model, request_text] {
        base::set_current_thread_name(AI_THREAD_NAME);
        json outcome;
        try {
            auto [answer, evidence] = model->plan_text(request_text);
            const json features = answer.value("features", json::array());
            if (features.empty()) {
                outcome = {{"state", "complete"}, {"message", std::string(AI_STATE_NO_FEATURE)}, {"evidence", evidence}};
            } else {
                const json row = inbox_.submit(
                    {{"request", request_text}, {"features", features}, {"reason", std::string(AI_PROPOSAL_REASON)}},
                    SOURCE_LOCAL_MODEL, evidence);
                outcome = {{"state", "complete"},
                           {"message", std::string(AI_STATE_FILED)},
                           {"proposal_id", row["id"]},
                           {"evidence", evidence}};
            }
        } catch (const std::exception& e) {
            outcome = {{"state", "error"}, {"message", e.what()}};
        }
        std::lock_guard done(lock_);
        ai_ = std::move(outcome);
        model_.reset();
    });
    return {{"started", true}, {"queued", false}, {"executed", false}};
}

json OndriActions::cancel_ai(const json&) {
    std::lock_guard lock(lock_);
    if (model_) model_->cancel();
    return {{"requested", true}};
}

// ---- review and queue ----

json OndriActions::move(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    const json proposal_id = p.value("proposal_id", json());
    const json feature_id = p.value("feature_id", json());
    const json* proposal = nullptr;
    const std::vector<json> rows = inbox_.rows();
    for (const json& row : rows) {
        if (!proposal_id.is_null() && row.value("id", json()) == proposal_id) proposal = &row;
    }
    const json features = proposal ? proposal->value("features", json::array()) : json::array();
    if (!proposal || !feature_id.is_string() ||
        std::find(features.begin(), features.end(), feature_id) == features.end()) {
        refuse_ondri(MSG_ONDRI_PICK_FEATURE);
    }
    const json row = feature(feature_id.get<std::string>());
    const std::string key = proposal_key(proposal_id, feature_id.get<std::string>());
    const json held_items = queue_.snapshot()["items"];
    for (const json& item : held_items) {
        if (member_text(item, "proposal_key") == key) {
            return {{"id", item["id"]}, {"queued", true}, {"executed", false}};
        }
    }
    const StoreHold held(links_.store);
    const std::string id =
        queue_.add({{"kind", "unconfigured"}, {"proposal_key", key}}, row["name"].get<std::string>());
    json record = queue_.snapshot();
    json& item = *item_by_id(record, id);
    const bool executable = row.value("executable", false) == true;
    item["feature_id"] = feature_id;
    item["proposal_key"] = key;
    item["request"] = proposal->value("request", json(""));
    item["source"] = proposal->value("source", json());
    item["executable"] = executable;
    item["configured"] = false;
    item["ui_settings"] = links_.store.preference({}, json::object());
    item["ui_context"] = json::object();
    item["detail"] = std::string(executable ? DETAIL_ONDRI_CONFIGURE : DETAIL_ONDRI_REGISTRATION);
    queue_.save(record);
    return {{"id", id}, {"queued", true}, {"executed", false}};
}

json OndriActions::edit(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    json record = queue_.edit(member_text(p, "id"), member_text(p, "action"));
    record["active"] = false;
    return record;
}

json OndriActions::begin_edit(const json& p) {
    // Under the controller's lock, as the queues' claim that reads the open item.
    std::lock_guard held(links_.gate.lock());
    links_.gate.idle();
    json record = queue_.snapshot();
    const json* item = item_by_id(record, p.value("id", json()));
    if (!item) refuse_ondri(MSG_ONDRI_NO_ITEM);
    if (member_text(*item, "state") != status_text(ItemStatus::pending)) refuse_ondri(MSG_ONDRI_STARTED_ITEM);
    {
        std::lock_guard lock(lock_);
        editing_ = (*item)["id"].get<std::string>();
    }
    return {{"row", *item}, {"feature", feature(member_text(*item, "feature_id"))}};
}

json OndriActions::end_edit(const json&) {
    std::lock_guard held(links_.gate.lock());
    {
        std::lock_guard lock(lock_);
        editing_.reset();
    }
    // Map requests held back while the editor was open may start now.
    links_.try_start_map_requests();
    return {{"closed", true}};
}

json OndriActions::configured_payload(const json& item, const json& row, const json& p) {
    json payload = p.contains("payload") && p["payload"].is_object() ? p["payload"] : json::object();
    const json choice = payload.contains("_queue_end") ? payload["_queue_end"] : json();
    payload.erase("_queue_end");
    const std::string action = member_text(p, "action");
    if (action == "chat_send") {
        const json text = payload.contains("text") && !payload["text"].is_null() ? payload["text"]
                                                                                 : payload.value("expected_text", json());
        const json given = p.value("chat_settings", json());
        const bool own = given.is_object() && !given.empty();
        payload = {{"kind", "chat"}, {"text", prepare_message(text).line}, {"settings", own ? given : links_.operations.chat_settings()}};
    } else if (action == "music_action") {
        payload = {{"kind", "music_action"}, {"action", payload.value("kind", json())}, {"name", payload.value("name", json())}};
    } else if (action == "quick_dispatch") {
        payload["action"] = payload.value("kind", json());
        payload["kind"] = "quick";
    } else if (action != "start") {
        refuse_ondri(MSG_ONDRI_SAVE_ACTION);
    }
    if (member_text(item, "feature_id") == "arbeit") {
        const json mission_id = p.value("mission_id", json());
        const json state = links_.store.snapshot();
        const json queue = state.value("quest_queue", json::object());
        // Named, so the mission found below outlives the loop.
        const json quests = queue.is_object() ? queue.value("items", json::array()) : json::array();
        const json* mission = nullptr;
        for (const json& quest : quests) {
            if (quest.is_object() && !mission_id.is_null() && quest.value("id", json()) == mission_id &&
                quest.value("status", json()) != "complete" && quest.contains("mission")) {
                mission = &quest["mission"];
            }
        }
        if (!mission) refuse_ondri(MSG_ONDRI_MISSION);
        if (!links_.supported_quest(mission->value("quest_id", json()))) {
            refuse_ondri(MSG_ONDRI_ARBEIT_RANGE);
        }
        payload = {{"kind", "arbeit"},
                   {"mission", *mission},
                   {"bag_policy", state.contains("quest_bag_policy") ? state["quest_bag_policy"] : json()}};
    }
    if (member_text(payload, "kind") != member_text(row, "kind")) refuse_ondri(MSG_ONDRI_FEATURE_FORM);
    const Kind kind = record_kind(payload);
    if (row.value("action", json()).is_string() && payload.value("action", json()) != row["action"]) {
        refuse_ondri(MSG_ONDRI_FEATURE_ACTION);
    }
    if (kind == Kind::dungeon && payload.value("module", json()) != row.value("activity", json())) {
        refuse_ondri(MSG_ONDRI_DUNGEON_MODULE);
    }
    payload.erase("_queue_only");
    if (payload.value("map_module", json()) == 1) {
        // The map bundle's own validation is what makes such a payload
        // runnable; the item keeps its checked copy.
        MapModule* map_module = links_.map_module();
        if (!map_module) refuse_ondri(MSG_ONDRI_NO_MAP);
        payload = map_module->prepare(payload).payload;
    }
    payload = configure_queue_end(payload, choice);
    if (kind == Kind::life_queue || kind == Kind::music_queue || kind == Kind::bag_cleanup) {
        const json frozen = links_.operations.frozen_definitions(kind);
        if (frozen.empty()) refuse_ondri(MSG_ONDRI_SOURCE_LIST);
        if (kind == Kind::music_queue) (void)links_.music_queue.snapshot();  // the saved rows must validate
        payload["_queued_definitions"] = frozen;
        if (OperationActions::endless_items(kind, payload)) refuse_ondri(MSG_ONDRI_LIFE_INFINITE);
    }
    return payload;
}

json OndriActions::save(const json& p) {
    std::lock_guard held(links_.gate.lock());
    links_.gate.idle();
    json record = queue_.snapshot();
    json* item = item_by_id(record, p.value("id", json()));
    const std::optional<std::string> open = [this] {
        std::lock_guard lock(lock_);
        return editing_;
    }();
    if (!item || !open || *open != (*item)["id"] ||
        member_text(*item, "state") != status_text(ItemStatus::pending)) {
        refuse_ondri(MSG_ONDRI_NOT_EDITED);
    }
    const json row = feature(member_text(*item, "feature_id"));
    if (row.value("executable", false) != true) refuse_ondri(MSG_ONDRI_REGISTRATION_ONLY);
    const json payload = configured_payload(*item, row, p);
    const json settings = p.contains("ui_settings") ? p["ui_settings"] : json::object();
    if (!settings.is_object()) refuse_ondri(MSG_ONDRI_UI_SETTINGS);
    const json context = p.contains("ui_context") ? p["ui_context"] : json::object();
    (*item)["payload"] = payload;
    (*item)["fingerprint"] = task_fingerprint(payload);
    (*item)["configured"] = true;
    (*item)["ui_settings"] = settings;
    (*item)["ui_context"] = context;
    (*item)["detail"] = std::string(DETAIL_ONDRI_SAVED);
    queue_.save(record);
    {
        std::lock_guard lock(lock_);
        editing_.reset();
    }
    links_.try_start_map_requests();
    return {{"saved", true}, {"queued", true}, {"executed", false}, {"message", std::string(MSG_ONDRI_SAVED)}};
}

json OndriActions::run(const json& p) {
    if (!p.is_object() || !p.empty()) refuse_ondri(MSG_ONDRI_RUNS_IN_ORDER);
    std::lock_guard held(links_.gate.lock());
    links_.gate.idle();
    for (const json& row : queue_.pending_rows()) {
        if (row.value("configured", false) != true) refuse_ondri(MSG_ONDRI_UNCONFIGURED);
    }
    return links_.operations.start(queue_);
}

json OndriActions::finish(const json&) {
    if (links_.execution_owner() != &queue_) refuse_ondri(MSG_ONDRI_NOT_RUNNING);
    return links_.operations.finish_running(queue_);
}

}  // namespace mini_torvek
