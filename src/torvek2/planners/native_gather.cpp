#include "torvek2/planners/native_gather.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/observers/life_binding.hpp"
#include "torvek2/planners/arbeit_crafting.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/ui/map_resources.hpp"

namespace torvek2::native_gather {
namespace {

using json = nlohmann::json;

constexpr const char* GATHER_SELECTION = "gather.selection";
constexpr const char* GATHER_RESET = "gather.selection_reset";
constexpr const char* GATHER_NATIVE = "gather.native_activity";
constexpr const char* GATHER_STOP = "gather.stop";
constexpr const char* GATHER_NOT_ENDED_MISSING = "owned_native_stop_or_two_distinct_idle_observations";

bool gather_activity_phase(std::string_view phase) { return phase == GATHER_NATIVE || phase == GATHER_STOP; }

bool gather_nonempty(const json& v) {
    return !(v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_structured() && v.empty()));
}

json gather_names(std::initializer_list<std::string_view> list) {
    json out = json::array();
    for (const auto name : list) out.push_back(name);
    return out;
}

std::optional<base::WallTime> gather_time(const json& value) {
    if (!value.is_string()) return std::nullopt;
    try {
        return evidence::stamp(value.get<std::string>());
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// Whether `later` was observed strictly after `earlier`; an unreadable time
// is never later.
bool gather_after(const json& later, const json& earlier) {
    const auto a = gather_time(later);
    const auto b = gather_time(earlier);
    return a && b && *a > *b;
}

std::string receipt_phase(const json& receipt) { return text_field(receipt, "phase").value_or(""); }

// What one planning call works on.
struct GatherPlan {
    const json& node;
    const json& snapshot;
    const json& receipt;
    const json& candidates;
    const GatherHooks& hooks;
    base::Clock& clock;
    const json& life;
    std::string phase;
    std::string route;
    json sources = json::array();
    json reconciliation;  // an accepted selection reconciliation, or null

    json wait(std::string_view reason, const json& missing) const { return waiting_result(node, reason, missing, receipt, json::object()); }
    bool fresh(const json& record) const { return evidence::fresh(record, snapshot, clock); }
    const json& child() const { return value_of(receipt, "child_receipt"); }

    std::optional<json> binding_gap();
    std::optional<json> reconciliation_gap();
    json tape(const std::string& for_route) const;
    json action(const json& rows, const json& refs, std::string_view to_phase, json child_receipt, bool prior, const json& observed_at,
                bool attach) const;
    json selection(const std::string& for_route, bool prior, const json& observed_at) const {
        return action(tape(for_route), sources, GATHER_SELECTION, {{"route_id", for_route}}, prior, observed_at, true);
    }
    std::optional<json> resume(const json& idle) const;
    json run();
};

// Steps 2 and 3: the route belongs to the hold's candidates, or is the typed
// objective's route.
std::optional<json> GatherPlan::binding_gap() {
    if (!candidates.is_null()) {
        for (const json& row : array_or_empty(candidates)) {
            if (text_is(row, "kind", "native_gather") && text_is(row, "route_id", route)) return std::nullopt;
        }
        return wait("gather_output_route_mismatch", gather_names({"current_route_in_source_output_candidates"}));
    }
    if (value_of(life, "node_id") != json(node_key(node)) || !text_is(life, "semantics", "life.gather")) {
        return wait("gather_objective_semantics_unavailable", gather_names({"current_typed_gather_objective_binding"}));
    }
    const json binding = bind_native_gather_objective(hooks.data_root, node, snapshot, receipt, clock);
    if (!flag_is_true(binding, "ready") || !text_is(binding, "native_route_id", route) || binding != value_of(life, "objective_binding")) {
        const json& missing = value_of(binding, "missing");
        return wait("current_typed_gather_objective_to_route_unavailable",
                    missing.is_array() && !missing.empty() ? missing : gather_names({"same_current_typed_gatherable_source_route"}));
    }
    for (const json& ref : array_or_empty(value_of(binding, "source_refs"))) sources.push_back(ref);
    return std::nullopt;
}

// Step 5: a reconciled selection input counts only with current, typed
// evidence of the same goal under the current lease, observed after it.
std::optional<json> GatherPlan::reconciliation_gap() {
    if (!flag_is_true(life, "selection_reconciled")) return std::nullopt;
    const json& e = value_of(life, "selection_reconciliation_evidence");
    const json& operation = value_of(value_of(snapshot, "pending_input"), "operation_id");
    const bool ok = fresh(e) && flag_is_true(e, "confirmed") && gather_nonempty(operation) && value_of(e, "original_operation_id") == operation &&
                    value_of(e, "goal_scope") == value_of(receipt, "goal_scope") &&
                    value_of(e, "input_epoch") == value_of(value_of(snapshot, "input_owner"), "epoch") &&
                    gather_nonempty(value_of(e, "current_typed")) && gather_nonempty(value_of(e, "source_refs")) &&
                    value_of(e, "original_input_effect_inferred") == json(false) && receipt.is_object() &&
                    gather_after(value_of(e, "observed_at"), value_of(receipt, "observed_at"));
    if (!ok) {
        return wait("gather_selection_reconciliation_unconfirmed", gather_names({"current_typed_selection_or_empty_panels_same_goal_new_lease"}));
    }
    reconciliation = e;
    return std::nullopt;
}

// The route's selection tape on the observed layout; every scroll row
// carries the observation's safe area.
json GatherPlan::tape(const std::string& for_route) const {
    if (!hooks.tape) throw ValueRefusal("gather_tape_builder_required");
    const json& viewport = value_of(life, "viewport");
    const auto percent = number_field(life, "ui_percent");
    if (!viewport.is_array() || viewport.size() != 2 || !percent) throw ValueRefusal("current_native_life_layout_required");
    json rows = hooks.tape(for_route, viewport[0], viewport[1], *percent, value_of(life, "safe_rect")).actions;
    if (!rows.is_array() || rows.empty()) throw ValueRefusal("gather_selection_tape_empty");
    for (json& row : rows) {
        if (text_is(row, "kind", "scroll")) row["safe_rect"] = value_of(life, "safe_rect");
    }
    return rows;
}

json GatherPlan::action(const json& rows, const json& refs, std::string_view to_phase, json child_receipt, bool prior, const json& observed_at,
                        bool attach) const {
    json proposal_refs = refs;
    if (attach && !reconciliation.is_null()) {
        for (const json& ref : array_or_empty(value_of(reconciliation, "source_refs"))) proposal_refs.push_back(ref);
    }
    json result = authored_action(node, snapshot, rows, proposal_refs, to_phase, receipt, std::move(child_receipt), prior, observed_at, clock);
    if (attach && !reconciliation.is_null()) {
        result["effect_evidence"].push_back(reconciliation);
        result["proposal"]["prior_effect_evidence"] = json::array({reconciliation});
    }
    return result;
}

// After the game's own gathering ended before the goal: the same route
// again, on a current field HUD laid out as the owned observation was.
std::optional<json> GatherPlan::resume(const json& idle) const {
    if (!text_is(child(), "route_id", route)) return wait("gather_resume_route_changed", gather_names({"original_owned_gather_route"}));
    const json& hud = value_of(snapshot, "field_hud");
    if (!fresh(hud) || !flag_is_true(hud, "confirmed")) {
        return wait("gather_resume_field_hud_unconfirmed", gather_names({"current_field_hud_after_native_end"}));
    }
    const json& context = value_of(snapshot, "current_context");
    const json& profile = value_of(context, "profile");
    const json& layout = value_of(snapshot, "layout");
    const bool same_layout = flag_is_true(context, "ok") && flag_is_true(context, "field_hud") && flag_is_true(profile, "visual_confirmed") &&
                             is_present(profile, "percent") && value_of(profile, "percent") == value_of(life, "ui_percent") &&
                             is_present(layout, "observed_at") && value_of(layout, "observed_at") == value_of(hud, "observed_at") &&
                             value_of(layout, "viewport") == value_of(life, "viewport") && value_of(layout, "safe_rect") == value_of(life, "safe_rect") &&
                             value_of(layout, "canvas_scale") == value_of(life, "canvas_scale");
    if (!same_layout) {
        return wait("gather_resume_current_layout_unconfirmed", gather_names({"current_source_layout_matches_owned_profile"}));
    }
    json result = authored_action(node, snapshot, tape(route), sources, GATHER_SELECTION, receipt, {{"route_id", route}}, true,
                                  value_of(hud, "observed_at"), clock);
    result["reason"] = "owned_gather_ended_resume_remaining_goal";
    result["effect_evidence"] = idle;
    result["proposal"]["prior_effect_evidence"] = idle;
    result["proposal"]["current_binding"]["resume_basis"] = "same_route_two_distinct_idle_and_current_field_layout";
    return result;
}

json GatherPlan::run() {
    // 1. A current, confirmed observation names the route.
    if (!fresh(life) || !flag_is_true(life, "confirmed") || !has_text(life, "route_id")) {
        return wait("current_native_life_binding_unavailable", gather_names({"current_native_life"}));
    }
    route = life.at("route_id").get<std::string>();
    // 2.-3.
    if (auto gap = binding_gap()) return *gap;
    // 4. The observed layout.
    if (!flag_is_true(life, "profile_confirmed")) {
        if (flag_is_true(life, "reconciliation_only")) {
            return wait("owned_gather_reconciliation_observing", gather_names({"two_current_idle_observations_and_current_field_layout"}));
        }
        return wait("gather_profile_unconfirmed", gather_names({"current_profile"}));
    }
    // 5.
    if (auto gap = reconciliation_gap()) return *gap;

    const std::string checkpoint = text_field(life, "checkpoint").value_or("");
    try {
        // 6. The catalog's sources first, then the typed binding's.
        const json definition = *movement_document(hooks.data_root);
        json catalog = json::array();
        for (const json& ref : array_or_empty(value_of(definition, "sources"))) catalog.push_back(ref);
        for (const json& ref : sources) catalog.push_back(ref);
        sources = std::move(catalog);

        // 7. The first matching case answers.
        if (phase == GATHER_SELECTION && !reconciliation.is_null() && checkpoint == "field_idle" &&
            flag_is_true(life, "selection_reconciliation_resume_ready")) {
            return selection(route, true, value_of(life, "observed_at"));
        }
        if (phase == GATHER_SELECTION && checkpoint == "locked_detail") {
            const json& restriction = value_of(life, "restriction_evidence");
            const json& reset = value_of(life, "selection_reset_action");
            if (!fresh(restriction) || !gather_nonempty(value_of(restriction, "identity_binding")) ||
                value_of(life, "current_unlock_confirmed") != json(false) || !text_is(reset, "kind", "key") || !text_is(reset, "key", "ESC") ||
                !has_text(life, "next_route_id")) {
                return wait("locked_gather_detail_reset_unproven", gather_names({"current_owned_locked_detail"}));
            }
            const json& own_refs = value_of(life, "source_refs");
            return action(json::array({reset}), gather_nonempty(own_refs) ? own_refs : sources, GATHER_RESET,
                          {{"route_id", route}, {"next_route_id", life.at("next_route_id")}}, true, nullptr, false);
        }
        if (phase == GATHER_RESET && checkpoint == "field_idle" && flag_is_true(life, "selection_reset_confirmed")) {
            if (value_of(child(), "next_route_id") != json(route)) {
                return wait("gather_reset_successor_route_changed", gather_names({"same_selected_next_candidate"}));
            }
            return selection(route, true, nullptr);
        }
        if (gather_activity_phase(phase)) {
            const json idle = idle_evidence(snapshot, receipt, clock);
            if (!idle.empty()) {
                if (auto resumed = resume(idle)) return *resumed;
            }
        }
        if (receipt.is_null() && checkpoint == "field_idle") return selection(route, false, nullptr);
        if (phase == GATHER_SELECTION && checkpoint == "selected_detail") {
            if (!flag_is_true(life, "current_unlock_confirmed")) {
                return wait("gather_current_unlock_unconfirmed", gather_names({"current_gatherable_unlock"}));
            }
            if (!text_is(child(), "route_id", route)) return wait("owned_gather_selection_changed", gather_names({"same_owned_gather_route"}));
            const json& viewport = value_of(life, "viewport");
            if (!viewport.is_array() || viewport.size() != 2) throw ValueRefusal("current_native_life_layout_required");
            const json link = arbeit_movement::gather_nearby_candidate(hooks.data_root, route, viewport[0], viewport[1], value_of(life, "canvas_scale"),
                                                                       value_of(life, "safe_rect"), value_of(life, "detail"));
            return action(json::array({link}), sources, GATHER_NATIVE, {{"route_id", route}}, true, nullptr, true);
        }
    } catch (const std::logic_error& e) {
        // 8. Movement evidence, lookup and value errors of the layout.
        return wait("native_gather_geometry_unavailable", json::array({e.what()}));
    } catch (const json::exception& e) {
        return wait("native_gather_geometry_unavailable", json::array({e.what()}));
    }
    // 9.
    return wait("native_gather_effect_pending", gather_names({"current_inventory_goal", GATHER_NOT_ENDED_MISSING}));
}

}  // namespace

json idle_evidence(const json& snapshot, const json& receipt, base::Clock& clock) {
    json rows = json::array();
    if (!gather_activity_phase(receipt_phase(receipt))) return rows;
    const json& route = value_of(value_of(receipt, "child_receipt"), "route_id");
    const json& after = value_of(receipt, "observed_at");
    std::set<base::WallTime> times;
    for (const json& row : array_or_empty(value_of(value_of(snapshot, "native_life"), "idle_observations"))) {
        if (!evidence::fresh(row, snapshot, clock) || !flag_is_true(row, "idle") || route.is_null() || value_of(row, "route_id") != route) continue;
        const auto at = gather_time(value_of(row, "observed_at"));
        if (!at || !gather_after(value_of(row, "observed_at"), after)) continue;
        times.insert(*at);
        rows.push_back(row);
    }
    return times.size() >= 2 ? rows : json::array();
}

std::optional<json> owned_stop(const json& node, const json& snapshot, const json& receipt, base::Clock& clock) {
    const std::string phase = receipt_phase(receipt);
    const json& life = value_of(snapshot, "native_life");
    const json& child = value_of(receipt, "child_receipt");
    // 1. The first stop, or a retry of one the game answered without effect.
    const bool retry = phase == GATHER_STOP && flag_is_true(life, "stop_retry_no_effect") && gather_nonempty(value_of(life, "stop_retry_evidence"));
    if (phase != GATHER_NATIVE && !retry) return std::nullopt;
    const json& proposal = value_of(life, "stop_proposal");
    if (!evidence::fresh(life, snapshot, clock) || !evidence::fresh(proposal, snapshot, clock)) return std::nullopt;
    // 2. The stop belongs to the owned gathering input.
    const json& owned = retry ? value_of(child, "native_pending") : value_of(snapshot, "pending_input");
    const json& operation = value_of(owned, "operation_id");
    if (!text_is(proposal, "kind", "official_stop") || !text_is(proposal, "method", "stop_action") || !value_of(proposal, "params").is_null() ||
        !gather_nonempty(value_of(proposal, "source_refs")) || !gather_nonempty(value_of(proposal, "goal_evidence")) || !gather_nonempty(operation) ||
        value_of(proposal, "owned_operation_id") != operation) {
        return std::nullopt;
    }
    // 3. The stop alone, with the owned input kept for a retry.
    json next_child = child.is_object() ? child : json::object();
    next_child["native_pending"] = owned;
    if (!is_present(next_child, "goal_scope") && is_present(receipt, "goal_scope")) next_child["goal_scope"] = receipt["goal_scope"];
    json result = authored_action(node, snapshot, json::array({proposal}), proposal.at("source_refs"), GATHER_STOP, receipt, std::move(next_child),
                                  true, value_of(proposal, "observed_at"), clock);
    result["reason"] = "owned_gather_goal_reached_stop_then_observe_idle";
    return result;
}

json plan_native_gather(const json& node, const json& snapshot, const json& receipt, const json& candidates, const GatherHooks& hooks,
                        base::Clock& clock) {
    return GatherPlan{node, snapshot, receipt, candidates, hooks, clock, value_of(snapshot, "native_life"), receipt_phase(receipt), {}, json::array(), json()}
        .run();
}

json termination_cleanup(const json& node, const json& snapshot, const json& receipt, base::Clock& clock) {
    const std::string phase = receipt_phase(receipt);
    const json& life = value_of(snapshot, "native_life");
    const json& child = value_of(receipt, "child_receipt");
    // 1. The step termination of the owned goal's scope.
    const json termination = arbeit_crafting::detail::step_termination(node, snapshot, is_present(child, "goal_scope") ? child : receipt, clock);
    // 2. The observer's termination evidence is that same proof.
    const json& evidence_row = value_of(life, "termination_evidence");
    bool same = (text_is(node, "op", "life.gather") || text_is(node, "op", "inventory.hold")) && gather_activity_phase(phase) &&
                evidence::fresh(life, snapshot, clock) && !termination.is_null() && evidence::fresh(evidence_row, snapshot, clock) &&
                text_is(evidence_row, "semantics", TERMINATION_SEMANTICS);
    for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "process_started_at", "source", "observed_at"}) {
        same = same && value_of(evidence_row, key) == value_of(termination, key);
    }
    if (!same) {
        return waiting_result(node, "owned_gather_termination_cleanup_evidence_required",
                              gather_names({"same_native_step_termination_and_owned_activity"}), receipt, json::object());
    }
    // 3. The owned activity already ended.
    const json idle = idle_evidence(snapshot, receipt, clock);
    if (!idle.empty()) {
        json result = complete_result(node, termination, receipt);
        for (const json& row : idle) result["effect_evidence"].push_back(row);
        result["completion_basis"] = "native step terminated after owned activity ended";
        result["individual_objective_success_verified"] = false;
        return result;
    }
    // 4. Stop it.
    if (auto stop = owned_stop(node, snapshot, receipt, clock)) {
        (*stop)["reason"] = "owned_gather_step_terminated_stop_then_observe_idle";
        return *stop;
    }
    // 5.
    return waiting_result(node, "gather_goal_reached_owned_activity_not_ended", gather_names({GATHER_NOT_ENDED_MISSING}), receipt, json::object());
}

