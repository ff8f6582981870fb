#pragma once
// Walking back from the processing and crafting menus to the field, one
// surface at a time. Each call answers a wait, one close input for the
// surface shown now, or the proof that the field HUD is back. The close
// input is a click on the surface's own close or back control when that
// control is proven clickable, else the Escape key when the game's current
// Escape receiver is proven to be exactly this surface's close callback.
// The planner never sends input, never takes a sent input for the next
// screen and never repeats an input whose effect was not observed: the
// walk's state is the return receipt the caller stores and hands back.
//
// Threads: pure (the clock is only read).

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/planners/material_close.hpp"

namespace torvek2::material_return {

// The compiled MMML UI source the return surfaces were authored against.
inline constexpr std::string_view MMML_REVISION = material_close::MMML_REVISION;
inline constexpr std::string_view PHASE = "material_return.close";
inline constexpr std::string_view ROLE_PREFIX = material_close::TARGET_PREFIX;
inline constexpr std::string_view ESCAPE_GUARD_KIND = "material-escape";
inline constexpr std::array<std::string_view, 5> OCCURRENCE{"quest_id", "instance_id", "accept_time", "step_id", "objective_index"};

inline constexpr std::string_view R_SOURCE_SURFACE = "current_source_return_surface_required";
inline constexpr std::string_view R_RECIPE_OWNER = "current_return_recipe_owner_required";
inline constexpr std::string_view R_SOURCE_FAMILY = "current_return_source_family_required";
inline constexpr std::string_view R_OCCURRENCE = "current_return_accepted_occurrence_required";
inline constexpr std::string_view R_PROCESS_OWNER = "current_return_process_owner_changed";
inline constexpr std::string_view R_CHARACTER_SESSION = "current_return_character_session_changed";
inline constexpr std::string_view R_INPUT_EPOCH = "current_return_input_epoch_required";
inline constexpr std::string_view R_STEP_CHANGED = "suspended_parent_quest_step_changed";
inline constexpr std::string_view R_OWNER_CHANGED = "suspended_parent_return_owner_changed";
inline constexpr std::string_view R_WRONG_PHASE = "wrong_return_receipt_phase";
inline constexpr std::string_view R_EFFECT_NOT_OBSERVED = "owned_close_effect_not_observed";
inline constexpr std::string_view R_NEW_OBSERVATION = "new_current_surface_observation_required";
inline constexpr std::string_view R_REVISION_CHANGED = "previous_close_source_revision_changed";
inline constexpr std::string_view R_FIELD_REQUIRED = "actual_empty_owned_panels_and_current_field_HUD_required";
inline constexpr std::string_view R_POST_CLOSE_HUD = "post_close_current_HUD_required";
inline constexpr std::string_view R_COMPLETE = "actual_parent_UI_returned_to_field";
inline constexpr std::string_view R_CALLBACK = "current_return_close_callback_enabled_required";
inline constexpr std::string_view R_DETAIL_SOURCE = "current_detail_onclose_closable_source_required";
inline constexpr std::string_view R_BACK_BRANCH = "current_facility_back_branch_required";
inline constexpr std::string_view R_FACILITY_BRANCH = "current_facility_close_branch_changed";
inline constexpr std::string_view R_HUB_SOURCE = "current_hub_close_source_required";
inline constexpr std::string_view R_ESCAPE_SOURCE = "authored_owned_escape_source_required";
inline constexpr std::string_view R_PROBE_HIT = "current_exact_probe_hit_not_observed";
inline constexpr std::string_view R_CLICK_READY = "owned_close_callback_current_rectangle_and_clearance_confirmed";
inline constexpr std::string_view R_ESCAPE_READY = "owned_escape_receiver_and_current_surface_confirmed";
inline constexpr std::string_view R_PROBE_FIRST = "current_exact_close_control_requires_pointer_hit_observation";
inline constexpr std::string_view R_ESCAPE_RECEIVER = "current_exact_escape_key_receiver_required";
inline constexpr std::string_view R_ESCAPE_GUARD = "current_owned_escape_dispatch_guard_required";

inline constexpr std::string_view FIELD_SOURCE = "current typed empty owned panels plus current HUD";
inline constexpr std::string_view POINTER_HIT_SOURCE = "current pointer target verified after exact material close probe";
inline constexpr std::string_view EPOCH_BASIS = "same occurrence and source family; actual newer lower owned surface";

// The provenance record first in every proposal's `source_refs`: the close
// order of the processing port this planner keeps, one surface at a time.
const nlohmann::json& legacy_escape_source();

// hud 0, hub 1, facility 2, detail 3; nothing for another surface.
std::optional<int> depth(std::string_view surface);
// The pinned MMML function of a family's close callback on a surface.
std::optional<int> close_function(std::string_view family, std::string_view surface);
// SHA-256 of {surface, panel_id, window_id, event_id} of a return UI record.
std::string surface_revision(const nlohmann::json& return_ui);

// One step of the walk (see the head of this file): {status "waiting" |
// "action" | "complete", reason, missing, next_receipt, sent_to_game
// false, field_return_evidence, and for an action `action`, `proposal`,
// `effect_evidence`}. `recipe_id` defaults to the node's params.recipe_id;
// `receipt` and `parent_pending` may be null. The snapshot's return UI was
// read under `data_root`.
nlohmann::json plan_material_return(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                    const nlohmann::json& recipe_id, const nlohmann::json& parent_pending,
                                    base::Clock& clock = base::system_clock());

}  // namespace torvek2::material_return
