#pragma once
// Binding one objective node of the compiled quest graph to the objective
// program the game currently runs for it. The compiled node's operation
// comes from catalog hints; for this tick the binding replaces it by the
// operation the typed data of the current owned objective declares, attaches
// the normalised operands and, when the program names an NPC, rewrites the
// node's targets to that typed NPC. The compiled node never changes: the
// binding answers a rewritten copy. It adds no game command and reads no
// operand from text.
//
// When a node's program has vanished because the game ended the step, the
// run's own unfinished life-skill or crafting activity is reconciled through
// hooks (the processing termination and step termination evidence of the
// planners that own that work); without them nothing is reconciled and the
// node is "unavailable".
//
// Threads: pure functions over their arguments and the loaded source schema.

#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/records/objective_binding.hpp"

namespace torvek2 {

struct PlannerHooks;

namespace operation_binding {

// Typed operations with a planner of their own; every other one is
// dispatched as "objective.unresolved".
inline constexpr std::string_view DEDICATED[] = {"dialogue.talk",        "objective.inspect", "objective.read_story",
                                                 "objective.use_quest_item", "life.gather",   "life.craft",
                                                 "life.alter",           "inventory.hold",    "objective.deliver",
                                                 "objective.move",       "objective.dungeon_clear"};
// The keys that name the owner of a binding, in order.
inline constexpr const auto& OWNER = BINDING_OWNER_KEYS;

struct ReconciliationHooks {
    // Whether the game's step termination ended the run's processing work:
    // (node, snapshot, owning receipt).
    std::function<bool(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt)>
        processing_termination;
    // Whether the game terminated the step the child receipt's activity
    // belongs to: (node, snapshot, child receipt with its goal scope).
    std::function<bool(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& child_receipt)>
        step_termination;
};

// {status, node, binding, missing}. `receipt` null: the snapshot's pending
// input's planner receipt, when a stored binding is needed. The objective
// classes and the source version are the quest program schema's below
// `data_root`.
nlohmann::json bind_operation(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                              const nlohmann::json& receipt, const ReconciliationHooks& hooks = {},
                              base::Clock& clock = base::system_clock());

// Two binding records bind the same operation (ObjectiveBinding::same_operation);
// anything but two records never does.
bool same_operation(const nlohmann::json& previous, const nlohmann::json& current);

// The planner's prelude hooks filled with this binding below `data_root`.
void install(PlannerHooks& hooks, const std::filesystem::path& data_root, const ReconciliationHooks& reconciliation = {},
             base::Clock& clock = base::system_clock());

}  // namespace operation_binding
}  // namespace torvek2
