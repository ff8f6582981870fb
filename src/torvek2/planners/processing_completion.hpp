#pragma once
// When an owned processing job has really been collected, and closing the
// processing UI the run opened before a `life.alter` or `inventory.hold`
// node counts as complete.
//
// Works in the game's official list carry no identifier that survives
// between reads, so works are compared as counts per (work name, facility
// name). A collect input counts only when exactly the one work this run
// registered has left that count and the bag holds at least one batch more
// of its output; a sent input proves nothing. Collect-all is prepared only
// when the owned work is the only complete one at the facility. Closing the
// UI goes through the material return planner, one surface per input, and
// the proven collection or navigation evidence rides in the child receipt
// through every close, so a lost observation never reopens the question.
//
// Each planner reads the recipe bindings and the quest program schema below
// the data root its caller hands it.
//
// Threads: pure functions of their arguments and the data root's cached
// documents.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2::processing_completion {

inline constexpr std::string_view PHASE_DETAIL = "alter.recipe_detail";
inline constexpr std::string_view PHASE_COLLECT = "alter.collect";
inline constexpr std::string_view PHASE_RECEIVED = "alter.collection_received";
inline constexpr std::string_view PHASE_CLEANUP = "alter.cleanup";

inline constexpr std::string_view R_MULTISET_REQUIRED = "current_exact_work_multiset_required";
inline constexpr std::string_view R_MULTISET_INVALID = "current_exact_work_multiset_invalid";
inline constexpr std::string_view R_OWNER_NODE = "processing_receipt_node_or_owner_changed";
inline constexpr std::string_view R_OCCURRENCE = "processing_current_accepted_occurrence_required";
inline constexpr std::string_view R_OCCURRENCE_CHANGED = "processing_original_occurrence_changed";
inline constexpr std::string_view R_EPOCH = "processing_same_continuous_input_epoch_required";
inline constexpr std::string_view R_SCENE = "current_owned_processing_scene_required";
inline constexpr std::string_view R_PENDING = "owned_processing_dispatch_intent_required";
inline constexpr std::string_view R_PINNED = "current_exact_pinned_processing_output_definition_required";
inline constexpr std::string_view R_OFFICIAL = "current_official_processing_recipe_output_join_required";
inline constexpr std::string_view R_BAG = "current_complete_output_bag_inventory_required";
inline constexpr std::string_view R_CATEGORY_AMBIGUOUS = "current_output_item_category_ambiguous";
inline constexpr std::string_view R_CATEGORY_CHANGED = "current_output_item_category_changed";
inline constexpr std::string_view R_QUANTITY = "current_output_quantity_invalid";
inline constexpr std::string_view R_REGISTRATION = "owned_processing_registration_receipt_required";
inline constexpr std::string_view R_BASELINE = "owned_registration_recipe_and_zero_same_work_baseline_required";
inline constexpr std::string_view R_BASELINE_SOURCE = "owned_registration_baseline_source_or_time_required";
inline constexpr std::string_view R_ONE_WORK = "owned_exact_one_registered_work_effect_required";
inline constexpr std::string_view R_COLLECT_SCOPE = "collect_all_must_contain_only_owned_completed_work";
inline constexpr std::string_view R_BASELINE_OWNER = "processing_collection_baseline_owner_changed";
inline constexpr std::string_view R_RECIPE_CHANGED = "processing_collection_recipe_changed";
inline constexpr std::string_view R_REMOVAL = "processing_collection_exact_owned_work_removal_pending";
inline constexpr std::string_view R_DELTA = "processing_collection_exact_output_delta_pending";
inline constexpr std::string_view R_BOUNDARY = "processing_owned_collection_boundary_required";
inline constexpr std::string_view R_BASELINE_RECORD = "owned_collection_baseline_required";
inline constexpr std::string_view R_EFFECT_RECORD = "owned_collection_effect_record_required";
inline constexpr std::string_view R_CLEANUP_GOAL = "processing_cleanup_current_goal_effect_required";
inline constexpr std::string_view R_GOAL_STATUS = "processing_collection_current_goal_status_required";
inline constexpr std::string_view R_SUCCESSOR_SURFACE = "processing_collection_current_successor_surface_required";
inline constexpr std::string_view R_STILL_SHORT = "owned_processing_collection_received_goal_still_short";
inline constexpr std::string_view R_NAV_RECEIPT = "owned_processing_navigation_receipt_required";
inline constexpr std::string_view R_NAV_GOAL = "processing_navigation_current_goal_effect_required";
inline constexpr std::string_view R_NAV_RECORD = "owned_processing_navigation_effect_record_required";
inline constexpr std::string_view R_NAV_PRODUCTION = "processing_navigation_cleanup_cannot_resolve_production_intent";
inline constexpr std::string_view R_NAV_SUCCESSOR = "processing_navigation_actual_owned_successor_required";
inline constexpr std::string_view R_NAV_SCROLL = "processing_navigation_scroll_effect_required";
inline constexpr std::string_view R_STEP_CHANGED = "processing_cleanup_step_changed_without_owned_native_goal_effect";
inline constexpr std::string_view R_OWN_UI = "processing_cleanup_own_recipe_UI_required";
inline constexpr std::string_view R_COMPLETE = "owned_processing_goal_and_actual_field_cleanup_confirmed";

