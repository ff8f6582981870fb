// The spawned-target walk: one state machine (view, point, replan) for the
// group NPC and the world target planners; a member table says what differs.
#include "torvek2/planners/group_npc_movement.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/group_npc_observer.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/typed_region_movement.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2::group_npc_movement {

using nlohmann::json;
namespace am = arbeit_movement;
namespace wt = world_targets;

namespace {

constexpr std::string_view SPAWN_VIEW_PHASES[] = {"open_sent", "world_sent", "region_sent", "pan_sent", "zoom_sent"};

// What the two members of the family do differently.
struct SpawnMember {
    bool group = false;
    std::string_view rows_key, source, domain, prefix, view_marker, title;
    std::string_view map_missing, owner_mismatch, occurrence_changed, replan_invalid, arrived_replan, projection_changed, view_fresh, failure;
    json (*pins)(const std::filesystem::path& data_root);
};

const SpawnMember& group_member() {
    static const SpawnMember m{true,
                               "current_group_npc_targets",
                               group_npcs::SOURCE,
                               "NPC",
                               "group_npc_",
                               "group-npc-view:",
                               "current owned group NPC ",
                               "current_group_npc_map_observation_required",
                               "current_group_npc_map_owner_mismatch",
                               "pending_group_npc_objective_occurrence_changed",
                               "pending_group_npc_replan_effect_receipt_invalid",
                               "original_group_npc_position_arrived_replan_same_entity",
                               "pending_group_npc_point_projection_changed_no_resend",
                               "pending_group_npc_view_fresh_effect_required",
                               "group_npc_movement_unavailable:",
                               group_npcs::source_pins};
    return m;
}

const SpawnMember& world_member() {
    static const SpawnMember m{false,
                               "current_world_targets",
                               wt::SOURCE,
                               "InstantProp",
                               "world_target_",
                               "world-target-view:",
                               "current owned InstantProp ",
                               "current_world_target_map_observation_required",
                               "current_world_target_map_owner_mismatch",
                               "pending_world_target_objective_occurrence_changed",
                               "pending_world_target_replan_effect_receipt_invalid",
                               "original_world_target_position_arrived_replan_same_entity",
                               "pending_world_target_point_projection_changed_no_resend",
                               "pending_world_target_view_fresh_effect_required",
                               "world_target_movement_unavailable:",
                               wt::source_pins};
    return m;
}

// A planner failure that ends in the member's unavailable wait.
class SpawnRefusal : public RefusalAs<std::invalid_argument> {
public:
    using RefusalAs::RefusalAs;
};

bool spawn_empty(const json& receipt) { return receipt.is_null() || (receipt.is_object() && receipt.empty()); }

bool version_pins_match(const json& version, const json& pins) {
    for (const std::string_view key : wt::VERSION) {
        if (!has_text(pins, key) || value_of(version, key) != value_of(pins, key)) return false;
    }
    return true;
}

// The view token: SHA-256 of {owner, key} with sorted keys, non-ASCII escaped
// and the default separators.
std::string view_token(const json& owner, const json& key) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = true;
    return base::sha256_hex(base::dump_canonical(json{{"owner", owner}, {"key", key}}, style));
}

base::WallTime spawn_time(const json& text) { return am::detail::time(text); }

std::uint32_t channel_bits(const json& value) {
    const auto id = base::integer_value(value);
    if (!id) throw SpawnRefusal("channel_id_not_integer");
    return static_cast<std::uint32_t>(*id);
}

class SpawnPlan {
public:
    SpawnPlan(const std::filesystem::path& data_root, const SpawnMember& m, const json& node, const json& snapshot, const json& receipt,
              base::WallTime now)
        : data_root_(data_root), m_(m), node_(node), snapshot_(snapshot), receipt_(receipt), now_(now), clock_(now) {}

