// The movement, travel and autoplay steps of the operation planner
// (declared in arbeit_operations.hpp).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/wait_contract.hpp"
#include "torvek2/planners/acceptance_movement.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/group_npc_movement.hpp"
#include "torvek2/planners/quest_autoplay.hpp"
#include "torvek2/planners/typed_region_movement.hpp"

namespace torvek2 {

using nlohmann::json;
namespace am = arbeit_movement;

namespace {

constexpr std::string_view TRAVEL_NATIVE_UNAVAILABLE[] = {"quest_autoplay_evidence_unavailable:native_auto_play_explicitly_not_supported",
                                                          "current_quest_autoplay_CTA_disabled",
                                                          "current_same_quest_instance_StartAutoPlay_marker_missing"};
constexpr std::string_view TRAVEL_MARKER_MISSING = "current_same_quest_instance_StartAutoPlay_marker_missing";
constexpr std::string_view TRAVEL_DIRECT_OPS[] = {"move.target", "objective.move", "dialogue.talk", "dialogue.report", "objective.deliver",
                                                  "objective.inspect"};
constexpr std::string_view TRAVEL_INTERACTION_OPS[] = {"dialogue.talk", "dialogue.report", "objective.deliver", "objective.inspect"};
constexpr std::string_view TRAVEL_GOAL_SCOPE[] = {"quest_id", "instance_id", "accept_time", "step_id", "process_started_at"};

bool travel_prefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

template <std::size_t N>
bool travel_one_of(std::string_view text, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

std::string travel_phase(const json& receipt) { return receipt.is_object() ? value_text(value_of(receipt, "phase")) : std::string(); }
std::string travel_op(const json& node) { return value_text(value_of(node, "op")); }
const json& travel_child(const json& receipt) { return value_of(receipt, "child_receipt"); }
const json& travel_typed(const json& node) { return value_of(value_of(node, "params"), "typed_operands"); }

bool travel_group_operand(const json& typed) {
    return flag_is_true(typed, "ready") && value_of(value_of(typed, "operands"), "npc_group_tag").is_object();
}

// The map observation and the map snapshot inside it.
const json& travel_observation(const json& snapshot) { return value_of(snapshot, "map"); }
const json& travel_current(const json& snapshot) {
    const json& observation = travel_observation(snapshot);
    const json& inner = value_of(observation, "snapshot");
    return inner.is_object() ? inner : observation;
}

json travel_names(std::initializer_list<std::string_view> list) {
    json out = json::array();
    for (const std::string_view n : list) out.push_back(n);
    return out;
}

// A transition result: the receipt that follows, the evidence that proves
// the intermediate effect.
json travel_transition(const json& node, std::string_view reason, json next, json effect_evidence, const json& extra = json::object()) {
    json result = {{"status", "transition"},
                   {"reason", reason},
                   {"wait_reason", reason},
                   {"missing", json::array()},
                   {"action", nullptr},
                   {"proposal", nullptr},
                   {"effect_evidence", std::move(effect_evidence)},
                   {"next_receipt", std::move(next)},
                   {"operation", node_key(node)},
                   {"sent_to_game", false},
                   {"not_objective_completion", true}};
    for (const auto& [key, value] : extra.items()) {
        if (!result.contains(key)) result[key] = value;
    }
    return result;
}

// A copy of an input row with the map's safe rectangle on map gestures.
json travel_row(const json& action, const json& current) {
    json row = action;
    const std::string kind = value_text(value_of(row, "kind"));
    if (kind == "scroll" || kind == "map_drag" || kind == "map_long_press") row["safe_rect"] = value_of(current, "safe_rect");
    return row;
}

bool travel_later(const json& a, const json& b) {
    try {
        return a.is_string() && b.is_string() && evidence::stamp(a.get<std::string>()) > evidence::stamp(b.get<std::string>());
    } catch (const std::invalid_argument&) {
        return false;
    }
}

}  // namespace

namespace travel::detail {

base::WallTime travel_now(const json& snapshot, base::Clock& clock) {
    const json& now = value_of(snapshot, "now");
    if (now.is_string()) return evidence::stamp(now.get<std::string>());
    return clock.utc_now();
}

json movement_result(const json& node, const json& snapshot, const json& current, const json& planned, const json& receipt, const json& binding) {
    (void)snapshot;
    const std::string status = value_text(value_of(planned, "status"));
    const json& answer_receipt = value_of(planned, "next_receipt");
    if (status == "transition") {
        const json& evidence_in = value_of(planned, "evidence");
        const bool replan = text_is(answer_receipt, "phase", "replan_ready") &&
                            (text_is(answer_receipt, "world_target_stage", "replan") || text_is(answer_receipt, "group_npc_stage", "replan"));
        const json& arrival = value_of(evidence_in, "original_goal_arrival");
        if (receipt.is_null() || !replan || value_of(answer_receipt, "resolved_navigation_receipt") != travel_child(receipt) || arrival.is_null() ||
            (arrival.is_object() && arrival.empty())) {
            return waiting_result(node, "movement_replan_original_arrival_evidence_required",
                                  travel_names({"owned_original_navigation_effect_before_replan"}), receipt, json::object());
        }
        json next = receipt;
        next["phase"] = "movement.replan_ready";
        next["dispatch_state"] = "effect_confirmed";
        next["observed_at"] = current.at("captured_at");
        next["child_receipt"] = answer_receipt;
        return travel_transition(node, "original_movement_arrived_current_target_replan_required", std::move(next), json::array({evidence_in}));
    }
    if (status == "arrived") {
        if (travel_op(node) == "move.target") {
            const json proof = {{"source", value_of(current, "observation_source")},
                                {"evidence", value_of(planned, "evidence")},
                                {"goal", value_of(binding, "goal")},
                                {"observed_at", current.at("captured_at")}};
            return complete_result(node, proof, receipt);
        }
        return waiting_result(node, "arrival_observed_quest_effect_pending", travel_names({"current_objective_completion"}), receipt, json::object());
    }
    if (status == "action") {
        const json row = travel_row(value_of(planned, "action"), current);
        const json& refs = value_of(binding, "source_refs");
        const json sources = refs.is_array() ? refs : json::array({value_of(planned, "evidence")});
        return authored_action(node, snapshot, json::array({row}), sources, "movement." + value_text(value_of(answer_receipt, "phase")), receipt,
                               answer_receipt, !receipt.is_null(), current.at("captured_at"));
    }
    const json& reason = value_of(planned, "wait_reason");
    const json& missing = value_of(planned, "missing");
    json contract;
    if (text_is(planned, "wait_kind", WAIT_KIND) && text_is(planned, "wait_family", group_npc_movement::WAIT_FAMILY)) {
        contract = effect_wait_contract(receipt, group_npc_movement::WAIT_FAMILY);
    }
    json extra = {{"wait_contract", contract}, {"movement_evidence", value_of(planned, "evidence")}};
    return waiting_result(node, reason.is_string() && !reason.get<std::string>().empty() ? reason.get<std::string>() : "movement_effect_pending",
                          missing.is_array() && !missing.empty() ? missing : travel_names({"current_map_transition_effect"}), receipt, extra);
}

json movement(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, base::Clock& clock) {
    const json& observation = travel_observation(snapshot);
    const json& current = travel_current(snapshot);
    const std::string phase = travel_phase(receipt);
    if (value_of(observation, "ok") == json(false) || (value_of(observation, "planner_ready") == json(false) && phase != "movement.move_sent")) {
        const json& missing = value_of(observation, "missing");
        return waiting_result(node, "current_map_provider_unavailable",
                              missing.is_array() && !missing.empty() ? missing : travel_names({"current_map_observation"}), receipt, json::object());
    }
    if (value_of(current, "session_id") != value_of(snapshot, "session_id") ||
        value_of(value_of(current, "identity"), "character_id") != value_of(snapshot, "character_id")) {
        return waiting_result(node, "current_map_owner_changed", travel_names({"current_map_owner"}), receipt, json::object());
    }
    const base::WallTime now = travel_now(snapshot, clock);
    const json& child = travel_child(receipt);
    const std::string op = travel_op(node);

    // Typed operands choose a specialised planner.
    const json& typed = travel_typed(node);
    if (travel_group_operand(typed)) {
        return movement_result(node, snapshot, current, group_npc_movement::plan_group_npc_movement(data_root, node, snapshot, child, now), receipt, nullptr);
    }
    if (text_is(typed, "operation", "objective.move") && op == "objective.move") {
        return movement_result(node, snapshot, current, typed_region_movement::plan_typed_region_movement(data_root, typed, current, child, now), receipt,
                               nullptr);
    }
    if (text_is(typed, "operation", "objective.inspect") && op == "move.target") {
        json inspected = node;
        inspected["op"] = "objective.inspect";
        return movement_result(node, snapshot, current, group_npc_movement::plan_world_target_movement(data_root, inspected, snapshot, child, now), receipt,
                               nullptr);
    }

    // The map planners read the map where it is and the tick's descriptors
    // beside it; a map that is no object is the descriptors' record alone.
    const json& descriptors = value_of(snapshot, "runtime_descriptors");
    json loose_map;
    if (!current.is_object()) {
        loose_map = current;
        loose_map["runtime_descriptors"] = descriptors;
    }
    const json& map = current.is_object() ? current : loose_map;
    base::VirtualClock at(now);
    json bindings = json::array();
    const json& params = value_of(node, "params");
    if (text_is(params, "target_binding", "current_offer.giver")) {
        std::vector<const json*> offers;
        const json offer_rows = proofs(snapshot, "offers");
        for (const json& offer : offer_rows) {
            if (evidence::fresh(offer, snapshot, at) && scope(offer, node) && value_of(offer, "giver").is_object()) offers.push_back(&offer);
        }
        if (offers.size() != 1) {
            return waiting_result(node, "current_offer_giver_unavailable", travel_names({"current_exact_offer.giver"}), receipt, json::object());
        }
        bindings.push_back(am::bind_offer_movement_goal(data_root, *offers.front(), map, now));
    } else {
        json expected;
        const json& quest = value_of(value_of(snapshot, "quest_state_read"), "current_quest");
        if (evidence::fresh(quest, snapshot, at) && scope(quest, node)) {
            expected = json::object();
            for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "step_index"}) expected[key] = value_of(quest, key);
            expected["objective_index"] = value_of(node, "objective_index");
        }
        for (const json& target : array_or_empty(value_of(params, "targets"))) bindings.push_back(am::bind_movement_goal(data_root, target, map, descriptors, expected, at));
    }
    std::vector<const json*> ready;
    std::set<std::string> missing;
    for (const json& binding : bindings) {
        if (flag_is_true(binding, "ready")) ready.push_back(&binding);
        for (const json& name : array_or_empty(value_of(binding, "missing"))) missing.insert(value_text(name));
    }
    if (ready.size() != 1) {
        json names = json::array();
        for (const std::string& name : missing) names.push_back(name);
        if (names.empty()) names.push_back("unique_source_target");
        return waiting_result(node, "movement_destination_binding_unavailable", names, receipt, {{"target_bindings", bindings}});
    }
    const json& binding = *ready.front();
    return movement_result(node, snapshot, current, am::plan_movement(map, value_of(binding, "goal"), child, now), receipt, binding);
}

std::optional<json> quest_autoplay(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, bool offer,
                                   base::Clock& clock) {
    const std::string phase = travel_phase(receipt);
    if (!receipt.is_null() && !travel_prefix(phase, "quest_autoplay.")) return std::nullopt;
    const json& observation = travel_observation(snapshot);
    if (value_of(observation, "ok") == json(false) || value_of(observation, "planner_ready") == json(false)) return std::nullopt;
    const json& current = travel_current(snapshot);
    const base::WallTime now = travel_now(snapshot, clock);
    base::VirtualClock at(now);
    std::vector<const json*> requests;
    const json request_rows = proofs(snapshot, offer ? "offers" : "action_requests");
    for (const json& row : request_rows) {
        if (evidence::fresh(row, snapshot, at) && scope(row, node, !offer)) requests.push_back(&row);
    }
    if (requests.size() != 1) return std::nullopt;
    const json& request = *requests.front();
    const json& child = travel_child(receipt);
    const json answer = offer ? ::torvek2::quest_autoplay::plan_offer_autoplay(data_root, current, request, child, now)
                              : ::torvek2::quest_autoplay::plan_quest_autoplay(data_root, current, request, child, now);

    if (!text_is(answer, "status", "action")) {
        const std::string op = travel_op(node);
        const json& params = value_of(node, "params");
        int npc_targets = 0;
        for (const json& target : array_or_empty(value_of(params, "targets"))) npc_targets += text_is(target, "kind", "npc") ? 1 : 0;
        const json& typed = travel_typed(node);
        const bool direct = (travel_one_of(op, TRAVEL_DIRECT_OPS) &&
                             ((offer && text_is(params, "target_binding", "current_offer.giver")) || npc_targets == 1)) ||
                            (flag_is_true(typed, "ready") && (text_is(typed, "operation", "objective.move") ||
                                                              text_is(typed, "operation", "objective.inspect") || travel_group_operand(typed)));
        const std::string reason = value_text(value_of(answer, "wait_reason"));
        if (direct && travel_one_of(reason, TRAVEL_NATIVE_UNAVAILABLE)) {
            if (receipt.is_null()) return std::nullopt;
            if (reason == TRAVEL_MARKER_MISSING && phase == "quest_autoplay.quest_map_open_sent" && flag_is_true(current, "map_visible") &&
                flag_is_true(current, "map_ready") && travel_later(value_of(current, "captured_at"), value_of(receipt, "observed_at"))) {
                json next = receipt;
                next["phase"] = "movement.approach_ready";
                next["dispatch_state"] = "effect_confirmed";
                next["observed_at"] = current["captured_at"];
                next.erase("child_receipt");
                json proof = value_of(answer, "evidence");
                if (!proof.is_object()) proof = json::object();
                proof["source"] = value_of(current, "observation_source");
                proof["observed_at"] = current["captured_at"];
                proof["map_open_observed"] = true;
                proof["native_autoplay_dispatched"] = false;
                return travel_transition(node, "current_open_map_has_no_native_quest_marker_use_direct_target", std::move(next),
                                         json::array({std::move(proof)}));
            }
        }
        const json& missing = value_of(answer, "missing");
        return waiting_result(node, reason.empty() ? "quest_native_autoplay_effect_pending" : reason,
                              missing.is_array() && !missing.empty() ? missing : travel_names({"current_native_quest_callback_or_effect"}), receipt,
                              {{"native_action_scope", "quest_instance"}, {"current_request", request}, {"autoplay_evidence", value_of(answer, "evidence")}});
    }
    json next_child = value_of(answer, "next_receipt");
    next_child["action_scope"] = "quest_instance";
    json requested = json::object();
    for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "objective_index", "process_started_at"}) {
        requested[key] = value_of(request, key);
    }
    next_child["requested_objective"] = std::move(requested);
    const std::string child_phase = value_text(value_of(next_child, "phase"));
    return authored_action(node, snapshot, json::array({travel_row(value_of(answer, "action"), current)}), json::array({value_of(answer, "evidence")}),
                           "quest_autoplay." + child_phase, receipt, next_child, !receipt.is_null(), current.at("captured_at"), clock);
}

