#pragma once
// Walking to one exact destination through the game's map screen, and the
// gathering panel's selection route to one life-skill node.
//
// A movement goal names its destination by exact identity (an NPC, marker,
// moon gate, dungeon or battlefield id, or an explicit point of the current
// local map), never by a title, a nearest point or a converted world
// position. Binding turns an objective target (or the giver of a waiting
// quest) into a goal from the movement definition data/arbeit-movement-map.json
// (read afresh on every call) and the static movement catalog, whose bytes must
// hash to the definition's `movement_catalog_ref.sha256`; both are read below
// the data root the caller hands in (the session's), never the process-wide one.
//
// `plan_movement` is a pure function of one map observation, one goal and the
// receipt its previous call returned: a wait, one input proposal (the caller
// commits the returned receipt before it sends), or arrival. An input whose
// effect has not been observed is never proposed again, and every screen
// point comes from the current pose, markers, panel or prepared controls of
// the same observation. Arrival only proves the character stands within 2
// world units of the selected location on its channel.
//
// `prepare_gather_tape` lays out the whole gathering selection (panel key,
// tab, category, list scrolls, node) from the shared life-screen calculators;
// `gather_nearby_candidate` the final travel-link click once the node's
// detail card was observed settled. Neither reads the game nor sends input.
//
// Threads: pure apart from reading the two data files; the catalog, once
// verified, is kept per data root and never changed.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/ui/map_resources.hpp"

namespace mini_torvek {
class RuleDocuments;
}

