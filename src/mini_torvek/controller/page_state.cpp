#include "mini_torvek/controller/page_state.hpp"

#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "mini_torvek/controller/chat_actions.hpp"
#include "mini_torvek/controller/controller_gate.hpp"
#include "mini_torvek/controller/health_actions.hpp"
#include "mini_torvek/controller/identity_actions.hpp"
#include "mini_torvek/controller/job_slot.hpp"
#include "mini_torvek/controller/map_actions.hpp"
#include "mini_torvek/controller/quest_actions.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/controller/quest_journal.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/controller/queue_editor_actions.hpp"
#include "mini_torvek/controller/records_actions.hpp"
#include "mini_torvek/controller/settings_actions.hpp"
#include "mini_torvek/controller/status_board.hpp"
#include "mini_torvek/controller/stock_actions.hpp"
#include "mini_torvek/coords/dungeon_profiles.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/gameio/chat_messages.hpp"
#include "mini_torvek/store/bag_cleanup_queue.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/log_labels.hpp"
#include "mini_torvek/store/music_queue.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

// The saved queues' sections, computed again only after the Store saved.
constexpr const char* QUEUE_SECTIONS[] = {"life_queue",        "life_queue_lists", "bag_cleanup",
                                          "bag_cleanup_lists", "music_queue",      "quest_queue"};

// The catalogs the page's forms offer.
json catalog_view() {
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
    return {{"dungeons", dungeons},
            {"gather_groups", std::move(gather_groups)},
            {"processing_groups", json(catalog.recipes_by_group())},
            {"encyclopedia", json(catalog.encyclopedia_rows())},
            {"dungeon_modes", std::move(modes)},
            {"dungeon_names", std::move(dungeon_names)},
            {"start_notes", std::move(notes)}};
}

bool delta_request(const json& payload) {
    return payload.is_object() && payload.contains("snapshot_protocol") &&
           payload["snapshot_protocol"].is_number_integer() && payload["snapshot_protocol"] == 1 &&
           !payload["snapshot_protocol"].is_boolean();
}

}  // namespace

PageState::PageState(Links links) : links_(links) {}

PageState::~PageState() = default;

const ActionTableOf<PageState>& PageState::table() {
    static const ActionTableOf<PageState> rows = {
        {"bootstrap", &PageState::bootstrap},
        {"snapshot", &PageState::snapshot},
    };
    return rows;
}

void PageState::add_whole_section(std::string name, Read read, bool at_start) {
    whole_.push_back({std::move(name), std::move(read), at_start});
}

json PageState::snapshot(const json& payload) {
    json answer = counted(payload);
    for (const WholeSection& section : whole_) answer[section.name] = section.read();
    return answer;
}

