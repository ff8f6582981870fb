// The operating queue's page actions and the commands it queues.
#include "mini_torvek/controller/operation_actions.hpp"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/job_kinds.hpp"
#include "mini_torvek/controller/queue_end.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/chat_messages.hpp"
#include "mini_torvek/store/bag_cleanup_queue.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/music_queue.hpp"
#include "mini_torvek/store/operation_queue.hpp"
#include "mini_torvek/store/queue_common.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
using nlohmann::json;
using base::text_member;
using detail::refuse;

namespace {

std::string first_characters(const std::string& text, std::size_t count) {
    std::string out;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < text.size() && taken < count; ++taken) {
        std::size_t length = 1;
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0) length = 4;
        else if (lead >= 0xE0) length = 3;
        else if (lead >= 0xC0) length = 2;
        out += text.substr(i, length);
        i += length;
    }
    return out;
}

std::string item_title(const JobKind& row, const json& payload) {
    std::string title = row.title;
    if (row.kind == Kind::dungeon) {
        const json rotation = payload.value("abyss_rotation", json());
        std::string where;
        if (rotation.is_array() && !rotation.empty()) {
            where = "순환: ";
            for (std::size_t i = 0; i < rotation.size(); ++i) {
                where += (i ? " → " : "") + text_member(rotation[i], "name");
            }
        } else {
            where = text_member(payload.value("destination", json::object()), "name");
        }
        const json repetitions = payload.value("repetitions", json(1));
        const std::string count = text_member(payload, "mode") == "until_stopped"
                                      ? std::string("사용자 중지까지")
                                      : (repetitions.is_number() ? repetitions.dump() : std::string("1")) + "회";
        title += " · " + where + " · " + count;
    } else if (row.kind == Kind::quick || row.kind == Kind::music_action) {
        for (const char* key : {"name", "group", "node_id"}) {
            if (payload.contains(key) && !payload[key].is_null()) {
                title += " · " + (payload[key].is_string() ? payload[key].get<std::string>() : payload[key].dump());
                break;
            }
        }
    } else if (row.kind == Kind::chat) {
        title += " · " + first_characters(text_member(payload, "text"), 40);
    }
    return title;
}

}  // namespace

OperationActions::OperationActions(Links links)
    : links_(std::move(links)), queue_(std::make_unique<OperationQueue>(links_.store)) {}

OperationActions::~OperationActions() = default;

const ActionTableOf<OperationActions>& OperationActions::table() {
    static const ActionTableOf<OperationActions> rows = {
        // the operating queue, and the page's start, which adds and runs
        {"start", &OperationActions::start_queued},
        {"operation_add", &OperationActions::add},
        {"operation_run", &OperationActions::run},
        {"operation_edit", &OperationActions::edit},
        {"operation_status", &OperationActions::status},
        {"operation_recovery", &OperationActions::recovery},
        {"operation_end", &OperationActions::end},
        {"operation_finish", &OperationActions::finish},
        // commands the operating queue sends
        {"music_action", &OperationActions::music_action},
        {"quick_dispatch", &OperationActions::quick_dispatch},
        {"chat_send", &OperationActions::chat_send},
        {"acquisition_identify", &OperationActions::acquisition_identify},
    };
    return rows;
}

