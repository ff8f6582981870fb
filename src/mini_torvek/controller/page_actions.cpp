// The page-state family of the controller's actions: what the page reads
// when it starts and while it polls, its preferences, and its assets.
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/controller/quest_journal.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/controller/ui_assets.hpp"
#include "mini_torvek/controller/records_actions.hpp"
#include "mini_torvek/controller/queue_editor_actions.hpp"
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
#include "mini_torvek/store/execution_rules.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/log_labels.hpp"
#include "mini_torvek/store/log_rows.hpp"
#include "mini_torvek/store/music_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/timing.hpp"
#include "base/digest.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

// Object values are merged key by key; anything else replaces the old value.
// The stored preferences keep their order; new keys follow them.
void merge_patch(StateDocument& target, const json& patch) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it.value().is_object()) {
            StateDocument& slot = target[it.key()];
            if (!slot.is_object()) slot = StateDocument::object();
            merge_patch(slot, it.value());
        } else {
            target[it.key()] = it.value();
        }
    }
}

// A repeat-interval bound in seconds: a number, or a text that is one.
double interval_seconds(const json& value) {
    double out = 0;
    if (value.is_number()) {
        out = value.get<double>();
    } else if (value.is_string()) {
        std::string text = value.get<std::string>();
        const auto b = text.find_first_not_of(" \t\r\n");
        const auto e = text.find_last_not_of(" \t\r\n");
        text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
        const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
        if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
            throw MiniError(MSG_REPEAT_NOT_NUMBER);
        }
    } else {
        throw MiniError(MSG_REPEAT_NOT_NUMBER);
    }
    if (!std::isfinite(out)) throw MiniError(MSG_REPEAT_NOT_NUMBER);
    return out;
}

}  // namespace

json repeat_interval(const json& settings, const json& stored) {
    json interval = {{"minimum", 1.0}, {"maximum", 3.0}};
    if (stored.is_object()) {
        for (const char* key : {"minimum", "maximum"}) {
            if (stored.contains(key) && stored[key].is_number()) interval[key] = stored[key];
        }
    }
    if (settings.contains("repeat") && settings["repeat"].is_object()) {
        const json& repeat = settings["repeat"];
        for (const char* key : {"minimum", "maximum"}) {
            if (repeat.contains(key)) interval[key] = repeat[key];
        }
    }
    const double minimum = interval_seconds(interval["minimum"]);
    const double maximum = interval_seconds(interval["maximum"]);
    if (minimum < 0 || minimum > maximum) throw MiniError(MSG_REPEAT_RANGE);
    return {{"minimum", minimum}, {"maximum", maximum}};
}

// Page images and fonts: refusals are MiniErrors (invalid_request), a missing
// file a file-system failure (operation_failed).
json WebController::ui_asset(const json& payload) { return read_ui_asset(payload); }

namespace {

// One preference the save checks: its path under ui_settings, whether the
// value passes, and the refusal.
struct PreferenceRule {
    const char* group;
    const char* key;  // null: the group itself must be an object
    bool (*valid)(const json&);
    std::string_view refusal;
};

bool pref_object(const json& v) { return v.is_object(); }
bool pref_flag(const json& v) { return v.is_boolean(); }
bool pref_number(const json& v) { return v.is_number() && !v.is_boolean() && std::isfinite(v.get<double>()); }
bool pref_whole(const json& v, std::int64_t low, std::int64_t high) {
    if (v.is_boolean() || !(v.is_number_integer() || v.is_number_unsigned())) return false;
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) return false;
    const auto n = v.get<std::int64_t>();
    return n >= low && n <= high;
}

