// The assistant's actions of the engine controller: the review list and the
// assistant queue, the detail editor's gate, the single execution owner every
// queue claims, and the local model's background run.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/thread_name.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/assistant/ondri_catalog.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/ondri_mixin.hpp"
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

// ---- construction, gate, ownership ----

void IntegratedController::init_ondri() {
    ondri_ = std::make_unique<OndriMixin>(store(), std::filesystem::path(data_storage()["root"].get<std::string>()));
}

void IntegratedController::close_ondri() {
    if (!ondri_) return;
    std::jthread run;
    {
        std::lock_guard lock(lock_);
        if (ondri_->model) ondri_->model->cancel();
        run = std::move(ondri_->ai_thread);
    }
    // The run stores its outcome under lock_, so it is joined without it.
    if (run.joinable()) run.join();
}

OndriQueue& IntegratedController::ondri_queue() { return ondri_->queue; }

json IntegratedController::request(const std::string& action, const json& payload) {
    if (ondri_edit_gated(action)) {
        bool editing = false;
        {
            std::lock_guard lock(lock_);
            editing = ondri_ && ondri_->editing.has_value();
        }
        if (editing) {
            return {{"ok", false}, {"error", {{"code", "ondri_edit_only"}, {"message", std::string(MSG_ONDRI_EDIT_ONLY)}}}};
        }
    }
    return WebController::request(action, payload);
}

OperationQueue& IntegratedController::execution_queue() {
    OperationQueue* owner = execution_owner_.load();
    return owner ? *owner : *operation_queue_;
}

void IntegratedController::claim_queue(OperationQueue& queue) {
    std::lock_guard lock(lock_);
    if (execution_owner_.load()) refuse_ondri(MSG_ONDRI_OTHER_QUEUE);
    if (ondri_ && ondri_->editing) refuse_ondri(MSG_ONDRI_CLOSE_EDITOR);
    execution_owner_ = &queue;
}

void IntegratedController::release_queue(OperationQueue& queue) {
    std::lock_guard lock(lock_);
    if (execution_owner_.load() == &queue) execution_owner_ = nullptr;
    try_start_map_requests();
}

// ---- status ----

json IntegratedController::ondri_status(const json&) {
    json answer = ondri_->queue.snapshot();
    answer["active"] = ondri_->queue.active();
    std::set<std::string> held;
    for (const json& item : answer["items"]) {
        const std::string key = member_text(item, "proposal_key");
        if (!key.empty()) held.insert(key);
    }
    const ProposalWatch::View view = ondri_->watch.current();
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
        answer["ai"] = ondri_->ai;
        // The idle line claims the built-in model only where one is installed.
        if (member_text(ondri_->ai, "state") == "idle" &&
            !local_model_installed(native_resource_root(std::string(AI_FOLDER_NAME)).value_or(default_ai_folder()))) {
            answer["ai"]["message"] = std::string(AI_STATE_NOT_INSTALLED);
        }
        answer["editing"] = ondri_->editing ? json(*ondri_->editing) : json();
        const OperationQueue* owner = execution_owner_.load();
        if (!owner) answer["execution_owner"] = nullptr;
        else if (owner == &ondri_->queue) answer["execution_owner"] = std::string(OWNER_ONDRI);
        else if (dynamic_cast<const MapRequests*>(owner)) answer["execution_owner"] = std::string(OWNER_MAP);
        else answer["execution_owner"] = std::string(OWNER_OTHER);
    }
    answer["mcp"] = {{"transport", "stdio"}, {"registered", nullptr}, {"status", std::string(MCP_STATUS)}};
    return answer;
}

// ---- the local model ----

