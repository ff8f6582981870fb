#include "torvek2/planners/acceptance_movement.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/wait_contract.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/quest_autoplay.hpp"

namespace torvek2::acceptance_movement {

using nlohmann::json;

namespace {

constexpr std::string_view ACCEPT_NATIVE_UNAVAILABLE[] = {"quest_autoplay_evidence_unavailable:native_auto_play_explicitly_not_supported",
                                                          "current_quest_autoplay_CTA_disabled",
                                                          "current_same_quest_instance_StartAutoPlay_marker_missing"};
constexpr std::string_view ACCEPT_NULL_OBJECTIVE[] = {"accept_time", "step_id", "step_index", "objective_index"};
constexpr std::string_view ACCEPT_VERSION[] = {"metadata_sha256", "game_assembly_sha256"};
constexpr std::string_view ACCEPT_SCOPE[] = {"quest_id", "instance_id", "session_id", "character_id", "process_started_at"};
constexpr std::string_view ACCEPT_NATIVE_PHASES[] = {"quest_map_pan_sent", "quest_autoplay_sent", "quest_map_open_sent", "quest_map_zoom_sent",
                                                     "quest_marker_select_sent"};
constexpr std::string_view ACCEPT_QUEST_SOURCE = "current-root-typed-quest-collections";
constexpr std::string_view ACCEPT_OFFER_BASIS = "verified_current_waiting_ActiveQuest_status_and_current_QuestStaticData_Sender";
constexpr std::string_view ACCEPT_AUTOPLAY_SOURCE = "current_root_AutoPlayComponent_server_target_and_active_fields";
constexpr std::string_view ACCEPT_MAP_OPEN = "quest_autoplay.quest_map_open_sent";

template <std::size_t N>
bool accept_one_of(std::string_view text, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// A failure that ends in the binding-unavailable wait.
class AcceptRefusal : public RefusalAs<std::invalid_argument> {
public:
    using RefusalAs::RefusalAs;
};

bool acceptance_move(const json& node) { return text_is(node, "op", "move.target") && text_is(value_of(node, "params"), "role", "acceptance"); }

const json& node_quest(const json& node) {
    const json& given = value_of(value_of(node, "params"), "quest_id");
    return given.is_null() ? value_of(node, "quest_id") : given;
}

bool positive_integer(const json& v) { return v.is_number_integer() && !v.is_boolean() && v.get<std::int64_t>() > 0; }

base::WallTime accept_stamp(const json& text) {
    if (!text.is_string()) throw AcceptRefusal("observed_at_missing");
    try {
        return evidence::stamp(text.get<std::string>());
    } catch (const TimeError& e) {
        if (e.fault() == TimeFault::zone_missing) throw AcceptRefusal(std::string(MSG_ZONE));
        throw;
    }
}

// Observed at most 0.5 s after and 5 s before now, with a zone.
bool accept_fresh(const json& at, base::WallTime now) {
    try {
        return evidence::within_window(now, accept_stamp(at));
    } catch (const std::invalid_argument&) {
        return false;
    }
}

bool accept_later(const json& a, const json& b) { return accept_stamp(a) > accept_stamp(b); }

// Both client digests of a record's source version equal those of `pins`.
bool same_digests(const json& record, const json& pins) {
    const json& version = value_of(record, "source_version");
    return std::all_of(std::begin(ACCEPT_VERSION), std::end(ACCEPT_VERSION),
                       [&](std::string_view key) { return has_text(pins, key) && value_of(version, key) == value_of(pins, key); });
}
bool card_version(const std::filesystem::path& data_root, const json& record) {
    return same_digests(record, map_quest_accept_observer::source_definition(data_root));
}
bool rules_version(const std::filesystem::path& data_root, const json& record) {
    return same_digests(record, *quest_autoplay::rules(data_root).document);
}

bool equal_owner(const json& scope, const json& node, const json& snapshot) {
    if (!positive_integer(value_of(scope, "instance_id")) || value_of(scope, "quest_id") != node_quest(node)) return false;
    for (const char* key : {"session_id", "character_id", "process_started_at"}) {
        if (is_blank(value_of(scope, key)) || value_of(scope, key) != value_of(snapshot, key)) return false;
    }
    return true;
}

bool owned_receipt(const json& receipt, const json& node, const json& snapshot) {
    return receipt.is_object() && value_of(receipt, "node_id") == value_of(node, "id") && value_of(receipt, "quest_id") == value_of(node, "quest_id") &&
           value_of(receipt, "session_id") == value_of(snapshot, "session_id") &&
           value_of(receipt, "character_id") == value_of(snapshot, "character_id");
}

json requested_of(const json& scope) {
    json out = json::object();
    for (const std::string_view key : ACCEPT_SCOPE) out[std::string(key)] = value_of(scope, key);
    for (const std::string_view key : ACCEPT_NULL_OBJECTIVE) out[std::string(key)] = nullptr;
    return out;
}

const json& map_snapshot(const json& snapshot) {
    const json& map = value_of(snapshot, "map");
    const json& inner = value_of(map, "snapshot");
    return inner.is_object() ? inner : map;
}

// The offer of the node and its scope.
struct AcceptOffer {
    json offer;
    json scope;
};
AcceptOffer offer_of(const std::filesystem::path& data_root, const json& node, const json& snapshot, base::WallTime now) {
    std::vector<json> found;
    for (const json& row : proofs(snapshot, "offers")) {
        if (value_of(row, "quest_id") == node_quest(node)) found.push_back(row);
    }
    if (found.size() != 1) throw AcceptRefusal("current unique waiting instance required");
    const json& offer = found.front();
    json scope = json::object();
    for (const std::string_view key : ACCEPT_SCOPE) scope[std::string(key)] = value_of(offer, key);
    const bool valid = flag_is_true(offer, "confirmed") && flag_is_true(offer, "eligible") && flag_is_true(offer, "eligibility_verified") &&
                       flag_is_true(offer, "conditions_met") && text_is(offer, "source", ACCEPT_QUEST_SOURCE) &&
                       text_is(offer, "basis", ACCEPT_OFFER_BASIS) && accept_fresh(value_of(offer, "observed_at"), now) &&
                       card_version(data_root, offer) &&
                       equal_owner(scope, node, snapshot);
    if (!valid) throw AcceptRefusal("fresh exact waiting instance unavailable");
    return {offer, scope};
}

// The offer scope of a card flow receipt, or null when it is not one of
// this node's.
json card_scope(const std::filesystem::path& data_root, const json& receipt, const json& node, const json& snapshot) {
    const json& child = value_of(receipt, "child_receipt");
    const json& scope = value_of(child, "offer_scope");
    if (!owned_receipt(receipt, node, snapshot) || !text_is(child, "flow", FLOW) || value_of(child, "original_node_id") != value_of(node, "id") ||
        value_of(child, "source_revision") != map_quest_accept_observer::source_hash(data_root) ||
        !text_is(receipt, "phase", "map_quest_card." + value_text(value_of(child, "stage"))) ||
        value_of(child, "requested_objective") != requested_of(scope) || !equal_owner(scope, node, snapshot)) {
        return nullptr;
    }
    return scope;
}

// The one accepted state proof matching `matches`, observed after `lower`.
json accepted_proof(const json& snapshot, const json& lower, base::WallTime now, const std::function<bool(const json&)>& matches) {
    std::vector<json> found;
    for (const json& proof : proofs(snapshot, "state_proofs")) {
        if (!flag_is_true(proof, "confirmed") || !text_is(proof, "state", "accepted") || !text_is(proof, "source", ACCEPT_QUEST_SOURCE) ||
            !text_is(proof, "basis", ACCEPTED_BASIS) || !positive_integer(value_of(proof, "accept_time")) ||
            !accept_fresh(value_of(proof, "observed_at"), now) || !matches(proof) || !accept_later(value_of(proof, "observed_at"), lower)) {
            continue;
        }
        found.push_back(proof);
    }
    return found.size() == 1 ? found.front() : json();
}

json card_effect(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, base::WallTime now) {
    if (!acceptance_move(node) || !receipt.is_object()) return nullptr;
    const json scope = card_scope(data_root, receipt, node, snapshot);
    if (scope.is_null()) return nullptr;
    const json& child = value_of(receipt, "child_receipt");
    const json& lower = accept_later(value_of(child, "observed_at"), value_of(receipt, "observed_at")) ? value_of(child, "observed_at")
                                                                                                   : value_of(receipt, "observed_at");
    return accepted_proof(snapshot, lower, now, [&](const json& proof) {
        return card_version(data_root, proof) && std::all_of(std::begin(ACCEPT_SCOPE), std::end(ACCEPT_SCOPE),
                                                  [&](std::string_view key) { return value_of(proof, key) == value_of(scope, key); });
    });
}

json native_effect(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, base::WallTime now) {
    const std::string op = value_text(value_of(node, "op"));
    if (!(acceptance_move(node) || op == "quest.offer" || op == "dialogue.accept") || !receipt.is_object()) return nullptr;
    const json& child = value_of(receipt, "child_receipt");
    const std::string child_phase = value_text(value_of(child, "phase"));
    const json& requested = value_of(child, "requested_objective");
    const json& params_quest = value_of(value_of(node, "params"), "quest_id");
    if (!owned_receipt(receipt, node, snapshot) || text_is(receipt, "dispatch_state", "not_sent") || text_is(receipt, "dispatch_state", "dry_run") ||
        !accept_one_of(child_phase, ACCEPT_NATIVE_PHASES) || !text_is(receipt, "phase", "quest_autoplay." + child_phase) ||
        !(value_of(child, "action_scope").is_null() || text_is(child, "action_scope", "quest_instance")) ||
        value_of(requested, "quest_id") != value_of(node, "quest_id") || (!params_quest.is_null() && params_quest != value_of(node, "quest_id")) ||
        !positive_integer(value_of(requested, "instance_id")) ||
        !std::all_of(std::begin(ACCEPT_NULL_OBJECTIVE), std::end(ACCEPT_NULL_OBJECTIVE),
                     [&](std::string_view key) { return requested.contains(std::string(key)) && value_of(requested, key).is_null(); })) {
        return nullptr;
    }
    if (value_of(value_of(snapshot, "map"), "ok") == json(false)) return nullptr;
    const json& map = map_snapshot(snapshot);
    if (!text_is(map, "certainty", "confirmed") || !has_text(map, "observation_source") || !accept_fresh(value_of(map, "captured_at"), now)) {
        return nullptr;
    }
    const json owner = arbeit_movement::detail::owner(map);
    if (!positive_integer(owner[0]) || value_of(child, "owner") != owner || owner[1] != value_of(snapshot, "process_started_at") ||
        owner[2] != value_text(value_of(snapshot, "character_id")) || owner[3] != value_of(snapshot, "session_id") ||
        (snapshot.contains("pid") && owner[0] != value_of(snapshot, "pid")) || value_of(requested, "process_started_at") != owner[1]) {
        return nullptr;
    }
    const json goal = {{"quest_id", value_of(requested, "quest_id")},
                       {"instance_id", value_of(requested, "instance_id")},
                       {"accept_time", value_of(requested, "accept_time")}};
    if (value_of(child, "goal_key") != arbeit_movement::detail::digest(goal)) return nullptr;
    if (!value_of(map, "source_version").is_null() && !rules_version(data_root, map)) return nullptr;
    const json& lower = accept_later(value_of(child, "captured_at"), value_of(receipt, "observed_at")) ? value_of(child, "captured_at")
                                                                                                   : value_of(receipt, "observed_at");
    return accepted_proof(snapshot, lower, now, [&](const json& proof) {
        return value_of(proof, "quest_id") == value_of(requested, "quest_id") &&
               value_of(proof, "instance_id") == value_of(requested, "instance_id") &&
               value_of(proof, "process_started_at") == owner[1] && value_text(value_of(proof, "character_id")) == owner[2] &&
               value_of(proof, "session_id") == owner[3] && card_version(data_root, proof) && rules_version(data_root, proof);
    });
}

base::WallTime accept_now(const json& snapshot, std::optional<base::WallTime> now) {
    if (now) return *now;
    const json& given = value_of(snapshot, "now");
    if (!given.is_null()) return accept_stamp(given);
    return base::system_clock().utc_now();
}

class AcceptPlan {
public:
    AcceptPlan(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, const CardFlow& flow)
        : data_root_(data_root), node_(node), snapshot_(snapshot), receipt_(receipt), flow_(flow) {}

    json run(std::optional<base::WallTime> given) {
        try {
            now_ = accept_now(snapshot_, given);
            return plan();
        } catch (const AcceptRefusal& e) {
            return wait(std::string(BINDING_UNAVAILABLE) + e.reason());
        } catch (const std::invalid_argument& e) {
            return wait(std::string(BINDING_UNAVAILABLE) + e.what());
        } catch (const std::out_of_range& e) {
            return wait(std::string(BINDING_UNAVAILABLE) + e.what());
        }
    }

private:
    const std::filesystem::path& data_root_;
    const json& node_;
    const json& snapshot_;
    const json& receipt_;
    const CardFlow& flow_;
    base::WallTime now_;

    json wait(const std::string& reason, const json& extra = json::object()) const {
        json more = {{"not_geometric_arrival", true}, {"not_objective_completion", true}};
        more.update(extra);
        return waiting_result(node_, reason, json::array({MISSING}), receipt_, more);
    }

    // The native map open's successor, or null when it does not apply.
    json map_open_successor(const AcceptOffer& offer) const {
        const json& child = value_of(receipt_, "child_receipt");
        const json& requested = value_of(child, "requested_objective");
        if (!text_is(receipt_, "phase", ACCEPT_MAP_OPEN) || !text_is(child, "phase", "quest_map_open_sent")) return nullptr;
        for (const char* key : {"quest_id", "instance_id", "process_started_at"}) {
            if (value_of(requested, key) != value_of(offer.scope, key)) return nullptr;
        }
        for (const std::string_view key : ACCEPT_NULL_OBJECTIVE) {
            if (!requested.contains(std::string(key)) || !value_of(requested, key).is_null()) return nullptr;
        }
        const json& observation = value_of(snapshot_, "map");
        if (value_of(observation, "ok") == json(false) || value_of(observation, "planner_ready") == json(false)) return nullptr;
        const json& map = map_snapshot(snapshot_);
        if (!flag_is_true(map, "map_visible") || !flag_is_true(map, "map_ready") || !accept_later(value_of(map, "captured_at"), value_of(receipt_, "observed_at"))) {
            return nullptr;
        }
        const json answer = quest_autoplay::plan_offer_autoplay(data_root_, map, offer.offer, child, now_);
        const std::string boundary = value_text(value_of(answer, "wait_reason"));
        if (text_is(answer, "status", "action") || !accept_one_of(boundary, ACCEPT_NATIVE_UNAVAILABLE)) return nullptr;
        const json evidence = {{"source", value_of(map, "observation_source")},
                               {"observed_at", value_of(map, "captured_at")},
                               {"source_version", value_of(offer.offer, "source_version")},
                               {"offer_scope", offer.scope},
                               {"map_open_observed", true},
                               {"native_autoplay_dispatched", false},
                               {"original_phase", value_of(receipt_, "phase")},
                               {"native_boundary", boundary}};
        json next = receipt_;
        next["phase"] = READY;
        next["dispatch_state"] = "effect_confirmed";
        next["observed_at"] = value_of(map, "captured_at");
        next["child_receipt"] = {{"original_node_id", value_of(node_, "id")},
                                 {"offer_scope", offer.scope},
                                 {"requested_objective", requested_of(offer.scope)},
                                 {"source_revision", map_quest_accept_observer::source_hash(data_root_)},
                                 {"resolved_navigation_receipt", receipt_},
                                 {"map_open_evidence", evidence}};
        return {{"status", "transition"},
                {"reason", "owned_map_open_confirmed_map_card_approach_available"},
                {"wait_reason", "owned_map_open_confirmed_map_card_approach_available"},
                {"next_receipt", std::move(next)},
                {"effect_evidence", json::array({evidence})},
                {"proposal", nullptr},
                {"action", nullptr},
                {"missing", json::array()},
                {"operation", node_key(node_)},
                {"sent_to_game", false},
                {"not_geometric_arrival", true},
                {"not_objective_completion", true}};
    }

    bool valid_transition(const AcceptOffer& offer) const {
        const json& child = value_of(receipt_, "child_receipt");
        const json& resolved = value_of(child, "resolved_navigation_receipt");
        const json& resolved_child = value_of(resolved, "child_receipt");
        const json& resolved_requested = value_of(resolved_child, "requested_objective");
        const json& evidence = value_of(child, "map_open_evidence");
        if (!text_is(receipt_, "phase", READY) || !text_is(receipt_, "dispatch_state", "effect_confirmed") ||
            !owned_receipt(receipt_, node_, snapshot_) || !owned_receipt(resolved, node_, snapshot_) ||
            value_of(child, "original_node_id") != value_of(node_, "id") || value_of(child, "offer_scope") != offer.scope ||
            value_of(child, "requested_objective") != requested_of(offer.scope) ||
            value_of(child, "source_revision") != map_quest_accept_observer::source_hash(data_root_) || !text_is(resolved, "phase", ACCEPT_MAP_OPEN) ||
            !text_is(resolved_child, "phase", "quest_map_open_sent")) {
            return false;
        }
        for (const std::string_view key : ACCEPT_NULL_OBJECTIVE) {
            if (!resolved_requested.contains(std::string(key)) || !value_of(resolved_requested, key).is_null()) return false;
        }
        for (const char* key : {"quest_id", "instance_id", "process_started_at"}) {
            if (value_of(resolved_requested, key) != value_of(offer.scope, key)) return false;
        }
        return value_of(evidence, "offer_scope") == offer.scope && has_text(evidence, "source") && flag_is_true(evidence, "map_open_observed") &&
               value_of(evidence, "native_autoplay_dispatched") == json(false) &&
               accept_one_of(value_text(value_of(evidence, "native_boundary")), ACCEPT_NATIVE_UNAVAILABLE) && card_version(data_root_, evidence) &&
               value_of(evidence, "observed_at") == value_of(receipt_, "observed_at") &&
               accept_later(value_of(evidence, "observed_at"), value_of(resolved, "observed_at"));
    }

    bool autoplay_running(const json& scope) const {
        json active = value_of(snapshot_, "current_autoplay");
        if (active.is_null()) active = value_of(map_snapshot(snapshot_), "current_autoplay");
        return flag_is_true(active, "confirmed") && flag_is_true(active, "owner_verified") && flag_is_true(active, "active") &&
               text_is(active, "source", ACCEPT_AUTOPLAY_SOURCE) && value_of(active, "source_hash") == quest_autoplay::rules(data_root_).source_hash &&
               card_version(data_root_, active) && value_of(active, "session_id") == value_of(scope, "session_id") &&
               value_of(active, "character_id") == value_of(scope, "character_id") &&
               value_of(active, "process_started_at") == value_of(scope, "process_started_at") &&
               value_of(active, "target") == json({{"kind", "quest_instance"}, {"instance_id", value_of(scope, "instance_id")}}) &&
               accept_fresh(value_of(active, "observed_at"), now_);
    }

    json plan() {
        if (!acceptance_move(node_)) return nullptr;
        const bool has_receipt = !receipt_.is_null();
        if (has_receipt && !owned_receipt(receipt_, node_, snapshot_)) return wait("acceptance_map_card_original_receipt_owner_changed");
        const std::string phase = has_receipt ? value_text(value_of(receipt_, "phase")) : std::string();
        json scope;
        json child;
        json entry;
        if (phase.starts_with("map_quest_card.")) {
            scope = card_scope(data_root_, receipt_, node_, snapshot_);
            if (scope.is_null()) return wait("acceptance_map_card_receipt_scope_changed");
            const json effect = card_effect(data_root_, node_, snapshot_, receipt_, now_);
            if (!effect.is_null()) return wait("acceptance_observed_graph_prefix_transition_required", {{"acceptance_evidence", effect}});
            child = value_of(receipt_, "child_receipt");
            entry = value_of(child, "entry_transition");
        } else {
            if (!has_receipt && (value_of(snapshot_, "map_quest_card_frame").is_null() ||
                                 !value_of(value_of(snapshot_, "action_proposals"), value_text(value_of(node_, "id"))).is_null())) {
                return nullptr;
            }
            const AcceptOffer offer = offer_of(data_root_, node_, snapshot_, now_);
            scope = offer.scope;
            if (has_receipt) {
                if (json successor = map_open_successor(offer); !successor.is_null()) return successor;
                if (phase == ACCEPT_MAP_OPEN) return nullptr;
                if (!valid_transition(offer)) return wait("acceptance_existing_native_or_movement_intent_preserved");
                entry = receipt_;
            }
            if (autoplay_running(scope)) return wait("quest_native_autoplay_already_active_wait_for_typed_effect");
        }
        if (!flow_) return nullptr;

        json card_node = node_;
        card_node["op"] = "dialogue.accept";
        // The map snapshot goes to the card flow apart; the whole snapshot
        // is not copied to put it in place.
        const json& frame = value_of(snapshot_, "map_quest_card_frame");
        BoundStep step = flow_(card_node, snapshot_, map_snapshot(snapshot_), frame.is_null() ? json::object() : frame, child, now_);
        json& result = step.record;
        const std::string status = value_text(value_of(result, "status"));
        if (status != "action") {
            std::string reason = value_text(value_of(result, "wait_reason"));
            if (value_of(result, "wait_reason").is_null() || reason.empty()) reason = "current_map_card_effect_required";
            if (status == "accepted") reason = "acceptance_map_card_strictly_newer_acceptance_required";
            json extra = {{"map_card_evidence", value_of(result, "evidence")}};
            if (text_is(result, "wait_kind", WAIT_KIND) && text_is(result, "wait_family", "map_quest_card")) {
                extra["wait_contract"] = effect_wait_contract(receipt_, "map_quest_card");
            }
            return wait(reason, extra);
        }
        // The step's row and receipt are moved on, the shared binding written
        // into them here, where they are kept.
        json action = std::move(result["action"]);
        json next = std::move(result["next_receipt"]);
        step.write_into(action, next);
        if (!text_is(next, "flow", FLOW) || value_of(next, "offer_scope") != scope) return wait("acceptance_map_card_planner_scope_changed");
        next["original_node_id"] = value_of(node_, "id");
        next["requested_objective"] = requested_of(scope);
        if (!entry.is_null()) next["entry_transition"] = entry;
        json observed = value_of(value_of(snapshot_, "current_map_accept"), "observed_at");
        if (observed.is_null()) observed = value_of(map_snapshot(snapshot_), "captured_at");
        base::VirtualClock at(now_);
        const std::string card_phase = "map_quest_card." + value_text(value_of(next, "stage"));
        return authored_action(node_, snapshot_, json::array({std::move(action)}), json::array({std::move(result["evidence"])}), card_phase, receipt_,
                               std::move(next), has_receipt, observed, at);
    }
};

}  // namespace

json plan_acceptance_movement(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, const CardFlow& flow,
                              std::optional<base::WallTime> now) {
    return AcceptPlan(data_root, node, snapshot, receipt, flow).run(now);
}

json acceptance_map_card_effect(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt,
                                std::optional<base::WallTime> now) {
    try {
        return card_effect(data_root, node, snapshot, receipt, accept_now(snapshot, now));
    } catch (const std::exception&) {
        return nullptr;  // any doubt is no effect
    }
}

json acceptance_native_effect(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt,
                              std::optional<base::WallTime> now) {
    try {
        return native_effect(data_root, node, snapshot, receipt, accept_now(snapshot, now));
    } catch (const std::exception&) {
        return nullptr;  // any doubt is no effect
    }
}

std::optional<AcceptanceProof> acceptance_effect(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt) {
    json effect = acceptance_map_card_effect(data_root, node, snapshot, receipt);
    if (effect.is_null()) effect = acceptance_native_effect(data_root, node, snapshot, receipt);
    if (effect.is_null()) return std::nullopt;
    return AcceptanceProof{std::move(effect)};
}

std::optional<AcceptanceProof> acceptance_effect_at(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt,
                                                    base::WallTime now) {
    json effect = acceptance_map_card_effect(data_root, node, snapshot, receipt, now);
    if (effect.is_null()) effect = acceptance_native_effect(data_root, node, snapshot, receipt, now);
    if (effect.is_null()) return std::nullopt;
    return AcceptanceProof{std::move(effect)};
}

}  // namespace torvek2::acceptance_movement
