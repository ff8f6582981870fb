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
// The supply itself is a durable state machine over one recipe detail whose
// materials the bag lacks: `begin_material_supply` records the parent node,
// its pending navigation and the recipe's unchanged requirements and asks
// for a return to the field; `advance_material_supply` then hands out one
// `inventory.hold` child per short material, and `reconcile_material_pass`
// either hands the parent back (every material usable) or starts another
// pass, stopping on a repeated stock state instead of a retry count. Each
// call works on a copy of the stored state and returns the new one, which
// the caller stores before it acts; a stored state whose fixed part was
// edited is refused by every later call.
//
// Every function is pure over its arguments and the data root's cached
// documents: no process access, no UI read, no file write, no input. A
// snapshot the executor accepted comes with its sections: the bag read,
// the current quest and the goal reservations are then read from them.
// Threads: any.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/snapshot_sections.hpp"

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
inline constexpr std::string_view MSG_UNIQUE_DETAIL = "material_unique_current_recipe_detail_required";
inline constexpr std::string_view MSG_FRESH_DETAIL = "material_fresh_confirmed_recipe_detail_required";
inline constexpr std::string_view MSG_ALTER_BINDING = "material_current_altering_source_recipe_binding_required";
inline constexpr std::string_view MSG_ALTER_DETAIL = "material_current_owned_altering_detail_required";
inline constexpr std::string_view MSG_ALTER_DEFINITION = "material_altering_requirement_definition_changed";
inline constexpr std::string_view MSG_CRAFT_RECIPE = "material_current_craft_source_recipe_required";
inline constexpr std::string_view MSG_CRAFT_DETAIL = "material_current_owned_craft_detail_required";
inline constexpr std::string_view MSG_CRAFT_BATCHES = "material_craft_quantity_not_current_requested_batches";
inline constexpr std::string_view MSG_CRAFT_ROWS = "material_craft_current_requirement_row_count";
inline constexpr std::string_view MSG_CRAFT_LABEL = "material_craft_label_ambiguous";
inline constexpr std::string_view MSG_CRAFT_AMOUNT = "material_craft_source_quantity_changed";
inline constexpr std::string_view MSG_FAKE_AMOUNT = "material_fake_current_Amount_and_UI_disagree";
inline constexpr std::string_view MSG_NAV_PENDING = "material_owned_parent_navigation_pending_required";
inline constexpr std::string_view MSG_CONSUMING = "material_consumption_pending_must_not_be_suspended:";
inline constexpr std::string_view MSG_NOT_NAVIGATION = "material_pending_is_not_detail_navigation";
inline constexpr std::string_view MSG_NAV_UNBOUND = "material_parent_navigation_occurrence_unbound";
inline constexpr std::string_view MSG_NAV_EFFECT = "material_parent_navigation_scope_or_effect_time_changed";
inline constexpr std::string_view MSG_NAV_DISPATCH = "material_parent_navigation_dispatch_not_owned";
inline constexpr std::string_view MSG_INPUT_OWNER = "material_current_continuous_input_owner_required";
inline constexpr std::string_view MSG_ALTER_EPOCH = "material_altering_input_epoch_changed";
inline constexpr std::string_view MSG_CRAFT_OWNER = "material_craft_input_owner_changed";
inline constexpr std::string_view MSG_NO_REQUIREMENT = "no_supported_consumable_material_requirement";
inline constexpr std::string_view MSG_DUPLICATE_ITEM = "material_duplicate_source_identity_requires_quantity_rule";
inline constexpr std::string_view MSG_SHORTAGE_ROWS = "material_processing_shortage_observations_required";
inline constexpr std::string_view MSG_SHORTAGE_DISAGREES = "material_processing_shortage_definition_or_bag_disagrees";
inline constexpr std::string_view MSG_COVERED = "current_bag_covers_source_recipe";
inline constexpr std::string_view MSG_ANCESTRY_CHANGED = "material_nested_ancestry_changed";
inline constexpr std::string_view MSG_DEPTH = "material_dependency_depth_limit";
inline constexpr std::string_view MSG_RECIPE_CYCLE = "material_dependency_recipe_cycle";
inline constexpr std::string_view MSG_ITEM_CYCLE = "material_dependency_item_cycle";
inline constexpr std::string_view MSG_STATE_CHANGED = "material_durable_parent_state_changed";
inline constexpr std::string_view MSG_CHILD_REQUIREMENT = "material_child_requirement_changed";
inline constexpr std::string_view MSG_FIELD_RETURN = "material_owned_field_return_required";
inline constexpr std::string_view MSG_CHILD_EFFECT = "material_child_effect_not_confirmed";
inline constexpr std::string_view MSG_CHILD_BAG = "material_child_completion_without_current_usable_bag";
inline constexpr std::string_view MSG_CHILD_AFTER_INPUT = "material_child_inventory_not_after_owned_input";
inline constexpr std::string_view MSG_PHASE_UNKNOWN = "material_phase_unknown";
inline constexpr std::string_view MSG_PASS_PHASE = "material_pass_requires_completed_child_goals";
inline constexpr std::string_view MSG_PASS_PENDING = "material_pass_unresolved_child_pending";
inline constexpr std::string_view MSG_PASS_RECORDS = "material_pass_child_completion_records_incomplete";
inline constexpr std::string_view MSG_PASS_HISTORY = "material_pass_history_changed";
inline constexpr std::string_view MSG_PARENT_FIELD = "material_current_field_required_before_parent_replan";
inline constexpr std::string_view MSG_PASS_INVENTORY = "material_pass_inventory_not_after_child_completion";
inline constexpr std::string_view MSG_CONSUMPTION_CYCLE = "material_supply_consumption_cycle_requires_reconciliation";
inline constexpr std::string_view MSG_REPEATED_STOCK = "material_repeated_stock_state_requires_reconciliation";

