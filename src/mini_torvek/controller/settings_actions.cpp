// The page's preferences, the execution rules and the page's assets.
#include "mini_torvek/controller/settings_actions.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "mini_torvek/controller/ui_assets.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/store/execution_rules.hpp"
#include "mini_torvek/store/log_rows.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/timing.hpp"

namespace mini_torvek {
using nlohmann::json;

const ActionTableOf<SettingsActions>& SettingsActions::table() {
    static const ActionTableOf<SettingsActions> rows = {
        {"rules_import", &SettingsActions::rules_import},
        {"rules_reload", &SettingsActions::rules_reload},
        {"settings_save", &SettingsActions::settings_save},
        {"ui_asset", &SettingsActions::ui_asset},
    };
    return rows;
}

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
json SettingsActions::ui_asset(const json& payload) { return read_ui_asset(payload); }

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

json SettingsActions::settings_save(const json& payload) {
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
    std::lock_guard lock(links_.controller_lock);
    if (links_.closed()) throw MiniError(MSG_CLOSING);
    json saved_settings;
    json saved_interval;
    bool compact = false;
    {
        const StoreHold held(links_.store);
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
        links_.store.update([&](StateDocument& state) {
            state["ui_settings"] = std::move(next);
            if (interval) state["repeat_interval"] = *interval;
        });
        saved_interval = interval ? *interval
                         : stored.is_object() ? stored
                                              : json{{"minimum", 1.0}, {"maximum", 3.0}};
        compact = patch.contains("history") && patch["history"].is_object() && patch["history"].contains("max_count") &&
                  history_max(saved_settings) != history_max(previous);
    }
    if (compact) links_.store.compact_logs();
    return {{"settings", saved_settings}, {"repeat_interval", saved_interval}};
}

// ---- execution rules ----

bool SettingsActions::prepare_rules(const RuleSnapshotPtr& candidate, bool force) {
    RouteWindow* window = nullptr;
    if (links_.runtime.prepared_ready()) {
        window = links_.runtime.preparation_window();
        if (!window) throw MiniError(MSG_RULES_WINDOW_GONE);
    }
    if (!window) {
        // Without a prepared pool the runtime keeps the candidate for the
        // next preparation.
        std::shared_ptr<RouteWindow> measured;
        {
            std::lock_guard lock(lock_);
            measured = aspect_window_;
        }
        if (measured) return links_.runtime.apply_external_rules(*measured, candidate, {}, force);
        return false;
    }
    return links_.runtime.apply_external_rules(*window, candidate, {}, force);
}

json SettingsActions::rules_poll(bool force) {
    bool running = false;
    {
        std::lock_guard lock(links_.controller_lock);
        running = links_.busy();
    }
    const ReloadResult result = links_.rules.refresh(
        force, !running, [this, force](const RuleSnapshotPtr& candidate) { return prepare_rules(candidate, force); });
    json state = rules_state();
    state["changed"] = result.changed;
    return state;
}

json SettingsActions::rules_import(const json& payload) {
    const json document = payload.contains("document") ? payload["document"] : json();
    if (!document.is_object()) throw MiniError(MSG_RULES_DOCUMENT);
    const ReloadResult installed = links_.rules.install(document);
    if (!installed.error.empty()) throw MiniError(installed.error);
    return rules_poll(false);
}

json SettingsActions::rules_reload(const json&) { return rules_poll(true); }

json SettingsActions::preferences_view() {
    json settings = links_.store.preference({}, json::object());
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
    input["coordinate_interval_seconds"] = timing::coordinate_interval(&links_.store).count();
    input["coordinate_interval_randomized"] = timing::coordinate_interval_randomized(&links_.store);
    json& automation = settings["automation"];
    if (!automation.contains("settings_expanded") || !automation["settings_expanded"].is_boolean()) {
        automation["settings_expanded"] = false;
    }
    json& popup = settings["popup"];
    const json choice = popup.value("stella_choice", json());
    const bool valid_choice = choice.is_number_integer() && !choice.is_boolean() && choice.get<std::int64_t>() >= 0 &&
                              choice.get<std::int64_t>() <= 3;
    popup["stella_choice"] = valid_choice ? choice : json(0);
    return settings;
}

json SettingsActions::saved_repeat_interval() {
    const StoreHold held(links_.store);
    const StateDocument& doc = held.document();
    const json settings = doc.contains("ui_settings") && doc["ui_settings"].is_object() ? json(doc["ui_settings"])
                                                                                        : json::object();
    const json stored = doc.contains("repeat_interval") ? json(doc["repeat_interval"]) : json();
    return repeat_interval(settings, stored);
}

json SettingsActions::rules_state() const {
    const ExecutionRules::State state = links_.rules.state();
    return {{"revision", state.active ? json(state.active->revision()) : json("builtin")},
            {"pending", state.pending != nullptr},
            {"pending_revision", state.pending ? json(state.pending->revision()) : json()},
            {"error", state.error},
            {"path", path_text(state.path)},
            {"changed", false}};
}

void SettingsActions::prepared_for(std::shared_ptr<RouteWindow> window) {
    std::lock_guard lock(lock_);
    aspect_window_ = std::move(window);
}

}  // namespace mini_torvek
