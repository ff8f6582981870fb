// Closing a crafting UI the run opened by navigation only (see
// supply_selection.hpp). The cleanup record rides in the crafting child
// receipt, so the navigation pending record that opened the UI and the
// locked proof survive every close input until the field HUD is back.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/planners/arbeit_crafting.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/material_return.hpp"
#include "torvek2/planners/supply_selection.hpp"
#include "torvek2/programs/objective_occurrence.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2::supply_selection {

using nlohmann::json;

// Named (not anonymous) so the unity build keeps these apart.
namespace supply_cleanup_detail {

constexpr const char* OCCURRENCE_KEYS[] = {"quest_id", "instance_id", "accept_time", "process_started_at"};
constexpr std::string_view TERMINATION_BASIS = "native step termination after owned navigation UI cleanup";

[[noreturn]] void cleanup_refuse(std::string_view reason) { throw ValueRefusal(std::string(reason)); }

bool navigation_phase(const json& phase) {
    return phase.is_string() && std::find(std::begin(CRAFT_NAVIGATION), std::end(CRAFT_NAVIGATION), phase.get<std::string>()) != std::end(CRAFT_NAVIGATION);
}

std::int64_t integer_or(const json& value, std::int64_t fallback) { return value.is_number_integer() ? value.get<std::int64_t>() : fallback; }

// The locked proof of the chosen crafting route, when the selection has
// exactly one; null otherwise.
json locked_proof(const json& snapshot) {
    const json& selection = value_of(snapshot, "supply_selection");
    const json& candidate = value_of(selection, "candidate");
    if (!candidate.is_object()) return nullptr;
    std::vector<const json*> rows;
    for (const json& row : array_or_empty(value_of(snapshot, "supply_evidence"))) {
        if (text_is(row, "kind", "native_craft") && value_of(row, "recipe_id") == value_of(candidate, "recipe_id") &&
            value_of(row, "route_id") == value_of(candidate, "route_id")) {
            rows.push_back(&row);
        }
    }
    const json& observation = value_of(selection, "evidence");
    if (rows.empty() && flag_is_true(observation, "excluded")) rows.push_back(&value_of(observation, "evidence"));
    return rows.size() == 1 ? *rows[0] : json();
}

// The cleanup record of a navigation just seen to have shown its recipe:
// the candidate, the eligibility (a locked recipe) or the goal it reached,
// and the navigation's effect, proven on a surface observed after it.
json new_cleanup(const json& snapshot, const json& scene, const json& own, const json& navigation, const json& goal,
                 const json& proof, const json& goal_scope, base::Clock& clock) {
    const json& pending = value_of(snapshot, "pending_input");
    const json& recipe_id = value_of(scene, "recipe_id");
    if (!recipe_id.is_number_integer() || recipe_id.get<std::int64_t>() < 0) cleanup_refuse(MSG_CLEANUP_DETAIL);
    const json candidate = {{"kind", "native_craft"},
                            {"route_id", craft::craft_route_id(recipe_id.get<std::uint32_t>())},
                            {"recipe_id", recipe_id}};
    json shown;
    if (goal.is_null()) {
        if (!evidence::fresh(proof, snapshot, clock) || !has_text(proof, "identity_binding"))
            cleanup_refuse(MSG_CLEANUP_LOCKED);
        for (const char* key : {"kind", "route_id", "recipe_id"}) {
            if (value_of(proof, key) != candidate.at(key)) cleanup_refuse(MSG_CLEANUP_RECIPE);
        }
        if (text_is(scene, "stage", "field_hud")) {
            // The UI is already gone: the navigation's effect is the
            // detail the observer recorded with this pending input.
            shown = value_of(proof, "current_detail");
            if (!is_present(pending, "operation_id") ||
                value_of(shown, "pending_operation_id") != pending.at("operation_id")) {
                cleanup_refuse(MSG_CLEANUP_PREVIOUS);
            }
        } else {
            shown = scene;
        }
        if (!text_is(shown, "stage", "detail") || value_of(shown, "selected_recipe_id") != recipe_id ||
            !text_is(shown, "current_binding_kind", "typed current native recipe") ||
            value_of(value_of(shown, "input_owner"), "epoch") != own.at("epoch") ||
            value_of(shown, "window_signature") != value_of(scene, "window_signature")) {
            cleanup_refuse(MSG_CLEANUP_DETAIL);
        }
    } else {
        shown = scene;
        const std::string stage = value_text(value_of(scene, "stage"));
        if (stage != "detail" && stage != "facility" && stage != "hub" && stage != "field_hud")
            cleanup_refuse(MSG_CLEANUP_SURFACE);
    }
    if (arbeit_crafting::detail::stamp(value_of(shown, "observed_at")) <=
        arbeit_crafting::detail::stamp(value_of(navigation, "observed_at"))) {
        cleanup_refuse(MSG_CLEANUP_NEW);
    }
    const json navigation_effect = {{"source", value_of(shown, "source")},
                                    {"observed_at", value_of(shown, "observed_at")},
                                    {"confirmed", true},
                                    {"recipe_id", recipe_id},
                                    {"stage", value_of(shown, "stage")},
                                    {"operation_id", value_of(pending, "operation_id")},
                                    {"input_owner", value_of(snapshot, "input_owner")},
                                    {"craft_owner", own},
                                    {"goal_scope", goal_scope},
                                    {"basis", NAVIGATION_BASIS},
                                    {"individual_production_inferred", false}};
    return {{"original_pending", pending},
            {"original_receipt", navigation},
            {"candidate", candidate},
            {"eligibility", goal.is_null() ? proof : json()},
            {"navigation_effect", navigation_effect},
            {"return_receipt", nullptr},
            {"mode", goal.is_null() ? "retry_candidate" : "goal_complete"}};
}

}  // namespace supply_cleanup_detail

