#pragma once
// Geometry of mouse-only map movement: the static controls of the map screen
// (from `ui-rules/map-movement-geometry.json`, prepared with the pool) and
// `MapPose`, the projection between map coordinates and client pixels for the
// map as currently shown, with one bounded drag at a time towards a
// destination. Map coordinates have their origin at the map's centre and grow
// right and up; client coordinates grow right and down.
//
// Every refusal is a LayoutError with a Korean message the map movement
// reports as the job's failure. Pure values and functions.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// Rows map.open (the minimap button), one actuator `map.<name>` per control
// of the rule file in file order, and map.viewport (the whole client). A rule
// file of another schema is a std::invalid_argument (not a LayoutError).
RoleGeometries map_geometry(const CanvasContext& context, const RuleDocuments& documents);

// An integer or floating-point number that is finite; never a boolean.
double map_finite(const nlohmann::json& value);
// A sequence of exactly two such numbers.
Point map_pair(const nlohmann::json& value);

class MapPose {
public:
    using Signature = std::tuple<std::string, std::int64_t, Point, double, std::array<double, 4>, double, Point>;

    // `resource` non-empty text, `map_type` an integer, `centre` and
    // `world_size` pairs, `zoom` within -16..16, `canvas_scale` above 0,
    // `world_size` above 0 on both axes.
    MapPose(const nlohmann::json& resource, const nlohmann::json& map_type, const nlohmann::json& centre,
            const nlohmann::json& zoom, const Rect& viewport, const nlohmann::json& canvas_scale,
            const nlohmann::json& world_size);

    const std::string& resource() const { return resource_; }
    std::int64_t map_type() const { return map_type_; }
    Point centre() const { return centre_; }
    double zoom() const { return zoom_; }
    const Rect& viewport() const { return viewport_; }
    double canvas_scale() const { return canvas_scale_; }
    Point world_size() const { return world_size_; }

    // Client pixels per map unit: 2^zoom x canvas scale.
    double factor() const;
    // The client point of a map point.
    Point screen(const nlohmann::json& point) const;
    // Both ends of each axis inclusive.
    bool contains_map_point(const nlohmann::json& point) const;
    // Equal exactly when two observations show the same pose.
    Signature signature() const;

private:
    std::string resource_;
    std::int64_t map_type_;
    Point centre_;
    double zoom_;
    Rect viewport_;
    double canvas_scale_;
    Point world_size_;
};

// The square of side `diameter` (2 when not given) centred on a client point.
Rect point_rect(const nlohmann::json& point);
Rect point_rect(const nlohmann::json& point, const nlohmann::json& diameter);

// Nothing when the touch area already holds the target's 4 x 4 square;
// otherwise one drag (start, end) centred on the touch area that moves the
// target towards its centre, at most 70 % of the area on each axis. The game
// may clamp a pan at the map's edge, so the caller observes again after it.
std::optional<std::pair<Point, Point>> pan_step(const MapPose& pose, const nlohmann::json& point, const Rect& touch_area);

// The drag arithmetic of pan_step alone, for planners that word their own
// refusals: nothing when the touch area holds the 4 x 4 square around
// `target`, else the drag (start, end) centred on the area, at most 70 % of it
// on each axis. Its length may be 12 pixels or less; the caller refuses that.
std::optional<std::pair<Point, Point>> pan_drag(Point target, const Rect& touch_area);

}  // namespace mini_torvek