    json run() {
        try {
            return plan();
        } catch (const mini_torvek::MemoryValueError& e) {
            return wait(std::string(m_.failure) + e.what());
        } catch (const mini_torvek::MemoryRuntimeError& e) {
            return wait(std::string(m_.failure) + e.what());
        } catch (const mini_torvek::MemoryFieldMissing& e) {
            return wait(std::string(m_.failure) + e.what());
        } catch (const json::exception& e) {
            return wait(std::string(m_.failure) + e.what());
        } catch (const std::invalid_argument& e) {
            return wait(std::string(m_.failure) + e.what());
        } catch (const std::out_of_range& e) {
            return wait(std::string(m_.failure) + e.what());
        }
    }

private:
    const std::filesystem::path& data_root_;
    const SpawnMember& m_;
    const json& node_;
    const json& snapshot_;
    const json& receipt_;
    base::WallTime now_;
    base::VirtualClock clock_;
    json evidence_ = {{"objective_arrival_confirmed", false}};

    std::string field(std::string_view name) const { return std::string(m_.prefix) + std::string(name); }

    json wait(const std::string& reason, bool owned_effect = false) const {
        json out = am::detail::wait(reason, evidence_, receipt_);
        if (owned_effect && m_.group) {
            out["wait_kind"] = WAIT_KIND;
            out["wait_family"] = WAIT_FAMILY;
        }
        return out;
    }

    bool fresh(const json& record) { return evidence::fresh(record, snapshot_, clock_); }

    // 2. The current rows of the member's targets that belong to this
    // occurrence and name its tag or prop (the receipt's entity, once bound).
    std::vector<const json*> current_candidates(const json& owner, const json& tag, const json& prop, bool has_receipt,
                                                const json& pins) {
        std::vector<const json*> candidates;
        for (const json& row : array_or_empty(value_of(snapshot_, m_.rows_key))) {
            if (!flag_is_true(row, "confirmed") || !flag_is_true(row, "owner_verified") ||
                !text_is(row, "source", m_.source) || value_of(row, "source_hash") != value_of(pins, "source_hash") ||
                !version_pins_match(value_of(row, "source_version"), pins) || !fresh(row)) {
                continue;
            }
            if (!std::all_of(std::begin(wt::OWNER), std::end(wt::OWNER),
                             [&](std::string_view key) { return value_of(row, key) == owner.at(std::string(key)); })) {
                continue;
            }
            const json& target = value_of(row, "target");
            if (m_.group ? value_of(value_of(row, "group_tag"), "value") != tag
                         : value_of(target, "definition_id") != prop)
                continue;
            if (has_receipt && value_of(target, "entity_key") != value_of(receipt_, field("key"))) continue;
            candidates.push_back(&row);
        }
        return candidates;
    }

    // 3. What the evidence names of the bound entity.
    void bind_evidence(const json& owner, const json& key, const json& row, const json& tag) {
        const json& target = row["target"];
        evidence_[field("owner")] = owner;
        evidence_[field("key")] = key;
        if (m_.group) {
            evidence_["group_npc_id"] = row["npc_id"];
            evidence_["group_npc_tag"] = tag;
        } else {
            evidence_["world_target_definition_id"] = target["definition_id"];
        }
        evidence_["source"] = m_.source;
        evidence_["source_hash"] = value_of(row, "source_hash");
        evidence_["interaction_completed"] = false;
        evidence_["target_choice"] = TARGET_CHOICE;
    }

    // 5. A replan receipt's arrival: its navigation sent the move for this
    // owner and entity, and the original goal's arrival was seen no later
    // than this map.
    bool replan_resolved(const json& map, const json& owner, const std::string& phase) const {
        const json& resolved = value_of(receipt_, "resolved_navigation_receipt");
        const json& arrival = value_of(receipt_, "original_goal_arrival");
        bool valid = phase == "replan_ready" && text_is(resolved, "phase", "move_sent") &&
                     value_of(resolved, field("owner")) == owner &&
                     value_of(resolved, field("key")) == value_of(receipt_, field("key")) &&
                     flag_is_true(arrival, "confirmed");
        if (valid) {
            try {
                valid = spawn_time(value_of(map, "captured_at")) >= spawn_time(value_of(arrival, "observed_at"));
            } catch (const std::invalid_argument&) {
                valid = false;
            }
        }
        return valid;
    }

