// The region walk of the typed region movement: route points, region
// definitions, the coordinate goal bound to the map read's projection, and
// the two-stage plan over the map movement planner.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/layout/single_precision.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/typed_region_movement.hpp"
#include "torvek2/programs/typed_objective_operands.hpp"
#include "torvek2/ui/map_resources.hpp"

namespace torvek2::typed_region_movement {

using nlohmann::json;
namespace am = arbeit_movement;

namespace {

constexpr std::string_view CHANNEL_TYPE = "Shared.Symbols.ChannelSheetId";
constexpr std::string_view VIEW_MARKER_PREFIX = "region-view:";
constexpr std::string_view VIEW_PHASES[] = {"open_sent", "world_sent", "region_sent", "pan_sent", "zoom_sent"};

[[noreturn]] void region_unavailable(const std::string& reason) { throw RegionUnavailable(reason); }

// A coordinate of the rules, rounded to single precision.
float single(const json& value, std::string_view reason) {
    if (!value.is_number() || value.is_boolean()) region_unavailable(std::string(reason));
    const float v = static_cast<float>(value.get<double>());
    if (!std::isfinite(v)) region_unavailable(std::string(reason));
    return v;
}

// One single-precision step.
float f(double v) { return static_cast<float>(mini_torvek::f32(v)); }

std::pair<float, float> shape_pair(const json& shape, std::string_view key) {
    const json& value = value_of(shape, key);
    if (!value.is_array() || value.size() != 2) region_unavailable("region_shape_coordinates_invalid:" + std::string(key));
    return {single(value[0], "region_shape_coordinates_invalid"), single(value[1], "region_shape_coordinates_invalid")};
}

float shape_number(const json& shape, std::string_view key) { return single(value_of(shape, key), "region_shape_coordinates_invalid:" + std::string(key)); }

json pair_json(float x, float z) { return json::array({x, z}); }

json route_record(float x, float z, const json& native_center, std::string_view strategy) {
    return {{"world_position", pair_json(x, z)},
            {"native_center", native_center},
            {"navigation_strategy", strategy},
            {"geometry_definition_only", true},
            {"objective_arrival_confirmed", false}};
}

// x of the edge (x0, y0)-(x1, y1) at height py, each step single.
float edge_x(float x0, float y0, float x1, float y1, float py) {
    const float dx = f(static_cast<double>(x1) - x0);
    const float dy = f(static_cast<double>(py) - y0);
    const float product = f(static_cast<double>(dx) * dy);
    const float span = f(static_cast<double>(y1) - y0);
    const float ratio = f(static_cast<double>(product) / span);
    return f(static_cast<double>(ratio) + x0);
}

json polygon_route(const json& shape) {
    const json& raw = value_of(shape, "points");
    if (!raw.is_array() || raw.size() < POLYGON_VERTICES_MIN || raw.size() > POLYGON_VERTICES_MAX) {
        region_unavailable("region_polygon_vertices_outside_bound");
    }
    std::vector<std::pair<float, float>> points;
    points.reserve(raw.size());
    for (const json& p : raw) {
        if (!p.is_array() || p.size() != 2) region_unavailable("region_shape_coordinates_invalid:points");
        points.emplace_back(single(p[0], "region_shape_coordinates_invalid"), single(p[1], "region_shape_coordinates_invalid"));
    }
    float min_x = points[0].first, max_x = min_x, min_y = points[0].second, max_y = min_y;
    for (const auto& [x, y] : points) {
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
    }
    const float mid_x = f(static_cast<double>(f(static_cast<double>(min_x) + max_x)) / 2);
    const float mid_y = f(static_cast<double>(f(static_cast<double>(min_y) + max_y)) / 2);
    const json centre = pair_json(mid_x, mid_y);
    if (detail::polygon_contains(points, mid_x, mid_y)) return route_record(mid_x, mid_y, centre, "source_GetCenter");

    std::vector<float> heights;
    for (const auto& point : points) heights.push_back(point.second);
    std::sort(heights.begin(), heights.end());
    heights.erase(std::unique(heights.begin(), heights.end()), heights.end());
    bool found = false;
    float best_width = 0, best_x = 0, best_y = 0;
    for (std::size_t i = 0; i + 1 < heights.size(); ++i) {
        const float low = heights[i], high = heights[i + 1];
        const float band = f(static_cast<double>(f(static_cast<double>(low) + high)) / 2);
        if (band <= low || band >= high) continue;
        std::vector<float> crossings;
        for (std::size_t e = 0; e < points.size(); ++e) {
            const auto [x0, y0] = points[e];
            const auto [x1, y1] = points[(e + 1) % points.size()];
            if ((y0 < band && band < y1) || (y1 < band && band < y0)) crossings.push_back(edge_x(x0, y0, x1, y1, band));
        }
        std::sort(crossings.begin(), crossings.end());
        for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
            const float left = crossings[k], right = crossings[k + 1];
            const float middle = f(static_cast<double>(f(static_cast<double>(left) + right)) / 2);
            if (!(left < middle && middle < right) || !detail::polygon_contains(points, middle, band)) continue;
            const float width = f(static_cast<double>(right) - left);
            if (!found || width > best_width) {
                found = true;
                best_width = width;
                best_x = middle;
                best_y = band;
            }
        }
    }
    if (!found) region_unavailable("source_polygon_interior_navigation_point_unavailable");
    return route_record(best_x, best_y, centre, "source_Polygon_Contains_verified_interior_interval");
}

// ---- definitions -----------------------------------------------------------

const json& scope_of(const json& normalized) { return value_of(normalized, "scope"); }

bool scope_complete(const json& scope) {
    if (!scope.is_object()) return false;
    return std::all_of(std::begin(OPERAND_SCOPE), std::end(OPERAND_SCOPE), [&](std::string_view key) { return !value_of(scope, key).is_null(); });
}

// Whether `version` carries every pin of `pins` with the same value.
bool carries_pins(const json& version, const json& pins) {
    if (!pins.is_object() || pins.empty()) return false;
    for (const auto& [key, pin] : pins.items()) {
        if (value_of(version, key) != pin) return false;
    }
    return true;
}

json request_key(const json& normalized) {
    return am::detail::digest({{"scope", scope_of(normalized)},
                               {"data_type", value_of(normalized, "data_type")},
                               {"operands", value_of(normalized, "operands")},
                               {"constraints", value_of(normalized, "constraints")},
                               {"source_version", value_of(normalized, "source_version")},
                               {"session_id", value_of(normalized, "session_id")},
                               {"character_id", value_of(normalized, "character_id")}});
}

// The one ChannelName row of the channel (its id taken modulo 2^32).
const json& channel_row(const json& domains, std::int64_t channel) {
    const auto wanted = static_cast<std::uint32_t>(channel);
    const json* found = nullptr;
    int matches = 0;
    for (const json& row : array_or_empty(value_of(value_of(value_of(domains, "domains"), "ChannelName"), "rows"))) {
        const auto id = base::integer_value(value_of(row, "id"));
        if (!id || *id != static_cast<std::int64_t>(wanted)) continue;
        found = &row;
        ++matches;
    }
    if (matches != 1) region_unavailable("ChannelSheetId_definition_missing_or_ambiguous");
    return *found;
}

json definition(const std::filesystem::path& data_root, const json& normalized, json& record) {
    if (!flag_is_true(normalized, "ready") || !text_is(normalized, "status", "supported") || !text_is(normalized, "operation", "objective.move")) {
        region_unavailable("current_complete_typed_region_operands_required");
    }
    if (!text_is(normalized, "data_type", ARRIVE_AT_REGION) && !text_is(normalized, "data_type", MOVE_TO_PERMANENT_CHANNEL)) {
        region_unavailable("typed_region_objective_family_unsupported");
    }
    const json doc = rules(data_root);
    const json& pins = value_of(doc, "source_version");
    const json& version = value_of(normalized, "source_version");
    if (version != pins && !carries_pins(version, pins)) region_unavailable("region_source_version_mismatch");

    const json& scope = scope_of(normalized);
    if (!scope_complete(scope)) region_unavailable("current_region_occurrence_required");
    const json& operands = value_of(normalized, "operands");
    const json& channel = value_of(operands, "channel");
    const auto channel_id = base::integer_value(value_of(channel, "id"));
    if (!text_is(channel, "declared_type", CHANNEL_TYPE) || !text_is(channel, "table_domain", "ChannelSheet") || !channel_id) {
        region_unavailable("exact_ChannelSheetId_operand_required");
    }
    const json& region = value_of(operands, "region");
    if (!text_is(region, "declared_type", "System.String") || !has_text(region, "value")) {
        region_unavailable("exact_nonempty_RegionName_required_no_default_region_inference");
    }
    const std::string region_name = text_field(region, "value").value_or("");

    const std::shared_ptr<const json> movement = movement_document(data_root);
    const json& domains = value_of(*movement, "descriptor_domains");
    const json& join = value_of(domains, "channel_game_space_join");
    if (!flag_is_true(join, "verified") || !carries_pins(domains, pins)) region_unavailable("Channel_GameSpace_source_join_required");
    const json& space = value_of(channel_row(domains, *channel_id), "game_space");
    const std::string world = value_text(value_of(space, "world_data_key"));
    if (!has_text(space, "world_data_key") || !has_text(space, "geo_data_key") || !has_text(space, "name")) {
        region_unavailable("Channel_GameSpace_source_join_required");
    }

    const json& worlds = value_of(doc, "region_definitions");
    const json& regions = value_of(worlds, world);
    if (!regions.is_object()) region_unavailable("region_asset_not_bundled:" + world);
    const json& found = value_of(regions, region_name);
    if (!text_is(found, "$type", "Region")) region_unavailable("exact_region_definition_missing:" + world + "/" + region_name);
    const json& shape = value_of(found, "shape");
    const json route = region_route_point(shape);
    const std::string asset = "WorldData/" + world + "/Regions.sjon.bin";
    const json* asset_row = nullptr;
    for (const json& row : array_or_empty(value_of(doc, "asset_sources"))) {
        if (text_is(row, "asset", asset)) asset_row = &row;
    }
    if (asset_row == nullptr) region_unavailable("region_asset_source_missing:" + world);

    record["source_refs"] = json::array({*asset_row, {{"channel_game_space_join", value_of(join, "source_ref")}}});
    record["ready"] = true;
    record["channel_id"] = *channel_id;
    record["region_name"] = region_name;
    record["world_data_key"] = world;
    record["geo_data_key"] = value_of(space, "geo_data_key");
    record["world_position"] = value_of(route, "world_position");
    record["shape"] = shape;
    record["region_geometry"] = route;
    record["constraints"] = value_of(normalized, "constraints");
    record["scope"] = scope;
    record["request_key"] = request_key(normalized);
    record["region_names"] = json::array({value_of(space, "name")});
    return record;
}

// The text of a failure this module turns into a missing reason; anything
// else (a stop, an unreadable file, an operating-system failure) passes.
template <class Step>
std::optional<std::string> refusal(Step&& step) {
    try {
        step();
        return std::nullopt;
    } catch (const RegionUnavailable& e) {
        return e.what();
    } catch (const mini_torvek::MemoryValueError& e) {
        return e.what();
    } catch (const mini_torvek::QuestReadCancelled&) {
        throw;
    } catch (const mini_torvek::MemoryRuntimeError& e) {
        return e.what();
    } catch (const mini_torvek::MemoryFieldMissing& e) {
        return e.what();
    } catch (const am::MovementEvidenceUnavailable& e) {
        return e.what();
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
}

json base_definition() {
    return {{"ready", false},
            {"missing", json::array()},
            {"definition_only", true},
            {"source_refs", json::array()},
            {"objective_arrival_confirmed", false},
            {"arrival_policy", ARRIVAL_POLICY}};
}

std::string joined(const json& missing) {
    std::string out;
    for (const json& m : array_or_empty(missing)) out += (out.empty() ? "" : ",") + value_text(m);
    return out;
}

json owner_fields(const json& normalized) {
    return json::array({value_of(scope_of(normalized), "process_started_at"), value_of(normalized, "session_id"),
                        value_text(value_of(normalized, "character_id"))});
}

json map_owner_fields(const json& map) {
    return json::array({value_of(map, "process_started_at"), value_of(map, "session_id"), value_text(value_of(value_of(map, "identity"), "character_id"))});
}

// ---- the goal ----------------------------------------------------------------

void bind(const std::filesystem::path& data_root, const json& normalized, const json& map, const json& expected, base::WallTime now, json& out) {
    if (expected.is_object()) {
        const json& scope = scope_of(normalized);
        for (const std::string_view key : OPERAND_SCOPE) {
            if (expected.contains(std::string(key)) && value_of(expected, key) != value_of(scope, key)) {
                region_unavailable("current_region_expected_occurrence_mismatch");
            }
        }
    }
    if (!text_is(map, "certainty", "confirmed") || !has_text(map, "observation_source")) region_unavailable("current_region_map_source_required");
    const auto fresh = [&](const json& at) {
        try {
            return at.is_string() && evidence::within_window(now, evidence::stamp(at.get<std::string>()));
        } catch (const std::invalid_argument&) {
            return false;
        }
    };
    if (!fresh(value_of(normalized, "observed_at")) || !fresh(value_of(map, "captured_at"))) region_unavailable("current_region_observation_stale");
    if (owner_fields(normalized) != map_owner_fields(map) || value_of(map, "process_started_at").is_null()) {
        region_unavailable("current_region_map_owner_mismatch");
    }

    const json* row = nullptr;
    int matches = 0;
    for (const json& candidate : array_or_empty(value_of(map, "typed_region_targets"))) {
        if (value_of(candidate, "request_key") != out["request_key"]) continue;
        row = &candidate;
        ++matches;
    }
    if (matches != 1) region_unavailable("current_region_projection_missing_or_ambiguous");
    const json doc = rules(data_root);
    const bool verified =
        flag_is_true(*row, "confirmed") && flag_is_true(*row, "ready") && text_is(*row, "source", PROJECTION_SOURCE) &&
        value_of(*row, "source_hash") == value_of(doc, "source_hash") && value_of(*row, "scope") == scope_of(normalized) &&
        value_of(*row, "world_position") == out["world_position"] && value_of(*row, "world_data_key") == out["world_data_key"] &&
        value_of(*row, "geo_data_key") == out["geo_data_key"] && value_of(*row, "observed_at") == value_of(map, "captured_at") &&
        value_of(map, "world_data_key") == out["world_data_key"] && value_of(map, "geo_data_key") == out["geo_data_key"] &&
        value_of(*row, "process_started_at") == value_of(map, "process_started_at") &&
        value_text(value_of(*row, "character_id")) == value_text(value_of(normalized, "character_id"));
    if (!verified) region_unavailable("current_region_projection_identity_or_source_unverified");

    json refs = out["source_refs"];
    refs.push_back({{"path", RULES_REF}, {"sha256", value_of(doc, "source_hash")}});
    out["goal"] = {{"kind", "map_position"},
                   {"world_data_key", out["world_data_key"]},
                   {"map_position", am::detail::pair(value_of(*row, "map_position"))},
                   {"coordinate_space", "current-map"},
                   {"region_names", out["region_names"]},
                   {"title", out["region_name"]},
                   {"channel_id", out["channel_id"]},
                   {"typed_region_scope", scope_of(normalized)},
                   {"request_key", out["request_key"]},
                   {"source_refs", refs},
                   {"objective_arrival_confirmed", false},
                   {"arrival_policy", ARRIVAL_POLICY}};
    out["projection"] = *row;
    out["ready"] = true;
}

base::WallTime now_or_clock(std::optional<base::WallTime> now) { return now ? *now : base::system_clock().utc_now(); }

// ---- planning ------------------------------------------------------------------

std::string stage_of(const json& receipt) { return receipt.is_object() ? value_text(value_of(receipt, "region_stage")) : std::string(); }

bool empty_receipt(const json& receipt) { return receipt.is_null() || (receipt.is_object() && receipt.empty()); }

json plan(const std::filesystem::path& data_root, const json& normalized, const json& map, const json& receipt, base::WallTime now) {
    const json defined = region_definition(data_root, normalized);
    json evidence = {{"region_binding", defined},
                     {"objective_arrival_confirmed", false},
                     {"arrival_policy", ARRIVAL_POLICY},
                     {"channel_id", value_of(defined, "channel_id")},
                     {"region_name", value_of(defined, "region_name")}};
    const auto wait = [&](const std::string& reason) { return am::detail::wait(reason, evidence, receipt); };
    if (!flag_is_true(defined, "ready")) return wait("typed_region_definition_unavailable:" + joined(value_of(defined, "missing")));
    const bool has_receipt = !empty_receipt(receipt);
    if (has_receipt && value_of(receipt, "region_request_key") != value_of(defined, "request_key")) {
        return wait("pending_region_occurrence_or_operands_changed");
    }
    json who;
    if (refusal([&] { who = am::detail::owner(map); }) || owner_fields(normalized) != map_owner_fields(map)) {
        return wait("current_region_map_owner_mismatch");
    }
    if (has_receipt && value_of(receipt, "owner") != who) return wait("pending_region_map_owner_changed");

    const json& pose = value_of(map, "pose");
    const bool local = flag_is_true(map, "map_visible") && flag_is_true(map, "map_ready") && pose.is_object() &&
                       value_of(pose, "map_type") != json(1) && value_of(map, "world_data_key") == value_of(defined, "world_data_key");
    const std::string stage = stage_of(receipt);
    const std::string phase = has_receipt ? value_text(value_of(receipt, "phase")) : std::string();

    // The map planner's answer for `goal`, carrying the region receipt.
    const auto planned = [&](const json& goal, const json& carried, std::string_view new_stage, const json* binding) {
        json answer = am::plan_movement(map, goal, carried, now);
        json& ev = answer["evidence"];
        if (!ev.is_object()) ev = json::object();
        if (binding != nullptr) ev["region_binding"] = *binding;
        for (const char* key : {"objective_arrival_confirmed", "arrival_policy", "channel_id", "region_name"}) ev[key] = evidence[key];
        json& next = answer["next_receipt"];
        if (next.is_object() && !next.empty()) {
            next["region_request_key"] = value_of(defined, "request_key");
            next["region_stage"] = new_stage;
            if (new_stage == "point") {
                next["region_goal"] = goal;
            } else {
                next.erase("region_goal");
            }
        }
        return answer;
    };

    if (stage == "point" && phase == "move_sent") {
        const json& goal = value_of(receipt, "region_goal");
        const bool same = text_is(goal, "kind", "map_position") && value_of(goal, "request_key") == value_of(defined, "request_key") &&
                          value_of(goal, "typed_region_scope") == value_of(defined, "scope") &&
                          value_of(goal, "world_data_key") == value_of(defined, "world_data_key") &&
                          value_of(goal, "channel_id") == value_of(defined, "channel_id") &&
                          value_of(value_of(receipt, "target"), "target_channel") == value_of(defined, "channel_id");
        if (!same) return wait("pending_region_original_point_goal_required");
        return planned(goal, receipt, "point", nullptr);
    }
    if (!local) {
        if (stage == "point") return wait("pending_region_point_navigation_unresolved");
        const json view = {{"kind", "marker"},
                           {"marker_id", std::string(VIEW_MARKER_PREFIX) + value_text(value_of(defined, "request_key"))},
                           {"world_data_key", value_of(defined, "world_data_key")},
                           {"region_names", value_of(defined, "region_names")}};
        return planned(view, receipt, "view", nullptr);
    }
    json carried = receipt;
    if (has_receipt && stage != "point") {
        const bool moved = std::find(std::begin(VIEW_PHASES), std::end(VIEW_PHASES), phase) != std::end(VIEW_PHASES);
        bool newer = false;
        refusal([&] { newer = am::detail::time(value_of(map, "captured_at")) > am::detail::time(value_of(receipt, "captured_at")); });
        if (!moved || !newer) return wait("region_map_transition_fresh_successor_required");
        carried = nullptr;
    }
    const json binding = bind_typed_region_goal(data_root, normalized, map, nullptr, now);
    if (!flag_is_true(binding, "ready")) return wait("typed_region_projection_unavailable:" + joined(value_of(binding, "missing")));
    const json& selected = value_of(map, "selected");
    const json& selected_channel = value_of(value_of(selected, "detail"), "target_channel");
    if (flag_is_true(selected, "long_press") && !selected_channel.is_null() && selected_channel != value_of(defined, "channel_id")) {
        return wait("selected_region_plain_move_channel_mismatch");
    }
    return planned(value_of(binding, "goal"), carried, "point", &binding);
}

}  // namespace

namespace detail {

bool polygon_contains(const std::vector<std::pair<float, float>>& points, float px, float py) {
    bool inside = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto [x0, y0] = points[i];
        const auto [x1, y1] = points[(i + 1) % points.size()];
        bool crossing = false;
        if (y0 == py && y1 > py && x0 > px) {
            crossing = true;
        } else if (y1 == py && y0 > py && x1 > px) {
            crossing = true;
        } else {
            const float above = f(static_cast<double>(y1) - py);
            const float below = f(static_cast<double>(y0) - py);
            crossing = f(static_cast<double>(above) * below) < 0 && edge_x(x0, y0, x1, y1, py) > px;
        }
        if (crossing) inside = !inside;
    }
    return inside;
}

}  // namespace detail