std::optional<json> map_card_accept(const json& node, const json& snapshot, const json& receipt, const TravelHooks& hooks, base::Clock& clock) {
    if (!receipt.is_null() && !travel_prefix(travel_phase(receipt), "map_quest_card.")) return std::nullopt;
    if (receipt.is_null() && !value_of(value_of(snapshot, "action_proposals"), node_key(node)).is_null()) return std::nullopt;
    const json& frame = value_of(snapshot, "map_quest_card_frame");
    if (receipt.is_null() && frame.is_null()) return std::nullopt;
    if (!hooks.map_quest_accept) return std::nullopt;
    const json& current = travel_current(snapshot);
    // The card flow reads the map snapshot apart, so the whole snapshot is
    // not copied each tick to put the unwrapped map in its place.
    BoundStep step = hooks.map_quest_accept(node, snapshot, current, frame.is_null() ? json::object() : frame, travel_child(receipt),
                                            travel_now(snapshot, clock));
    json& answer = step.record;
    const std::string status = value_text(value_of(answer, "status"));
    if (status == "accepted") return complete_result(node, value_of(answer, "evidence"), receipt);
    if (status != "action") {
        const std::string reason = value_text(value_of(answer, "wait_reason"));
        json contract;
        if (text_is(answer, "wait_kind", WAIT_KIND) && text_is(answer, "wait_family", "map_quest_card")) {
            contract = effect_wait_contract(receipt, "map_quest_card");
        }
        return waiting_result(node, reason.empty() ? "current_map_card_effect_required" : reason,
                              travel_names({"current_exact_waiting_instance_card_or_native_acceptance_effect"}), receipt,
                              {{"direct_accept_supported", false}, {"map_card_evidence", value_of(answer, "evidence")}, {"wait_contract", contract}});
    }
    // The step's row and receipt are moved on, the shared binding written
    // into them here, where they are kept.
    json action = std::move(answer["action"]);
    json next_child = std::move(answer["next_receipt"]);
    step.write_into(action, next_child);
    json observed = value_of(value_of(snapshot, "current_map_accept"), "observed_at");
    if (observed.is_null()) observed = current.at("captured_at");
    const std::string phase = "map_quest_card." + value_text(value_of(next_child, "stage"));
    return authored_action(node, snapshot, json::array({std::move(action)}), json::array({std::move(answer["evidence"])}), phase, receipt,
                           std::move(next_child), !receipt.is_null(), observed, clock);
}