json IntegratedController::ondri_propose(const json& p) {
    const json text = p.value("text", json());
    if (!text.is_string()) refuse_ondri(MSG_ONDRI_REQUEST_LENGTH);
    const std::size_t length = trimmed_length(text.get<std::string>());
    if (length < 1 || length > MAX_REQUEST_CHARS) refuse_ondri(MSG_ONDRI_REQUEST_LENGTH);
    std::lock_guard lock(lock_);
    require_open();
    if (member_text(ondri_->ai, "state") == "running") refuse_ondri(MSG_ONDRI_AI_BUSY);
    // The previous run stored its outcome already; only its end is left.
    if (ondri_->ai_thread.joinable()) ondri_->ai_thread.join();
    auto model = std::make_shared<LocalProposalModel>(native_resource_root(std::string(AI_FOLDER_NAME)),
                                                      ondri_->data_root);
    ondri_->model = model;
    ondri_->ai = {{"state", "running"}, {"message", std::string(AI_STATE_RUNNING)}};
    const std::string request_text = text.get<std::string>();
    ondri_->ai_thread = std::jthread([this, model, request_text] {
        base::set_current_thread_name(AI_THREAD_NAME);
        json outcome;
        try {
            auto [answer, evidence] = model->plan_text(request_text);
            const json features = answer.value("features", json::array());
            if (features.empty()) {
                outcome = {{"state", "complete"}, {"message", std::string(AI_STATE_NO_FEATURE)}, {"evidence", evidence}};
            } else {
                const json row = ondri_->inbox.submit(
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
        ondri_->ai = std::move(outcome);
        ondri_->model.reset();
    });
    return {{"started", true}, {"queued", false}, {"executed", false}};
}

json IntegratedController::ondri_cancel_ai(const json&) {
    std::lock_guard lock(lock_);
    if (ondri_->model) ondri_->model->cancel();
    return {{"requested", true}};
}

// ---- review and queue ----

json IntegratedController::ondri_move(const json& p) {
    std::lock_guard lock(lock_);
    idle();
    const json proposal_id = p.value("proposal_id", json());
    const json feature_id = p.value("feature_id", json());
    const json* proposal = nullptr;
    const std::vector<json> rows = ondri_->inbox.rows();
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
    const json held_items = ondri_->queue.snapshot()["items"];
    for (const json& item : held_items) {
        if (member_text(item, "proposal_key") == key) {
            return {{"id", item["id"]}, {"queued", true}, {"executed", false}};
        }
    }
    const StoreHold held(store());
    const std::string id =
        ondri_->queue.add({{"kind", "unconfigured"}, {"proposal_key", key}}, row["name"].get<std::string>());
    json record = ondri_->queue.snapshot();
    json& item = *item_by_id(record, id);
    const bool executable = row.value("executable", false) == true;
    item["feature_id"] = feature_id;
    item["proposal_key"] = key;
    item["request"] = proposal->value("request", json(""));
    item["source"] = proposal->value("source", json());
    item["executable"] = executable;
    item["configured"] = false;
    item["ui_settings"] = store().preference({}, json::object());
    item["ui_context"] = json::object();
    item["detail"] = std::string(executable ? DETAIL_ONDRI_CONFIGURE : DETAIL_ONDRI_REGISTRATION);
    ondri_->queue.save(record);
    return {{"id", id}, {"queued", true}, {"executed", false}};
}

json IntegratedController::ondri_edit(const json& p) {
    std::lock_guard lock(lock_);
    idle();
    json record = ondri_->queue.edit(member_text(p, "id"), member_text(p, "action"));
    record["active"] = false;
    return record;
}

json IntegratedController::ondri_begin_edit(const json& p) {
    std::lock_guard lock(lock_);
    idle();
    json record = ondri_->queue.snapshot();
    const json* item = item_by_id(record, p.value("id", json()));
    if (!item) refuse_ondri(MSG_ONDRI_NO_ITEM);
    if (member_text(*item, "state") != status_text(ItemStatus::pending)) refuse_ondri(MSG_ONDRI_STARTED_ITEM);
    ondri_->editing = (*item)["id"].get<std::string>();
    return {{"row", *item}, {"feature", feature(member_text(*item, "feature_id"))}};
}

json IntegratedController::ondri_end_edit(const json&) {
    // Guarded like every other touch of the open item: a request thread may
    // be reading it for the gate at the same moment.
    std::lock_guard lock(lock_);
    ondri_->editing.reset();
    // Map requests held back while the editor was open may start now.
    try_start_map_requests();
    return {{"closed", true}};
}

json IntegratedController::ondri_configured_payload(const json& item, const json& row, const json& p) {
    json payload = p.contains("payload") && p["payload"].is_object() ? p["payload"] : json::object();
    const json choice = payload.contains("_queue_end") ? payload["_queue_end"] : json();
    payload.erase("_queue_end");
    const std::string action = member_text(p, "action");
    if (action == "chat_send") {
        const json text = payload.contains("text") && !payload["text"].is_null() ? payload["text"]
                                                                                 : payload.value("expected_text", json());
        const json given = p.value("chat_settings", json());
        const bool own = given.is_object() && !given.empty();
        payload = {{"kind", "chat"}, {"text", prepare_message(text).line}, {"settings", own ? given : chat_settings()}};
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
        const json state = store().snapshot();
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
        if (!seams_.supported_quest || !seams_.supported_quest(mission->value("quest_id", json()))) {
            refuse_ondri(MSG_ONDRI_ARBEIT_RANGE);
        }
        payload = {{"kind", "arbeit"},
                   {"mission", *mission},
                   {"bag_policy", state.contains("quest_bag_policy") ? state["quest_bag_policy"] : json()}};
    }
    const std::string kind = member_text(payload, "kind");
    if (kind != member_text(row, "kind")) refuse_ondri(MSG_ONDRI_FEATURE_FORM);
    if (row.value("action", json()).is_string() && payload.value("action", json()) != row["action"]) {
        refuse_ondri(MSG_ONDRI_FEATURE_ACTION);
    }
    if (kind == "dungeon" && payload.value("module", json()) != row.value("activity", json())) {
        refuse_ondri(MSG_ONDRI_DUNGEON_MODULE);
    }
    payload.erase("_queue_only");
    if (payload.value("map_module", json()) == 1) {
        // The map bundle's own validation is what makes such a payload
        // runnable; the item keeps its checked copy.
        if (!map_module_) refuse_ondri(MSG_ONDRI_NO_MAP);
        payload = map_module_->prepare(payload).payload;
    }
    payload = configure_queue_end(payload, choice);
    if (kind == "life_queue" || kind == "music_queue" || kind == "bag_cleanup") {
        const json frozen = frozen_definitions(kind);
        if (frozen.empty()) refuse_ondri(MSG_ONDRI_SOURCE_LIST);
        if (kind == "music_queue") (void)music_queue().snapshot();  // the saved rows must validate
        const std::string mode = member_text(payload["_queue_end"], "mode");
        if (kind == "life_queue" && mode != "seconds" && mode != "user_stop") {
            for (const json& source : frozen) {
                const json params = source.is_object() ? source.value("params", json::object()) : json::object();
                if (params.value("mode", json()) == "infinite" || params.value("goal_kind", json()) == "infinite") {
                    refuse_ondri(MSG_ONDRI_LIFE_INFINITE);
                }
            }
        }
        payload["_queued_definitions"] = frozen;
    }
    return payload;
}

json IntegratedController::ondri_save(const json& p) {
    std::lock_guard lock(lock_);
    idle();
    json record = ondri_->queue.snapshot();
    json* item = item_by_id(record, p.value("id", json()));
    if (!item || !ondri_->editing || *ondri_->editing != (*item)["id"] ||
        member_text(*item, "state") != status_text(ItemStatus::pending)) {
        refuse_ondri(MSG_ONDRI_NOT_EDITED);
    }
    const json row = feature(member_text(*item, "feature_id"));
    if (row.value("executable", false) != true) refuse_ondri(MSG_ONDRI_REGISTRATION_ONLY);
    const json payload = ondri_configured_payload(*item, row, p);
    const json settings = p.contains("ui_settings") ? p["ui_settings"] : json::object();
    if (!settings.is_object()) refuse_ondri(MSG_ONDRI_UI_SETTINGS);
    const json context = p.contains("ui_context") ? p["ui_context"] : json::object();
    (*item)["payload"] = payload;
    (*item)["fingerprint"] = task_fingerprint(payload);
    (*item)["configured"] = true;
    (*item)["ui_settings"] = settings;
    (*item)["ui_context"] = context;
    (*item)["detail"] = std::string(DETAIL_ONDRI_SAVED);
    ondri_->queue.save(record);
    ondri_->editing.reset();
    try_start_map_requests();
    return {{"saved", true}, {"queued", true}, {"executed", false}, {"message", std::string(MSG_ONDRI_SAVED)}};
}

json IntegratedController::ondri_run(const json& p) {
    if (!p.is_object() || !p.empty()) refuse_ondri(MSG_ONDRI_RUNS_IN_ORDER);
    std::lock_guard lock(lock_);
    idle();
    for (const json& row : ondri_->queue.pending_rows()) {
        if (row.value("configured", false) != true) refuse_ondri(MSG_ONDRI_UNCONFIGURED);
    }
    return start_queue(ondri_->queue);
}

json IntegratedController::ondri_finish(const json&) {
    {
        std::lock_guard lock(lock_);
        if (execution_owner_.load() != &ondri_->queue) refuse_ondri(MSG_ONDRI_NOT_RUNNING);
    }
    return finish_running(ondri_->queue);
}

}  // namespace mini_torvek