// The (name, facility) → count map of a works multiset; std::invalid_argument
// R_MULTISET_REQUIRED (not a list) or R_MULTISET_INVALID (an empty name or
// facility, a count that is not a whole number above 0, a pair twice).
// Ordered as the pair of strings is; also looked up by a pair of views, so a
// row read from JSON is found without copying its strings.
struct WorkKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const std::string_view a_name = a.first, b_name = b.first;
        if (a_name != b_name) return a_name < b_name;
        return std::string_view(a.second) < std::string_view(b.second);
    }
};
using WorkCounts = std::map<std::pair<std::string, std::string>, std::int64_t, WorkKeyLess>;
WorkCounts work_counts(const nlohmann::json& multiset);
// What a record keeps of a works list it holds once elsewhere: {rows, works
// (the counts added up), sha256 (of the list)}.
nlohmann::json work_list_summary(const nlohmann::json& multiset);

// {status "ready", collection_baseline, missing [], effect_evidence,
// sent_to_game false} for a registration receipt whose owned work is the
// only complete one at the facility, else a wait.
nlohmann::json prepare_processing_collection(const std::filesystem::path& data_root, const nlohmann::json& node,
                                             const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                             base::Clock& clock = base::system_clock());
// A wait, transition, action or completion for a collect, collection
// received or cleanup receipt. `goal_effect` may be null.
nlohmann::json plan_processing_completion(const std::filesystem::path& data_root, const nlohmann::json& node,
                                          const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                          const nlohmann::json& goal_effect, base::Clock& clock = base::system_clock());
// The same for a goal reached while only processing navigation was pending.
nlohmann::json plan_processing_navigation_cleanup(const std::filesystem::path& data_root, const nlohmann::json& node,
                                                  const nlohmann::json& snapshot,
                                                  const nlohmann::json& receipt, const nlohmann::json& goal_effect,
                                                  base::Clock& clock = base::system_clock());
// The one fresh proof that the owned processing step was terminated by the
// game, or null.
nlohmann::json processing_termination_evidence(const std::filesystem::path& data_root, const nlohmann::json& node,
                                               const nlohmann::json& snapshot,
                                               const nlohmann::json& receipt, base::Clock& clock = base::system_clock());

namespace detail {
// Whether `record` was observed strictly after `receipt` (both zoned ISO
// times; false when either is missing or unreadable).
bool observed_after(const nlohmann::json& record, const nlohmann::json& receipt);
// The owner record of a receipt; std::invalid_argument with the reason.
nlohmann::json owner(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt, bool current_recipe,
                     base::Clock& clock = base::system_clock());
}  // namespace detail

}  // namespace torvek2::processing_completion
