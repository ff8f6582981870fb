#pragma once
// Typed region movement: walking to a named region of a channel for the
// objectives that ask the character to arrive there, and the world-to-map
// projection that walk (and the spawned-target readers) rely on.
//
// The region's static definition comes from the checked region rules; one
// deterministic navigation point inside its shape is projected by the game's
// own converter during the map read (`read_region_targets`) and handed to
// the map movement planner as a current-map coordinate goal. Before a local
// map of the region's world is open, the map is first driven there by a view
// goal that only opens the map and picks the world and region. Nothing here
// takes a centre, a selection or a distance for the objective's effect:
// every result says `objective_arrival_confirmed` false.
//
// World positions are placed on the current local map by
// the game's own map converter, read from the running client at the moment
// of the map read. A position follows the character's map conversion
// component to its position calculator, samples the terrain height once
// and goes through the converter's world-to-map matrix; nothing here turns
// a world position into a map point by its own geometry.
//
// Every read runs inside an open, version-pinned map memory session and
// joins that session's guard list (followed pointers, flags, bounds, the one
// height sample and the matrix bytes), so the session's final stability
// check covers them; it opens no process, calls no client code and writes
// nothing.
//
// Threads: the caller's session thread; the region rules are read once per
// data root behind the root document cache's lock.

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/ui/map_memory.hpp"

namespace torvek2::typed_region_movement {

inline constexpr std::string_view RULES_REF = "data/arbeit-region-movement.json";
inline constexpr std::string_view PROJECTION_SOURCE = "current_MapPositionCalculator_world_position_to_map_position";
inline constexpr std::string_view MSG_RULES_CHANGED = "region_source_bundle_hash_changed";
inline constexpr std::string_view MSG_SETTLED_MAP = "current_settled_local_map_projection_required";
inline constexpr std::string_view MSG_WORLD = "current_projection_world_mismatch";
inline constexpr std::string_view MSG_GEO = "current_projection_geo_mismatch";
inline constexpr std::string_view MSG_CLIENT_VERSION = "current_projection_client_version_mismatch";
inline constexpr std::string_view MSG_NATIVE = "current_projection_native_source_changed:";
inline constexpr std::string_view MSG_NOT_PRESENT = "current_MapConvertUIComponent_not_present";
inline constexpr std::string_view MSG_OBJECT_MISSING = "current_projection_object_missing:";
inline constexpr std::string_view MSG_SCHEMA = "current_projection_schema_missing:";
inline constexpr std::string_view MSG_HEIGHT_SOURCE = "current_projection_height_source_changed";
inline constexpr std::string_view MSG_DISPOSED = "current_height_source_disposed";
inline constexpr std::string_view MSG_HEIGHT_GEO = "current_height_geo_source_mismatch";
inline constexpr std::string_view MSG_BOUNDS = "current_height_bounds_or_resolution_invalid";
inline constexpr std::string_view MSG_OUTSIDE = "region_center_outside_current_height_bounds";
inline constexpr std::string_view MSG_DATA_BOUNDS = "current_height_source_data_bounds_mismatch";
inline constexpr std::string_view MSG_STORAGE_FLAG = "current_height_storage_flag_invalid";
inline constexpr std::string_view MSG_ARRAY_SHAPE = "current_height_array_shape_invalid";
inline constexpr std::string_view MSG_MATRIX = "current_map_matrix_or_scale_invalid";
inline constexpr std::string_view MSG_POSITION = "current_projection_world_position_invalid";
inline constexpr std::string_view ARRIVAL_POLICY = "same_occurrence_native_QuestObjective_IsAchieved_only";
inline constexpr std::string_view ARRIVE_AT_REGION = "MM.QDBL.CodeGenerated.ArriveAtRegionQuestObjectiveData";
inline constexpr std::string_view MOVE_TO_PERMANENT_CHANNEL = "MM.QDBL.CodeGenerated.MoveToPermanentChannelQuestObjectiveData";
inline constexpr std::string_view MSG_REQUEST_LIST = "region_request_list_outside_bound";
inline constexpr std::uint64_t UPDATE_STATE_LIMIT = 30000;
inline constexpr std::uint64_t HEIGHT_SAMPLE_LIMIT = 16777216;
inline constexpr std::size_t POLYGON_VERTICES_MIN = 3;
inline constexpr std::size_t POLYGON_VERTICES_MAX = 512;
inline constexpr std::size_t REGION_REQUESTS_MAX = 128;

// A region or position that cannot be placed on the current map; the text
// is the one reason.
class RegionUnavailable : public RefusalAs<mini_torvek::MemoryValueError> {
public:
    using RefusalAs::RefusalAs;
};

// The checked region rules, with `source_hash` (the SHA-256 of the file's
// bytes, which must be the digest this program was built with), below
// `data_root`.
nlohmann::json rules(const std::filesystem::path& data_root);

// The projection record of `world_position` ([x, z]) on the current local
// map `current_map_snapshot` (a read of `session` under way), for the
// character `context` (null: read now). `expected_world` and
// `expected_geo` (null: none) are keys the map must show. Fails with
// RegionUnavailable, or the session's own errors.
nlohmann::json project_current_world_position(MapMemorySession& session, const nlohmann::json& current_map_snapshot,
                                              const nlohmann::json& world_position, const mini_torvek::CharacterContext* context,
                                              const nlohmann::json& expected_world, const nlohmann::json& expected_geo);

// The projection the world and group target sessions are given.
world_targets::WorldProjection world_projection();

// ---- the region walk ---------------------------------------------------------

// The route point record of a region shape: the navigation point
// (`world_position`), the shape's `native_center`, the strategy that chose
// it. Fails with RegionUnavailable.
nlohmann::json region_route_point(const nlohmann::json& shape);

// The region definition record of one objective's normalised operands;
// gaps leave it unready with one `missing` reason (it never fails for bad
// operands). A rules file that cannot be read fails the call. The region
// rules and the movement definition are those below `data_root`.
nlohmann::json region_definition(const std::filesystem::path& data_root, const nlohmann::json& normalized);

// The definition record with `goal` (the current-map coordinate goal) and
// `projection` (the map read's row), ready only when the tick's map carries
// one matching projection of the same occurrence. `expected_objective`:
// scope fields the occurrence must have, or null.
nlohmann::json bind_typed_region_goal(const std::filesystem::path& data_root, const nlohmann::json& normalized, const nlohmann::json& current_map,
                                      const nlohmann::json& expected_objective, std::optional<base::WallTime> now = std::nullopt);

// The map movement planner's result for the region walk, with the region
// receipt (`region_request_key`, `region_stage`, `region_goal`).
nlohmann::json plan_typed_region_movement(const std::filesystem::path& data_root, const nlohmann::json& normalized, const nlohmann::json& current_map,
                                          const nlohmann::json& receipt, std::optional<base::WallTime> now = std::nullopt);

// One region target row per normalised operand record of `requests`, in
// order, inside the map read of `session` (its guards cover them). A row
// whose projection fails is unready with the reason; a request list that is
// not a list or holds more than REGION_REQUESTS_MAX fails the whole read
// (RegionUnavailable MSG_REQUEST_LIST).
std::vector<nlohmann::json> read_region_targets(MapMemorySession& session, const nlohmann::json& current_map_snapshot,
                                                const nlohmann::json& requests, const mini_torvek::CharacterContext& context);

namespace detail {
// The game's odd-crossing test of (px, py) against the polygon `points`
// ((x, y) pairs, already single precision).
bool polygon_contains(const std::vector<std::pair<float, float>>& points, float px, float py);
}  // namespace detail

}  // namespace torvek2::typed_region_movement
