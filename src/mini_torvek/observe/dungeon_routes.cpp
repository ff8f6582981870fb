#include "mini_torvek/observe/dungeon_routes.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/coords/dungeon_routes.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/observe/pixel_tests.hpp"

namespace mini_torvek::dungeon_routes {
namespace {

// One canonical search band of the footer capsules.
struct FooterBand {
    int width = 0;
    int height = 0;
    cv::Rect bounds;
};

FooterBand footer_band(const GameFrame& frame, bool half) {
    const RouteGeometry detection = named_geometry("footer_detection", &frame.info());
    const RouteGeometry* entry = detection.member(half ? "half" : "wide");
    const RouteGeometry* size = entry ? entry->member("size") : nullptr;
    const RouteGeometry* bounds = entry ? entry->member("bounds") : nullptr;
    if (!size || !bounds || !size->is_value() || !bounds->is_region()) {
        throw ExecutionRuleError("규칙 자료형 불일치: dungeon.routes footer_detection");
    }
    const Point s = size->point();
    const NormalizedRegion b = bounds->region();
    FooterBand band;
    band.width = static_cast<int>(s.x);
    band.height = static_cast<int>(s.y);
    if (band.width <= 0 || band.height <= 0) throw ExecutionRuleError("규칙 자료형 불일치: dungeon.routes footer_detection");
    const int left = std::clamp(static_cast<int>(b[0]), 0, band.width);
    const int top = std::clamp(static_cast<int>(b[1]), 0, band.height);
    const int right = std::clamp(static_cast<int>(b[2]), left, band.width);
    const int bottom = std::clamp(static_cast<int>(b[3]), top, band.height);
    band.bounds = cv::Rect(left, top, right - left, bottom - top);
    return band;
}

// Share of white glyph pixels (smallest channel above 210, spread below 35).
double glyph_share(const cv::Mat& rgb) {
    if (rgb.empty()) return 0;
    return static_cast<double>(pixel_tests::bright_neutral_count(rgb, 210, 35)) / static_cast<double>(rgb.total());
}

std::vector<NormalizedRegion> region_list(const RouteGeometry& value) {
    std::vector<NormalizedRegion> out;
    if (value.is_value() && value.value().is_array()) {
        for (const auto& item : value.value()) out.push_back(RouteGeometry::from_json(item).region());
    } else if (value.is_list()) {
        for (const auto& item : value.items()) out.push_back(item.region());
    } else {
        throw ExecutionRuleError("규칙 자료형 불일치: dungeon.routes region list");
    }
    return out;
}

}  // namespace

std::vector<NormalizedRegion> footer_capsules(const GameFrame& frame, bool wide) {
    const bool half = coordinates::is_half_window(frame.width(), frame.height());
    const FooterBand band = footer_band(frame, half);
    cv::Mat canonical;
    cv::resize(frame.image(), canonical, cv::Size(band.width, band.height), 0, 0, cv::INTER_LINEAR);
    cv::Mat green = pixel_tests::capsule_green_mask(canonical);
    cv::Mat kept = cv::Mat::zeros(green.size(), CV_8U);
    if (!band.bounds.empty()) green(band.bounds).copyTo(kept(band.bounds));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(kept, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);

    std::vector<NormalizedRegion> out;
    for (const auto& contour : contours) {
        const cv::Rect r = cv::boundingRect(contour);
        const double w = r.width, h = r.height, centre_y = r.y + h / 2;
        const double area = cv::contourArea(contour);
        const double glyphs = glyph_share(canonical(r));
        if (half) {
            if (w < 200 || w > 360 || h < 76 || h > 103 || centre_y < 1943 || centre_y > 1980) continue;
            if (area < 0.78 * w * h || glyphs < 0.005 || glyphs > 0.35) continue;
            out.push_back({(r.x + 15) / 1916.0, (r.y + 12) / 2041.0, (r.x + w - 15) / 1916.0, (r.y + h - 12) / 2041.0});
        } else {
            const double max_w = wide ? 600 : 210, max_aspect = wide ? 13 : 3.6, min_glyphs = wide ? 0.005 : 0.015;
            if (w < 130 || w > max_w || h < 48 || h > 82 || centre_y < 998 || centre_y > 1038) continue;
            if (w / h < 1.8 || w / h > max_aspect) continue;
            if (area < 0.8 * w * h || glyphs < min_glyphs || glyphs > 0.35) continue;
            out.push_back({(r.x + 10) / 1920.0, (r.y + 8) / 1080.0, (r.x + w - 10) / 1920.0, (r.y + h - 8) / 1080.0});
        }
    }
    return out;
}

std::optional<RoleRegions> abyss_footer_layout(const GameFrame& frame, std::string_view module) {
    const bool half = coordinates::is_half_window(frame.width(), frame.height());
    const bool vanguard = half && module == "vanguard";
    const nlohmann::json* info = &frame.info();
    const RouteGeometry slots_value =
        named_geometry(half ? (vanguard ? "HALF_VANGUARD_RESULT_SLOTS" : "HALF_RESULT_SLOTS") : "ABYSS_RESULT_SLOTS", info);
    RoleRegions slots;
    for (const char* role : {"exit", "retry", "other"}) {
        if (const RouteGeometry* r = slots_value.member(role)) slots.emplace_back(role, r->region());
    }
    if (slots.empty()) throw ExecutionRuleError("규칙 자료형 불일치: dungeon.routes result slots");
    std::vector<NormalizedRegion> bodies;
    if (half) {
        bodies = region_list(named_geometry(vanguard ? "HALF_VANGUARD_BODY_SLOTS" : "HALF_RESULT_BODY_SLOTS", info));
    } else {
        for (const auto& slot : slots) bodies.push_back(slot.second);
    }
    for (const NormalizedRegion& body : bodies) {
        if (pixel_tests::green_share(frame, body) < 0.35) return std::nullopt;
    }
    const RouteGeometry gaps_value = named_geometry("footer_gaps", info);
    const RouteGeometry* gaps = gaps_value.member(half ? (vanguard ? "half_vanguard" : "half") : "wide");
    if (!gaps) throw ExecutionRuleError("규칙 자료형 불일치: dungeon.routes footer_gaps");
    // One wide green area is not a row of separate buttons.
    for (const NormalizedRegion& gap : region_list(*gaps)) {
        if (pixel_tests::green_share(frame, gap) > 0.5) return std::nullopt;
    }
    return slots;
}

}  // namespace mini_torvek::dungeon_routes