void install_native_gather(PlannerHooks& hooks, GatherHooks gather, base::Clock& clock) {
    auto shared = std::make_shared<const GatherHooks>(std::move(gather));
    const StepHook objective = [shared, &clock](const json& node, const json& snapshot, const json& receipt, const json&) {
        return step_result(plan_native_gather(node, snapshot, receipt, nullptr, *shared, clock));
    };
    const StepHook stop = [&clock](const json& node, const json& snapshot, const json& receipt, const json&) {
        return step_result(owned_stop(node, snapshot, receipt, clock));
    };
    hooks.gather_idle = [&clock](const json& snapshot, const json& receipt) { return list_entries(idle_evidence(snapshot, receipt, clock)); };
    hooks.steps[7] = [&clock](const json& node, const json& snapshot, const json& receipt, const json&) {
        return step_result(termination_cleanup(node, snapshot, receipt, clock));
    };
    hooks.steps[14] = stop;
    hooks.steps[20] = objective;
    hooks.steps[23] = objective;
    hooks.routes["hold.gather_stop"] = stop;
    // The shortage wait comes in as the effect: its candidates restrict the routes.
    hooks.routes["hold.gather"] = [shared, &clock](const json& node, const json& snapshot, const json& receipt, const json& shortage) {
        const json& rows = value_of(shortage, "supply_candidates");
        return step_result(plan_native_gather(node, snapshot, receipt, rows.is_array() ? rows : json::array(), *shared, clock));
    };
}

}  // namespace torvek2::native_gather