namespace torvek2::arbeit_movement {

inline constexpr std::string_view MOVEMENT_CATALOG_FILE = "data/snapshots/movement-catalog.json";
inline constexpr std::string_view MSG_CATALOG_HASH_MISMATCH = "bundled_movement_catalog_hash_mismatch";
inline constexpr std::string_view EVIDENCE_UNAVAILABLE = "movement_evidence_unavailable:";
inline constexpr double ARRIVAL_RADIUS_WORLD = 2;

// One reason word: a goal or an observation that cannot be planned on.
class MovementEvidenceUnavailable : public RefusalAs<std::invalid_argument> {
public:
    using RefusalAs::RefusalAs;
};

// ---- goals and binding --------------------------------------------------

// A normalised deep copy of a goal, or MovementEvidenceUnavailable.
namespace detail {
nlohmann::json normalise_goal(const nlohmann::json& goal);
}

// The binding record of one objective target. `current_snapshot`: the current
// map observation (may hold `runtime_descriptors`) or null;
// `expected_objective`: the current quest occurrence's scope or null.
// The definition and catalog are those below `data_root`.
nlohmann::json bind_movement_goal(const std::filesystem::path& data_root, const nlohmann::json& target, const nlohmann::json& current_snapshot,
                                  const nlohmann::json& expected_objective, base::Clock& clock = base::system_clock());
// The same with the runtime descriptors seen beside the map (any value; the
// map's own are not read), so the map need not be copied to carry them.
nlohmann::json bind_movement_goal(const std::filesystem::path& data_root, const nlohmann::json& target, const nlohmann::json& current_snapshot,
                                  const nlohmann::json& runtime_descriptors, const nlohmann::json& expected_objective, base::Clock& clock);
// Without an observation or an expected objective.
nlohmann::json bind_movement_goal(const std::filesystem::path& data_root, const nlohmann::json& target);

// The binding record that leads to the giver of a currently waiting quest.
nlohmann::json bind_offer_movement_goal(const std::filesystem::path& data_root, const nlohmann::json& offer,
                                        const nlohmann::json& current_snapshot, std::optional<base::WallTime> now = std::nullopt);

// The diagnostic boundary of one current objective descriptor; never ready.
nlohmann::json descriptor_movement_boundary(const std::filesystem::path& data_root, const nlohmann::json& descriptor,
                                            const nlohmann::json& current_snapshot, const nlohmann::json& expected_objective,
                                            base::WallTime now);

// The exact sheet-id interpretation of a descriptor's declared values, by the
// domain table of the definition below `data_root`.
nlohmann::json resolve_descriptor_domain_values(const std::filesystem::path& data_root, const nlohmann::json& values,
                                                const nlohmann::json& source_version);

// ---- map movement ------------------------------------------------------------

// The result record: status "waiting", "action" or "arrived".
nlohmann::json plan_movement(const nlohmann::json& snapshot, const nlohmann::json& goal, const nlohmann::json& receipt,
                             std::optional<base::WallTime> now = std::nullopt);
nlohmann::json plan_npc_movement(const nlohmann::json& snapshot, const nlohmann::json& goal, const nlohmann::json& receipt,
                                 std::optional<base::WallTime> now = std::nullopt);

// Helpers the other map planners share, with the same meaning everywhere.
namespace detail {

// SHA-256 hex of the value with sorted keys, ", " and ": ", non-ASCII kept;
// a non-finite number is refused.
std::string digest(const nlohmann::json& value);
// [pid, process_started_at, character id, session_id]; "current_owner_missing".
nlohmann::json owner(const nlohmann::json& snapshot);
// A zone-aware ISO 8601 time; "observation_timezone_missing" without a zone.
base::WallTime time(const nlohmann::json& text);
// A finite number, never a boolean; "non_finite_coordinate".
double number(const nlohmann::json& value);
// Exactly two such numbers; "coordinate_pair_missing".
nlohmann::json pair(const nlohmann::json& value);

struct Pose {
    double centre_x = 0, centre_y = 0;
    double factor = 0;  // physical pixels per map unit: 2^zoom x scale
    double scale = 0;
    double width = 0, height = 0;
    double world_size = 0;
    std::string signature;
};
Pose pose(const nlohmann::json& snapshot);
// The client point of a map position; "marker_outside_map_extent".
nlohmann::json point(const Pose& pose, const nlohmann::json& map_position);
// [left, top, width, height] of the map area inputs may touch.
nlohmann::json touch(const nlohmann::json& snapshot, const Pose& pose);
// The prepared control's point; "prepared_control_outside_viewport:<role>".
nlohmann::json control(const nlohmann::json& snapshot, std::string_view role);

nlohmann::json wait(std::string_view reason, const nlohmann::json& evidence, const nlohmann::json& receipt);
// An action result: the receipt is `base` with `phase` and `prior`'s fields;
// `geometry` holds the proposal's point, delta, start/end or hold_seconds.
nlohmann::json action(std::string_view kind, std::string_view role, const nlohmann::json& base,
                      const nlohmann::json& evidence, std::string_view phase, const nlohmann::json& prior,
                      const nlohmann::json& geometry);

bool matched(const nlohmann::json& marker, const nlohmann::json& goal);
// Whether the observation shows the character at `target` ({world_position,
// target_channel}); a missing position or accuracy fails.
bool arrived(const nlohmann::json& snapshot, const nlohmann::json& target);

// The drag that brings a screen point into the touch area ({start, end,
// length}), or null when it is already inside. A drag of 12 pixels or less
// is the caller's to refuse, in its own words.
nlohmann::json pan(const nlohmann::json& screen_point, const nlohmann::json& touch_rect);
// The observation's age against `now` within -0.5..5 s.
bool current(const nlohmann::json& captured_at, base::WallTime now);

}  // namespace detail

// ---- gathering selection ----------------------------------------------------

// `documents`: the resource folder and rule values in force; the active rule
// pack of its install folder gives the canvas profile. The authored routes
// and the gather catalog are those below `data_root`.
nlohmann::json prepare_gather_tape(const std::filesystem::path& data_root, const mini_torvek::RuleDocuments& documents,
                                   std::string_view node_id, const nlohmann::json& width, const nlohmann::json& height, double ui_percent,
                                   const nlohmann::json& safe_rect);
// At the default UI size (70 %) over the whole client.
nlohmann::json prepare_gather_tape(const std::filesystem::path& data_root, const mini_torvek::RuleDocuments& documents,
                                   std::string_view node_id, const nlohmann::json& width, const nlohmann::json& height);
nlohmann::json gather_nearby_candidate(const std::filesystem::path& data_root, std::string_view node_id, const nlohmann::json& width,
                                       const nlohmann::json& height, const nlohmann::json& canvas_scale,
                                       const nlohmann::json& safe_rect, const nlohmann::json& detail);

}  // namespace torvek2::arbeit_movement