json PageState::counted(const json& payload) {
    // The slow sources first, without any lock.
    json inventory = links_.stock.inventory_state(false);
    // The page's polling is what adopts a changed rules file between jobs.
    const json rules = links_.settings.rules_poll(false);
    const std::string log_warning = links_.store.history().storage_warning();
    json acquisition = links_.records.acquisition_state();
    json chat = links_.chat.sender()->status();
    json map_workspace = links_.maps.summary();
    json current_quests = links_.quests.current().snapshot();
    json quest_journal = links_.quests.journal().summary();
    json character_identity = links_.identity.character_identity_status();

    std::lock_guard lock(links_.gate.lock());
    // The sections in the page's order.
    std::vector<std::pair<const char*, std::shared_ptr<const json>>> sections;
    const auto plain = [&](const char* name, json value) {
        sections.emplace_back(name, std::make_shared<const json>(std::move(value)));
    };
    {
        const StoreHold held(links_.store);
        const StateDocument& doc = held.document();
        const std::uint64_t generation = links_.store.generation();
        // The quest queue's own mission runner starts and ends without a save.
        QuestQueue& quest_queue = links_.quests.queue();
        const bool quest_runner = quest_queue.executing();
        if (!queue_cache_ || queue_cache_generation_ != generation || queue_cache_quest_runner_ != quest_runner) {
            auto cache = std::make_shared<QueueSections>();
            QueueEditorActions& editors = links_.editors;
            (*cache)["life_queue"] = std::make_shared<const json>(editors.life_queue().snapshot());
            (*cache)["life_queue_lists"] = std::make_shared<const json>(editors.life_queue_lists().snapshot());
            (*cache)["bag_cleanup"] = std::make_shared<const json>(editors.bag_cleanup().snapshot());
            (*cache)["bag_cleanup_lists"] = std::make_shared<const json>(editors.bag_cleanup_lists().snapshot());
            (*cache)["music_queue"] = std::make_shared<const json>(links_.stock.music_queue().snapshot());
            (*cache)["quest_queue"] = std::make_shared<const json>(quest_queue.snapshot());
            queue_cache_ = std::move(cache);
            queue_cache_generation_ = generation;
            queue_cache_quest_runner_ = quest_runner;
        }
        plain("busy", links_.job.busy());
        plain("reset_pending", links_.job.reset_pending());
        plain("job", links_.job.record());
        plain("status", links_.status.text());
        plain("error", links_.job.failure());
        plain("execution_rules", rules);
        for (const char* name : QUEUE_SECTIONS) sections.emplace_back(name, queue_cache_->at(name));
        // Their owners join with the map and character reads.
        plain("current_quests", std::move(current_quests));
        plain("quest_journal", std::move(quest_journal));
        plain("map_workspace", std::move(map_workspace));
        plain("character_identity", std::move(character_identity));
        plain("run", doc.contains("run") && doc["run"].is_object() ? json(doc["run"]) : json::object());
    }
    plain("health", links_.health.lights());
    plain("logs", links_.status.ring());
    plain("log_warning", log_warning);
    plain("acquisition", std::move(acquisition));
    plain("chat", std::move(chat));
    plain("inventory", std::move(inventory));
    plain("coordinate_preparation", links_.runtime.preparation_status());

    if (!delta_request(payload)) {
        json full = json::object();
        for (const auto& [name, content] : sections) full[name] = *content;
        return full;
    }
    if (epoch_.empty()) epoch_ = base::random_hex(32);
    const json* known = nullptr;
    if (payload.contains("snapshot_epoch") && payload["snapshot_epoch"] == epoch_ && payload.contains("known_sections") &&
        payload["known_sections"].is_object()) {
        known = &payload["known_sections"];
    }
    json answer = {{"_snapshot_protocol", 1}, {"_snapshot_epoch", epoch_}};
    json revisions = json::object();
    for (const auto& [name, content] : sections) {
        SectionEntry& entry = register_[name];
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

json PageState::bootstrap(const json&) {
    json settings = links_.settings.preferences_view();
    // The chat settings as the sender holds them, the identity options as
    // the collector reads them.
    settings["chat"] = links_.chat.sender()->status()["settings"];
    json& acquisition = settings["acquisition"];
    if (!acquisition.is_object()) acquisition = json::object();
    acquisition["identity"] = links_.chat.identity_settings();

    json answer = {
        {"product_identity", identity()},
        {"catalog", catalog_view()},
        {"settings", std::move(settings)},
        {"chat", links_.chat.sender()->status()},
        {"current_quests", links_.quests.current().snapshot()},
        {"quest_journal", links_.quests.journal().summary()},
        {"map_workspace", links_.maps.summary()},
        {"character_identity", {{"busy", false}, {"error", ""}, {"identity", nullptr}}},
        {"data_storage", links_.data_storage},
        {"repeat_interval", links_.settings.saved_repeat_interval()},
    };
    answer["version"] = answer["product_identity"].value("version", std::string(PACKAGE_VERSION));
    const json queues = counted(json::object());
    for (const char* name : QUEUE_SECTIONS) answer[name] = queues[name];
    for (const WholeSection& section : whole_) {
        if (section.at_start) answer[section.name] = section.read();
    }
    return answer;
}

}  // namespace mini_torvek
