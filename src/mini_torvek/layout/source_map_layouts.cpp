#include "mini_torvek/layout/source_map_layouts.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"
#include "mini_torvek/layout/rule_members.hpp"
#include "mini_torvek/layout/source_common_observation.hpp"

namespace mini_torvek {

using nlohmann::json;

namespace {

constexpr std::size_t MAX_MAP_RULE_BYTES = 256u * 1024u;
constexpr std::string_view MAP_FILE = "map rule file";
constexpr std::string_view NOT_FINITE = "지도 좌표는 유한한 숫자여야 합니다.";
constexpr std::string_view BAD_POSE = "현재 지도 크기/확대값이 올바르지 않습니다.";

constexpr std::string_view MAP_RULE_NAME = "map-movement-geometry.json";

// Control names in file order (the strict parse keeps keys sorted).
std::shared_ptr<const std::vector<std::string>> control_order(const RuleDocuments& documents) {
    const std::filesystem::path path = documents.ui_rule_path(MAP_RULE_NAME);
    return cached_rule_file<std::vector<std::string>>("map-order", path, MAX_MAP_RULE_BYTES, [](const std::string& bytes) {
        std::vector<std::string> order;
        const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(bytes);
        const nlohmann::ordered_json* controls = base::find_member(doc, "controls");
        if (!controls || !controls->is_object()) throw std::runtime_error("map rule file: controls must be an object");
        for (const auto& item : controls->items()) order.push_back(item.key());
        return order;
    });
}

// Visible only when wholly inside the safe rectangle.
RoleGeometry map_row(const CanvasContext& context, const Rect& rect, bool actuator, const json& meta) {
    const Rect safe = context.safe_rect();
    const bool inside = safe.contains(rect);
    json m = meta;
    m["actuator"] = actuator;
    m["observation_only"] = !actuator;
    m["source_live_verified"] = false;
    return RoleGeometry(rect, rect.intersection(safe), inside, actuator && inside, m);
}

}  // namespace

RoleGeometries map_geometry(const CanvasContext& context, const RuleDocuments& documents) {
    const auto file = documents.ui_rule_file("map", MAP_RULE_NAME, MAX_MAP_RULE_BYTES, MAP_FILE);
    const RuleMembers rules(file->json(), std::string(MAP_FILE));
    if (base::integer_value(rules.at("schema")) != 1) throw std::invalid_argument("지도 UI 배치 규칙 오류");
    const RuleMembers controls = rules.section("controls");
    const json meta = {{"source", rules.at("provenance")}, {"revision", rules.at("revision")}};
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    RoleGeometries rows;

    // The minimap button: its magnet less a quarter of its shorter side all round.
    const Rect minimap = hud_magnet_parent(context, documents, "map");
    rows.add("map.open", map_row(context, minimap.inset(std::min(minimap.width(), minimap.height()) * 0.25), true, meta));

    for (const std::string& name : *control_order(documents)) {
        const std::vector<double> c = controls.numbers(name, 4);
        const bool from_right = name == "close" || name == "my_location";
        const bool from_bottom = name == "my_location";
        const double x = (from_right ? safe.right() : safe.left()) + c[0] * s;
        const double y = from_bottom ? safe.bottom() - c[1] * s : safe.top() + c[1] * s;
        rows.add("map." + name, map_row(context, Rect(x - c[2] * s / 2, y - c[3] * s / 2, c[2] * s, c[3] * s), true, meta));
    }
    rows.add("map.viewport", map_row(context, context.root_rect(), false, meta));
    return rows;
}

double map_finite(const json& value) {
    if (!base::is_finite_number(value)) throw LayoutError(NOT_FINITE);
    return value.get<double>();
}

Point map_pair(const json& value) {
    if (!value.is_array() || value.size() != 2) throw LayoutError("지도 좌표 두 값이 필요합니다.");
    return {map_finite(value[0]), map_finite(value[1])};
}

namespace {

std::string pose_resource(const json& resource) {
    if (!resource.is_string() || resource.get<std::string>().empty()) throw LayoutError("현재 지도 리소스가 필요합니다.");
    return resource.get<std::string>();
}

std::int64_t pose_map_type(const json& map_type) {
    const std::optional<std::int64_t> v = base::integer_value(map_type);
    if (!v) throw LayoutError("현재 지도 종류가 필요합니다.");
    return *v;
}

}  // namespace

MapPose::MapPose(const json& resource, const json& map_type, const json& centre, const json& zoom, const Rect& viewport,
                 const json& canvas_scale, const json& world_size)
    : resource_(pose_resource(resource)),
      map_type_(pose_map_type(map_type)),
      centre_(map_pair(centre)),
      zoom_(map_finite(zoom)),
      viewport_(viewport),
      canvas_scale_(map_finite(canvas_scale)),
      world_size_(map_pair(world_size)) {
    if (!(zoom_ >= -16 && zoom_ <= 16) || !(canvas_scale_ > 0) || !(world_size_.x > 0) || !(world_size_.y > 0)) {
        throw LayoutError(BAD_POSE);
    }
}

double MapPose::factor() const { return std::exp2(zoom_) * canvas_scale_; }

Point MapPose::screen(const json& point) const {
    const Point p = map_pair(point);
    const Point c = viewport_.center();
    const double f = factor();
    return {c.x + (p.x - centre_.x) * f, c.y - (p.y - centre_.y) * f};
}

bool MapPose::contains_map_point(const json& point) const {
    const Point p = map_pair(point);
    return std::abs(p.x) <= world_size_.x / 2 && std::abs(p.y) <= world_size_.y / 2;
}

MapPose::Signature MapPose::signature() const {
    return {resource_, map_type_, centre_, zoom_, viewport_.bounds(), canvas_scale_, world_size_};
}

Rect point_rect(const json& point) { return point_rect(point, 2); }

Rect point_rect(const json& point, const json& diameter) {
    const Point p = map_pair(point);
    const double d = map_finite(diameter);
    if (!(d > 0)) throw LayoutError("입력 영역 크기가 올바르지 않습니다.");
    return Rect(p.x - d / 2, p.y - d / 2, d, d);
}

std::optional<std::pair<Point, Point>> pan_step(const MapPose& pose, const json& point, const Rect& touch_area) {
    if (!pose.viewport().contains(touch_area)) throw LayoutError("지도 입력 영역이 잘못됐습니다.");
    const auto drag = pan_drag(pose.screen(point), touch_area);
    if (!drag) return std::nullopt;
    const auto& [start, end] = *drag;
    if (std::hypot(end.x - start.x, end.y - start.y) <= 12) throw LayoutError("지도 가장자리의 안전한 드래그 공간이 부족합니다.");
    for (const Point& p : {start, end}) {
        if (!touch_area.contains(Rect(p.x - 1, p.y - 1, 2, 2))) throw LayoutError("드래그가 지도 입력 영역을 벗어납니다.");
    }
    return drag;
}

std::optional<std::pair<Point, Point>> pan_drag(Point target, const Rect& touch_area) {
    if (touch_area.contains(Rect(target.x - 2, target.y - 2, 4, 4))) return std::nullopt;
    const Point a = touch_area.center();
    double dx = a.x - target.x;
    double dy = a.y - target.y;
    // At most 70 % of the touch area on each axis, in the same direction.
    const double r = std::max({1.0, std::abs(dx) / (0.7 * touch_area.width()), std::abs(dy) / (0.7 * touch_area.height())});
    dx /= r;
    dy /= r;
    return std::make_pair(Point{a.x - dx / 2, a.y - dy / 2}, Point{a.x + dx / 2, a.y + dy / 2});
}

}  // namespace mini_torvek