    // 6. Whether the target's projection is current on this map.
    bool projection_current(const json& target, const json& position, const json& space, const json& map,
                            const json& program, const json& pins) {
        const json& projection = value_of(target, "projection");
        if (!flag_is_true(projection, "confirmed") ||
            !text_is(projection, "source", typed_region_movement::PROJECTION_SOURCE))
            return false;
        if (value_of(projection, "source_hash") != typed_region_movement::rules(data_root_)["source_hash"]) return false;
        if (!version_pins_match(value_of(projection, "source_version"), pins)) return false;
        const json& projected = value_of(projection, "world_position");
        if (!projected.is_array() || projected.size() != 2) return false;
        for (std::size_t i = 0; i < 2; ++i) {
            // The projection works in single precision: the same point
            // rounds to the same floats.
            if (static_cast<float>(am::detail::number(projected[i])) != static_cast<float>(position[i].get<double>()))
                return false;
        }
        return value_of(projection, "world_data_key") == space["world_data_key"] &&
               value_of(projection, "geo_data_key") == value_of(space, "geo_data_key") &&
               value_of(target, "projection_map_identity") == wt::map_identity(map) &&
               value_of(projection, "process_started_at") == value_of(program, "process_started_at") &&
               value_text(value_of(projection, "character_id")) == value_text(value_of(program, "character_id")) &&
               value_of(projection, "session_id") == value_of(program, "session_id") && fresh(projection);
    }

    // 7. The spawned target moved while the point stage's move ran: once
    // that move arrived, seen on a strictly newer map, a replan for the
    // same entity.
    json replan_after_move(const json& map, const json& goal, const json& position, const std::string& phase) {
        if (phase != "move_sent") return wait(std::string(MSG_MOVED));
        const json answer = am::plan_movement(map, goal, receipt_, now_);
        bool newer = false;
        try {
            newer = spawn_time(value_of(map, "captured_at")) > spawn_time(value_of(receipt_, "captured_at"));
        } catch (const std::invalid_argument&) {
            newer = false;
        }
        if (!text_is(answer, "status", "arrived") || !newer) return wait(std::string(MSG_MOVED));
        json arrival = value_of(answer, "evidence");
        arrival["confirmed"] = true;
        arrival["observed_at"] = map["captured_at"];
        json next = receipt_;
        next["phase"] = "replan_ready";
        next[field("stage")] = "replan";
        next["captured_at"] = map["captured_at"];
        next["dispatch_state"] = "effect_confirmed";
        next["resolved_navigation_receipt"] = receipt_;
        next["original_goal_arrival"] = arrival;
        json ev = evidence_;
        ev.erase("target_choice");
        ev["original_goal_arrival"] = arrival;
        ev["current_spawned_world_position"] = position;
        return {{"status", "transition"},
                {"action", nullptr},
                {"wait_reason", m_.arrived_replan},
                {"next_receipt", std::move(next)},
                {"evidence", std::move(ev)}};
    }

    // 9. A view receipt is resolved only by a strictly newer local frame
    // after a view input.
    bool view_resolved(const json& map, const std::string& stage, const std::string& phase) const {
        bool resolved = stage == "view" && std::find(std::begin(SPAWN_VIEW_PHASES), std::end(SPAWN_VIEW_PHASES),
                                                     phase) != std::end(SPAWN_VIEW_PHASES);
        if (resolved) {
            try {
                resolved = spawn_time(value_of(map, "captured_at")) > spawn_time(value_of(receipt_, "captured_at"));
            } catch (const std::invalid_argument&) {
                resolved = false;
            }
        }
        return resolved;
    }

