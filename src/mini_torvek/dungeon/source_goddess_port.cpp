// The normal and deep dungeon route of the dungeon port: the floor-and-zone
// list, the entry screen's mission list and options, and the return of an
// unexpected entry screen to the list.
#include <algorithm>
#include <cmath>
#include <set>

#include "base/json_access.hpp"
#include "mini_torvek/coords/dungeon_profiles.hpp"
#include "mini_torvek/coords/fixed_dungeon_geometry.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/dungeon/source_dungeon_port.hpp"
#include "mini_torvek/memory/prepared_route_state.hpp"
#include "mini_torvek/observe/dungeon_routes.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"

namespace mini_torvek::dungeon {

using nlohmann::json;

namespace {

constexpr base::Seconds GODDESS_POLL{0.5};

// Whole offsets stay integers, as the prepared variants name them.
json offset_value(double offset) {
    return offset == std::floor(offset) ? json(static_cast<std::int64_t>(offset)) : json(offset);
}

std::string goddess_difficulty_id(const std::string& label) {
    for (const auto& row : fixed_dungeon::DIFFICULTIES) {
        if (row.label == label) return std::string(row.id);
    }
    return {};
}

std::string option_name(bool double_option) { return double_option ? "더블 루팅" : "재화 사용"; }

}  // namespace

void SourceDungeon::set_goddess_context(const std::string& module, const json& destination, bool free, bool double_loot) {
    if (module != "dungeon" && module != "deep") throw MiniError(MSG_GODDESS_MODULE);
    dungeon_profiles::validate_destination(module, destination);
    module_ = module;
    destination_ = {destination.value("name", ""), destination.value("difficulty", ""), destination.value("party", ""),
                    destination.value("section", "")};
    has_destination_ = true;
    free_ = free;
    // Double loot exists only for a paid normal dungeon.
    double_loot_ = module == "dungeon" && double_loot && !free;
    observer_->module = module_;
    observer_->destination = destination_;
    observer_->free = free_;
    observer_->double_loot = double_loot_;
}

json SourceDungeon::goddess_entry_parameters() const {
    json state = {{"party_search_visible", true},
                  {"entry_visible", true},
                  {"matching_visible", true},
                  {"mission_scroll_offset", offset_value(mission_scroll_offset_)}};
    if (goddess_state_scope_) {
        state["mission_expanded"] = mission_expanded_;
        state["mission_rewards_present"] = mission_rewards_present_;
    }
    return state;
}

std::optional<ScrollStep> scroll_step(const json* plan, const std::string& role, std::set<double>& visited) {
    if (plan == nullptr || !plan->is_object()) throw MiniError(std::string(MSG_NO_SCROLL_PLAN) + role);
    if (plan->value("ready", false)) return std::nullopt;
    const double delta = plan->value("wheel_delta", 0.0);
    const double next = plan->value("next_offset", 0.0);
    if (delta == 0) throw MiniError(std::string(MSG_NO_SCROLL_PATH) + plan->value("reason", std::string()));
    if (!visited.insert(next).second) throw MiniError(std::string(MSG_SCROLL_REPEATS) + role);
    return ScrollStep{delta, next};
}

// ---- the list route ----

void SourceDungeon::goddess_list_route(const std::string& module, const json& destination, bool free, bool double_loot) {
    set_goddess_context(module, destination, free, double_loot);
    if (service_.result_entry_recovery()) return_result_entry_to_list();
    ocr_scene_ = "goddess.list";
    observer_->focus_start();
    service_.check();
    if (owned_entry_scope_ && owns_selection(owned_entry_scope_)) {
        configure_options(module, destination, free, double_loot);
        return;
    }
    const bool any_owned = std::any_of(selection_sent_.begin(), selection_sent_.end(),
                                       [this](const auto& sent) { return owns_selection(sent.second); });
    if (!any_owned) {
        clear_selection_checkpoint();
        graph_scroll_offset_ = 0;
        mission_scroll_offset_ = 0;
    }
    const ZoneKey key = dungeon_routes::destination_key(rules(), destination);
    const std::string section = std::to_string(key.floor) + "-" + std::to_string(key.zone);
    const std::string difficulty = goddess_difficulty_id(destination_.difficulty);
    selection_route("dungeon.select." + module,
                    {{"mode", [this, &module] { click("goddess.list", "dungeon.list.mode." + module, "던전 종류"); }},
                     {"difficulty",
                      [this, &difficulty] { click("goddess.list", "dungeon.list.difficulty." + difficulty, "던전 난이도"); }},
                     {"section",
                      [this, &section] {
                          const std::string role = "dungeon.list.section." + section;
                          if (const auto it = selection_sent_.find(role); it != selection_sent_.end() && owns_selection(it->second)) {
                              return;
                          }
                          ensure_goddess_geometry("goddess.list", role);
                          click("goddess.list", role, "층·구역");
                      }},
                     {"floor_enter", [this] { click("goddess.list", "dungeon.list.enter", "선택 구역 진입"); }}});
    configure_options(module, destination, free, double_loot);
}

void SourceDungeon::ensure_goddess_geometry(const std::string& scene, const std::string& role) {
    const bool list = scene == "goddess.list";
    const std::string host = list ? "dungeon.list.scroll" : "dungeon.entry.scroll";
    std::set<double> visited;
    for (;;) {
        service_.check();
        const UiRouteSnapshotPtr taken = snapshot();
        const json state = prepared_state(scene, json::object());
        const PreparedRecord* scroll = find_prepared_role(runtime().prepared_bundle(scene, state), host);
        const json* plans = scroll ? base::find_member(scroll->metadata(), "prepared_scroll_plan") : nullptr;
        const json* plan = plans && plans->is_object() ? base::find_member(*plans, role) : nullptr;
        const std::optional<ScrollStep> step = scroll_step(plan, role, visited);
        if (!step) return;
        const double delta = step->wheel_delta;
        const double next = step->next_offset;
        try {
            const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
            InputOptions options;
            options.guard = guard(taken);
            options.skip_if_guard_fails = true;
            const CoordinateRef reference = runtime().prepared_ref(scene, host, state);
            if (!service_.input("scroll", std::make_pair(reference, delta), options)) {
                const auto& reason = service_.input_defer_reason();
                throw InputInterrupted(reason ? *reason : std::string(MSG_SCROLL_SKIPPED));
            }
        } catch (const InputInterrupted& e) {
            service_.status(std::string(MSG_SCROLL_HELD) + e.what());
            throw;
        }
        (list ? graph_scroll_offset_ : mission_scroll_offset_) = next;
    }
}

// ---- the entry screen ----

void SourceDungeon::configure_options(const std::string& module, const json& destination, bool free, bool double_loot) {
    set_goddess_context(module, destination, free, double_loot);
    ocr_scene_ = "goddess.entry";
    prepare_goddess_state();
    set_goddess_option(false, !free_);
    if (module_ == "dungeon" && free_) {
        service_.check();
        service_.coordinate_step();
        std::optional<std::string> state = observer_->free_double_state(rules(), window().capture());
        if (!state) {
            ensure_goddess_geometry("goddess.entry", "dungeon.entry.double_loot");
            wait(
                [this, &state](const GameFrame& capture) {
                    state = observer_->free_double_state(rules(), capture);
                    return state.has_value();
                },
                "더블 루팅 표시 상태", base::Seconds(120.0), {}, false);
        }
        if (state == "on") {
            set_goddess_option(true, false, std::make_pair(true, false));
        }
    } else if (module_ == "dungeon") {
        set_goddess_option(true, double_loot_);
    }
    set_goddess_matching(destination_.party == "함께하기");
}

void SourceDungeon::prepare_goddess_state() {
    if (goddess_state_scope_ && owns_selection(goddess_state_scope_)) return;
    service_.coordinate_step();
    const UiRouteSnapshotPtr taken = snapshot();
    RouteStateRequest request;
    request.cancel = service_.stop_token();
    request.module = module_;
    request.reader = options_.route_state_reader;
    request.owner = dungeon_execution::scope_guard(service_);
    PreparedBundle bound;
    try {
        bound = prepare_route_state(runtime(), window(), "goddess.entry", request);
    } catch (const ObservationUnavailable& e) {
        throw DungeonObservationPending(e.what());
    }
    const PreparedRecord* scroll = find_prepared_role(bound, "dungeon.entry.scroll");
    const json record = scroll ? scroll->metadata() : json::object();
    mission_expanded_ = record.value("initial_expanded", false);
    mission_rewards_present_ = record.value("initial_rewards", false);
    mission_selected_ = record.value("initial_selected", false);
    mission_scroll_offset_ = 0;
    const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
    for (const json& delta : record.value("reset_wheel_deltas", json::array())) {
        InputOptions options;
        options.guard = guard(taken);
        options.skip_if_guard_fails = true;
        const CoordinateRef reference = resolve("goddess.entry", "dungeon.entry.scroll", json::object());
        if (!service_.input("scroll", std::make_pair(reference, delta.get<double>()), options)) {
            throw InputInterrupted(MSG_MISSION_SCROLL_CHANGED);
        }
    }
    goddess_state_scope_ = selection_scope();
}

void SourceDungeon::set_goddess_option(bool double_option, bool wanted, std::optional<std::pair<bool, bool>> observed) {
    if (double_option && module_ == "deep") throw MiniError(MSG_DEEP_DOUBLE_LOOT);
    const std::string role = double_option ? "dungeon.entry.double_loot" : "dungeon.mission.accept";
    if (pending_toggle(role, wanted)) return;
    ensure_goddess_geometry("goddess.entry", role);
    if (!observed) {
        wait(
            [this, &observed, double_option](const GameFrame& capture) {
                if (const auto option = observer_->option(rules(), capture, double_option)) {
                    observed = std::make_pair(option->selected, option->disabled);
                }
                return observed.has_value();
            },
            option_name(double_option), base::Seconds(120.0), {}, false);
    }
    if (observed->first == wanted) {
        if (!double_option) mission_selected_ = wanted;
        remember_toggle(role, wanted);
        return;
    }
    if (observed->second) {
        if (wanted && service_.stops_on_currency_exhaustion()) service_.check_dungeon_currency();
        throw DungeonObservationPending(option_name(double_option) + std::string(MSG_OPTION_DISABLED));
    }
    // The list's layout after the press, from the prepared mission record.
    const PreparedRecord* scroll =
        find_prepared_role(runtime().prepared_bundle("goddess.entry", prepared_state("goddess.entry", json::object())),
                           "dungeon.entry.scroll");
    const json record = scroll ? scroll->metadata() : json::object();
    const std::string want = wanted ? "true" : "false";
    const json* table = base::find_member(record, double_option ? "after_double_toggle" : "after_main_toggle");
    const json* after = nullptr;
    if (table != nullptr && double_option) {
        const json* row = base::find_member(*table, mission_selected_ ? "true" : "false");
        after = row ? base::find_member(*row, want) : nullptr;
    } else if (table != nullptr) {
        after = base::find_member(*table, want);
    }
    prepared_action("goddess.entry", role);
    if (after != nullptr && after->is_object()) {
        mission_expanded_ = after->value("expanded", mission_expanded_);
        mission_rewards_present_ = after->value("rewards", mission_rewards_present_);
        mission_scroll_offset_ = after->value("offset", mission_scroll_offset_);
    }
    if (!double_option) mission_selected_ = wanted;
    remember_toggle(role, wanted);
}

void SourceDungeon::set_goddess_matching(bool wanted) {
    ensure_goddess_geometry("goddess.entry", "dungeon.entry.match");
    const std::optional<bool> on = matching_once("dungeon.entry.match", wanted);
    if (!on) return;
    if (*on != wanted) prepared_action("goddess.entry", "dungeon.entry.match");
    remember_toggle("dungeon.entry.match", wanted);
}

// ---- recovery ----

void SourceDungeon::return_result_entry_to_list() {
    // Bounded like every screen wait: a list that is never recognised turns
    // into the loop's recovery instead of pressing back forever; a handled
    // popup renews the cycle.
    base::Clock& clock = service_.clock();
    const auto cycle = std::chrono::duration_cast<base::MonoTime::duration>(observation_cycle());
    base::MonoTime deadline = clock.monotonic_now() + cycle;
    for (;;) {
        service_.check();
        if (clock.monotonic_now() >= deadline) {
            throw DungeonObservationPending(std::string(MSG_RESULT_ENTRY_RETURN) + std::string(MSG_SCREEN_RETRY));
        }
        const UiRouteSnapshotPtr taken = snapshot();
        const ObservationContext context = service_.dungeon_observation_context();
        const GameFrame capture = window().capture();
        if (fullscreen_popup::recover_fullscreen_popup(service_, &capture)) {
            deadline = clock.monotonic_now() + cycle;
            continue;
        }
        const std::optional<std::string> label = classify_entry_screen(capture);
        if (!service_.same_dungeon_observation(context)) {
            service_.sleep(GODDESS_POLL);
            continue;
        }
        if (label == "list") {
            clear_selection_checkpoint();
            service_.reset_result_entry_recovery();
            service_.status(std::string(MSG_RESULT_ENTRY_LISTED));
            return;
        }
        if (label == "entry") {
            ocr_scene_ = "goddess.entry";
            const CoordinateRef reference = resolve("goddess.entry", "dungeon.entry.back", json::object());
            InputOptions options;
            options.guard = guard(taken, [this, context] { return service_.same_dungeon_observation(context); });
            options.skip_if_guard_fails = true;
            const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
            service_.input("click", reference, options);
        }
        service_.sleep(GODDESS_POLL);
    }
}

}  // namespace mini_torvek::dungeon