json region_route_point(const json& shape) {
    const std::string type = value_text(value_of(shape, "$type"));
    if (type == "RegionPointShape" || type == "RegionCircleShape" || type == "RegionRotatedRectangleShape") {
        const auto [x, z] = shape_pair(shape, "center");
        if (type == "RegionCircleShape" && shape_number(shape, "radius") < 0) region_unavailable("invalid_region_circle_radius");
        if (type == "RegionRotatedRectangleShape" && (shape_number(shape, "width") < 0 || shape_number(shape, "height") < 0)) {
            region_unavailable("invalid_region_rectangle_size");
        }
        return route_record(x, z, pair_json(x, z), "source_GetCenter");
    }
    if (type == "RegionRingShape") {
        const auto [cx, cz] = shape_pair(shape, "center");
        const float inner = shape_number(shape, "innerRadius");
        const float outer = shape_number(shape, "outerRadius");
        if (!(inner >= 0 && inner < outer)) region_unavailable("invalid_region_ring_radii");
        const float half = f(static_cast<double>(f(static_cast<double>(inner) + outer)) / 2);
        const float x = f(static_cast<double>(cx) + half);
        const float dx = f(static_cast<double>(x) - cx);
        const float distance = f(static_cast<double>(dx) * dx);
        if (!(f(static_cast<double>(inner) * inner) < distance && distance < f(static_cast<double>(outer) * outer))) {
            region_unavailable("ring_interior_float_precision_unavailable");
        }
        return route_record(x, cz, pair_json(cx, cz), "source_Ring_Contains_verified_interior_radius");
    }
    if (type == "RegionAxisAlignedRectangleShape") {
        const auto [min_x, min_z] = shape_pair(shape, "min");
        const auto [max_x, max_z] = shape_pair(shape, "max");
        if (min_x > max_x || min_z > max_z) region_unavailable("invalid_region_rectangle_bounds");
        const float x = f(static_cast<double>(f(static_cast<double>(min_x) + max_x)) / 2);
        const float z = f(static_cast<double>(f(static_cast<double>(min_z) + max_z)) / 2);
        return route_record(x, z, pair_json(x, z), "source_GetCenter");
    }
    if (type == "RegionPolygonShape" || type == "RegionConvexPolygonShape") return polygon_route(shape);
    region_unavailable("region_shape_route_unsupported:" + type);
}