constexpr PreferenceRule PREFERENCE_RULES[] = {
    {"input", nullptr, pref_object, MSG_PREF_INPUT},
    {"input", "coordinate_interval_seconds",
     [](const json& v) { return pref_number(v) && v.get<double>() >= 0.1 && v.get<double>() <= 60.0; },
     MSG_PREF_COORDINATE_INTERVAL},
    {"input", "coordinate_interval_randomized", pref_flag, MSG_PREF_RANDOMIZED},
    {"input", "resume_delay_seconds",
     [](const json& v) { return pref_number(v) && v.get<double>() >= 0.0 && v.get<double>() <= 3600.0; },
     MSG_PREF_RESUME_DELAY},
    {"travel", nullptr, pref_object, MSG_PREF_TRAVEL},
    {"travel", "use_wings", pref_flag, MSG_PREF_WINGS},
    {"automation", nullptr, pref_object, MSG_PREF_AUTOMATION},
    {"automation", "settings_expanded", pref_flag, MSG_PREF_EXPANDED},
    {"popup", nullptr, pref_object, MSG_PREF_POPUP},
    {"popup", "stella_choice", [](const json& v) { return pref_whole(v, 0, 3); }, MSG_PREF_STELLA},
    {"history", nullptr, pref_object, MSG_PREF_HISTORY},
    {"history", "max_count", [](const json& v) { return pref_whole(v, 100, 1'000'000); }, MSG_BAD_MAX_COUNT},
    {"history", "keywords",
     [](const json& v) { return v.is_string() && base::utf8_length(v.get_ref<const std::string&>()) <= 10'000; },
     MSG_BAD_KEYWORDS},
    {"inventory", nullptr, pref_object, MSG_PREF_INVENTORY},
    {"inventory", "pins",
     [](const json& v) {
         if (!v.is_array() || v.size() > 1'000) return false;
         for (const json& pin : v) {
             if (!pin.is_string() || base::utf8_length(pin.get_ref<const std::string&>()) > 200) return false;
         }
         return true;
     },
     MSG_PREF_PINS},
};

// The first refusal of the patch, in the table's order.
void check_preferences(const json& patch) {
    for (const PreferenceRule& rule : PREFERENCE_RULES) {
        if (!patch.contains(rule.group)) continue;
        const json& group = patch[rule.group];
        if (!rule.key) {
            if (!rule.valid(group)) throw MiniError(std::string(rule.refusal));
            continue;
        }
        if (group.is_object() && group.contains(rule.key) && !rule.valid(group[rule.key])) {
            throw MiniError(std::string(rule.refusal));
        }
    }
}

// A {minimum, maximum} pair, checked.
json checked_pair(const json& pair) {
    const double minimum = interval_seconds(pair.contains("minimum") ? pair["minimum"] : json());
    const double maximum = interval_seconds(pair.contains("maximum") ? pair["maximum"] : json());
    if (minimum < 0 || minimum > maximum) throw MiniError(MSG_REPEAT_RANGE);
    return {{"minimum", minimum}, {"maximum", maximum}};
}

std::int64_t history_max(const json& settings) {
    if (settings.is_object() && settings.contains("history") && settings["history"].is_object()) {
        const json& value = settings["history"].value("max_count", json());
        if (value.is_number_integer() && !value.is_boolean()) return value.get<std::int64_t>();
    }
    return DEFAULT_HISTORY_MAX_COUNT;
}

}  // namespace

json WebController::settings_save(const json& payload) {
    json patch = payload.contains("settings") ? payload["settings"] : json::object();
    if (!patch.is_object()) throw MiniError(MSG_SETTINGS_NOT_OBJECT);
    // These belong to actions of their own.
    patch.erase("chat");
    if (patch.contains("acquisition") && patch["acquisition"].is_object()) patch["acquisition"].erase("identity");
    check_preferences(patch);
    std::optional<json> requested_interval;
    if (payload.contains("repeat_interval") && !payload["repeat_interval"].is_null()) {
        if (!payload["repeat_interval"].is_object()) throw MiniError(MSG_REPEAT_FORMAT);
        requested_interval = checked_pair(payload["repeat_interval"]);
    }
    std::lock_guard lock(lock_);
    if (closed_) throw MiniError(MSG_CLOSING);
    json saved_settings;
    json saved_interval;
    bool compact = false;
    {
        const StoreHold held(*store_);
        const StateDocument& doc = held.document();
        const json previous = doc.contains("ui_settings") && doc["ui_settings"].is_object() ? json(doc["ui_settings"])
                                                                                           : json::object();
        StateDocument next = doc.contains("ui_settings") && doc["ui_settings"].is_object() ? doc["ui_settings"]
                                                                                          : StateDocument::object();
        merge_patch(next, patch);
        const json stored = doc.contains("repeat_interval") ? json(doc["repeat_interval"]) : json();
        std::optional<json> interval;
        if (requested_interval) {
            interval = *requested_interval;
            next["repeat"] = *interval;
        } else if (patch.contains("repeat")) {
            if (!next["repeat"].is_object()) throw MiniError(MSG_REPEAT_SETTING);
            json pair = {{"minimum", 1.0}, {"maximum", 3.0}};
            if (stored.is_object()) {
                for (const char* key : {"minimum", "maximum"}) {
                    if (stored.contains(key)) pair[key] = stored[key];
                }
            }
            for (const char* key : {"minimum", "maximum"}) {
                if (next["repeat"].contains(key)) pair[key] = json(next["repeat"][key]);
            }
            interval = checked_pair(pair);
        }
        saved_settings = json(next);
        // The preferences go back to the page with every bootstrap; kept within
        // what one page request may carry, they always fit in the engine's reply.
        const std::string text = saved_settings.dump(-1, ' ', false, json::error_handler_t::replace);
        if (base::utf8_length(text) > MAX_PAYLOAD_CHARACTERS) throw MiniError(MSG_SETTINGS_TOO_LARGE);
        // Both keys change in one save; a failed save keeps the previous document.
        store_->update([&](StateDocument& state) {
            state["ui_settings"] = std::move(next);
            if (interval) state["repeat_interval"] = *interval;
        });
        saved_interval = interval ? *interval
                         : stored.is_object() ? stored
                                              : json{{"minimum", 1.0}, {"maximum", 3.0}};
        compact = patch.contains("history") && patch["history"].is_object() && patch["history"].contains("max_count") &&
                  history_max(saved_settings) != history_max(previous);
    }
    if (compact) store_->compact_logs();
    return {{"settings", saved_settings}, {"repeat_interval", saved_interval}};
}

// ---- execution rules ----

bool WebController::prepare_execution_rules(const RuleSnapshotPtr& candidate, bool force) {
    RouteWindow* window = nullptr;
    if (runtime_->prepared_ready()) {
        window = runtime_->preparation_window();
        if (!window) throw MiniError(MSG_RULES_WINDOW_GONE);
    }
    if (!window) {
        // Without a prepared pool the runtime keeps the candidate for the
        // next preparation.
        if (aspect_window_) return runtime_->apply_external_rules(*aspect_window_, candidate, {}, force);
        return false;
    }
    return runtime_->apply_external_rules(*window, candidate, {}, force);
}

json WebController::rules_poll(bool force) {
    bool running = false;
    {
        std::lock_guard lock(lock_);
        running = busy_;
    }
    const ReloadResult result = rules_->refresh(
        force, !running, [this, force](const RuleSnapshotPtr& candidate) { return prepare_execution_rules(candidate, force); });
    json state = rules_state();
    state["changed"] = result.changed;
    return state;
}

json WebController::rules_import(const json& payload) {
    const json document = payload.contains("document") ? payload["document"] : json();
    if (!document.is_object()) throw MiniError(MSG_RULES_DOCUMENT);
    const ReloadResult installed = rules_->install(document);
    if (!installed.error.empty()) throw MiniError(installed.error);
    return rules_poll(false);
}

json WebController::rules_reload(const json&) { return rules_poll(true); }

json WebController::repeat_interval_preference() {
    const StoreHold held(*store_);
    const StateDocument& doc = held.document();
    const json settings = doc.contains("ui_settings") && doc["ui_settings"].is_object() ? json(doc["ui_settings"])
                                                                                        : json::object();
    const json stored = doc.contains("repeat_interval") ? json(doc["repeat_interval"]) : json();
    return repeat_interval(settings, stored);
}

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

json WebController::rules_state() const {
    const ExecutionRules::State state = rules_->state();
    return {{"revision", state.active ? json(state.active->revision()) : json("builtin")},
            {"pending", state.pending != nullptr},
            {"pending_revision", state.pending ? json(state.pending->revision()) : json()},
            {"error", state.error},
            {"path", path_text(state.path)},
            {"changed", false}};
}

json WebController::snapshot(const json& payload) {
    // The slow sources first, without any lock.
    json inventory = inventory_state(false);
    // The page's polling is what adopts a changed rules file between jobs.
    const json rules = rules_poll(false);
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
            (*cache)["music_queue"] = std::make_shared<const json>(music_queue_->snapshot());
            (*cache)["quest_queue"] = std::make_shared<const json>(quest_queue().snapshot());
            queue_cache_ = std::move(cache);
            queue_cache_generation_ = generation;
            queue_cache_quest_runner_ = quest_runner;
        }
        plain("busy", busy_);
        plain("reset_pending", reset_pending_);
        plain("job", *job_);
        plain("status", status_board_.text());
        plain("error", *error_);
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
    plain("health", *health_);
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
        {"repeat_interval", repeat_interval_preference()},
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
