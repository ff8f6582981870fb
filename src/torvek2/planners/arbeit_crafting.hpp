#pragma once
// The crafting planner: for one `life.craft` or `inventory.hold` node, one
// observation snapshot and the node's pending planner receipt, exactly one
// wait, completion or input proposal for the game's crafting UI. It walks
// from the field HUD to one exact recipe submission (menu key K, tab,
// category, recipe list scroll, recipe, quantity "1" + ENTER, submit),
// acknowledges the result window and, once the goal is reached, asks for
// proof that the crafting UI it opened is gone before the node completes.
//
// Nothing here sends input or counts a sent input as success: every step
// is accepted only when a later observation shows its effect, a repeated
// phase without its transition waits, and a submission receipt is never
// replayed because the recipe stays open. An input whose receipt came back
// `unknown` blocks every later craft plan of its node (only the supply
// cleanup may continue from it).
//
// Threads: pure functions of their arguments and the data root's cached
// documents; hooks must be too.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/records/snapshot_sections.hpp"

namespace torvek2 {
struct PlannerHooks;
}

namespace torvek2::arbeit_crafting {

// Reasons.
inline constexpr std::string_view MSG_OPERATION = "craft_operation_not_supported";
inline constexpr std::string_view MSG_SCENE = "current_crafting_observation_required";
inline constexpr std::string_view MSG_NOT_CANDIDATE = "current_recipe_not_source_output_candidate";
inline constexpr std::string_view MSG_OCCURRENCE_CHANGED = "craft_owned_goal_occurrence_changed";
inline constexpr std::string_view MSG_BATCH_CLEANUP = "craft_batch_owned_UI_cleanup_required";
inline constexpr std::string_view MSG_BATCH_GOAL_BOUNDARY = "craft_batch_goal_completion_requires_cleanup_boundary";
inline constexpr std::string_view MSG_MATERIAL_GOAL_BOUNDARY = "craft_material_goal_completion_requires_cleanup_boundary";
inline constexpr std::string_view MSG_SUBMISSION_AWAITING = "craft_submission_awaiting_current_effect_or_result";
inline constexpr std::string_view MSG_SUBMISSION_MISSING = "current exact objective/inventory effect; never infer success from sent input";
inline constexpr std::string_view MSG_TRANSITION = "craft_owned_transition_not_observed";
inline constexpr std::string_view MSG_SCROLL_PROBE = "craft_scroll_probe_effect_not_observed";
inline constexpr std::string_view MSG_SCROLL_EFFECT = "craft_scroll_effect_not_observed";
inline constexpr std::string_view MSG_FOREIGN_PENDING = "foreign_pending_action_before_craft";
inline constexpr std::string_view MSG_RESULT_UNOWNED = "current_craft_result_requires_source_ack_binding";
inline constexpr std::string_view MSG_SELECTED_MISMATCH = "selected_native_craft_recipe_mismatch";
inline constexpr std::string_view MSG_SELECTION_RECEIPT = "owned_recipe_selection_receipt_required";
inline constexpr std::string_view MSG_QUANTITY_REQUIRED = "current_craft_quantity_required";
inline constexpr std::string_view MSG_QUANTITY_EFFECT = "current_quantity_effect_not_observed";
inline constexpr std::string_view MSG_SPINNER = "current_craft_spinner_events_or_rectangle_required";
inline constexpr std::string_view MSG_JUSTIFY = "current_typed_craft_or_hold_semantics_required_before_consumption";
inline constexpr std::string_view MSG_EQUIPMENT_HOLD = "current_native_equipment_hold_constraints_required";
inline constexpr std::string_view MSG_CONFIRM = "current_craft_confirm_disabled_or_unbound";
inline constexpr std::string_view MSG_FACILITY = "current_craft_facility_or_decor_constraint";
inline constexpr std::string_view MSG_ROW_COUNT = "current_craft_material_row_count_differs";
inline constexpr std::string_view MSG_ROW_AMBIGUOUS = "current_craft_material_identity_ambiguous";
inline constexpr std::string_view MSG_ROW_SHORTAGE = "current_craft_material_shortage_or_amount_changed";
inline constexpr std::string_view MSG_PRICE = "current_craft_price_descriptor_required";
inline constexpr std::string_view MSG_SCROLL_OWNED_PROBE = "craft_scroll_owned_probe_required";
inline constexpr std::string_view MSG_NO_ROW = "current_craft_action_rectangle_or_model_binding_required";
inline constexpr std::string_view MSG_NO_ROW_MISSING = "current source bound action";
inline constexpr std::string_view MSG_RESULT_ACK_AWAITING = "craft_result_ack_awaiting_typed_empty_UI_and_HUD";
inline constexpr std::string_view MSG_RESULT_WITHOUT_SUBMIT = "craft_result_without_owned_submit";
inline constexpr std::string_view MSG_RESULT_POINTER = "current_craft_result_pointer_binding_required";
inline constexpr std::string_view MSG_RESULT_IDENTITY = "craft_result_pointer_identity_changed";
inline constexpr std::string_view MSG_RESULT_PROBE_EFFECT = "craft_result_probe_effect_not_observed";
inline constexpr std::string_view MSG_RESULT_OWNED_PROBE = "craft_result_owned_probe_required";
inline constexpr std::string_view MSG_RESULT_PROBE_TARGET = "craft_result_probe_target_changed";
inline constexpr std::string_view MSG_RESULT_SAFE_AREA = "craft_result_current_safe_area_required";
inline constexpr std::string_view MSG_RESULT_CLIPPED = "craft_result_target_clipped";
inline constexpr std::string_view MSG_BATCH_IDENTITY = "craft_batch_material_identity_changed";
inline constexpr std::string_view MSG_BATCH_CATEGORY = "craft_batch_material_observed_category_changed";
inline constexpr std::string_view MSG_BATCH_OCCURRENCE = "craft_same_occurrence_batch_count_required";
inline constexpr std::string_view MSG_BASELINE_REQUIRED = "craft_owned_production_baseline_required";
inline constexpr std::string_view MSG_BATCH_DELTA = "craft_batch_count_or_usable_bag_delta_not_observed";
inline constexpr std::string_view MSG_BASELINE = "craft_current_native_count_goal_baseline_required";
inline constexpr std::string_view MSG_BAG_SHORTAGE = "craft_material_bag_shortage:";
inline constexpr std::string_view MSG_RESERVED_SHORTAGE = "craft_material_goal_reserved_shortage:";
inline constexpr std::string_view MSG_GOAL_OBSERVATION = "craft_goal_reached_current_cleanup_observation_required";
inline constexpr std::string_view MSG_CLEANUP_MATERIAL = "craft_cleanup_material_bag_requirement_incomplete";
inline constexpr std::string_view MSG_CLEANUP_NATIVE_GOAL = "craft_cleanup_same_occurrence_native_goal_complete_required";
inline constexpr std::string_view MSG_NOT_CLEANED = "craft_goal_reached_owned_result_or_crafting_ui_not_cleaned";
inline constexpr std::string_view MSG_OWNER_REQUIRED = "continuous_current_craft_input_owner_required";
inline constexpr std::string_view MSG_OWNER_SCOPE = "craft_input_owner_scope";
inline constexpr std::string_view MSG_OWNER_CONFLICT = "craft_input_owner_conflict";
inline constexpr std::string_view MSG_OWNER_CHANGED = "craft_observer_owner_changed";
inline constexpr std::string_view MSG_RECEIPT_REQUIRED = "complete_owned_craft_input_receipt_required";
inline constexpr std::string_view MSG_PENDING_SCOPE = "craft_pending_receipt_scope_changed";
inline constexpr std::string_view MSG_SELECTION_OWNERSHIP = "craft_selection_ownership_changed";
inline constexpr std::string_view MSG_RECEIPT_INCOMPLETE = "craft_receipt_incomplete";
inline constexpr std::string_view MSG_STEP_NOT_SENT = "craft_receipt_step_not_sent";
inline constexpr std::string_view MSG_TIME_ORDER = "craft_receipt_time_order";
inline constexpr std::string_view MSG_TARGET_CHANGED = "craft_receipt_target_changed";
inline constexpr std::string_view MSG_KEY_CHANGED = "craft_receipt_key_changed";
inline constexpr std::string_view MSG_POINT_CHANGED = "craft_receipt_point_changed";
inline constexpr std::string_view MSG_POINTER_CONTEXT = "craft_pointer_receipt_context_changed";
inline constexpr std::string_view MSG_SCROLL_CHANGED = "craft_receipt_scroll_changed";
inline constexpr std::string_view MSG_QUANTITY_CHANGED = "craft_receipt_quantity_changed";
inline constexpr std::string_view MSG_TIMEZONE = "craft_timestamp_timezone";

inline constexpr std::string_view NATIVE_ACHIEVED = "current_quest_objective_native_IsAchieved";

// What the planner borrows from its neighbours. An empty `supply_cleanup`
// never applies; an empty `accepts` accepts no material hold request.
struct CraftingHooks {
    // The owned supply cleanup: (node, snapshot, receipt, effect) -> its
    // result, or none when it does not apply.
    std::function<std::optional<PlannerResult>(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                               const nlohmann::json& effect)>
        supply_cleanup;
    // Whether the material supply accepts a material hold request.
    craft::MaterialRequestCheck accepts;
    // The data root whose recipe table and quest program schema the planner
    // reads.
    std::filesystem::path data_root;
};

// A supply cleanup planner's record as the hook answers it: none for a null
// record (the cleanup does not apply).
std::optional<PlannerResult> cleanup_result(nlohmann::json record);

// One planner result (waiting, complete or action). `receipt` may be null.
// The snapshot's sections, when the executor accepted it, stand for the
// state proofs, the goal reservations and the bag read it would read again.
nlohmann::json plan_crafting(const nlohmann::json& node, const PlanSnapshot& snapshot, const nlohmann::json& receipt,
                             const CraftingHooks& hooks = {}, base::Clock& clock = base::system_clock());

// The completion of a node whose goal effect was observed while its last
// input was a crafting one: the result acknowledged and the owned UI proven
// closed first. Null when the receipt phase does not start with "craft.".
nlohmann::json craft_completion_boundary(const nlohmann::json& node, const PlanSnapshot& snapshot, const nlohmann::json& receipt,
                                         const nlohmann::json& effect, const CraftingHooks& hooks = {},
                                         base::Clock& clock = base::system_clock());

// One usable-bag proof per ingredient of `recipe` for `batches` crafts,
// with the other goals' commitments (this node excluded), then the quest
// fake item material proofs. Raises std::invalid_argument with
// MSG_BAG_SHORTAGE / MSG_RESERVED_SHORTAGE + the ingredient name, or the
// bag's own reasons. The quest fake items' documents are the ones below
// `data_root`. The commitments are the sections' merged rows when the
// snapshot has them.
nlohmann::json craft_bag_materials(const std::filesystem::path& data_root, const nlohmann::json& recipe, std::int64_t batches,
                                   const PlanSnapshot& snapshot, const nlohmann::json& node_id,
                                   base::Clock& clock = base::system_clock());

// Fills the dispatch with the crafting planner: step 25 and the
// "hold.crafting" route plan, the "craft_boundary" and "hold.craft" routes
// complete through the boundary.
void install_crafting(PlannerHooks& hooks, CraftingHooks crafting, base::Clock& clock = base::system_clock());

// The operation binding's step termination reconciliation: whether the
// child receipt's quest step has a single termination proof.
std::function<bool(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& child_receipt)> step_terminated(
    base::Clock& clock = base::system_clock());

namespace detail {

// The single fresh, confirmed state proof that the child receipt's quest
// step has terminated (by the native step completion bases), or null. The
// proofs are the sections' when the snapshot has them.
nlohmann::json step_termination(const nlohmann::json& node, const PlanSnapshot& snapshot, const nlohmann::json& child,
                                base::Clock& clock = base::system_clock());
// The craft owner {epoch, character_id, session_id} of the snapshot's input
// owner, when the scene was read under it; std::invalid_argument otherwise.
nlohmann::json owner(const nlohmann::json& scene, const nlohmann::json& snapshot);
// The child receipt of the pending craft input when every sent row is the
// saved one; std::invalid_argument otherwise. `allow_attempted` also
// accepts an attempted `unknown` receipt.
nlohmann::json validate_pending(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                const nlohmann::json& scene, const nlohmann::json& owner, bool allow_attempted = false);
// The instant of a zoned ISO time; std::invalid_argument MSG_TIMEZONE.
base::WallTime stamp(const nlohmann::json& value);

}  // namespace detail

}  // namespace torvek2::arbeit_crafting