    json plan() {
        json owned = m_.group ? group_npcs::owned_group_program(data_root_, node_, snapshot_, clock_)
                               : wt::owned_instant_prop_program(data_root_, node_, snapshot_, clock_);
        const json& program = owned["program"];
        const json& operands = value_of(owned["operands"], "operands");
        json owner = json::object();
        for (const std::string_view key : wt::OWNER) owner[std::string(key)] = value_of(program, key);
        const json tag = m_.group ? value_of(value_of(operands, "npc_group_tag"), "value") : json();
        const json prop = m_.group ? json() : value_of(value_of(operands, "instant_prop"), "id");

        // 1. The map and its owner; a receipt of another owner.
        const json& observation = value_of(snapshot_, "map");
        if (value_of(observation, "ok") != json(true) || !value_of(observation, "snapshot").is_object()) return wait(std::string(m_.map_missing));
        const json& map = observation["snapshot"];
        if (value_text(value_of(value_of(map, "identity"), "character_id")) != value_text(value_of(program, "character_id")) ||
            value_of(map, "session_id") != value_of(program, "session_id") ||
            value_of(map, "process_started_at") != value_of(program, "process_started_at")) {
            return wait(std::string(m_.owner_mismatch));
        }
        const bool has_receipt = !spawn_empty(receipt_);
        if (has_receipt && value_of(receipt_, field("owner")) != owner) return wait(std::string(m_.occurrence_changed));

        // 2. Exactly one current candidate (the receipt's entity, once bound).
        const json pins = m_.pins(data_root_);
        const std::vector<const json*> candidates = current_candidates(owner, tag, prop, has_receipt, pins);
        if (candidates.size() != 1) return wait(std::string(MSG_AMBIGUOUS) + std::to_string(candidates.size()));
        const json& row = *candidates.front();
        const json& target = row["target"];
        const json& key = value_of(target, "entity_key");

        // 3. Membership and the generation key.
        if (m_.group) {
            const json& membership = value_of(target, "group_membership");
            if (value_of(row, "npc_id") != value_of(target, "definition_id") || value_of(membership, "group_name") != tag ||
                !flag_is_true(membership, "verified")) {
                return wait("current_group_npc_membership_unverified");
            }
        }
        if (!flag_is_true(target, "membership_verified") || !flag_is_true(target, "replicated_present") || !text_is(target, "domain", m_.domain) ||
            !wt::valid_entity_key(key)) {
            return wait(std::string(MSG_MEMBERSHIP));
        }
        bind_evidence(owner, key, row, tag);

        // 4. The channel's game space and the target's world position.
        const json& channel = value_of(value_of(target, "current_channel"), "id");
        const auto channel_id = base::integer_value(channel);
        if (!channel_id) return wait(std::string(MSG_SPACE));
        const json space = wt::channel_space(data_root_, *channel_id);
        if (!space.is_object() || !has_text(space, "world_data_key")) return wait(std::string(MSG_SPACE));
        const json& position_record = value_of(target, "position");
        const json position = am::detail::pair(json::array({value_of(position_record, "x"), value_of(position_record, "y")}));
        const json& pose = value_of(map, "pose");
        const bool local = flag_is_true(map, "map_visible") && flag_is_true(map, "map_ready") && pose.is_object() &&
                           value_of(pose, "map_type") != json(1) && value_of(map, "world_data_key") == space["world_data_key"];

        const std::string stage = has_receipt ? value_text(value_of(receipt_, field("stage"))) : std::string();
        const std::string phase = has_receipt ? value_text(value_of(receipt_, "phase")) : std::string();
        json carried = has_receipt ? receipt_ : json();
        std::string dropped;  // the receipt field a dropped receipt is kept under

        // 5. A replan receipt is let go once its arrival is proven.
        if (stage == "replan") {
            if (!replan_resolved(map, owner, phase)) return wait(std::string(m_.replan_invalid));
            carried = nullptr;
            dropped = "resolved_replan_receipt";
        }

        // 6. Whether the target's projection is current on this map.
        const json& projection = value_of(target, "projection");
        const auto projection_valid = [&] { return projection_current(target, position, space, map, program, pins); };

        json goal;
        std::string new_stage;
        if (stage == "point") {
            // 7. The point stage keeps the goal it was planned with.
            goal = value_of(receipt_, field("goal"));
            new_stage = "point";
            const bool moved = value_of(receipt_, "spawned_world_position") != position;
            if (moved) return replan_after_move(map, goal, position, phase);
            if (phase != "move_sent") {
                if (!local || !projection_valid() || value_of(projection, "map_position") != value_of(goal, "map_position")) {
                    return wait(std::string(m_.projection_changed), true);
                }
            }
        } else if (!local) {
            // 8. The view stage drives the map to the target's world.
            goal = {{"kind", "marker"},
                    {"marker_id", std::string(m_.view_marker) + view_token(owner, key)},
                    {"world_data_key", space["world_data_key"]},
                    {"region_names", json::array({value_of(space, "name")})}};
            new_stage = "view";
        } else {
            // 9. A view receipt is resolved only by a strictly newer local
            // frame after a view input.
            if (has_receipt && stage != "replan") {
                if (!view_resolved(map, stage, phase)) return wait(std::string(m_.view_fresh), true);
                carried = nullptr;
                dropped = "resolved_view_receipt";
            }
            if (!projection_valid()) {
                const json& missing = value_of(target, "projection_missing");
                const std::string why = missing.is_null() ? std::string() : value_text(missing);
                return wait(std::string(MSG_PROJECTION_REQUIRED) + (why.empty() ? std::string("no current projection") : why));
            }
            goal = {{"kind", "map_position"},
                    {"coordinate_space", "current-map"},
                    {"world_data_key", space["world_data_key"]},
                    {"map_position", am::detail::pair(value_of(projection, "map_position"))},
                    {"region_names", json::array({value_of(space, "name")})},
                    {"channel_id", *channel_id},
                    {"title", std::string(m_.title) + value_text(m_.group ? row["npc_id"] : target["definition_id"])}};
            new_stage = "point";
        }

        // 10. A long-press selection on another channel.
        if (new_stage == "point") {
            const json& selected = value_of(map, "selected");
            const json& selected_channel = value_of(value_of(selected, "detail"), "target_channel");
            if (flag_is_true(selected, "long_press") && !selected_channel.is_null() && channel_bits(selected_channel) != channel_bits(channel)) {
                return wait(std::string(MSG_CHANNEL));
            }
        }

        // 11. The map planner, and the receipt that binds the entity.
        json answer = am::plan_movement(map, goal, carried, now_);
        json& next = answer["next_receipt"];
        if (next.is_object() && !next.empty()) {
            next[field("owner")] = owner;
            next[field("key")] = key;
            next[field("stage")] = new_stage;
            next[field("goal")] = goal;
            next["spawned_world_position"] = position;
            if (m_.group) {
                next["group_npc_id"] = row["npc_id"];
                next["group_npc_tag"] = tag;
            } else {
                next["world_target_definition_id"] = target["definition_id"];
            }
            if (!dropped.empty()) next[dropped] = receipt_;
        }
        json& ev = answer["evidence"];
        if (!ev.is_object()) ev = json::object();
        for (const auto& [k, v] : evidence_.items()) ev[k] = v;
        return answer;
    }
};

base::WallTime spawn_now(const json& snapshot, std::optional<base::WallTime> now) {
    if (now) return *now;
    if (const json& text = value_of(snapshot, "now"); text.is_string()) return evidence::stamp(text.get<std::string>());
    return base::system_clock().utc_now();
}

json plan_spawned(const std::filesystem::path& data_root, const SpawnMember& m, const json& node, const json& snapshot, const json& receipt,
                  std::optional<base::WallTime> now) {
    base::WallTime at;
    try {
        at = spawn_now(snapshot, now);
    } catch (const std::invalid_argument& e) {
        return am::detail::wait(std::string(m.failure) + e.what(), {{"objective_arrival_confirmed", false}}, receipt);
    }
    return SpawnPlan(data_root, m, node, snapshot, receipt, at).run();
}

}  // namespace

json plan_group_npc_movement(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt,
                             std::optional<base::WallTime> now) {
    return plan_spawned(data_root, group_member(), node, snapshot, receipt, now);
}

json plan_world_target_movement(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt,
                                std::optional<base::WallTime> now) {
    return plan_spawned(data_root, world_member(), node, snapshot, receipt, now);
}

}  // namespace torvek2::group_npc_movement
