#pragma once
// `MaterialExecution`: a quest run's material child runs. When the planner
// reports that a crafting or processing node lacks recipe materials, it
// starts a durable material supply (the supply state machine of
// `material_supply`), walks the recipe screens back to the field through the
// return planner one observed input at a time, and then runs each material
// goal as a child `GraphExecutor` over a one-node graph, with a journal of
// its own beside the parent's. A child obeys the no-replay rule on its own
// record, so after a restart an input whose outcome was uncertain is
// settled by observation and never sent again. Once every material is
// proven usable the parent is planned afresh from the field, while the
// materials it was given stay protected (rows in the snapshot's
// `material_protections`) until its node completes.
//
// The run record fields written here: `material_supply` (the active supply
// state), `material_commitments` (finished supplies kept until their parent
// node completes) and, in a child run, `material_ancestry`.
//
// Child journal of goal i of pass n: "<stem>.material.<first 16 characters
// of the state id>.pass<n>.<i>.json" beside the parent's "<stem>.json"; for
// pass 0 an existing "<stem>.material.<prefix>.<i>.json" is resumed
// instead, and both present is refused (MSG_PASS_ZERO_AMBIGUOUS).
//
// Failures end the parent's tick as waits, except a child journal's lock or
// existence failure, the ambiguous pass-0 name, and planner or save
// exceptions, which reach the tick's caller with the parent journal and the
// supply state on disk as they were.
//
// Threads: driven by the parent's thread inside the parent's tick; an open
// child holds the lock of its journal until it is closed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/run/graph_executor.hpp"

namespace torvek2::material_execution {

inline constexpr std::string_view MSG_PASS_ZERO_AMBIGUOUS = "material_pass_zero_child_journal_ambiguous";
inline constexpr std::string_view CHILD_TITLE_SUFFIX = " / recipe material";

// Planner wait reasons that start a supply, exactly or as a prefix.
inline constexpr std::string_view START_REASONS[] = {"processing_material_shortage", "processing_material_or_slot_unconfirmed",
                                                     "current_craft_confirm_disabled_or_unbound",
                                                     "current_craft_material_shortage_or_amount_changed"};
inline constexpr std::string_view START_PREFIXES[] = {"craft_material_bag_shortage:", "craft_material_goal_reserved_shortage:",
                                                      "processing_material_goal_reserved_shortage:"};

// Whether a planner result starts a material supply.
bool starts_supply(const nlohmann::json& result);

// The journal of goal `index` of pass `pass` of the supply `state_id`
// beside the parent journal `parent`: the earlier pass-0 name when only
// that file exists. std::invalid_argument MSG_PASS_ZERO_AMBIGUOUS when both
// pass-0 names exist.
std::filesystem::path child_journal(const std::filesystem::path& parent, std::string_view state_id, std::int64_t pass, std::int64_t index);

// The return planner: (parent node, snapshot, return receipt or null,
// recipe id, parent pending) -> its result.
using ReturnPlanner = std::function<PlannerResult(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                                  const nlohmann::json& recipe_id, const nlohmann::json& parent_pending)>;

// The executor hook that gives every run (and every child run) its
// material child runs, whose supplies read their recipe sources below
// `data_root`; without a return planner the material return planner on the
// run's clock.
MaterialRunsFactory material_runs(std::filesystem::path data_root, ReturnPlanner plan_return = {});

}  // namespace torvek2::material_execution