std::optional<json> objective_travel(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt,
                                     base::Clock& clock) {
    const std::string op = travel_op(node);
    if (!travel_one_of(op, TRAVEL_INTERACTION_OPS)) return std::nullopt;
    const std::string phase = travel_phase(receipt);
    const bool approaching = travel_prefix(phase, "movement.");
    if (!value_of(value_of(snapshot, "action_proposals"), node_key(node)).is_null() && !approaching) return std::nullopt;
    if (!receipt.is_null() && !approaching && phase != "objective.arrived") return std::nullopt;
    if (phase == "objective.arrived") {
        return waiting_result(node, "destination_arrived_current_interaction_required", travel_names({"current_owned_NPC_or_quest_interaction_control"}),
                              receipt, json::object());
    }

    // The destination: one NPC, a world target or a group NPC.
    const json& params = value_of(node, "params");
    json npc_targets = json::array();
    for (const json& target : array_or_empty(value_of(params, "targets"))) {
        if (text_is(target, "kind", "npc")) npc_targets.push_back(target);
    }
    const json& typed = travel_typed(node);
    enum class Destination { npc, world, group } destination;
    if (npc_targets.size() == 1) {
        destination = Destination::npc;
    } else if (op == "objective.inspect" && flag_is_true(typed, "ready") && text_is(typed, "operation", "objective.inspect")) {
        destination = Destination::world;
    } else if (travel_group_operand(typed)) {
        destination = Destination::group;
    } else {
        return std::nullopt;
    }

    if (approaching) {
        base::VirtualClock at(travel_now(snapshot, clock));
        const json& goal_scope = value_of(receipt, "goal_scope");
        const json& child = travel_child(receipt);
        std::vector<json> found;
        // The bound goal's NPC, compared on its low 32 bits.
        json goal_npc;
        if (destination == Destination::npc) {
            const json bound = am::bind_movement_goal(data_root, npc_targets[0]);
            goal_npc = value_of(value_of(bound, "goal"), "npc_id");
        }
        for (const json& row : proofs(snapshot, "interaction_ready")) {
            if (!evidence::fresh(row, snapshot, at) || !text_is(row, "kind", "owned_objective_interaction") || !flag_is_true(row, "confirmed") ||
                !flag_is_true(row, "ownership_verified") || value_of(row, "node_id") != value_of(node, "id") || !scope(row, node, true)) {
                continue;
            }
            const bool scoped = std::all_of(std::begin(TRAVEL_GOAL_SCOPE), std::end(TRAVEL_GOAL_SCOPE), [&](std::string_view key) {
                const json& want = value_of(goal_scope, key);
                return !want.is_null() && value_of(row, key) == want;
            });
            if (!scoped || !travel_later(value_of(row, "observed_at"), value_of(receipt, "observed_at"))) continue;
            bool same = false;
            if (destination == Destination::group) {
                same = !value_of(child, "group_npc_key").is_null() && value_of(child, "group_npc_key") == value_of(row, "entity_key") &&
                       value_of(row, "npc_id") == value_of(child, "group_npc_id");
            } else if (destination == Destination::world) {
                same = !value_of(child, "world_target_key").is_null() && value_of(child, "world_target_key") == value_of(row, "entity_key") &&
                       value_of(row, "instant_prop_id") == value_of(child, "world_target_definition_id");
            } else {
                const json& have = value_of(row, "npc_id");
                same = base::is_integer(goal_npc) && base::is_integer(have) &&
                       static_cast<std::uint32_t>(*base::integer_value(goal_npc)) == static_cast<std::uint32_t>(*base::integer_value(have));
            }
            if (same) found.push_back(row);
        }
        if (found.size() == 1) {
            json next = receipt;
            next["phase"] = "objective.arrived";
            next["dispatch_state"] = "effect_confirmed";
            next["observed_at"] = found.front()["observed_at"];
            return travel_transition(node, "current_owned_interaction_resolved_target_approach", std::move(next), json(found),
                                     {{"geometric_arrival_verified", false}});
        }
    }

    // The approach as a move to the target.
    json approach = node;
    approach["op"] = "move.target";
    approach["params"]["targets"] = npc_targets;
    json result = movement(data_root, approach, snapshot, receipt, clock);
    if (!text_is(result, "status", "complete")) {
        result["parent_operation"] = op;
        return result;
    }
    json next = receipt.is_object() ? receipt : json::object();
    next["node_id"] = node_key(node);
    next["quest_id"] = value_of(node, "quest_id");
    next["session_id"] = value_of(snapshot, "session_id");
    next["character_id"] = value_of(snapshot, "character_id");
    next["observed_at"] = value_of(snapshot, "observed_at");
    next["phase"] = "objective.arrived";
    next["dispatch_state"] = "effect_confirmed";
    return travel_transition(node, "objective_destination_arrived", std::move(next), value_of(result, "effect_evidence"));
}

}  // namespace travel::detail

