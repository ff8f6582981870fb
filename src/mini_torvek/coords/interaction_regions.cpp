#include "mini_torvek/coords/interaction_regions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"

namespace mini_torvek::interaction_regions {
namespace {

using nlohmann::json;

constexpr std::string_view MSG_REGION_FORM = "클릭 영역은 x1,y1,x2,y2 형식이어야 합니다.";
constexpr std::string_view MSG_REGION_OUTSIDE = "클릭 영역이 게임 콘텐츠 밖입니다.";
constexpr std::string_view MSG_TARGET_FORM = "클릭 좌표/영역 형식이 잘못되었습니다.";
constexpr std::string_view MSG_REGION_COVERED = "클릭 대상이 장시간 접속 팝업의 종료 금지 영역에 가려져 입력하지 않았습니다.";
constexpr std::string_view MSG_POINT_OUTSIDE = "클릭 좌표가 게임 콘텐츠 밖입니다.";
constexpr std::string_view MSG_POINT_BLOCKED = "클릭 좌표가 장시간 접속 팝업의 종료 금지 영역에 있어 입력하지 않았습니다.";
constexpr std::string_view MSG_FORBIDDEN = "종료 금지 영역의 클릭을 차단했습니다.";
constexpr std::string_view MSG_UNSURVEYED_SKILL = "조사되지 않은 생활 스킬 클릭 영역입니다.";
constexpr std::string_view MSG_NO_RECIPE_POINT = "가공 품목 클릭 영역의 기준 좌표가 없습니다.";
constexpr std::string_view MSG_NO_WHOLE_PIXEL = "클릭 영역 안에 누를 수 있는 화소가 없습니다.";

[[noreturn]] void wrong_kind(std::string_view name) {
    throw ExecutionRuleError("규칙 자료형 불일치: coordinates.interaction." + std::string(name));
}

RuleValue read(const RuleSnapshot& rules, std::string_view name) { return execution_rules::geometry(rules, "interaction." + std::string(name)); }

NormalizedRegion region_value(const json& v) { return validate_region_value(v); }

std::pair<double, double> pair_value(const json& v, std::string_view name) {
    if (!v.is_array() || v.size() != 2 || !base::is_finite_number(v[0]) || !base::is_finite_number(v[1])) {
        wrong_kind(name);
    }
    return {v[0].get<double>(), v[1].get<double>()};
}

std::vector<std::pair<std::string, NormalizedRegion>> region_map(const RuleSnapshot& rules, std::string_view name) {
    const RuleValue v = read(rules, name);
    if (!v->is_object()) wrong_kind(name);
    std::vector<std::pair<std::string, NormalizedRegion>> out;
    for (const auto& [key, region] : v->items()) out.emplace_back(key, region_value(region));
    return out;
}

bool inside(Point p, const NormalizedRegion& r) {
    return r[0] <= p.x && p.x <= r[2] && r[1] <= p.y && p.y <= r[3];
}

NormalizedRegion widened(const NormalizedRegion& r, std::pair<double, double> clearance) {
    return {r[0] - clearance.first, r[1] - clearance.second, r[2] + clearance.first, r[3] + clearance.second};
}

Regions blockers_for(const RuleSnapshot& rules, const OptionalSize& image_size, const Blockers& blocked_regions) {
    return blocked_regions ? *blocked_regions : keep_out_regions(rules, image_size);
}

NormalizedRegion box_around(Point p, std::pair<double, double> half) {
    const double values[4] = {std::max(0.0, p.x - half.first), std::max(0.0, p.y - half.second),
                              std::min(1.0, p.x + half.first), std::min(1.0, p.y + half.second)};
    return validate_region(values);
}

// The whole pixel nearest `fraction` along an axis of `length` pixels whose
// half-open pixel span [low, high) lies inside [from, to) of that axis, as
// a fraction again: the window presses whole pixels, so a point rounded
// there on its own may fall just outside a region's far or near edge.
std::optional<double> whole_pixel_inside(double fraction, double from, double to, std::int64_t length) {
    // Slack for the fractions' round trip through the client size.
    constexpr double SLACK = 1e-6;
    const double size = static_cast<double>(length);
    const double first = std::ceil(from * size - SLACK);
    const double last = std::min(std::ceil(to * size - SLACK) - 1, size - 1);
    if (first > last) return std::nullopt;
    return std::clamp(std::nearbyint(fraction * size), first, last) / size;
}

}  // namespace

NormalizedRegion validate_region(std::span<const double> region) {
    if (!(region.size() == 4)) throw MiniError(MSG_REGION_FORM);
    const NormalizedRegion r{region[0], region[1], region[2], region[3]};
    if (!(0 <= r[0] && r[0] < r[2] && r[2] <= 1 && 0 <= r[1] && r[1] < r[3] && r[3] <= 1)) throw MiniError(MSG_REGION_OUTSIDE);
    return r;
}

NormalizedRegion validate_region_value(const json& region) {
    if (!(region.is_array() && region.size() == 4)) throw MiniError(MSG_REGION_FORM);
    double values[4];
    for (std::size_t i = 0; i < 4; ++i) {
        if (!base::is_finite_number(region[i])) throw MiniError(MSG_REGION_OUTSIDE);
        values[i] = region[i].get<double>();
    }
    return validate_region(values);
}

Point region_center(const NormalizedRegion& region) { return coordinates::region_center(region); }

Point center_weighted_point(const NormalizedRegion& region, base::RandomSource* random) {
    const NormalizedRegion r = validate_region(region);
    base::RandomSource& source = base::random_or_system(random);
    const double x = source.triangular(r[0], r[2], (r[0] + r[2]) / 2);
    const double y = source.triangular(r[1], r[3], (r[1] + r[3]) / 2);
    return {x, y};
}

Regions keep_out_regions(const RuleSnapshot& rules, const OptionalSize& image_size) {
    if (image_size && coordinates::is_half_window(image_size->width, image_size->height)) {
        return {half_window_quit_envelope(rules)};
    }
    return click_keep_out_regions(rules);
}

bool click_is_forbidden(const RuleSnapshot& rules, Point point, const OptionalSize& image_size, const Blockers& blocked_regions) {
    const Regions blockers = blockers_for(rules, image_size, blocked_regions);
    return std::any_of(blockers.begin(), blockers.end(), [&](const NormalizedRegion& r) { return inside(point, r); });
}

Regions safe_click_regions(const RuleSnapshot& rules, const NormalizedRegion& region, const OptionalSize& image_size,
                           const Blockers& blocked_regions) {
    Regions pieces{validate_region(region)};
    const auto clearance = pixel_clearance(rules);
    const auto [dx, dy] = clearance;
    for (const NormalizedRegion& blocker : blockers_for(rules, image_size, blocked_regions)) {
        const NormalizedRegion b = widened(blocker, clearance);
        Regions next;
        for (const NormalizedRegion& p : pieces) {
            const double ox1 = std::max(p[0], b[0]), oy1 = std::max(p[1], b[1]);
            const double ox2 = std::min(p[2], b[2]), oy2 = std::min(p[3], b[3]);
            if (ox2 <= ox1 || oy2 <= oy1) {
                next.push_back(p);
                continue;
            }
            const NormalizedRegion parts[4] = {{p[0], p[1], p[2], oy1},
                                               {p[0], oy2, p[2], p[3]},
                                               {p[0], oy1, ox1, oy2},
                                               {ox2, oy1, p[2], oy2}};
            for (const NormalizedRegion& part : parts) {
                const double w = part[2] - part[0], h = part[3] - part[1];
                // An empty part is never a place to click, whatever the clearance.
                if (w > 0 && h > 0 && w >= 2 * dx && h >= 2 * dy) next.push_back(part);
            }
        }
        pieces = std::move(next);
    }
    return pieces;
}

Point safe_click_point(const RuleSnapshot& rules, std::span<const double> target, base::RandomSource* random, const OptionalSize& image_size,
                       const Blockers& blocked_regions) {
    if (!(target.size() == 2 || target.size() == 4)) throw MiniError(MSG_TARGET_FORM);
    const Regions blockers = blockers_for(rules, image_size, blocked_regions);
    Point point;
    if (target.size() == 4) {
        const Regions pieces = safe_click_regions(rules, validate_region(target), image_size, blockers);
        if (pieces.empty()) throw MiniError(MSG_REGION_COVERED);
        const NormalizedRegion* best = &pieces.front();
        double best_area = -1;
        for (const NormalizedRegion& piece : pieces) {
            const double area = (piece[2] - piece[0]) * (piece[3] - piece[1]);
            if (area > best_area) {
                best_area = area;
                best = &piece;
            }
        }
        point = center_weighted_point(*best, random);
        if (image_size) {
            const std::optional<double> x = whole_pixel_inside(point.x, (*best)[0], (*best)[2], image_size->width);
            const std::optional<double> y = whole_pixel_inside(point.y, (*best)[1], (*best)[3], image_size->height);
            if (!x || !y) throw MiniError(MSG_NO_WHOLE_PIXEL);
            point = {*x, *y};
        }
    } else {
        point = {target[0], target[1]};
        const bool inside_content = std::isfinite(point.x) && std::isfinite(point.y) && 0 <= point.x && point.x <= 1 &&
                                    0 <= point.y && point.y <= 1;
        if (!inside_content) throw MiniError(MSG_POINT_OUTSIDE);
        const auto clearance = pixel_clearance(rules);
        for (const NormalizedRegion& blocker : blockers) {
            if (inside(point, widened(blocker, clearance))) throw MiniError(MSG_POINT_BLOCKED);
        }
    }
    if (click_is_forbidden(rules, point, image_size, blockers)) throw MiniError(MSG_FORBIDDEN);
    return point;
}

Point safe_click_point_value(const RuleSnapshot& rules, const json& target, base::RandomSource* random, const OptionalSize& image_size,
                       const Blockers& blocked_regions) {
    if (!(target.is_array() && (target.size() == 2 || target.size() == 4))) throw MiniError(MSG_TARGET_FORM);
    std::vector<double> values;
    for (const json& v : target) {
        if (!base::is_finite_number(v)) throw MiniError(target.size() == 4 ? MSG_REGION_OUTSIDE : MSG_POINT_OUTSIDE);
        values.push_back(v.get<double>());
    }
    return safe_click_point(rules, std::span<const double>(values), random, image_size, blocked_regions);
}

NormalizedRegion gather_control_region(const RuleSnapshot& rules, std::string_view control_id, std::optional<Point> point) {
    if (control_id == "gather.life") return gather_life_region(rules);
    constexpr std::string_view GROUP = "gather.group.";
    constexpr std::string_view ITEM = "gather.item.";
    if (control_id.substr(0, GROUP.size()) == GROUP) {
        const std::string_view group = control_id.substr(GROUP.size());
        for (const auto& [name, region] : gather_skill_regions(rules)) {
            if (name == group) return region;
        }
        throw MiniError(MSG_UNSURVEYED_SKILL);
    }
    if (control_id.substr(0, ITEM.size()) == ITEM && point) return box_around(*point, gather_item_half_size(rules));
    throw std::invalid_argument("unknown gathering control: " + std::string(control_id));
}

NormalizedRegion processing_control_region(const RuleSnapshot& rules, std::string_view control_id, std::optional<Point> point) {
    for (const auto& [name, region] : processing_regions(rules)) {
        if (name == control_id) return region;
    }
    if (!point.has_value()) throw MiniError(MSG_NO_RECIPE_POINT);
    return box_around(*point, processing_recipe_half_size(rules));
}

NormalizedRegion gather_link_region(const RuleSnapshot& rules, Point point, const OptionalSize& /*image_size*/) {
    const auto [hx, hy] = gather_link_half_size(rules);
    const double values[4] = {point.x - hx, point.y - hy, point.x + hx, point.y + hy};
    return validate_region(values);
}

Regions click_keep_out_regions(const RuleSnapshot& rules) {
    const RuleValue v = read(rules, "CLICK_KEEP_OUT_REGIONS");
    if (!v->is_array()) wrong_kind("CLICK_KEEP_OUT_REGIONS");
    Regions out;
    for (const json& r : *v) out.push_back(region_value(r));
    return out;
}

NormalizedRegion half_window_quit_envelope(const RuleSnapshot& rules) { return region_value(*read(rules, "HALF_WINDOW_QUIT_ENVELOPE")); }
std::pair<double, double> pixel_clearance(const RuleSnapshot& rules) { return pair_value(*read(rules, "_PIXEL_CLEARANCE"), "_PIXEL_CLEARANCE"); }
NormalizedRegion long_session_quit_region(const RuleSnapshot& rules) { return region_value(*read(rules, "LONG_SESSION_QUIT_REGION")); }
NormalizedRegion gather_life_region(const RuleSnapshot& rules) { return region_value(*read(rules, "GATHER_LIFE_REGION")); }
std::vector<std::pair<std::string, NormalizedRegion>> gather_skill_regions(const RuleSnapshot& rules) { return region_map(rules, "GATHER_SKILL_REGIONS"); }
std::pair<double, double> gather_item_half_size(const RuleSnapshot& rules) {
    return pair_value(*read(rules, "GATHER_ITEM_HALF_SIZE"), "GATHER_ITEM_HALF_SIZE");
}
std::vector<std::pair<std::string, NormalizedRegion>> processing_regions(const RuleSnapshot& rules) { return region_map(rules, "PROCESSING_REGIONS"); }
std::pair<double, double> processing_recipe_half_size(const RuleSnapshot& rules) {
    return pair_value(*read(rules, "PROCESSING_RECIPE_HALF_SIZE"), "PROCESSING_RECIPE_HALF_SIZE");
}
std::pair<double, double> gather_link_half_size(const RuleSnapshot& rules) {
    const RuleValue v = execution_rules::geometry(rules, "gather.link_half_size");
    if (!v->is_array() || v->size() != 2 || !base::is_finite_number((*v)[0]) || !base::is_finite_number((*v)[1])) {
        throw ExecutionRuleError("규칙 자료형 불일치: coordinates.gather.link_half_size");
    }
    return {(*v)[0].get<double>(), (*v)[1].get<double>()};
}

}  // namespace mini_torvek::interaction_regions
