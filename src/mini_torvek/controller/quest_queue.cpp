#include "mini_torvek/controller/quest_queue.hpp"

#include <set>

#include "base/digest.hpp"
#include "base/json_access.hpp"
#include "base/json.hpp"
#include "mini_torvek/controller/quest_catalog.hpp"
#include "mini_torvek/controller/quest_routes.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/queue_common.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr std::size_t QUEUE_ID_DIGITS = 32;

[[noreturn]] void refuse_quest(std::string_view message) { throw MiniError(std::string(message)); }

bool running_status(std::string_view status) { return status == "running" || status == "waiting" || status == "manual"; }

// A quest id compared by its text form; nothing is its own value.
std::optional<std::string> quest_key(const json& mission) {
    const json id = mission.value("quest_id", json());
    if (id.is_null()) return std::nullopt;
    return id.is_string() ? id.get<std::string>() : id.dump();
}

bool completed_record(const json& mission) { return mission.value("record", json()) == "completed"; }

// The mission's titles with the catalog's reserved words resolved.
void resolve_titles(json& mission) {
    for (const char* key : {"quest_title", "title"}) {
        const auto text = mission.find(key);
        if (text == mission.end() || !text->is_string()) continue;
        *text = QuestCatalog::shared().resolve_text(text->get<std::string>());
    }
}

std::size_t require_item(const json& items, const json& identifier) {
    const auto index = identifier.is_string() ? index_of(items, identifier) : -1;
    if (index < 0) refuse_quest(MSG_QUEST_QUEUE_NO_ITEM);
    return static_cast<std::size_t>(index);
}

}  // namespace

QuestQueue::QuestQueue(Store& store) : store_(store) {}

json QuestQueue::read() {
    const StoreHold held(store_);
    const StateDocument& doc = held.document();
    json record = doc.contains(QUEST_QUEUE_KEY) ? json(doc[QUEST_QUEUE_KEY])
                                                : json{{"schema", 1}, {"items", json::array()}, {"running_id", nullptr}};
    if (!record.is_object() || base::integer_value(record.value("schema", json())) != 1 || !record.contains("items") ||
        !record["items"].is_array()) {
        refuse_quest(MSG_QUEST_QUEUE_RECORD);
    }
    std::set<std::string> ids;
    for (json& item : record["items"]) {
        if (!item.is_object() || !item.contains("id") || !item["id"].is_string() || !item.contains("mission") ||
            !item["mission"].is_object()) {
            refuse_quest(MSG_QUEST_QUEUE_ITEM);
        }
        if (!ids.insert(item["id"].get<std::string>()).second) refuse_quest(MSG_QUEST_QUEUE_DUPLICATE_ID);
        resolve_titles(item["mission"]);
    }
    if (!record.contains("running_id")) record["running_id"] = nullptr;
    return record;
}

json QuestQueue::write(const json& record) {
    store_.update([&](StateDocument& doc) { doc[QUEST_QUEUE_KEY] = record; });
    return record;
}

void QuestQueue::require_idle() {
    if (executing_) refuse_quest(MSG_QUEST_QUEUE_BUSY);
}

bool QuestQueue::executing() {
    const StoreHold held(store_);
    return executing_;
}

void QuestQueue::set_executing(bool executing) {
    const StoreHold held(store_);
    executing_ = executing;
    if (!executing) confirmation_.reset();
}

json QuestQueue::snapshot() {
    const StoreHold held(store_);
    json out = read();
    // Whether the queue's own mission runner runs: only then can an item be
    // confirmed done by hand. Not stored.
    out["runner_active"] = executing_;
    return out;
}

json QuestQueue::add(const json& missions) {
    const StoreHold held(store_);
    require_idle();
    json record = read();
    json& items = record["items"];
    for (const json& given : missions.is_array() ? missions : json::array({missions})) {
        if (!given.is_object()) refuse_quest(MSG_QUEST_QUEUE_ITEM);
        json mission = given;
        mission.erase("token");
        mission.erase("tracker_index");
        resolve_titles(mission);
        const auto quest = quest_key(mission);
        for (const json& item : items) {
            const json& other = item["mission"];
            const bool same = other.value("character_id", json()) == mission.value("character_id", json()) &&
                              quest_key(other) == quest && completed_record(other) == completed_record(mission) &&
                              (quest || other.value("signature", json()) == mission.value("signature", json()));
            const bool blocking = item.value("status", json()) != "complete" || completed_record(mission);
            if (same && blocking) refuse_quest(MSG_QUEST_ALREADY_QUEUED);
        }
        const bool done = completed_record(mission);
        items.push_back({{"id", base::random_hex(QUEUE_ID_DIGITS)},
                         {"mission", std::move(mission)},
                         {"status", done ? "complete" : "pending"},
                         {"detail", std::string(done ? DETAIL_QUEST_STORED_COMPLETE : DETAIL_QUEST_WAITING)}});
    }
    return write(record);
}

json QuestQueue::remove(const json& identifier) {
    const StoreHold held(store_);
    require_idle();
    json record = read();
    const std::size_t index = require_item(record["items"], identifier);
    const StateDocument& doc = held.document();
    if (doc.contains(QUEST_PENDING_KEY) && doc[QUEST_PENDING_KEY].is_object() &&
        json(doc[QUEST_PENDING_KEY]).value("queue_id", json()) == identifier) {
        refuse_quest(MSG_QUEST_REMOVE_PENDING);
    }
    record["items"].erase(record["items"].begin() + static_cast<std::ptrdiff_t>(index));
    if (record["running_id"] == identifier) record["running_id"] = nullptr;
    return write(record);
}