namespace scd = supply_cleanup_detail;

namespace detail {

json cleanup_goal_effect(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, base::Clock& clock) {
    const json native = objective_effect(node, snapshot, receipt, clock);
    if (flag_is_true(native, "confirmed") && text_is(native, "semantics", arbeit_crafting::NATIVE_ACHIEVED)) return native;
    json child = value_of(receipt, "child_receipt");
    if (!child.is_object()) child = json::object();
    if (!is_present(child, "goal_scope")) child["goal_scope"] = value_of(receipt, "goal_scope");
    json termination = arbeit_crafting::detail::step_termination(node, snapshot, child, clock);
    if (!termination.is_null()) return termination;
    const json request = validated_material_hold_request(data_root, node, snapshot, clock);
    if (request.is_object()) {
        const std::int64_t available = scd::integer_or(value_of(value_of(request, "current_inventory_evidence"), "available_quantity"), -1);
        const std::int64_t required = scd::integer_or(value_of(request, "required_quantity"), -1);
        if (required >= 0 && available >= required) return request;
    }
    return nullptr;
}

}  // namespace detail

json plan_supply_cleanup(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, const json& effect,
                         base::Clock& clock) {
    const std::string op = value_text(value_of(node, "op"));
    if (op != "inventory.hold" && op != "life.craft") return nullptr;
    const json& phase = value_of(receipt, "phase");
    const bool continuing = text_is(receipt, "phase", CLEANUP_PHASE);
    if (!continuing && !scd::navigation_phase(phase)) return nullptr;
    const json record = continuing ? value_of(value_of(receipt, "child_receipt"), "supply_cleanup") : json();
    const json navigation = continuing ? value_of(record, "original_receipt") : receipt;
    const auto wait = [&](std::string_view reason, const json& missing = nullptr) {
        return waiting_result(node, reason, missing.is_array() ? missing : json::array({reason}), receipt, json::object());
    };

    const json goal = detail::cleanup_goal_effect(data_root, node, snapshot, navigation, clock);
    if (!effect.is_null() && goal.is_null()) return wait(MSG_CLEANUP_GOAL);
    json proof;
    if (!continuing && goal.is_null()) {
        // Only a recipe locked by a current condition is closed again; a
        // material shortage or an unresolved condition never is.
        proof = scd::locked_proof(snapshot);
        if (!proof.is_object() || value_of(proof, "eligible") != false || value_of(proof, "material_shortage") == true ||
            !text_is(proof, "eligibility_kind", "current_recipe_condition_unavailable")) {
            return nullptr;
        }
    }

    try {
        const json& scene = value_of(snapshot, "crafting");
        if (!flag_is_true(scene, "confirmed") || !evidence::fresh(scene, snapshot, clock)) scd::cleanup_refuse(MSG_CLEANUP_SCENE);
        const json own = arbeit_crafting::detail::owner(scene, snapshot);
        const json child = arbeit_crafting::detail::validate_pending(node, snapshot, receipt, scene, own, true);

        const json& navigation_child = value_of(navigation, "child_receipt");
        const json& goal_scope = value_of(navigation_child, "goal_scope").is_object() ? value_of(navigation_child, "goal_scope")
                                                                                      : value_of(navigation, "goal_scope");
        const json& quest = value_of(snapshot, "current_quest");
        bool same_occurrence = flag_is_true(quest, "confirmed") && evidence::fresh(quest, snapshot, clock) &&
                               text_is(quest, "source", objective_occurrence::CURRENT_QUEST_SOURCE);
        for (const char* key : scd::OCCURRENCE_KEYS) {
            same_occurrence = same_occurrence && is_present(goal_scope, key) && value_of(quest, key) == value_of(goal_scope, key);
        }
        if (!same_occurrence) scd::cleanup_refuse(MSG_CLEANUP_OCCURRENCE);
        const bool termination = text_is(goal, "state", "step_complete");
        const bool step_changed = value_of(quest, "step_id") != value_of(goal_scope, "step_id");
        if (step_changed && !termination) scd::cleanup_refuse(MSG_CLEANUP_STEP);
        if (!scd::navigation_phase(value_of(navigation, "phase"))) scd::cleanup_refuse(MSG_CLEANUP_CONSUMING);

        const json& pending = value_of(snapshot, "pending_input");
        json cleanup;
        if (continuing) {
            if (text_is(record, "mode", "goal_complete") && goal.is_null()) scd::cleanup_refuse(MSG_CLEANUP_GOAL);
            if (value_of(value_of(record, "candidate"), "recipe_id") != value_of(scene, "recipe_id") ||
                value_of(value_of(record, "navigation_effect"), "craft_owner") != own ||
                value_of(value_of(record, "original_pending"), "planner_receipt") != navigation) {
                scd::cleanup_refuse(MSG_CLEANUP_NAVIGATION);
            }
            cleanup = record;
        } else {
            cleanup = scd::new_cleanup(snapshot, scene, own, navigation, goal, proof, goal_scope, clock);
        }

        const json& return_ui = value_of(snapshot, "material_return_ui");
        if (!text_is(return_ui, "source_family", "native_craft")) scd::cleanup_refuse(MSG_CLEANUP_FAMILY);
        json return_receipt = value_of(cleanup, "return_receipt");
        json return_node = node;
        if (return_receipt.is_object()) return_receipt["dispatch_state"] = value_of(pending, "status");
        if (step_changed) {
            return_node["step_id"] = value_of(quest, "step_id");
            if (return_receipt.is_object()) return_receipt["step_id"] = value_of(quest, "step_id");
        }
        const json back = material_return::plan_material_return(data_root, return_node, snapshot, return_receipt, cleanup["candidate"]["recipe_id"],
                                                                cleanup["original_pending"], clock);
        json evidence = json::array({cleanup["navigation_effect"]});
        const json& closed = value_of(back, "effect_evidence");
        if (closed.is_object()) evidence.push_back(closed);
        if (text_is(back, "status", "waiting")) return wait(value_text(value_of(back, "reason")), value_of(back, "missing"));

        if (text_is(back, "status", "complete")) {
            evidence.push_back(value_of(back, "field_return_evidence"));
            if (!goal.is_null()) {
                json done = complete_result(node, goal, receipt);
                for (const json& row : evidence) done["effect_evidence"].push_back(row);
                if (termination) {
                    done["individual_craft_success_verified"] = false;
                    done["completion_basis"] = scd::TERMINATION_BASIS;
                }
                return done;
            }
            return {{"status", "supply_retry"},
                    {"reason", MSG_CLEANUP_RETRY},
                    {"prior_effect_confirmed", true},
                    {"released_candidate", cleanup["candidate"]},
                    {"effect_evidence", std::move(evidence)},
                    {"next_receipt", nullptr},
                    {"action", nullptr},
                    {"proposal", nullptr},
                    {"missing", json::array()},
                    {"sent_to_game", false}};
        }

        // One close input; the cleanup record rides in the child receipt.
        cleanup["return_receipt"] = value_of(back, "next_receipt");
        json next_child = child;
        next_child["actions"] = json::array({back.at("action")});
        next_child["supply_cleanup"] = std::move(cleanup);
        next_child["goal_scope"] = goal_scope;
        const json& proposal = value_of(back, "proposal");
        json out = authored_action(node, snapshot, json::array({back.at("action")}), value_of(proposal, "source_refs"), CLEANUP_PHASE, receipt,
                                   next_child, true, value_of(return_ui, "observed_at"), clock);
        out["reason"] = value_of(back, "reason");
        out["effect_evidence"] = std::move(evidence);
        out["proposal"]["expected_effect"] = value_of(proposal, "expected_effect");
        return out;
    } catch (const std::exception& e) {
        return wait(e.what());
    }
}

}  // namespace torvek2::supply_selection
