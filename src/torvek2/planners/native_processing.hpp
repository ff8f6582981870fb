#pragma once
// The native processing planner: for one `life.alter` node (or an
// `inventory.hold` node whose shortage a processing recipe supplies), one
// observation snapshot and the node's pending planner receipt, exactly one
// wait, completion or input for the game's processing ("altering")
// facilities. It walks field → hub → facility list → remote facility travel
// → recipe list → scroll → recipe detail, registers exactly one work of the
// recipe and collects it once the collect-all control would collect nothing
// but that owned work.
//
// Official works carry no stable id: ownership of the registered work is the
// multiset of (work name, facility name) counts growing by exactly that one
// recipe under an unchanged input owner. A recipe whose storage branch is
// unknown is never registered.
//
// `processing_target` turns the current stage into one input row: the
// observed native target when the live UI supplies one, else a click
// computed from the facility screens' layout equations. Pointer rows are
// probed first (phase "alter.pointer_probe") and re-planned by the probe
// resume, which can hand the pre-probe pending record back so that a
// material supply starts from the owned navigation.
//
// Threads: pure functions of their arguments and the cached documents of
// the data root they are given; hooks must be too.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2 {
struct PlannerHooks;
struct PlanSnapshot;  // records/snapshot_sections.hpp
}

namespace torvek2::native_processing {

// The authored layout rules the computed clicks follow.
inline constexpr std::string_view GEOMETRY_SOURCE =
    "facility screen layout equations (FacilityUI911 recipe grid, AlteringPanelUI889 register, FacilityMainButton908 travel, "
    "ProgressRing912 collect-all); authored, not measured from the game client";

// Waits that start a material supply.
inline constexpr std::string_view W_SHORTAGE = "processing_material_shortage";
inline constexpr std::string_view W_MATERIAL_OR_SLOT = "processing_material_or_slot_unconfirmed";
inline constexpr std::string_view W_RESERVED_SHORTAGE = "processing_material_goal_reserved_shortage:";
// Whether a wait reason of this planner starts a material supply.
bool starts_material_supply(std::string_view reason);

// One input row for the observed stage of the processing observation
// `state` (see the head of this file). std::invalid_argument with the
// reason text when the stage cannot be targeted now.
nlohmann::json processing_target(std::string_view stage, const nlohmann::json& state);

// The planner (waiting, complete or action) with the supply routes and
// geometry sources of the operations file below `data_root`; `receipt` may
// be null.
nlohmann::json plan_native_alter(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                 const nlohmann::json& receipt, base::Clock& clock = base::system_clock());

// The resume of an "alter.pointer_probe" receipt: the earlier plan again
// with the pre-probe pending record in place (`planner`, the whole
// operation planner), its prior effect confirmed by the probe's proof, or
// "restore_pending" when that plan ends in a material shortage. The earlier
// plan reads the snapshot's sections when it has them.
nlohmann::json processing_probe_resume(const nlohmann::json& node, const PlanSnapshot& planned, const nlohmann::json& receipt,
                                       const PlannerHooks& planner, base::Clock& clock = base::system_clock());

// Fills the dispatch with processing: steps 6, 10, 11, 12, 13 and 24 and
// the routes "hold.processing", "hold.alter_detail", "hold.alter_collect"
// and "hold.alter_navigation", the planner reading below `data_root`. The
// probe resume plans again through `hooks` itself, so `hooks` must stay
// where it is while it is used.
void install_native_processing(PlannerHooks& hooks, const std::filesystem::path& data_root, base::Clock& clock = base::system_clock());

}  // namespace torvek2::native_processing
