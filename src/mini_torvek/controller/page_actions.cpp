// The page-state family of the controller's actions: what the page reads
// when it starts and while it polls (its preferences and the execution rules
// are settings_actions.cpp's).
#include <nlohmann/json.hpp>

#include "mini_torvek/controller/health_actions.hpp"
#include "mini_torvek/controller/job_slot.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/controller/quest_journal.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/controller/records_actions.hpp"
#include "mini_torvek/controller/queue_editor_actions.hpp"
#include "mini_torvek/controller/settings_actions.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/coords/dungeon_profiles.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/gameio/chat_messages.hpp"
#include "mini_torvek/store/bag_cleanup_queue.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/music_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/timing.hpp"
#include "base/digest.hpp"

namespace mini_torvek {
using nlohmann::json;

// ---- snapshot ----

namespace {

// The sections of a snapshot, in the page's order.
constexpr const char* SNAPSHOT_SECTIONS[] = {
    "busy",     "reset_pending", "job",          "status",          "error",         "execution_rules",
    "life_queue", "life_queue_lists", "bag_cleanup", "bag_cleanup_lists", "music_queue", "quest_queue",
    "current_quests", "quest_journal", "map_workspace", "character_identity", "run",     "health",
    "logs",     "log_warning",   "acquisition",  "chat",            "inventory",     "coordinate_preparation",
};

}  // namespace

json WebController::snapshot(const json& payload) {
    // The slow sources first, without any lock.
    json inventory = inventory_state(false);
    // The page's polling is what adopts a changed rules file between jobs.
    const json rules = settings_->rules_poll(false);
    const std::string log_warning = store_->history().storage_warning();
    json acquisition = records_->acquisition_state();
    json chat = chat_sender()->status();
    json map_workspace = map_workspace_summary();
    json current_quests = quests_->current().snapshot();
    json quest_journal = quests_->journal().summary();
    json character_identity = character_identity_status();

    std::lock_guard lock(lock_);
    std::vector<std::pair<const char*, std::shared_ptr<const json>>> sections;
    sections.reserve(std::size(SNAPSHOT_SECTIONS));
    const auto plain = [&](const char* name, json value) {
        sections.emplace_back(name, std::make_shared<const json>(std::move(value)));
    };
    {
        const StoreHold held(*store_);
        const StateDocument& doc = held.document();
        // The saved queues are computed again only after the Store saved.
        const std::uint64_t generation = store_->generation();
        // The quest queue's own mission runner starts and ends without a save.
        const bool quest_runner = quest_queue().executing();
        if (!queue_cache_ || queue_cache_generation_ != generation || queue_cache_quest_runner_ != quest_runner) {
            auto cache = std::make_shared<std::map<std::string, std::shared_ptr<const json>>>();
            (*cache)["life_queue"] = std::make_shared<const json>(life_queue().snapshot());
            (*cache)["life_queue_lists"] = std::make_shared<const json>(editors_->life_queue_lists().snapshot());
            (*cache)["bag_cleanup"] = std::make_shared<const json>(bag_cleanup().snapshot());
            (*cache)["bag_cleanup_lists"] = std::make_shared<const json>(editors_->bag_cleanup_lists().snapshot());
            (*cache)["music_queue"] = std::make_shared<const json>(music_queue().snapshot());
            (*cache)["quest_queue"] = std::make_shared<const json>(quest_queue().snapshot());
            queue_cache_ = std::move(cache);
            queue_cache_generation_ = generation;
            queue_cache_quest_runner_ = quest_runner;
        }
        plain("busy", job_slot_->busy());
        plain("reset_pending", job_slot_->reset_pending());
        plain("job", job_slot_->record());
        plain("status", status_board_.text());
        plain("error", job_slot_->failure());
        plain("execution_rules", rules);
        for (const char* name : {"life_queue", "life_queue_lists", "bag_cleanup", "bag_cleanup_lists", "music_queue",
                                 "quest_queue"}) {
            sections.emplace_back(name, queue_cache_->at(name));
        }
        // Their owners join with the map and character reads.
        plain("current_quests", std::move(current_quests));
        plain("quest_journal", std::move(quest_journal));
        plain("map_workspace", std::move(map_workspace));
        plain("character_identity", std::move(character_identity));
        plain("run", doc.contains("run") && doc["run"].is_object() ? json(doc["run"]) : json::object());
    }
    plain("health", health_->lights());
    plain("logs", status_ring());
    plain("log_warning", log_warning);
    plain("acquisition", std::move(acquisition));
    plain("chat", std::move(chat));
    plain("inventory", std::move(inventory));
    plain("coordinate_preparation", runtime_->preparation_status());

    const bool delta = payload.is_object() && payload.contains("snapshot_protocol") &&
                       payload["snapshot_protocol"].is_number_integer() && payload["snapshot_protocol"] == 1 &&
                       !payload["snapshot_protocol"].is_boolean();
    if (!delta) {
        json full = json::object();
        for (const auto& [name, content] : sections) full[name] = *content;
        return full;
    }
    if (snapshot_epoch_.empty()) snapshot_epoch_ = base::random_hex(32);
    const json* known = nullptr;
    if (payload.contains("snapshot_epoch") && payload["snapshot_epoch"] == snapshot_epoch_ &&
        payload.contains("known_sections") && payload["known_sections"].is_object()) {
        known = &payload["known_sections"];
    }
    json answer = {{"_snapshot_protocol", 1}, {"_snapshot_epoch", snapshot_epoch_}};
    json revisions = json::object();
    for (const auto& [name, content] : sections) {
        SectionEntry& entry = section_register_[name];
        // A cached queue section that is the same object is unchanged.
        if (entry.revision == 0 || (entry.content != content && *entry.content != *content)) ++entry.revision;
        entry.content = content;
        revisions[name] = entry.revision;
        const bool page_has = known && known->contains(name) && (*known)[name].is_number_integer() &&
                              (*known)[name].get<std::int64_t>() == entry.revision;
        if (!page_has) answer[name] = *content;
    }
    answer["_section_revisions"] = std::move(revisions);
    return answer;
}

// ---- bootstrap ----

json WebController::bootstrap(const json&) {
    const Catalog& catalog = shared_catalog();
    json gather_groups = json::array();
    for (const auto& group : catalog.gather_groups()) {
        json copy(group);
        if (copy.contains("nodes") && copy["nodes"].is_array()) {
            for (std::size_t i = 0; i < copy["nodes"].size(); ++i) {
                copy["nodes"][i]["skill"] = copy.value("name", json());
                copy["nodes"][i]["outputs"] = catalog.gather_output_options(group["nodes"][i]);
            }
        }
        gather_groups.push_back(std::move(copy));
    }
    const json dungeons(catalog.dungeon_options());
    json modes = json::object();
    // The page names each dungeon kind in Korean, never by its key.
    json dungeon_names = json::object();
    for (auto it = dungeons.begin(); it != dungeons.end(); ++it) {
        dungeon_names[it.key()] = std::string(dungeon_name(it.key()).value_or(it.key()));
        json table = json::object();
        for (const auto& mode : dungeon_profiles::modes_for(it.key())) table[std::string(mode.label)] = std::string(mode.id);
        modes[it.key()] = std::move(table);
    }
    json notes = json::object();
    for (const auto& note : dungeon_profiles::START_NOTES) notes[std::string(note.kind)] = std::string(note.note);

    json answer = {
        {"product_identity", identity()},
        {"catalog",
         {{"dungeons", dungeons},
          {"gather_groups", std::move(gather_groups)},
          {"processing_groups", json(catalog.recipes_by_group())},
          {"encyclopedia", json(catalog.encyclopedia_rows())},
          {"dungeon_modes", std::move(modes)},
          {"dungeon_names", std::move(dungeon_names)},
          {"start_notes", std::move(notes)}}},
        {"settings", settings_view()},
        {"chat", chat_sender()->status()},
        {"current_quests", current_quests().snapshot()},
        {"quest_journal", quest_journal().summary()},
        {"map_workspace", map_workspace_summary()},
        {"character_identity", {{"busy", false}, {"error", ""}, {"identity", nullptr}}},
        {"data_storage", *data_storage_},
        {"repeat_interval", settings_->saved_repeat_interval()},
    };
    answer["version"] = answer["product_identity"].value("version", std::string(PACKAGE_VERSION));
    const json queues = snapshot(json::object());
    for (const char* name : {"life_queue", "life_queue_lists", "bag_cleanup", "bag_cleanup_lists", "music_queue",
                             "quest_queue"}) {
        answer[name] = queues[name];
    }
    return answer;
}

json WebController::settings_view() {
    json settings = store_->preference({}, json::object());
    settings.erase("multi_processing");
    for (const char* key : {"input", "acquisition"}) {
        if (settings.contains(key) && !settings[key].is_object()) {
            throw std::invalid_argument(std::string(MSG_SETTINGS_SECTION) + key);
        }
    }
    for (const char* key : {"automation", "popup"}) {
        if (!settings.contains(key) || !settings[key].is_object()) settings[key] = json::object();
    }
    json& input = settings["input"];
    if (!input.is_object()) input = json::object();
    input["coordinate_interval_seconds"] = timing::coordinate_interval(store_.get()).count();
    input["coordinate_interval_randomized"] = timing::coordinate_interval_randomized(store_.get());
    json& automation = settings["automation"];
    if (!automation.contains("settings_expanded") || !automation["settings_expanded"].is_boolean()) {
        automation["settings_expanded"] = false;
    }
    json& popup = settings["popup"];
    const json choice = popup.value("stella_choice", json());
    const bool valid_choice = choice.is_number_integer() && !choice.is_boolean() && choice.get<std::int64_t>() >= 0 &&
                              choice.get<std::int64_t>() <= 3;
    popup["stella_choice"] = valid_choice ? choice : json(0);
    // The chat settings as the sender holds them, the identity options as
    // the collector reads them.
    settings["chat"] = chat_sender()->status()["settings"];
    json& acquisition = settings["acquisition"];
    if (!acquisition.is_object()) acquisition = json::object();
    acquisition["identity"] = identity_settings();
    return settings;
}

}  // namespace mini_torvek