json OperationActions::frozen_definitions(Kind kind) {
    json record;
    if (kind == Kind::life_queue) record = links_.life_queue.snapshot();
    else if (kind == Kind::music_queue) record = links_.music_queue.snapshot();
    else record = links_.bag_cleanup.snapshot();
    json items = json::array();
    for (json item : record.value("items", json::array())) {
        if (item.is_object()) {
            for (const char* field : {"status", "state", "detail", "completed", "progress", "received", "registered",
                                      "error", "finished_at", "started_at"}) {
                item.erase(field);
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

bool OperationActions::endless_items(Kind kind, const json& payload) {
    if (kind != Kind::life_queue) return false;
    const std::string mode = text_member(payload.value("_queue_end", json::object()), "mode");
    if (mode == "seconds" || mode == "user_stop") return false;
    for (const json& item : payload.value("_queued_definitions", json::array())) {
        const json params = item.is_object() ? item.value("params", json::object()) : json::object();
        if (params.value("mode", json()) == "infinite" || params.value("goal_kind", json()) == "infinite") return true;
    }
    return false;
}

json OperationActions::add(const json& p) {
    std::lock_guard lock(links_.controller_lock);
    links_.idle();
    if (record_kind(p) == Kind::quest_queue) return add_quest_missions();
    const JobKind* kind_row = links_.kinds.find(text_member(p, "kind"));
    if (!kind_row || kind_row->title.empty()) refuse(MSG_OPERATION_KIND);
    const Kind kind = kind_row->kind;
    if (kind == Kind::music_queue) (void)links_.music_queue.snapshot();  // the saved rows must validate
    json payload = p;
    const json choice = payload.contains("_queue_end") ? payload["_queue_end"] : json();
    payload.erase("_queue_end");
    payload = configure_queue_end(payload, choice);
    if (kind_row->saved_queue()) {
        payload["_queued_definitions"] = frozen_definitions(kind);
        if (endless_items(kind, payload)) refuse(MSG_LIFE_QUEUE_INFINITE);
    }
    // The kind's own start checks, its row's parser as the dispatch will
    // run it (without the end condition and the frozen rows): bad input is
    // refused now, with its own message, not when the queue reaches it.
    json arguments;
    if (kind_row->parse && kind_row->checked_on_add) {
        json start = payload;
        start.erase("_queue_end");
        start.erase("_queued_definitions");
        arguments = kind_row->parse(start);
    }
    // A dungeon item keeps its Abyss rotation as the parser wrote it, the
    // first entry its destination, for the title and the dispatch.
    if (kind == Kind::dungeon && arguments.is_object() && !arguments.value("abyss_rotation", json::array()).empty()) {
        payload["abyss_rotation"] = arguments["abyss_rotation"];
        payload["destination"] = arguments["destination"];
        payload["abyss_reentry"] = "other_dungeon";
    }
    queue_->add(payload, item_title(*kind_row, payload));
    return status(json::object());
}

json OperationActions::add_quest_missions() {
    const json state = links_.store.snapshot();
    const json queue = state.value("quest_queue", json::object());
    json unfinished = json::array();
    for (const json& item : queue.is_object() ? queue.value("items", json::array()) : json::array()) {
        if (item.is_object() && item.value("status", json()) != "complete") unfinished.push_back(item);
    }
    if (unfinished.empty()) refuse(MSG_QUEST_PICK);
    const auto quest_title = [](const json& mission) {
        for (const char* key : {"quest_title", "title", "name"}) {
            const std::string text = text_member(mission, key);
            if (!text.empty()) return text;
        }
        return std::string();
    };
    std::string unsupported;
    for (const json& item : unfinished) {
        const json mission = item.value("mission", json::object());
        if (!links_.supported_quest(mission.value("quest_id", json()))) {
            unsupported += (unsupported.empty() ? "" : ", ") + quest_title(mission);
        }
    }
    if (!unsupported.empty()) throw MiniError(std::string(MSG_QUEST_UNSUPPORTED) + unsupported);
    const json policy = state.contains("quest_bag_policy") ? state["quest_bag_policy"] : json();
    static const char* const SOURCES[] = {"journal", "Main", "Sub", "Arbeit", "Daily", "Story", "Quest"};
    for (const json& item : unfinished) {
        const json mission = item.value("mission", json::object());
        const std::string source = text_member(mission, "source");
        const bool known_source = std::find(std::begin(SOURCES), std::end(SOURCES), source) != std::end(SOURCES);
        if (text_member(mission, "character_id").empty() ||
            (!known_source && text_member(mission, "signature").empty())) {
            refuse(MSG_QUEST_CHARACTER);
        }
        const json quest_queue_id = item.value("id", json());
        bool linked = false;
        for (const json& row : queue_->snapshot().value("items", json::array())) {
            linked = linked || row.value("payload", json::object()).value("quest_queue_id", json()) == quest_queue_id;
        }
        if (linked) continue;
        queue_->add(
            {{"kind", "arbeit"}, {"mission", mission}, {"quest_queue_id", quest_queue_id}, {"bag_policy", policy}},
            quest_title(mission));
    }
    return status(json::object());
}

json OperationActions::run(const json& p) {
    if (!p.is_object() || !p.empty()) refuse(MSG_QUEUE_RUNS_IN_ORDER);
    std::lock_guard lock(links_.controller_lock);
    links_.idle();
    return start(*queue_);
}

json OperationActions::start(OperationQueue& queue) { return queue.start(*controller_); }

json OperationActions::edit(const json& p) {
    std::lock_guard lock(links_.controller_lock);
    links_.idle();
    // A quest item's inputs are recorded in the quest engine's own ledger.
    const auto recorded = [this](const json& item) {
        if (record_kind(item.value("payload", json::object())) != Kind::arbeit) return false;
        return links_.quest_inputs_recorded(item);
    };
    json record = queue_->edit(text_member(p, "id"), text_member(p, "action"), recorded);
    record["active"] = false;
    return record;
}

json OperationActions::status(const json&) {
    json answer = queue_->snapshot();
    answer["active"] = queue_->active();
    json policies = json::array();
    for (const json& item : links_.bag_cleanup.snapshot().value("items", json::array())) {
        if (!item.is_object()) continue;
        json policy = item.value("params", json::object());
        policy["id"] = item.value("id", json());
        policies.push_back(std::move(policy));
    }
    answer["bag_policies"] = std::move(policies);
    // Only the one key: a copy of the whole state would cost every poll.
    const StoreHold held(links_.store);
    const StateDocument& doc = held.document();
    answer["bag_policy"] = doc.contains("quest_bag_policy") ? json(doc["quest_bag_policy"]) : json();
    return answer;
}

json OperationActions::recovery(const json& p) {
    std::lock_guard lock(links_.controller_lock);
    links_.idle();
    json policy;
    if (p.contains("id") && !p["id"].is_null()) {
        for (const json& item : links_.bag_cleanup.snapshot().value("items", json::array())) {
            if (item.is_object() && item.value("id", json()) == p["id"]) {
                policy = item.value("params", json::object());
                policy["policy_id"] = item["id"];
                policy["source"] = "explicit_user_policy";
            }
        }
        if (policy.is_null()) refuse(MSG_BAG_POLICY_PICK);
    }
    links_.store.update([&](StateDocument& state) { state["quest_bag_policy"] = policy; });
    return status(json::object());
}

json OperationActions::end(const json& p) {
    std::lock_guard lock(links_.controller_lock);
    links_.idle();
    const std::string id = text_member(p, "id");
    json record = queue_->snapshot();
    json* item = nullptr;
    for (json& row : record["items"]) {
        if (row.value("id", json()) == id) item = &row;
    }
    if (!item) throw MiniError(MSG_QUEUE_NO_ITEM);
    const std::string state = text_member(*item, "state");
    const json end = p.contains("end") ? p["end"] : json();
    const std::string mode = text_member(end, "mode");
    if (state == "complete") refuse(MSG_END_OF_COMPLETE);
    if (state != "pending" && mode != "seconds" && mode != "user_stop") refuse(MSG_END_OF_STARTED);
    (*item)["payload"] = configure_queue_end((*item)["payload"], end);
    (*item)["fingerprint"] = task_fingerprint((*item)["payload"]);
    queue_->save(record);
    return status(json::object());
}

json OperationActions::finish(const json& p) {
    if (!p.is_object() || !p.empty()) refuse(MSG_NOTHING_RUNNING);
    return finish_running(*queue_);
}

json OperationActions::finish_running(OperationQueue& queue) {
    if (!queue.active()) refuse(MSG_NOTHING_RUNNING);
    const json record = queue.snapshot();
    const json running = record.value("running_id", json());
    const json* item = nullptr;
    for (const json& row : record["items"]) {
        if (!running.is_null() && row.value("id", json()) == running) item = &row;
    }
    if (!item) refuse(MSG_NOTHING_RUNNING);
    const std::string mode = text_member((*item)["payload"].value("_queue_end", json::object()), "mode");
    if (mode != "seconds" && mode != "user_stop") refuse(MSG_FINISH_NOT_BOUNDED);
    queue.finish_current();
    return {{"requested", true}};
}

json OperationActions::start_queued(const json& p) {
    add(p);
    return run(json::object());
}

json OperationActions::queue_direct(json item, const json& p) {
    if (p.contains("_queue_end")) item["_queue_end"] = p["_queue_end"];
    add(item);
    if (p.value("_queue_only", false) != true) run(json::object());
    json answer = status(json::object());
    answer["queued"] = true;
    answer["accepted"] = false;
    answer["sent"] = false;
    answer["message"] = std::string(MSG_QUEUED);
    return answer;
}

json OperationActions::music_action(const json& p) {
    const std::string action = text_member(p, "kind");
    const std::string name = text_member(p, "name");
    const bool blank = name.find_first_not_of(" \t\r\n") == std::string::npos;
    if ((action != "instrument" && action != "score") || blank) refuse(MSG_MUSIC_PICK);
    return queue_direct({{"kind", "music_action"}, {"action", action}, {"name", name}}, p);
}

json OperationActions::quick_dispatch(const json& p) {
    // The page names the quick's action under "kind".
    const json action = p.value("kind", json());
    json item = {{"kind", "quick"}, {"action", action}};
    if (action == "gather") {
        const json name = p.value("name", json());
        const auto names = links_.quick_names();
        if (!name.is_string() || std::find(names.begin(), names.end(), name.get<std::string>()) == names.end()) {
            refuse(MSG_QUICK_PICK);
        }
    } else if (action == "fishing") {
        const json id = p.value("node_id", json());
        try {
            gather_node_of(id);
        } catch (const MiniError&) {
            refuse(MSG_FISHING_PICK);
        }
        if (!id.is_string() || id.get<std::string>().rfind("fishing-", 0) != 0) refuse(MSG_FISHING_PICK);
    } else {
        const json group = p.value("group", json());
        const auto groups = shared_catalog().recipes_by_group();
        if (action != "collect" || !group.is_string() || !groups.contains(group.get<std::string>())) {
            refuse(MSG_FACILITY_PICK);
        }
    }
    for (const char* key : {"name", "node_id", "group"}) {
        if (p.contains(key)) item[key] = p[key];
    }
    return queue_direct(std::move(item), p);
}

json OperationActions::chat_settings() {
    json saved;
    {
        const StoreHold held(links_.store);
        const StateDocument& doc = held.document();
        if (doc.contains("ui_settings") && doc["ui_settings"].is_object() && doc["ui_settings"].contains("chat")) {
            saved = json(doc["ui_settings"]["chat"]);
        }
    }
    try {
        return normalize_chat_settings(saved);
    } catch (const MiniError&) {
        return default_chat_settings();
    }
}

json OperationActions::chat_send(const json& p) {
    const json settings = chat_settings();
    if (p.value("confirm", json()) != true && settings.value("skip_confirmation", false) != true) {
        refuse(MSG_CHAT_CONFIRM);
    }
    const bool direct = p.contains("text") && !p["text"].is_null();
    const bool quick = p.contains("quick_id") && !p["quick_id"].is_null();
    if (direct == quick) refuse(MSG_CHAT_ONE_SOURCE);
    json text = direct ? p["text"] : json();
    if (quick) {
        int matches = 0;
        for (const json& row : settings.value("quick_messages", json::array())) {
            if (row.value("id", json()) == p["quick_id"]) {
                text = row.value("text", json());
                ++matches;
            }
        }
        if (matches != 1 || text != p.value("expected_text", json())) refuse(MSG_CHAT_QUICK_CHANGED);
    }
    const PreparedMessage prepared = prepare_message(text);
    return queue_direct({{"kind", "chat"}, {"text", prepared.line}, {"settings", settings}}, p);
}

json OperationActions::acquisition_identify(const json& p) {
    // The probe phrase is a chat line like any other; the item completes
    // once the tool acknowledged it and an identity is known.
    const json probe = links_.identity_probe();
    return queue_direct({{"kind", "chat"}, {"text", probe}, {"settings", chat_settings()}, {"identity_probe", true}}, p);
}

}  // namespace mini_torvek