// A value error of the supply: one snake_case reason.
class MaterialSupplyUnavailable : public RefusalAs<std::invalid_argument> {
public:
    using RefusalAs::RefusalAs;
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
// commitment join's and fake stock's std::invalid_argument reasons). The
// fake stock's documents are the ones below `data_root`.
nlohmann::json material_inventory(const std::filesystem::path& data_root, const nlohmann::json& item, const PlanSnapshot& snapshot,
                                  const nlohmann::json& parent_node_id, base::Clock& clock = base::system_clock());

// The hold request of a material child node: ready with the supply
// quantity, or {ready false, missing [reason]}. Never raises.
nlohmann::json make_material_hold_request(const std::filesystem::path& data_root, const nlohmann::json& child_node,
                                          const PlanSnapshot& snapshot, base::Clock& clock = base::system_clock());

// Whether `request` is the current, owned hold request of the material
// child `node`. Never raises.
bool validate_material_request(const std::filesystem::path& data_root, const nlohmann::json& node, const PlanSnapshot& snapshot,
                               const nlohmann::json& request, base::Clock& clock = base::system_clock());

// The supply state machine. Each answers a record with `status` ("ready",
// "not_needed", "return_to_field", "child", "resume_parent" or "waiting"),
// `reason` and `missing`; every failure is a wait with its reason, never a
// raise. `state` is read from a copy and never changed in place; a wait of
// `advance_material_supply` and `reconcile_material_pass` carries the
// state as far as it got. A null `ancestry`, `field_return_evidence` or
// `child_result` means none. The recipe sources are the ones below `data_root`.
nlohmann::json begin_material_supply(const std::filesystem::path& data_root, const nlohmann::json& parent_node,
                                     const PlanSnapshot& snapshot, const nlohmann::json& parent_pending,
                                     const nlohmann::json& ancestry, base::Clock& clock = base::system_clock());
nlohmann::json advance_material_supply(const std::filesystem::path& data_root, const nlohmann::json& state,
                                       const PlanSnapshot& snapshot, const nlohmann::json& field_return_evidence,
                                       const nlohmann::json& child_result, base::Clock& clock = base::system_clock());
nlohmann::json reconcile_material_pass(const std::filesystem::path& data_root, const nlohmann::json& state,
                                       const PlanSnapshot& snapshot, const nlohmann::json& field_return_evidence,
                                       base::Clock& clock = base::system_clock());

namespace detail {

// The row of the current recipe source (processing bindings by route id,
// crafting recipes by id) a source recipe record stands for, unique and
// with the recorded definition digest; MaterialSupplyUnavailable
// MSG_RECIPE_UPDATED (MSG_RECIPE_KIND for another kind) otherwise. The
// sources are the ones below `data_root`.
const nlohmann::json& current_definition(const std::filesystem::path& data_root, const nlohmann::json& source_recipe);
// The same row, unique, before its digest is compared.
const nlohmann::json& definition_row(const std::filesystem::path& data_root, const nlohmann::json& source_recipe);

// What a caller keeps of the last supply state whose immutable part agreed
// with its recorded digest: a state whose digest and immutable part are the
// same as written again agrees without being hashed again, and so does the
// current recipe definition written as it was when it last agreed with the
// digest that part records.
struct ImmutableAgreement {
    struct Kept;
    std::shared_ptr<const Kept> kept;
};

// Whether a stored supply state is still the one this supply made and
// still bound to the current parent occurrence and recipe definition;
// raises MaterialSupplyUnavailable with the first broken rule. With
// `agreement`, a state found unchanged since it was last checked against
// its digest is not hashed again, and a state that agrees is kept there.
void state_scope(const std::filesystem::path& data_root, const nlohmann::json& state, const PlanSnapshot& snapshot,
                 base::Clock& clock = base::system_clock(), ImmutableAgreement* agreement = nullptr);

// The parent quest occurrence of the node now: the six SCOPE fields of the
// typed current quest, the snapshot's owner, the node's objective index and
// the quest record's source and observation time. MaterialSupplyUnavailable.
nlohmann::json current_scope(const nlohmann::json& node, const PlanSnapshot& snapshot, base::Clock& clock = base::system_clock());

// The usable bag proof of a consumable: what the fresh, complete official
// item read shows of it outside locks and reservations, under its one
// observed category. MaterialSupplyUnavailable.
nlohmann::json bag(const nlohmann::json& item, const PlanSnapshot& snapshot, base::Clock& clock = base::system_clock());

}  // namespace detail

}  // namespace torvek2::material_supply
