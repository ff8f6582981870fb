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
// Threads: one selector per quest run, used from the run's observation
// thread only; the free functions are pure.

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

// The one row of the snapshot's `material_hold_requests` the material
// supply accepts for this material child, as a copy; null when there is
// none or more than one, and for any other node.
nlohmann::json validated_material_hold_request(const nlohmann::json& node, const nlohmann::json& snapshot,
                                               base::Clock& clock = base::system_clock());

// The candidate rows of the node (`snapshot` may be null), first row of
// each (kind, route_id) kept, in order; possibly empty.
nlohmann::json collect_supply_candidates(const nlohmann::json& node, const nlohmann::json& snapshot,
                                         base::Clock& clock = base::system_clock());

class SupplySelector {
public:
    explicit SupplySelector(base::Clock& clock = base::system_clock()) : clock_(&clock) {}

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

    base::Clock* clock_;
    nlohmann::json scope_;                          // the goal session tuple, or null
    nlohmann::json observations_ = nlohmann::json::object();  // candidate key -> observation
    nlohmann::json owned_ui_;                       // the owned crafting UI, or null
    nlohmann::json last_choice_;                    // candidate key, or null
};

}  // namespace torvek2::supply_selection
