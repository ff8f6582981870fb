// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// Which routes could supply the item an `inventory.hold` node lacks, and
// which of them the run should look at or use now. Candidates are the
// operations data file's gathering and processing routes for the item, then
// one crafting row per recipe that makes it; a material child of a recipe
// supply has candidates only through its one validated material hold
// request. A candidate's name never proves it usable: the selector only
// lets a route be inspected, and remembers what the run observed of each
// route for one goal session (node, character, session, input epoch and
// continuity, quest occurrence and step). A route seen locked stays
// excluded for that session; a material shortage or an unresolved
// condition is only transient. A crafting UI this run opened stays owned
// until its panels are typed absent together with a confirmed field HUD.
//
// The supply cleanup closes a crafting UI the run opened by navigation
// only, either because the recipe turned out locked by a current condition
// or because the goal was reached while the UI was still open: one close
// input per tick through the return planner, then "supply_retry" (try the
// next route) or completion once the field HUD is proven. It never starts
// from a consuming submission.
//
// Threads: one selector per quest run, used from the run's observation
// thread only; the free functions are pure.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"

namespace torvek2::supply_selection {

// Reasons.
inline constexpr std::string_view MSG_EVIDENCE = "current_owned_supply_eligibility_evidence_required";
inline constexpr std::string_view MSG_IDENTITY = "supply_feedback_candidate_identity_changed";
inline constexpr std::string_view MSG_GOAL = "supply_feedback_goal_changed";
inline constexpr std::string_view MSG_PENDING_UNRESOLVED = "pending_supply_input_must_be_resolved";
inline constexpr std::string_view MSG_PENDING_OWNER = "unresolved_pending_supply_owner";
inline constexpr std::string_view MSG_UI_CLEANUP = "owned_supply_ui_cleanup_required";
inline constexpr std::string_view MSG_UI_CANDIDATE = "owned_supply_ui_candidate_unavailable";
inline constexpr std::string_view MSG_RECOVERY = "current_supply_material_or_condition_recovery";
inline constexpr std::string_view MSG_INSPECT = "current_selected_candidate_eligibility";
inline constexpr std::string_view MSG_ALL_LOCKED = "all_current_supply_candidates_locked";
inline constexpr std::string_view MSG_NONE = "source_supply_candidate_unavailable";
inline constexpr std::string_view MSG_CLEANUP_GOAL = "craft_cleanup_current_goal_effect_required";
inline constexpr std::string_view MSG_CLEANUP_SCENE = "current_owned_supply_cleanup_scene_required";
inline constexpr std::string_view MSG_CLEANUP_OCCURRENCE = "supply_cleanup_original_accepted_occurrence_required";
inline constexpr std::string_view MSG_CLEANUP_STEP = "supply_cleanup_original_step_changed";
inline constexpr std::string_view MSG_CLEANUP_CONSUMING = "supply_cleanup_requires_nonconsuming_navigation";
inline constexpr std::string_view MSG_CLEANUP_NAVIGATION = "supply_cleanup_original_navigation_changed";
inline constexpr std::string_view MSG_CLEANUP_LOCKED = "current_locked_supply_evidence_required";
inline constexpr std::string_view MSG_CLEANUP_RECIPE = "locked_supply_recipe_changed";
inline constexpr std::string_view MSG_CLEANUP_PREVIOUS = "supply_cleanup_previous_navigation_effect_required";
inline constexpr std::string_view MSG_CLEANUP_DETAIL = "supply_cleanup_exact_selected_recipe_effect_required";
inline constexpr std::string_view MSG_CLEANUP_SURFACE = "supply_cleanup_current_navigation_surface_required";
inline constexpr std::string_view MSG_CLEANUP_NEW = "supply_cleanup_new_navigation_observation_required";
inline constexpr std::string_view MSG_CLEANUP_FAMILY = "current_craft_return_source_family_required";
inline constexpr std::string_view MSG_CLEANUP_RETRY = "owned_locked_supply_UI_closed";

inline constexpr std::string_view CLEANUP_PHASE = "craft.supply_cleanup";
// The crafting phases that only navigate (nothing is consumed).
inline constexpr std::string_view CRAFT_NAVIGATION[] = {"craft.open", "craft.category", "craft.recipe"};
inline constexpr std::string_view NAVIGATION_BASIS = "same owned navigation ledger and source-bound current successor";

// The one row of the snapshot's `material_hold_requests` the material
// supply accepts for this material child, as a copy; null when there is
// none or more than one, and for any other node. The supply's recipe
// sources are the ones below `data_root`.
nlohmann::json validated_material_hold_request(const std::filesystem::path& data_root, const nlohmann::json& node,
                                               const nlohmann::json& snapshot, base::Clock& clock = base::system_clock());

// The candidate rows of the node (`snapshot` may be null): the operations
// file's below `data_root`, then the recipes', first row of each (kind,
// route_id) kept, in order; possibly empty.
nlohmann::json collect_supply_candidates(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                         base::Clock& clock = base::system_clock());

// One step of closing a crafting UI opened for a locked recipe, or left
// open when the goal was reached during navigation: null when the cleanup
// does not apply, else a planner result ("waiting", "action" of phase
// CLEANUP_PHASE, "complete" or "supply_retry"). `receipt` and `effect` may
// be null; `effect` is the effect the dispatch observed. A material child's
// request is checked against the recipe sources below `data_root`.
nlohmann::json plan_supply_cleanup(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                   const nlohmann::json& receipt, const nlohmann::json& effect,
                                   base::Clock& clock = base::system_clock());

namespace detail {
// The goal effect a cleanup completes on, first match: the node's native
// objective effect, the child receipt's step termination, a material
// child's request already covered by the bag; null without one.
nlohmann::json cleanup_goal_effect(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                   const nlohmann::json& receipt, base::Clock& clock = base::system_clock());
}  // namespace detail

class SupplySelector {
public:
    // Offers, unless told its candidates, those below `data_root`.
    explicit SupplySelector(std::filesystem::path data_root, base::Clock& clock = base::system_clock())
        : data_root_(std::move(data_root)), clock_(&clock) {}

    // Forgets every observation, the owned UI and the last choice.
    void invalidate();
    // Records what was observed of `candidate`; std::invalid_argument with
    // MSG_EVIDENCE, MSG_IDENTITY or MSG_GOAL for feedback it cannot trust.
    void observe(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& candidate, const nlohmann::json& eligible,
                 const nlohmann::json& evidence);
    // Notes whether a crafting UI of a native craft candidate is open.
    void observe_context(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& candidate);
    // The choice record {status, candidate, eligible, evidence, missing}.
    // `candidates`, `kind` and `pending` may be null.
    nlohmann::json choose(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& candidates = nlohmann::json(),
                          const nlohmann::json& kind = nlohmann::json(), const nlohmann::json& pending = nlohmann::json());

private:
    void bind(const nlohmann::json& node, const nlohmann::json& snapshot);

    std::filesystem::path data_root_;
    base::Clock* clock_;
    nlohmann::json scope_;                          // the goal session tuple, or null
    nlohmann::json observations_ = nlohmann::json::object();  // candidate key -> observation
    nlohmann::json owned_ui_;                       // the owned crafting UI, or null
    nlohmann::json last_choice_;                    // candidate key, or null
};

}  // namespace torvek2::supply_selection
