#pragma once
// Typed region movement: world positions placed on the current local map by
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

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/observers/world_target_observer.hpp"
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
inline constexpr std::uint64_t UPDATE_STATE_LIMIT = 30000;
inline constexpr std::uint64_t HEIGHT_SAMPLE_LIMIT = 16777216;

// A region or position that cannot be placed on the current map; the text
// is the one reason.
class RegionUnavailable : public mini_torvek::MemoryValueError {
public:
    using MemoryValueError::MemoryValueError;
};

// The checked region rules, with `source_hash` (the SHA-256 of the file's
// bytes, which must be the digest this program was built with).
nlohmann::json rules();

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

}  // namespace torvek2::typed_region_movement
