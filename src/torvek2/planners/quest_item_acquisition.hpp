#pragma once
// A quest fake item a recipe needs, supplied through the quest's own
// acquisition objective of the same occurrence: the character interacts
// with an instant prop and the game counts the gain.
//
// The material goal is never replaced: the outer receipt always keeps the
// material node's identity (its id and unchanged requirement) and the
// parent occurrence's goal scope, and completion is judged only by the
// material request's usable stock. A rising objective counter only resolves
// the pending click that caused it; it is never taken as the material goal.
//
// `prepare_quest_item_supply` binds the one acquisition objective and builds
// an observation-only "objective.inspect" node for it; the snapshot assembly
// stores it and asks `project_quest_item_observation` for a projected copy
// of the snapshot and frame in which the world readers observe that node
// with the inner pending input exposed. `plan_quest_item_acquisition`, asked
// by the hold planner for such a material node, plans the observation node
// through the ordinary operation planner and wraps its receipt.
//
// Threads: pure functions over copies of their arguments.

#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/observers/world_target_observer.hpp"

namespace torvek2 {

struct PlannerHooks;
struct OperationBinding;     // records/provider_answers.hpp
struct MaterialHoldRequest;  // records/provider_answers.hpp

namespace quest_item_acquisition {

inline constexpr std::string_view ACQUIRE_PHASE = "quest_item.acquire";
inline constexpr std::string_view OBSERVED_PHASE = "quest_item.observed";
inline constexpr std::string_view ACQUISITION_TYPE = "MM.QDBL.CodeGenerated.GainFakeItemByInteractInstantPropQuestObjectiveData";
inline constexpr std::string_view FAKE_ITEM_DOMAIN = "QuestFakeItemSheet";
inline constexpr std::string_view WAIT_FAMILY = "quest_item_acquisition";
inline constexpr std::string_view NATIVE_EVENT_SEMANTICS = "current_quest_objective_native_IsAchieved";
// The keys that name one objective of one quest occurrence, in order.
inline constexpr std::string_view SCOPE_KEYS[] = {"quest_id",     "instance_id",        "accept_time", "step_id",     "step_index",
                                                  "objective_index", "process_started_at", "session_id",  "character_id"};

// What this module asks of the planners and readers around it. The live
// ones come from `live_hooks`; tests may script any of them.
struct AcquisitionHooks {
    // The material hold request of a material node, and whether it is the
    // current validated one.
    std::function<MaterialHoldRequest(const nlohmann::json& node, const nlohmann::json& snapshot)> material_request;
    std::function<bool(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& request)> request_valid;
    // The candidate node's one owned InstantProp program, found in the
    // snapshot given; raises on a refusal.
    std::function<world_targets::OwnedProgram(const nlohmann::json& node, const nlohmann::json& snapshot)> instant_prop_program;
    // The node's typed operation.
    std::function<OperationBinding(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt)> bind_operation;
    // The ordinary operation planner for the observation node.
    std::function<PlannerResult(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt)> plan_operation;
};

// The material supply's request and check, the world target observer's
// program binding and the operation binding; `plan_operation` is left
// empty (the snapshot assembly needs none). The material supply reads its
// recipe sources below `data_root`.
AcquisitionHooks live_hooks(const std::filesystem::path& data_root, base::Clock& clock = base::system_clock());
// The hold planner's quest-local hook: the live hooks with `plan_operation`
// over `planner`, which must outlive the hook.
std::function<PlannerResult(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt)> hold_planner(
    const PlannerHooks& planner, const std::filesystem::path& data_root, base::Clock& clock = base::system_clock());

// Whether the node is a material hold node of a quest fake item.
bool applicable(const nlohmann::json& node);

// The preparation record {applicable, ready, status, missing,
// observation_node, material_complete, native_quest_effect_supplied,
// game_inputs, material_request, acquisition_binding, event, source_refs};
// every failure is in `missing`. `receipt` may be null.
nlohmann::json prepare_quest_item_supply(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                         const AcquisitionHooks& hooks, base::Clock& clock = base::system_clock());

// The projection record {ready, missing, observation_node, snapshot, frame,
// inner_receipt}. `receipt` null: the snapshot's pending planner receipt;
// `frame` null: the snapshot's `current_frame`, else empty. Everything
// returned is a copy; nothing given is changed and no time is refreshed.
nlohmann::json project_quest_item_observation(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& prepared,
                                              const nlohmann::json& receipt, const nlohmann::json& frame, const AcquisitionHooks& hooks,
                                              base::Clock& clock = base::system_clock());

// A planner result for the material node; every failure is a wait named
// by its reason. `receipt` may be null.
nlohmann::json plan_quest_item_acquisition(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                           const AcquisitionHooks& hooks, base::Clock& clock = base::system_clock());

namespace detail {
// The time of the last dispatched step of `pending`, planned by `child`;
// std::invalid_argument with the reason for a ledger that does not match.
std::string validate_dispatch_ledger(const nlohmann::json& pending, const nlohmann::json& child);
}  // namespace detail

}  // namespace quest_item_acquisition
}  // namespace torvek2