void install_travel(PlannerHooks& hooks, const std::filesystem::path& data_root, TravelHooks travel, base::Clock& clock) {
    if (!travel.acceptance_movement) {
        travel.acceptance_movement = [data_root, card = travel.map_quest_accept](const json& node, const json& snapshot, const json& receipt,
                                                                                 base::WallTime now) -> std::optional<PlannerResult> {
            json result = acceptance_movement::plan_acceptance_movement(data_root, node, snapshot, receipt, card, now);
            if (result.is_null()) return std::nullopt;
            return PlannerResult::from_json(std::move(result));
        };
    }
    auto shared = std::make_shared<TravelHooks>(std::move(travel));
    base::Clock* c = &clock;
    if (shared->acceptance_movement) {
        hooks.steps[4] = [shared, c](const json& node, const json& snapshot, const json& receipt, const json&) {
            return shared->acceptance_movement(node, snapshot, receipt, travel::detail::travel_now(snapshot, *c));
        };
    }
    const StepHook card = [shared, c](const json& node, const json& snapshot, const json& receipt, const json&) {
        return step_result(travel::detail::map_card_accept(node, snapshot, receipt, *shared, *c));
    };
    hooks.steps[5] = card;
    hooks.steps[26] = card;
    hooks.steps[21] = [data_root, shared, c](const json& node, const json& snapshot, const json& receipt, const json&) -> std::optional<PlannerResult> {
        const bool acceptance = text_is(node, "op", "move.target") && text_is(value_of(node, "params"), "role", "acceptance");
        if (!acceptance) return step_result(travel::detail::quest_autoplay(data_root, node, snapshot, receipt, false, *c));
        std::optional<PlannerResult> autoplay = step_result(travel::detail::quest_autoplay(data_root, node, snapshot, receipt, true, *c));
        if (receipt.is_null() && shared->acceptance_movement &&
            (!autoplay || (autoplay->status_text == "waiting" &&
                           travel_one_of(value_text(autoplay->member("wait_reason")), TRAVEL_NATIVE_UNAVAILABLE)))) {
            if (auto result = shared->acceptance_movement(node, snapshot, receipt, travel::detail::travel_now(snapshot, *c))) return result;
        }
        return autoplay;
    };
    hooks.steps[22] = [data_root, c](const json& node, const json& snapshot, const json& receipt, const json&) {
        return step_result(travel::detail::movement(data_root, node, snapshot, receipt, *c));
    };
    hooks.steps[27] = [data_root, c](const json& node, const json& snapshot, const json& receipt, const json&) {
        return step_result(travel::detail::objective_travel(data_root, node, snapshot, receipt, *c));
    };
}

}  // namespace torvek2