json region_definition(const std::filesystem::path& data_root, const json& normalized) {
    json record = base_definition();
    if (const auto missing = refusal([&] { definition(data_root, normalized, record); })) {
        record = base_definition();
        record["missing"] = json::array({*missing});
    }
    return record;
}

json bind_typed_region_goal(const std::filesystem::path& data_root, const json& normalized, const json& current_map, const json& expected_objective,
                            std::optional<base::WallTime> now) {
    json out = region_definition(data_root, normalized);
    out["goal"] = nullptr;
    out["projection"] = nullptr;
    if (!flag_is_true(out, "ready")) return out;
    out["ready"] = false;
    if (const auto missing = refusal([&] { bind(data_root, normalized, current_map, expected_objective, now_or_clock(now), out); })) {
        out["ready"] = false;
        out["goal"] = nullptr;
        out["projection"] = nullptr;
        out["missing"] = json::array({*missing});
    }
    out["objective_arrival_confirmed"] = false;
    return out;
}

json plan_typed_region_movement(const std::filesystem::path& data_root, const json& normalized, const json& current_map, const json& receipt,
                                std::optional<base::WallTime> now) {
    return plan(data_root, normalized, current_map, receipt, now_or_clock(now));
}

std::vector<json> read_region_targets(MapMemorySession& session, const json& map, const json& requests, const mini_torvek::CharacterContext& context) {
    if (!requests.is_array() || requests.size() > REGION_REQUESTS_MAX) region_unavailable(std::string(MSG_REQUEST_LIST));
    const std::filesystem::path& data_root = session.sources().data_root;
    json hash;
    refusal([&] { hash = value_of(rules(data_root), "source_hash"); });
    std::vector<json> rows;
    rows.reserve(requests.size());
    for (const json& request : requests) {
        json row = region_definition(data_root, request);
        row["confirmed"] = false;
        row["source"] = PROJECTION_SOURCE;
        row["source_ref"] = RULES_REF;
        row["source_hash"] = hash;
        row["observed_at"] = value_of(map, "captured_at");
        if (flag_is_true(row, "ready")) {
            json projection;
            const auto missing = refusal([&] {
                projection = project_current_world_position(session, map, row["world_position"], &context, row["world_data_key"], row["geo_data_key"]);
            });
            if (missing) {
                row["ready"] = false;
                row["missing"] = json::array({*missing});
            } else {
                row.update(projection);
                row["definition_only"] = false;
                row["missing"] = json::array();
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace torvek2::typed_region_movement
