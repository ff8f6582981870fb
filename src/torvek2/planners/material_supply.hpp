#pragma once
// The material supply's hold request channel: how a material child goal
// (an `inventory.hold` node made for one short recipe material, never a
// quest objective) learns which item it holds and how many, and how every
// reader of such a request proves it is still the one the supply would make
// now.
//
// `make_material_hold_request` re-derives the material's amount from the
// current recipe source (crafting recipes or processing bindings, unchanged
// since the requirement was recorded), reads the usable bag (or the quest
// fake item stock) and asks for the recipe's amount plus what other goals
// already commit of the item, so the supply never takes another goal's
// items. `validate_material_request` accepts a request only when it is
// fresh, belongs to this node and its parent occurrence, and equals the
// request made again now. Both answer instead of raising.
//
// Every function is pure over its arguments and the data root's cached
// documents: no process access, no UI read, no file write, no input.
// Threads: any.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2::material_supply {

inline constexpr std::string_view SCHEMA = "torvek.material-supply.v1";
// The parent quest occurrence and its owner.
inline constexpr std::array<std::string_view, 6> SCOPE = {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "process_started_at"};
inline constexpr std::array<std::string_view, 2> OWNER = {"session_id", "character_id"};
// Consuming phases a supply never suspends.
inline constexpr std::array<std::string_view, 3> BLOCKED_PHASES = {"craft.submit", "alter.collect", "alter.recipe_detail"};
inline constexpr std::size_t MAX_DEPTH = 16;

inline constexpr std::string_view REQUEST_SOURCE = "source_recipe_material_requirement_with_current_bag";
inline constexpr std::string_view REQUIREMENT_ORIGIN = "source_recipe_material";
inline constexpr std::string_view QUANTITY_BASIS = "unchanged_source_recipe_requirement_plus_current_other_native_goal_commitments";
inline constexpr std::string_view BAG_SCOPE = "unlocked_unreserved_bag";
inline constexpr std::string_view BAG_IDENTITY =
    "exact_source_name_and_unique_observed_category; source_id_is_not_an_observed_ID";

// Reasons.
inline constexpr std::string_view MSG_QUANTITY = "material_quantity_must_be_nonnegative_integer_units";
inline constexpr std::string_view MSG_TIME_ZONE = "material_time_zone_missing";
inline constexpr std::string_view MSG_ITEM_IDENTITY = "material_exact_consumable_source_identity_required";
inline constexpr std::string_view MSG_OCCURRENCE_REQUIRED = "material_current_parent_quest_occurrence_required";
inline constexpr std::string_view MSG_RECONCILE = "material_parent_goal_reconciliation_required";
inline constexpr std::string_view MSG_ACCEPTED = "material_current_accepted_occurrence_required";
inline constexpr std::string_view MSG_PROCESS = "material_parent_process_changed";
inline constexpr std::string_view MSG_BAG = "material_fresh_complete_consumable_bag_required";
inline constexpr std::string_view MSG_IDENTITY_CONFLICT = "material_observed_identity_conflict:";
inline constexpr std::string_view MSG_CATEGORY = "material_bag_category_ambiguous:";
inline constexpr std::string_view MSG_PROTECTION = "material_protection_exceeds_quantity";
inline constexpr std::string_view MSG_RECIPE_KIND = "material_source_recipe_kind_unknown";
inline constexpr std::string_view MSG_RECIPE_UPDATED = "material_source_recipe_updated_reconciliation_required";

// A value error of the supply: one snake_case reason.
class MaterialSupplyUnavailable : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// SHA-256 (lower-case hex) of the value as JSON with sorted keys, "," and
// ":" separators and non-ASCII characters kept.
std::string digest(const nlohmann::json& value);
// A true integer (no boolean) from 0 (from 1 when `positive`) to
// 2,147,483,647; MaterialSupplyUnavailable MSG_QUANTITY otherwise.
std::int64_t quantity(const nlohmann::json& value, bool positive = false);
// The domain, ":" and the id of an exact consumable or quest fake item
// record; MaterialSupplyUnavailable MSG_ITEM_IDENTITY otherwise.
std::string item_key(const nlohmann::json& item);

// The material availability of `item` for the material node's parent
// `parent_node_id`: for a consumable the usable bag proof with the other
// goals' commitment and the uncommitted quantity; for a quest fake item
// the fake material stock. Raises (MaterialSupplyUnavailable, or the
// commitment join's and fake stock's std::invalid_argument reasons).
nlohmann::json material_inventory(const nlohmann::json& item, const nlohmann::json& snapshot, const nlohmann::json& parent_node_id,
                                  base::Clock& clock = base::system_clock());

// The hold request of a material child node: ready with the supply
// quantity, or {ready false, missing [reason]}. Never raises.
nlohmann::json make_material_hold_request(const nlohmann::json& child_node, const nlohmann::json& snapshot,
                                          base::Clock& clock = base::system_clock());

// Whether `request` is the current, owned hold request of the material
// child `node`. Never raises.
bool validate_material_request(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& request,
                               base::Clock& clock = base::system_clock());

namespace detail {

// The parent quest occurrence of the node now: the six SCOPE fields of the
// typed current quest, the snapshot's owner, the node's objective index and
// the quest record's source and observation time. MaterialSupplyUnavailable.
nlohmann::json current_scope(const nlohmann::json& node, const nlohmann::json& snapshot, base::Clock& clock = base::system_clock());

// The usable bag proof of a consumable: what the fresh, complete official
// item read shows of it outside locks and reservations, under its one
// observed category. MaterialSupplyUnavailable.
nlohmann::json bag(const nlohmann::json& item, const nlohmann::json& snapshot, base::Clock& clock = base::system_clock());

}  // namespace detail

}  // namespace torvek2::material_supply