json QuestQueue::move(const json& identifier, const json& direction) {
    const StoreHold held(store_);
    require_idle();
    json record = read();
    json& items = record["items"];
    const std::size_t index = require_item(items, identifier);
    if (direction != "up" && direction != "down") refuse_quest(MSG_QUEST_QUEUE_DIRECTION);
    const std::size_t target = direction == "up" ? (index == 0 ? 0 : index - 1) : std::min(index + 1, items.size() - 1);
    if (target != index) std::swap(items[index], items[target]);
    return write(record);
}

json QuestQueue::clear() {
    const StoreHold held(store_);
    require_idle();
    const StateDocument& doc = held.document();
    if (doc.contains(QUEST_PENDING_KEY) && !doc[QUEST_PENDING_KEY].is_null()) refuse_quest(MSG_QUEST_CLEAR_PENDING);
    json record = read();
    record["items"] = json::array();
    record["running_id"] = nullptr;
    return write(record);
}

json QuestQueue::state(const json& identifier, std::string_view status, const json& detail) {
    const StoreHold held(store_);
    json record = read();
    const std::size_t index = require_item(record["items"], identifier);
    record["items"][index]["status"] = std::string(status);
    record["items"][index]["detail"] = detail.is_string() ? detail.get<std::string>() : (detail.is_null() ? "" : detail.dump());
    record["running_id"] = running_status(status) ? identifier : json();
    return write(record);
}

json QuestQueue::interrupt_stale() {
    const StoreHold held(store_);
    json record = read();
    const json running = record["running_id"];
    if (running.is_null()) return record;
    const auto index = running.is_string() ? index_of(record["items"], running) : -1;
    if (index >= 0) {
        record["items"][static_cast<std::size_t>(index)]["status"] = "interrupted";
        record["items"][static_cast<std::size_t>(index)]["detail"] = std::string(DETAIL_QUEST_INTERRUPTED);
    }
    record["running_id"] = nullptr;
    return write(record);
}

json QuestQueue::unfinished() {
    json out = json::array();
    const json record = read();
    for (const json& item : record["items"]) {
        if (item.value("status", json()) != "complete") out.push_back(item);
    }
    return out;
}

json QuestQueue::confirm_manual(const json& identifier, const json& character_id) {
    const StoreHold held(store_);
    const json record = read();
    if (!executing_ || record["running_id"] != identifier || !identifier.is_string()) {
        refuse_quest(MSG_QUEST_CONFIRM_RUNNING);
    }
    const std::size_t index = require_item(record["items"], identifier);
    const json mission_character = record["items"][index]["mission"].value("character_id", json());
    if (mission_character.is_null() || mission_character != character_id) refuse_quest(MSG_QUEST_CONFIRM_CHARACTER);
    confirmation_ = identifier.get<std::string>();
    return {{"accepted", true}};
}

bool QuestQueue::take_manual_confirmation(const json& identifier) {
    const StoreHold held(store_);
    if (!confirmation_ || !identifier.is_string() || *confirmation_ != identifier.get<std::string>()) return false;
    confirmation_.reset();
    return true;
}

json QuestQueue::run(AutomationService& service, const QuestPortFactory& port_factory) {
    json items;
    {
        const StoreHold held(store_);
        items = unfinished();
        if (items.empty() || executing_) refuse_quest(MSG_QUEST_QUEUE_NOTHING);
        executing_ = true;
    }
    json current_id;
    std::int64_t completed = 0;
    try {
        json ids = json::array();
        for (const json& item : items) ids.push_back(item["id"]);
        const std::string signature = base::dump_canonical({{"queue_ids", ids}}, base::CanonicalStyle{false, true, -1});
        store_.begin_run("quest_queue", signature, {{"state", "running"}, {"completed", 0}, {"total", items.size()}});
        store_.set_run({{"state", "running"}, {"completed", 0}, {"total", items.size()}});
        service.prepare();
        const std::unique_ptr<QuestMissionPort> port = port_factory(service);
        for (const json& item : items) {
            service.check();
            current_id = item["id"];
            const json& mission = item["mission"];
            state(current_id, "running", mission.value("quest_title", json()));
            const std::string answer = port->run(item, [&](std::string_view status, const std::string& text) {
                state(current_id, status, text);
                service.status(text);
            });
            if (answer != QUEST_OBSERVED_REWARD && answer != QUEST_USER_CONFIRMED) refuse_quest(MSG_QUEST_NO_COMPLETION);
            state(current_id, "complete",
                  std::string(answer == QUEST_USER_CONFIRMED ? DETAIL_QUEST_USER_CONFIRMED : DETAIL_QUEST_REWARD_OBSERVED));
            current_id = nullptr;
            store_.log(std::string(LOG_QUEST_ITEM_COMPLETE),
                       {{"completion_basis", answer}, {"quest_id", mission.value("quest_id", json())}});
            ++completed;
            store_.set_run({{"completed", completed}});
        }
        store_.set_run({{"state", "complete"}, {"completed", completed}});
    } catch (const std::exception& error) {
        const bool stopped = dynamic_cast<const Cancelled*>(&error) != nullptr;
        const char* outcome = stopped ? "cancelled" : "error";
        try {
            if (!current_id.is_null()) state(current_id, outcome, std::string(error.what()));
            store_.set_run({{"state", outcome}});
        } catch (const std::exception&) {
            // The job's outcome records the first failure; this one would hide it.
        }
        set_executing(false);
        throw;
    }
    set_executing(false);
    return {{"state", "complete"}, {"completed", completed}};
}

}  // namespace mini_torvek
